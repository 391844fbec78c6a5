// qv_logger: one line per event in three rotating files "quorvex-%i.log" in the current
// directory, from a fixed table of numbered message formats.
#pragma once
#include <cstdint>
#include <cstdio>

#include "services/status.h"

extern "C" {

// Message kinds and level filter share one set of numbers.
enum qv_log_level : std::uint32_t {
  qv_log_debug = 0,
  qv_log_error = 1,
  qv_log_warning = 2,
  qv_log_information = 4,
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
