// A mutex handle as the library's lock object needs it: unnamed, created unowned, taken again by
// the thread that owns it (each take needs its own release), and reported abandoned to the next
// waiter when its owner thread ended while holding it. Failing calls set the per-thread last error.
#pragma once
#include <cstdint>

#include "platform/win_error.h"

namespace qv::platform {

using mutex_handle = void*;

// These calls set the last errors k_error_invalid_handle, k_error_not_enough_memory and
// k_error_not_owner (platform/win_error.h).

// Results of wait_for_mutex.
constexpr std::uint32_t k_wait_object_0 = 0;
constexpr std::uint32_t k_wait_abandoned = 0x80;
constexpr std::uint32_t k_wait_timeout = 0x102;
constexpr std::uint32_t k_wait_failed = 0xFFFFFFFFu;
constexpr std::uint32_t k_infinite = 0xFFFFFFFFu;

// A new unowned mutex, or nullptr with the last error set.
mutex_handle create_mutex() noexcept;

// Waits until the calling thread owns the mutex, at most timeout_ms milliseconds (k_infinite: no
// limit). k_wait_object_0 or k_wait_abandoned: the caller now owns it (once more, when it owned it
// already). k_wait_timeout: not owned. k_wait_failed: bad handle, last error set.
std::uint32_t wait_for_mutex(mutex_handle handle, std::uint32_t timeout_ms) noexcept;

// Gives up one ownership; false with k_error_not_owner when the caller does not own it.
bool release_mutex(mutex_handle handle) noexcept;

// Destroys the mutex; false with k_error_invalid_handle for a null handle.
bool close_handle(mutex_handle handle) noexcept;

}  // namespace qv::platform
