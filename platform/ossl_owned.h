// The one list of release traits for the toolkit's (OpenSSL's) objects that the tree holds: the
// platform layer, the library, the tests and the benchmarks own them with the one owner
// (platform/owned.h; the library spells it zm::owned). Nobody calls an OpenSSL *_free by hand:
// each type we own gets one line below, and owning a type that is not listed fails to compile.
#pragma once
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/owned.h"

namespace qv {

template <> struct release<X509> { static void free(X509* p) noexcept { X509_free(p); } };
template <> struct release<EVP_MD_CTX> { static void free(EVP_MD_CTX* p) noexcept { EVP_MD_CTX_free(p); } };
template <> struct release<EVP_CIPHER_CTX> {
  static void free(EVP_CIPHER_CTX* p) noexcept { EVP_CIPHER_CTX_free(p); }
};
template <> struct release<BIGNUM> {
  static void free(BIGNUM* p) noexcept { BN_clear_free(p); }  // may hold key parts
};
template <> struct release<OSSL_PARAM_BLD> {
  static void free(OSSL_PARAM_BLD* p) noexcept { OSSL_PARAM_BLD_free(p); }
};
template <> struct release<OSSL_PARAM> { static void free(OSSL_PARAM* p) noexcept { OSSL_PARAM_free(p); } };
template <> struct release<X509_SIG> { static void free(X509_SIG* p) noexcept { X509_SIG_free(p); } };
template <> struct release<EVP_PKEY> { static void free(EVP_PKEY* p) noexcept { EVP_PKEY_free(p); } };
template <> struct release<EVP_PKEY_CTX> {
  static void free(EVP_PKEY_CTX* p) noexcept { EVP_PKEY_CTX_free(p); }
};
template <> struct release<BIO> { static void free(BIO* p) noexcept { BIO_free_all(p); } };
template <> struct release<ECDSA_SIG> { static void free(ECDSA_SIG* p) noexcept { ECDSA_SIG_free(p); } };
template <> struct release<ASN1_TYPE> { static void free(ASN1_TYPE* p) noexcept { ASN1_TYPE_free(p); } };
template <> struct release<OSSL_DECODER_CTX> {
  static void free(OSSL_DECODER_CTX* p) noexcept { OSSL_DECODER_CTX_free(p); }
};
// Besides the layer's own, the types that its tests build certificates with.
template <> struct release<X509_NAME> { static void free(X509_NAME* p) noexcept { X509_NAME_free(p); } };
template <> struct release<ASN1_STRING> { static void free(ASN1_STRING* p) noexcept { ASN1_STRING_free(p); } };
template <> struct release<ASN1_OBJECT> { static void free(ASN1_OBJECT* p) noexcept { ASN1_OBJECT_free(p); } };
template <> struct release<X509_NAME_ENTRY> {
  static void free(X509_NAME_ENTRY* p) noexcept { X509_NAME_ENTRY_free(p); }
};
template <> struct release<AUTHORITY_KEYID> {
  static void free(AUTHORITY_KEYID* p) noexcept { AUTHORITY_KEYID_free(p); }
};
// And those that only the tests and the benchmarks hold, beside their OpenSSL peers.
template <> struct release<X509_ALGOR> { static void free(X509_ALGOR* p) noexcept { X509_ALGOR_free(p); } };
// A SEQUENCE OF ANY as d2i_ASN1_SEQUENCE_ANY makes it: the stack and every element.
template <> struct release<ASN1_SEQUENCE_ANY> {
  static void free(ASN1_SEQUENCE_ANY* p) noexcept { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
template <> struct release<X509_CRL> { static void free(X509_CRL* p) noexcept { X509_CRL_free(p); } };
template <> struct release<CMS_ContentInfo> {
  static void free(CMS_ContentInfo* p) noexcept { CMS_ContentInfo_free(p); }
};
template <> struct release<BASIC_CONSTRAINTS> {
  static void free(BASIC_CONSTRAINTS* p) noexcept { BASIC_CONSTRAINTS_free(p); }
};
template <> struct release<X509_STORE> { static void free(X509_STORE* p) noexcept { X509_STORE_free(p); } };
template <> struct release<X509_STORE_CTX> {
  static void free(X509_STORE_CTX* p) noexcept { X509_STORE_CTX_free(p); }
};
template <> struct release<EVP_ENCODE_CTX> {
  static void free(EVP_ENCODE_CTX* p) noexcept { EVP_ENCODE_CTX_free(p); }
};

}  // namespace qv

namespace qv::platform::detail {

// Keeps the thread's OpenSSL error queue as the caller left it: whatever a platform call made
// OpenSSL queue is dropped when the call returns, so a later caller never reads a stale reason.
class error_queue_scope {
 public:
  error_queue_scope() noexcept { ERR_set_mark(); }
  ~error_queue_scope() { ERR_pop_to_mark(); }
  error_queue_scope(const error_queue_scope&) = delete;
  error_queue_scope& operator=(const error_queue_scope&) = delete;
};

}  // namespace qv::platform::detail
