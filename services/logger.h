// qv_logger: one line per event in three rotating files "quorvex-%i.log" in the current
// directory, from a fixed table of numbered message formats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/owned.h"
#include "services/status.h"

extern "C" {

// Message kinds and level filter share one set of numbers.
enum qv_log_level : std::uint32_t {
  qv_log_debug = 0,
  qv_log_error = 1,
  qv_log_warning = 2,
  qv_log_information = 4,
};

// Category numbers, indexes into qv_log_categories.
enum qv_log_category : std::uint32_t {
  qv_log_cat_infrastructure = 0,  // the services object's component lookup, the host
  qv_log_cat_version_control = 1,
  qv_log_cat_enrollment = 2,
  qv_log_cat_signing = 3,  // both command entries and the signing commands
  qv_log_cat_verification = 4,
  qv_log_cat_development = 5,
};

// Message numbers, indexes into qv_log_messages; each comment lists the arguments that its format
// takes, in order.
enum qv_log_message : std::uint32_t {
  qv_log_msg_object_created = 0,        // %s object
  qv_log_msg_object_failed = 1,         // %llu status, %s object
  qv_log_msg_operation_failed = 2,      // %llu status, %s operation
  qv_log_msg_operation_done = 3,        // %s operation
  qv_log_msg_stdio_reset_failed = 4,    // %d
  qv_log_msg_value_done = 5,            // %s operation, %s value
  qv_log_msg_value_failed = 6,          // %s operation, %s value, %llu status
  qv_log_msg_operation_start = 7,       // %s operation, %s parameters
  qv_log_msg_slot_listed = 8,           // %s slot
  qv_log_msg_request_key = 9,           // %lu bits, %s algorithm
  qv_log_msg_ca_install_failed = 10,    // %s authority, %llu status
  qv_log_msg_certificates_listed = 11,  // %s certificates
  qv_log_msg_signer_id = 12,            // %s identification
  qv_log_msg_signer_certificate = 13,   // %s certificate
  qv_log_msg_signed_content = 14,       // %s content
  qv_log_msg_command_output = 15,       // %s response
  // The host's own lines.
  qv_log_msg_response_sent = 16,        // %s response
  qv_log_msg_request_done = 17,         // %s request
  qv_log_msg_request_failed = 18,       // %s request, %llu status
  qv_log_msg_started = 19,              // %s argument
  qv_log_msg_exiting = 20,              // -
  qv_log_msg_initialised = 21,          // -
  qv_log_msg_message_received = 22,     // %s message
  qv_log_msg_exiting_after_error = 23,  // %llu status
  qv_log_msg_component_failed = 24,     // %llu status
};

struct qv_logger {
  std::FILE* file;      // null until open and after close
  std::uint32_t level;  // the template holds 1: errors only

  qv_status (*set_level)(qv_logger* logger, int level);
  qv_status (*open)(qv_logger* logger);
  qv_status (*close)(qv_logger* logger);
  // category 0 to 5, message 0 to 24, then exactly the arguments that the message's format names
  void (*debug)(qv_logger* logger, std::uint32_t category, std::uint32_t message, ...);
  void (*info)(qv_logger* logger, std::uint32_t category, std::uint32_t message, ...);
  void (*warn)(qv_logger* logger, std::uint32_t category, std::uint32_t message, ...);
  void (*error)(qv_logger* logger, std::uint32_t category, std::uint32_t message, ...);
  qv_status (*get_path)(qv_logger* logger, char** out);
};

extern const qv_logger qv_logger_template;
extern const char* const qv_log_categories[6];
extern const char* const qv_log_messages[25];

// A heap copy of the template (closed, level 1); kind 4 when memory is short.
qv_status qv_logger_new(qv_logger** out) noexcept;
// Closes an open file and frees the logger; accepts null.
void qv_logger_free(qv_logger* logger) noexcept;

}  // extern "C"

template <>
struct qv::release<qv_logger> {
  static void free(qv_logger* p) noexcept { qv_logger_free(p); }
};

namespace qv {

// The longest line that the logger writes, its NUL included: a longer message is cut, so a caller
// need not format more of a long argument than this.
inline constexpr std::size_t k_log_line_size = 4096;

}  // namespace qv
