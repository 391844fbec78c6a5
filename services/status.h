// qv_status: the 64-bit status of the services and of both components. 0 is success; otherwise the
// low 8 bits hold a kind code and the bits above a detail that tells the cause.
#pragma once
#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t qv_status;

#ifdef __cplusplus
}
#endif

namespace qv {

// Kind codes of the services.
enum kind : std::uint32_t {
  k_kind_null_argument = 1,
  k_kind_end_of_input = 3,
  k_kind_memory_short = 4,
  k_kind_send_size = 5,
  k_kind_file = 6,
  k_kind_short_write = 7,
  k_kind_json_syntax = 8,
  k_kind_format = 9,
  k_kind_state = 10,
  k_kind_config_missing = 13,
  k_kind_log_level = 15,
  k_kind_log_open = 16,
  k_kind_component_exists = 18,
  k_kind_component_map_full = 19,
  k_kind_emitter_init = 24,
  k_kind_writer_finished = 25,
  k_kind_log_no_handle = 67,
  k_kind_component_load = 69,
};

// A status of a bare kind, with no detail.
constexpr qv_status make_status(std::uint32_t kind_code) noexcept { return kind_code & 0xFFu; }

// Kind and detail are formed in 32 bits, so only the low 24 bits of the detail survive. An
// operating-system detail (a last-error code) widens with zeros...
constexpr qv_status make_status_os(std::uint32_t kind_code, std::uint32_t detail) noexcept {
  return static_cast<std::uint32_t>((detail << 8) | (kind_code & 0xFFu));
}

// ...while a C runtime detail (errno, a stream's error indicator) or the writer's emitter status
// widens with its sign bit.
constexpr qv_status make_status_crt(std::uint32_t kind_code, std::int32_t detail) noexcept {
  const std::uint32_t low = (static_cast<std::uint32_t>(detail) << 8) | (kind_code & 0xFFu);
  return static_cast<qv_status>(static_cast<std::int64_t>(static_cast<std::int32_t>(low)));
}

constexpr std::uint32_t status_kind(qv_status s) noexcept { return static_cast<std::uint32_t>(s & 0xFFu); }

}  // namespace qv
