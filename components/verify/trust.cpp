// The trust check: a certificate is trusted when a certificate of the current user's "CA" store,
// or else of the "Root" store, verifies its signature. It looks exactly one level up and checks no
// validity period, revocation, basic constraints or key usage: the issuer's presence in the store
// is what makes it trusted.
#include "components/verify/verify.h"

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

namespace platform = qv::platform;
using qv::verify::k_kind_store;
using qv::verify::k_kind_untrusted;

// The platform's last error in the detail bits of kind 73. Formed in 32 bits, so only the low 24
// bits of the error survive (CRYPT_E_ASN1_BADTAG 0x8009310B gives 0x09310B49).
qv_status store_failure() noexcept {
  return qv::make_status_os(k_kind_store, platform::get_last_error());
}

// True when the candidate's key verifies the certificate's signature. A candidate that the library
// cannot parse is not the issuer: it is passed over rather than ending the search, because a stray
// file in a store must not hide the certificates after it (or the whole "Root" store).
bool verifies(zm_certificate* cert, const platform::cert_context* candidate) noexcept {
  zm_certificate* parsed = nullptr;
  if (ZM_parse_certificate(candidate->encoded, candidate->encoded_len, &parsed) != zm::k_ok) return false;
  const qv::owned<zm_certificate> issuer(parsed);
  // Any failure (another key, a key type the library does not support) only means "not this one".
  return cert->verify_signature(cert, issuer->spki) == zm::k_ok;
}

}  // namespace

qv_status qv_find_verifying_issuer(zm_certificate* cert, const platform::cert_context* context,
                                   const char* store_name) noexcept {
  const qv::owned<platform::cert_store> store(platform::open_system_store(store_name));
  if (store == nullptr) return store_failure();
  qv::owned<const platform::cert_context> candidate;
  for (;;) {
    // Each call frees the previous candidate that it is given.
    candidate.reset(platform::find_certificate_in_store(
        store.get(), platform::k_cert_find_issuer_of, context, candidate.release()));
    if (candidate == nullptr) {
      // The end of the candidates; a search that failed is not an untrusted certificate.
      return platform::get_last_error() != platform::k_crypt_e_not_found ? store_failure()
                                                                         : k_kind_untrusted;
    }
    if (verifies(cert, candidate.get())) return 0;
  }
}

qv_status qv_check_certificate_trust(zm_certificate* cert) noexcept {
  if (cert == nullptr || cert->parser == nullptr) return qv::make_status(qv::k_kind_null_argument);
  const qv::owned<const platform::cert_context> context(platform::create_certificate_context(
      platform::k_certificate_encoding, cert->parser->data, cert->parser->length));
  if (context == nullptr) return store_failure();
  const qv_status result = qv_find_verifying_issuer(cert, context.get(), "CA");
  // "Root" is searched whenever "CA" holds no verifying issuer; any other outcome is final.
  if (result == k_kind_untrusted) return qv_find_verifying_issuer(cert, context.get(), "Root");
  return result;
}
