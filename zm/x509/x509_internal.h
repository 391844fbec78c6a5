// Pieces that the certificate and the CRL objects share inside the x509 layer: the Time CHOICE
// items and the helper that runs one lazy decoding step under an object's mutex. Not part of the
// library's exported interface.
#pragma once
#include "zm/core/mutex.h"
#include "zm/core/status.h"
#include "zm/der/der_parser.h"

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime } (RFC 5280 4.1.2.5), matched
// at the node of the Time itself.
extern const zm_der_item zm_time_items[2];

namespace zm {

// Runs one decoding step under the object's mutex. A failure to take the mutex is the result; a
// failure to release it replaces the step's result. The step may allocate from the parser's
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
