// Owners for the OpenSSL objects the library holds, and the form of a status that carries the
// toolkit's error code. Nobody calls an OpenSSL *_free by hand: each type we own gets one line
// below, and owning a type that is not listed fails to compile.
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

#include "zm/status.h"

namespace zm {

template <class T>
inline constexpr void (*ossl_free)(T*) = nullptr;
template <> inline constexpr void (*ossl_free<EVP_MD_CTX>)(EVP_MD_CTX*) = &EVP_MD_CTX_free;
template <> inline constexpr void (*ossl_free<EVP_PKEY>)(EVP_PKEY*) = &EVP_PKEY_free;
template <> inline constexpr void (*ossl_free<EVP_PKEY_CTX>)(EVP_PKEY_CTX*) = &EVP_PKEY_CTX_free;
template <> inline constexpr void (*ossl_free<BIGNUM>)(BIGNUM*) = &BN_clear_free;  // may hold key parts
template <> inline constexpr void (*ossl_free<OSSL_PARAM_BLD>)(OSSL_PARAM_BLD*) = &OSSL_PARAM_BLD_free;
template <> inline constexpr void (*ossl_free<OSSL_PARAM>)(OSSL_PARAM*) = &OSSL_PARAM_free;
template <> inline constexpr void (*ossl_free<X509_SIG>)(X509_SIG*) = &X509_SIG_free;
template <> inline constexpr void (*ossl_free<BIO>)(BIO*) = &BIO_free_all;

struct ossl_deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    static_assert(ossl_free<T> != nullptr, "list this type beside the others");
    ossl_free<T>(p);
  }
};
template <class T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter>;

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
