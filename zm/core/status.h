// The helpers on zm_status (the word and its codes are in status_abi.h) that every
// operation of the library shares: building a status that carries an outside error, answering the
// size query of an operation that fills a caller's buffer, and turning an allocation failure into
// the "memory short" status at the C edge.
// Internal: the exported half (what zm/zm.h carries) is status_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "zm/core/api.h"

#include "zm/core/status_abi.h"

namespace zm {

// A status of a bare library code.
constexpr zm_status make_status(std::uint32_t code) noexcept {
  return static_cast<zm_status>(code & 0xFFFFu);
}

// (outside << 16) | code, formed in 32-bit unsigned arithmetic: only the low 16 bits of the outside
// code survive the shift (ERR_get_error()'s packed value loses its library and reason upper half).
constexpr zm_status make_status(std::uint32_t code, std::uint32_t outside) noexcept {
  return static_cast<zm_status>((outside << 16) | (code & 0xFFFFu));
}

// The library code and the outside code of a status.
constexpr std::uint32_t status_code(zm_status s) noexcept {
  return static_cast<std::uint32_t>(s) & 0xFFFFu;
}
constexpr std::uint32_t status_outside(zm_status s) noexcept {
  return static_cast<std::uint32_t>(s) >> 16;
}

// The size-query protocol, steps 1 and 2, for an operation that writes `needed` octets:
//   buffer NULL         -> *capacity = needed, k_answered (return 0 without doing the work);
//   *capacity < needed  -> k_too_small (return 0x401; neither *capacity nor state changes);
//   otherwise           -> k_proceed (do the work, then store the octets written in *capacity).
// A NULL capacity pointer is a bad argument.
enum class size_query { k_answered, k_too_small, k_proceed, k_no_capacity };
size_query check_size(const void* buffer, std::uint32_t* capacity, std::uint32_t needed) noexcept;

// check_size as a status, for operations that do their work once the query is past: 0 with
// *proceed false when the query was answered (nothing more to do), 0 with *proceed true when the
// work is to be done, 0x401 when the buffer is too small, 0x402 for a NULL capacity pointer.
zm_status size_step(const void* buffer, std::uint32_t* capacity, std::uint32_t needed,
                    bool* proceed) noexcept;

// The whole protocol for a result already at hand: answers the query, or copies `result_len`
// octets into the buffer and stores the count in *capacity. Returns the status to give back.
zm_status write_out(const void* result, std::uint32_t result_len, void* buffer,
                    std::uint32_t* capacity) noexcept;

// Where internal failures are reported: one line of text (what failed), never NULL. The default
// writes it to standard error; a host sets its own (its log) before it calls into the library.
using failure_reporter = void (*)(const char* message) noexcept;
void set_failure_reporter(failure_reporter reporter) noexcept;  // NULL: back to the default

// Reports an internal failure (a programming error: an exception nobody expected, a state that
// cannot be) and returns k_internal_failure for the caller to hand back. what may be NULL.
zm_status internal_failure(const char* what) noexcept;

// Runs body (which returns a zm_status) so that no exception crosses the C edge: an allocation
// failure becomes 0x403, anything else is a fault of the library, reported and answered with
// k_internal_failure, never passed off as the caller's bad argument.
template <class F>
zm_status guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return make_status(k_memory_short);
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  } catch (...) {
    return internal_failure(nullptr);
  }
}

}  // namespace zm
