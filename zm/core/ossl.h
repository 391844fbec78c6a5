// The toolkit for the library: its objects are owned with zm::owned<T> (zm/core/owner.h, whose
// traits come from platform/ossl_owned.h), and a status carries the toolkit's error code in the
// form below. Nobody calls an OpenSSL *_free by hand.
#pragma once
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "zm/core/owner.h"
#include "zm/core/status.h"

namespace zm {

// A failure the toolkit caused: (reason << 16) | code, where the reason is that of the earliest
// error queued on this thread (ERR_GET_REASON of OpenSSL 3.0's packed code; 0 when the queue is
// empty). The queue is emptied, so the next operation starts clean. Callers clear the queue with
// ERR_clear_error() before the toolkit call whose failure they report, so that a stale code from
// an earlier call never lands in the status.
inline zm_status toolkit_status(std::uint32_t code) noexcept {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  return make_status(code, static_cast<std::uint32_t>(ERR_GET_REASON(error)));
}

}  // namespace zm
