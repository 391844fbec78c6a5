// The exported half of the status word: zm_status, zm_blob, ZM_swap, ROUNDUP, and the table of
// library codes that callers compare statuses with (the library's own names for them, zm::k_ok
// and the rest, are in status.h).
// What zm/zm.h carries; the library's own helpers for these types are in status.h.
#pragma once
#include <stdint.h>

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
ZM_EXPORT void ZM_swap(uint8_t* buffer, uint32_t length) ZM_NOEXCEPT;

// The smallest power of two not below n for 1 <= n <= 2^31; 0 for n = 0 and for n above 2^31.
ZM_EXPORT uint32_t ROUNDUP(uint32_t n) ZM_NOEXCEPT;

// The library codes (the low 16 bits of a failing zm_status), usable as statuses themselves.
enum {
  ZM_OK = 0,
  // an internal failure of the library (an exception it did not expect): a fault, reported when it
  // happens; no input or state of the caller's is meant to produce it. The bare base of the codes,
  // which the code table gives no other meaning.
  ZM_INTERNAL_FAILURE = 0x400,
  // the caller's output buffer is too small (size query)
  ZM_BUFFER_TOO_SMALL = 0x401,
  // NULL object, index/count/size out of range, wrong node shape
  ZM_BAD_ARGUMENT = 0x402,
  // the C heap or an arena had no memory to give
  ZM_MEMORY_SHORT = 0x403,
  // creating the mutex failed; last error above
  ZM_MUTEX_CREATE = 0x404,
  // closing the mutex handle failed; last error above
  ZM_MUTEX_CLOSE = 0x405,
  // waiting for the mutex failed; last error above; abandoned: 0x80 above (0x800406)
  ZM_MUTEX_WAIT = 0x406,
  // releasing the mutex failed; last error above
  ZM_MUTEX_RELEASE = 0x407,
  // no room for a length field, or a malformed/overrunning header
  ZM_DER_NO_LENGTH = 0x411,
  // a template path leads nowhere and the item cannot be skipped
  ZM_DER_PATH_BROKEN = 0x413,
  // mandatory element missing or of another tag; time text too long
  ZM_DER_MISSING = 0x414,
  // getter/setter on an element of the wrong type or form
  ZM_DER_WRONG_TYPE = 0x415,
  // a path leads to no node where one is needed
  ZM_DER_NO_NODE = 0x416,
  // a value that cannot be encoded
  ZM_DER_UNENCODABLE = 0x417,
  // the system random source failed; last error above
  ZM_RANDOM_SYSTEM = 0x421,
  // the toolkit's generator failed; toolkit error above
  ZM_RANDOM_TOOLKIT = 0x422,
  // unsupported mechanism or algorithm
  ZM_UNSUPPORTED_MECHANISM = 0x423,
  // making, starting, feeding, finishing or copying a digest
  ZM_DIGEST_FAILED = 0x424,
  // creating the secret-sharing context failed
  ZM_SHARE_CONTEXT = 0x425,
  // the object is not in the state the operation needs
  ZM_BAD_STATE = 0x426,
  // key size not valid for the mechanism
  ZM_KEY_SIZE = 0x427,
  // IV size not valid for the mechanism
  ZM_IV_SIZE = 0x428,
  // cipher set-up failed
  ZM_CIPHER_SETUP = 0x429,
  // the cipher refused the key length
  ZM_CIPHER_KEY_LENGTH = 0x42a,
  // cipher update or final step failed
  ZM_CIPHER_UPDATE = 0x42b,
  // RSA key generation failed
  ZM_RSA_KEYGEN = 0x42c,
  // RSA signature verification failed
  ZM_RSA_VERIFY = 0x42d,
  // RSA public-key encryption failed
  ZM_RSA_ENCRYPT = 0x42e,
  // building an RSA key from parts, or its check, failed
  ZM_RSA_KEY_BUILD = 0x42f,
  // RSA signing failed
  ZM_RSA_SIGN = 0x430,
  // RSA private-key decryption failed
  ZM_RSA_DECRYPT = 0x431,
  // duplicating an RSA key failed
  ZM_RSA_DUP = 0x432,
  // a PKCS #8 key whose algorithm is not rsaEncryption
  ZM_PKCS8_NOT_RSA = 0x433,
  // the time given is after notAfter
  ZM_CERT_EXPIRED = 0x442,
  // the time given is before notBefore
  ZM_CERT_NOT_YET_VALID = 0x443,
  // a CRL lists one serial number twice
  ZM_CRL_DUPLICATE_SERIAL = 0x444,
  // + stringprep's error number k
  ZM_NAME_STRINGPREP = 0x445,
  // 0x445 + 100: the normaliser's output buffer is full
  ZM_NAME_BUFFER_FULL = 0x4a9,
  // the ContentInfo does not hold signedData
  ZM_CMS_NOT_SIGNED_DATA = 0x481,
  // signer index out of range
  ZM_CMS_SIGNER_INDEX = 0x482,
  // neither issuerAndSerialNumber nor subjectKeyIdentifier
  ZM_CMS_SIGNER_ID = 0x483,
  // no certificates, or the signer's is not among them
  ZM_CMS_NO_CERTIFICATE = 0x484,
  // the signer has no signed attributes
  ZM_CMS_NO_SIGNED_ATTRS = 0x485,
  // the SignedData has no signers
  ZM_CMS_NO_SIGNERS = 0x486,
  // contentType attribute differs from eContentType
  ZM_CMS_CONTENT_TYPE_MISMATCH = 0x487,
  // messageDigest attribute differs from the content's digest
  ZM_CMS_DIGEST_MISMATCH = 0x488,
  // contentType or messageDigest attribute missing
  ZM_CMS_ATTR_MISSING = 0x489,
  // detached signature, or content not set
  ZM_CMS_NO_CONTENT = 0x48a,
  // the content type is already set
  ZM_CMS_CONTENT_TYPE_SET = 0x48b
};

#ifdef __cplusplus
}
#endif
