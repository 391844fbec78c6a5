// zm_rsa_privkey_handler: one RSA private key. It signs a digest with PKCS #1 v1.5, decrypts
// with PKCS #1 v1.5, raw or OAEP padding, sets the key from its eight components with the
// toolkit's key check, copies itself, and moves the key into and out of DER trees: the library's
// own private-key form (secret parts plain, or each encrypted under a symmetric key handler with
// one CBC mechanism and one IV) and PKCS #8 PrivateKeyInfo (RFC 5208) holding an RSAPrivateKey
// (RFC 8017 A.1.2). ZM_generate_RSA_keys makes a key pair.
// What zm/zm.h carries; the library's own helpers for these types are in rsa_privkey.h.
#pragma once
#include <openssl/types.h>

#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_encoder_abi.h"
#include "zm/der/der_parser_abi.h"
#include "zm/keys/rsa_pubkey_abi.h"
#include "zm/keys/symkey_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A heap copy of a constant template, which owns its key object and nothing else; its release,
// ZM_release_RSA_privkey_handler, is declared beside the public-key handler's (rsa_pubkey_abi.h).
struct zm_rsa_privkey_handler {
  EVP_PKEY* rsa;  // n, e, d, p, q, dp, dq, qinv, owned; NULL while the handler is empty

  // RSASSA-PKCS1-v1_5 over digest with 0x5 MD5, 0x6 SHA-1, 0x40 SHA-256, 0x41 SHA-384 or 0x42
  // SHA-512. signature NULL: *signature_length = the key size (before the mechanism is looked
  // at); capacity below it: 0x401; another mechanism: 0x423; the toolkit failing: 0x430 with its
  // reason above.
  zm_status (*sign)(zm_rsa_privkey_handler* handler, uint32_t mechanism, const uint8_t* digest,
                    uint32_t digest_length, uint8_t* signature,
                    uint32_t* signature_length) ZM_NOEXCEPT;
  // 0x1 PKCS #1 v1.5, 0x3 raw, 0x9 OAEP with SHA-1. out NULL: *out_length = the key size;
  // capacity below it: 0x401; failure: 0x431 with the toolkit's reason above.
  zm_status (*decrypt)(zm_rsa_privkey_handler* handler, uint32_t mechanism, const uint8_t* data,
                       uint32_t length, uint8_t* out, uint32_t* out_length) ZM_NOEXCEPT;
  // The own private-key form into the element at path from the encoder's root, whose first two
  // children exist; the secret parts plain (wrapping NULL) or encrypted under wrapping's key with
  // the CBC mechanism and a fresh IV.
  zm_status (*export_private)(zm_rsa_privkey_handler* handler, uint32_t mechanism,
                              zm_symkey_handler* wrapping, zm_encoder* encoder,
                              zm_der_path path) ZM_NOEXCEPT;
  // Reads the own private-key form; encrypted parts need the wrapping handler (else 0x402).
  zm_status (*import_private)(zm_rsa_privkey_handler* handler, zm_symkey_handler* wrapping,
                              zm_parser* parser, zm_der_path path) ZM_NOEXCEPT;
  // Sets the key from unsigned big-endian components; a NULL one is missing. n or d missing:
  // 0x402; all eight are needed (another one missing: 0x42f); one given with NULL data, even of
  // length 0, or longer than INT_MAX octets: 0x402. The key must pass the toolkit's check (else
  // 0x42f alone). A key held: 0x426.
  zm_status (*set_private)(zm_rsa_privkey_handler* handler, const zm_blob* n, const zm_blob* e,
                           const zm_blob* d, const zm_blob* p, const zm_blob* q,
                           const zm_blob* dp, const zm_blob* dq, const zm_blob* qinv) ZM_NOEXCEPT;
  // A new handler with its own copy of the key; 0x432 with the toolkit's reason above.
  zm_status (*duplicate)(zm_rsa_privkey_handler* handler, zm_rsa_privkey_handler** out) ZM_NOEXCEPT;
  // 40, plus the octets of each component the key holds.
  uint32_t (*blob_size)(zm_rsa_privkey_handler* handler) ZM_NOEXCEPT;
  // Reads a PKCS #8 PrivateKeyInfo of an rsaEncryption key (another algorithm: 0x433).
  zm_status (*import_pkcs8)(zm_rsa_privkey_handler* handler, const uint8_t* der,
                            uint32_t length) ZM_NOEXCEPT;
  // Writes a PKCS #8 PrivateKeyInfo (no parameters, no attributes) at path from the encoder's root.
  zm_status (*export_pkcs8)(zm_rsa_privkey_handler* handler, zm_encoder* encoder,
                            zm_der_path path) ZM_NOEXCEPT;
};

// A new empty handler; 0x403 when memory is short.
ZM_EXPORT zm_status ZM_new_RSA_privkey_handler(zm_rsa_privkey_handler** out) ZM_NOEXCEPT;
// A new key pair of `bits` bits and the public exponent, as two handlers that share nothing; on
// failure 0x42c (with the toolkit's reason above; alone for bits above INT_MAX, which the toolkit
// cannot take) and nothing is stored.
ZM_EXPORT zm_status ZM_generate_RSA_keys(uint32_t bits, uint32_t public_exponent,
                                         zm_rsa_pubkey_handler** out_public,
                                         zm_rsa_privkey_handler** out_private) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
