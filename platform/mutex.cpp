/*
 * Wraps a pthread mutex in an opaque handle and turns pthread result codes into wait results and
 * the per-thread last error. create_mutex allocates the object, wait_for_mutex takes it and
 * release_mutex gives back one take. close_handle ends its life, so it must come last, once no
 * thread holds the mutex or waits for it.
 */
#include "platform/mutex.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "platform/last_error.h"

namespace qv::platform {
namespace {

// Recursive, so the owner may take it again; robust, so that a waiter learns when the owner
// thread ended while holding it (EOWNERDEAD), which is the abandoned case.
struct mutex_object {
  pthread_mutex_t mutex;
};

// pthread_mutex_timedlock takes an absolute wall-clock time, not a duration. With the clock at
// 10.7 s, 1500 ms first gives 11 s and 1200000000 ns, which the carry turns into 12 s and
// 200000000 ns.
timespec deadline_after(std::uint32_t ms) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second; timedlock rejects a larger nanosecond
  // field with EINVAL.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

mutex_handle create_mutex() noexcept {
  auto* m = new (std::nothrow) mutex_object;
  if (m == nullptr) {
    set_last_error(k_error_not_enough_memory);
    return nullptr;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    set_last_error(k_error_not_enough_memory);
    return nullptr;
  }
  return m;
}

std::uint32_t wait_for_mutex(mutex_handle handle, std::uint32_t timeout_ms) noexcept {
  if (handle == nullptr) {
    set_last_error(k_error_invalid_handle);
    return k_wait_failed;
  }
  auto* m = static_cast<mutex_object*>(handle);
  int rc;
  if (timeout_ms == k_infinite) {
    rc = pthread_mutex_lock(&m->mutex);
  } else {
    const timespec until = deadline_after(timeout_ms);
    rc = pthread_mutex_timedlock(&m->mutex, &until);
  }
  switch (rc) {
    case 0:
      return k_wait_object_0;
    case EOWNERDEAD:
      // Must come before the unlock: releasing a robust mutex still marked inconsistent makes it
      // permanently unusable.
      pthread_mutex_consistent(&m->mutex);
      return k_wait_abandoned;
    case ETIMEDOUT:
      return k_wait_timeout;
    default:
      set_last_error(k_error_invalid_handle);
      return k_wait_failed;
  }
}

bool release_mutex(mutex_handle handle) noexcept {
  if (handle == nullptr) {
    set_last_error(k_error_invalid_handle);
    return false;
  }
  if (pthread_mutex_unlock(&static_cast<mutex_object*>(handle)->mutex) != 0) {
    set_last_error(k_error_not_owner);
    return false;
  }
  return true;
}

bool close_handle(mutex_handle handle) noexcept {
  if (handle == nullptr) {
    set_last_error(k_error_invalid_handle);
    return false;
  }
  auto* m = static_cast<mutex_object*>(handle);
  pthread_mutex_destroy(&m->mutex);
  delete m;
  return true;
}

}  // namespace qv::platform
