/*
 * Reverses octets, rounds up to a power of two, runs the two-call protocol for output buffers and
 * reports internal failures. write_out rests on size_step, which turns the answer of check_size
 * into a status and a proceed flag. The failure reporter is the one piece of shared state.
 */
#include "zm/core/status.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

extern "C" ZM_EXPORT void ZM_swap(uint8_t* buffer, uint32_t length) noexcept {
  if (buffer == nullptr || length < 2) return;
  std::reverse(buffer, buffer + length);
}

// Sets every bit below the highest set bit of n - 1 and adds 1; n = 0 wraps to 0xFFFFFFFF and
// every n above 2^31 rounds up past 32 bits, both giving 0.
extern "C" ZM_EXPORT uint32_t ROUNDUP(uint32_t n) noexcept {
  // Starting from n - 1 keeps a power of two as it is: 8 gives 7, then 8. For n = 5, v is 4, the
  // shifts fill it to 7, and the result is 8.
  std::uint32_t v = n - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

namespace zm {

size_query check_size(const void* buffer, std::uint32_t* capacity, std::uint32_t needed) noexcept {
  if (capacity == nullptr) return size_query::k_no_capacity;
  if (buffer == nullptr) {
    *capacity = needed;
    return size_query::k_answered;
  }
  // *capacity stays as it was here, so only a call with a null buffer tells the needed size.
  if (*capacity < needed) return size_query::k_too_small;
  return size_query::k_proceed;
}

zm_status size_step(const void* buffer, std::uint32_t* capacity, std::uint32_t needed,
                    bool* proceed) noexcept {
  *proceed = false;
  switch (check_size(buffer, capacity, needed)) {
    case size_query::k_answered:
      return k_ok;
    case size_query::k_too_small:
      return make_status(k_buffer_too_small);
    case size_query::k_no_capacity:
      return make_status(k_bad_argument);
    case size_query::k_proceed:
      *proceed = true;
      return k_ok;
  }
  return make_status(k_bad_argument);
}

zm_status write_out(const void* result, std::uint32_t result_len, void* buffer,
                    std::uint32_t* capacity) noexcept {
  bool proceed = false;
  // A size query leaves here too, with k_ok and proceed false, so k_ok alone does not mean that
  // octets were written.
  if (const zm_status s = size_step(buffer, capacity, result_len, &proceed); s != k_ok || !proceed)
    return s;
  if (result_len != 0) {
    if (result == nullptr) return make_status(k_bad_argument);
    std::memcpy(buffer, result, result_len);
  }
  *capacity = result_len;
  return k_ok;
}

namespace {

void report_to_stderr(const char* message) noexcept {
  std::fprintf(stderr, "zm: internal failure: %s\n", message);
  std::fflush(stderr);
}

std::atomic<failure_reporter> g_reporter{nullptr};

}  // namespace

void set_failure_reporter(failure_reporter reporter) noexcept { g_reporter.store(reporter); }

zm_status internal_failure(const char* what) noexcept {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the reporter between them.
  const failure_reporter reporter = g_reporter.load();
  const char* message = what != nullptr ? what : "an exception of unknown type";
  (reporter != nullptr ? reporter : report_to_stderr)(message);
  return make_status(k_internal_failure);
}

}  // namespace zm
