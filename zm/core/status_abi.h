// The exported half of the status word: zm_status, zm_blob, ZM_swap, ROUNDUP, and the table of
// library codes that callers compare statuses with.
// What zm/zm.h carries; the library's own helpers for these types are in status.h.
#pragma once
#include <cstdint>

#include "zm/core/api.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 is success. Otherwise the low 16 bits hold a library code (0x400 + n) and the high 16 bits the
// low 16 bits of an outside error (a last-error word, or OpenSSL's ERR_get_error()), else 0.
typedef int32_t zm_status;

// An {octets, length} pair. Who allocates it and its octets is said by the operation that makes it.
typedef struct zm_blob {
  uint8_t* data;
  uint32_t length;
} zm_blob;

// Reverses the order of `length` octets in place; 0 or 1 octets stay as they are.
ZM_EXPORT void ZM_swap(uint8_t* buffer, uint32_t length) noexcept;

// The smallest power of two not below n for 1 <= n <= 2^31; 0 for n = 0 and for n above 2^31.
ZM_EXPORT uint32_t ROUNDUP(uint32_t n) noexcept;

#ifdef __cplusplus
}
#endif

namespace zm {

// The library codes (the low 16 bits of a failing zm_status), usable as statuses themselves.
inline constexpr zm_status k_ok = 0;
// an internal failure of the library (an exception it did not expect): a fault, reported when it
// happens; no input or state of the caller's is meant to produce it. The bare base of the codes,
// which the code table gives no other meaning.
inline constexpr zm_status k_internal_failure = 0x400;
// the caller's output buffer is too small (size query)
inline constexpr zm_status k_buffer_too_small = 0x401;
// NULL object, index/count/size out of range, wrong node shape
inline constexpr zm_status k_bad_argument = 0x402;
// the C heap or an arena had no memory to give
inline constexpr zm_status k_memory_short = 0x403;
// last error above
inline constexpr zm_status k_mutex_create = 0x404;
// last error above
inline constexpr zm_status k_mutex_close = 0x405;
// last error above; abandoned: 0x80 above
inline constexpr zm_status k_mutex_wait = 0x406;
// last error above
inline constexpr zm_status k_mutex_release = 0x407;
// no room for a length field, or a malformed/overrunning header
inline constexpr zm_status k_der_no_length = 0x411;
// a template path leads nowhere and the item cannot be skipped
inline constexpr zm_status k_der_path_broken = 0x413;
// mandatory element missing or of another tag; time text too long
inline constexpr zm_status k_der_missing = 0x414;
// getter/setter on an element of the wrong type or form
inline constexpr zm_status k_der_wrong_type = 0x415;
// a path leads to no node where one is needed
inline constexpr zm_status k_der_no_node = 0x416;
// a value that cannot be encoded
inline constexpr zm_status k_der_unencodable = 0x417;
// the system random source failed; last error above
inline constexpr zm_status k_random_system = 0x421;
// the toolkit's generator failed; toolkit error above
inline constexpr zm_status k_random_toolkit = 0x422;
// unsupported mechanism or algorithm
inline constexpr zm_status k_unsupported_mechanism = 0x423;
// making, starting, feeding, finishing or copying a digest
inline constexpr zm_status k_digest_failed = 0x424;
// creating the secret-sharing context failed
inline constexpr zm_status k_share_context = 0x425;
// the object is not in the state the operation needs
inline constexpr zm_status k_bad_state = 0x426;
// key size not valid for the mechanism
inline constexpr zm_status k_key_size = 0x427;
// IV size not valid for the mechanism
inline constexpr zm_status k_iv_size = 0x428;
// cipher set-up failed
inline constexpr zm_status k_cipher_setup = 0x429;
// the cipher refused the key length
inline constexpr zm_status k_cipher_key_length = 0x42a;
// cipher update or final step failed
inline constexpr zm_status k_cipher_update = 0x42b;
// RSA key generation failed
inline constexpr zm_status k_rsa_keygen = 0x42c;
// RSA signature verification failed
inline constexpr zm_status k_rsa_verify = 0x42d;
// RSA public-key encryption failed
inline constexpr zm_status k_rsa_encrypt = 0x42e;
// building an RSA key from parts, or its check, failed
inline constexpr zm_status k_rsa_key_build = 0x42f;
// RSA signing failed
inline constexpr zm_status k_rsa_sign = 0x430;
// RSA private-key decryption failed
inline constexpr zm_status k_rsa_decrypt = 0x431;
// duplicating an RSA key failed
inline constexpr zm_status k_rsa_dup = 0x432;
// a PKCS #8 key whose algorithm is not rsaEncryption
inline constexpr zm_status k_pkcs8_not_rsa = 0x433;
// the time given is after notAfter
inline constexpr zm_status k_cert_expired = 0x442;
// the time given is before notBefore
inline constexpr zm_status k_cert_not_yet_valid = 0x443;
// a CRL lists one serial number twice
inline constexpr zm_status k_crl_duplicate_serial = 0x444;
// + stringprep's error number k
inline constexpr zm_status k_name_stringprep = 0x445;
// 0x445 + 100: the normaliser's output buffer is full
inline constexpr zm_status k_name_buffer_full = 0x4a9;
// the ContentInfo does not hold signedData
inline constexpr zm_status k_cms_not_signed_data = 0x481;
// signer index out of range
inline constexpr zm_status k_cms_signer_index = 0x482;
// neither issuerAndSerialNumber nor subjectKeyIdentifier
inline constexpr zm_status k_cms_signer_id = 0x483;
// no certificates, or the signer's is not among them
inline constexpr zm_status k_cms_no_certificate = 0x484;
// the signer has no signed attributes
inline constexpr zm_status k_cms_no_signed_attrs = 0x485;
// the SignedData has no signers
inline constexpr zm_status k_cms_no_signers = 0x486;
// contentType attribute differs from eContentType
inline constexpr zm_status k_cms_content_type_mismatch = 0x487;
// messageDigest attribute differs from the content's digest
inline constexpr zm_status k_cms_digest_mismatch = 0x488;
// contentType or messageDigest attribute missing
inline constexpr zm_status k_cms_attr_missing = 0x489;
// detached signature, or content not set
inline constexpr zm_status k_cms_no_content = 0x48a;
// the content type is already set
inline constexpr zm_status k_cms_content_type_set = 0x48b;

}  // namespace zm
