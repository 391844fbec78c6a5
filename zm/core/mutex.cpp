/*
 * Wraps a platform mutex in a heap object whose lock and unlock are reached through slots copied
 * from a constant template. Creation copies the template and then stores the platform handle, on
 * which both slots and the release work. A platform failure comes back as a status with the
 * thread's last error in its upper half.
 */
#include "zm/core/mutex.h"

#include "zm/core/object.h"

#include "platform/last_error.h"
#include "platform/mutex.h"

namespace zm {
namespace {

zm_status mutex_lock(zm_mutex* mutex) noexcept {
  if (mutex == nullptr || mutex->handle == nullptr) return make_status(k_bad_argument);
  const std::uint32_t result =
      qv::platform::wait_for_mutex(mutex->handle, qv::platform::k_infinite);
  if (result == qv::platform::k_wait_object_0) return k_ok;
  // Abandoned: the wait made the caller the owner; the result code sits where an outside error
  // would, so the caller sees 0x800406.
  if (result == qv::platform::k_wait_abandoned) return make_status(k_mutex_wait, result);
  // With a last error of 6 the status is 0x60406.
  return make_status(k_mutex_wait, qv::platform::get_last_error());
}

zm_status mutex_unlock(zm_mutex* mutex) noexcept {
  if (mutex == nullptr || mutex->handle == nullptr) return make_status(k_bad_argument);
  if (qv::platform::release_mutex(mutex->handle)) return k_ok;
  return make_status(k_mutex_release, qv::platform::get_last_error());
}

// Until creation stores a handle, the null one here makes both slots answer 0x402.
constexpr zm_mutex k_mutex_template = {
    .handle = nullptr,
    .lock = mutex_lock,
    .unlock = mutex_unlock,
};

}  // namespace
}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_create_mutex(zm_mutex** out) noexcept {
  using namespace zm;
  if (out == nullptr) return make_status(k_bad_argument);
  auto* m = make_object<zm_mutex>(k_mutex_template);
  if (m == nullptr) return make_status(k_memory_short);
  m->handle = qv::platform::create_mutex();
  if (m->handle == nullptr) {
    // Read before the object is freed, since freeing may change the thread's last error.
    const std::uint32_t error = qv::platform::get_last_error();
    release_object<zm_mutex>(m);
    return make_status(k_mutex_create, error);
  }
  *out = m;
  return k_ok;
}

extern "C" ZM_EXPORT zm_status ZM_release_mutex(zm_mutex* mutex) noexcept {
  using namespace zm;
  if (mutex == nullptr) return make_status(k_bad_argument);
  zm_status result = k_ok;
  if (!qv::platform::close_handle(mutex->handle)) {
    result = make_status(k_mutex_close, qv::platform::get_last_error());
  }
  // The pointer is dead even when the close failed, so a caller must not retry.
  release_object<zm_mutex>(mutex);
  return result;
}
