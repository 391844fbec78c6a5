// Pieces that the certificate, the CRL and the SignedData parser share: the Time CHOICE items, the
// helper that runs one lazy decoding step under an object's mutex, and the owner of the mutex and
// parser those objects begin with. Not part of the library's exported interface.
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

// An object of the library's that begins with a mutex and a parser (the CRL, the SignedData
// parser): made from its constant template, it releases both when it ends. Such objects are made
// behind an object header (zm/core/headed.h), so that either one's release ends either type.
template <class Base>
struct mutex_parser_object : Base {
  explicit mutex_parser_object(const Base& base) noexcept : Base(base) {}
  ~mutex_parser_object() {
    if (this->mutex != nullptr) ZM_release_mutex(this->mutex);
    if (this->parser != nullptr) ZM_release_parser(this->parser);
  }
  mutex_parser_object(const mutex_parser_object&) = delete;
  mutex_parser_object& operator=(const mutex_parser_object&) = delete;
};

}  // namespace zm
