// Release traits for the OpenSSL objects the library holds (owned<T> from zm/core/owner.h), and the
// form of a status that carries the toolkit's error code. Nobody calls an OpenSSL *_free by hand.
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

template <>
struct release<EVP_MD_CTX> {
  static void free(EVP_MD_CTX* p) noexcept { EVP_MD_CTX_free(p); }
};
template <>
struct release<EVP_CIPHER_CTX> {
  static void free(EVP_CIPHER_CTX* p) noexcept { EVP_CIPHER_CTX_free(p); }
};
template <>
struct release<EVP_PKEY> {
  static void free(EVP_PKEY* p) noexcept { EVP_PKEY_free(p); }
};
template <>
struct release<EVP_PKEY_CTX> {
  static void free(EVP_PKEY_CTX* p) noexcept { EVP_PKEY_CTX_free(p); }
};
template <>
struct release<BIGNUM> {
  static void free(BIGNUM* p) noexcept { BN_clear_free(p); }  // may hold key parts
};
template <>
struct release<OSSL_PARAM_BLD> {
  static void free(OSSL_PARAM_BLD* p) noexcept { OSSL_PARAM_BLD_free(p); }
};
template <>
struct release<OSSL_PARAM> {
  static void free(OSSL_PARAM* p) noexcept { OSSL_PARAM_free(p); }
};
template <>
struct release<X509_SIG> {
  static void free(X509_SIG* p) noexcept { X509_SIG_free(p); }
};
template <>
struct release<BIO> {
  static void free(BIO* p) noexcept { BIO_free_all(p); }
};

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
