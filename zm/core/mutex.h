// zm_mutex, the library's lock object: a heap copy of a constant template around a platform mutex
// that its owning thread may take again.
// Internal: the exported half (what zm/zm.h carries) is mutex_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include "zm/core/status.h"

#include "zm/core/mutex_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_mutex> {
  static void free(zm_mutex* p) noexcept { ZM_release_mutex(p); }
};

namespace zm {

// Runs one step (which returns a zm_status) under the object's mutex: the lazy decoding steps of
// the certificate, the CRL and the SignedData reader. A failure to take the mutex is the result;
// a failure to release it replaces the step's result. The step may allocate from the parser's
// arena, whose own lock is then taken inside this one (object, then arena; never the reverse).
template <class Step>
zm_status locked(zm_mutex* mutex, Step&& step) noexcept {
  if (mutex == nullptr) return make_status(k_bad_argument);
  if (const zm_status taken = mutex->lock(mutex); taken != k_ok) return taken;
  const zm_status result = step();
  const zm_status released = mutex->unlock(mutex);
  return released != k_ok ? released : result;
}

}  // namespace zm
