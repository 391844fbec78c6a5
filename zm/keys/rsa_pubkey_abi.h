// The exported half of the RSA public-key handler: zm_rsa_pubkey_handler with its slots, its
// constructor and its release, declared beside the private-key handler's.
// What zm/zm.h carries; the library's own helpers for these types are in rsa_pubkey.h.
#pragma once
#include <openssl/types.h>

#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_parser zm_parser;
typedef struct zm_encoder zm_encoder;
typedef struct zm_rsa_pubkey_handler zm_rsa_pubkey_handler;
typedef struct zm_rsa_privkey_handler zm_rsa_privkey_handler;

// A heap copy of a constant template, which owns its key object and nothing else.
struct zm_rsa_pubkey_handler {
  EVP_PKEY* rsa;  // the key (n, e), owned; NULL while the handler is empty
  uint32_t size;  // modulus length in octets, set with the key; 0 while empty

  // 0 when signature is a valid RSASSA-PKCS1-v1_5 signature of digest under the mechanism's
  // digest (0x5 MD5, 0x6 SHA-1, 0x40 SHA-256, 0x41 SHA-384, 0x42 SHA-512); otherwise 0x42d with
  // the toolkit's reason above. Other mechanisms: 0x423; NULL digest or signature: 0x402.
  zm_status (*verify)(zm_rsa_pubkey_handler* handler, uint32_t mechanism, const uint8_t* digest,
                      uint32_t digest_length, const uint8_t* signature,
                      uint32_t signature_length) ZM_NOEXCEPT;
  // Encrypts data with 0x1 PKCS #1 v1.5 (at most size - 11 octets), 0x3 raw (at most size) or
  // 0x9 OAEP with SHA-1 (at most size - 42). out NULL: *out_length = size, whatever the
  // mechanism. *out_length below size: 0x401. The ciphertext fills exactly size octets; on
  // success *out_length is left as the caller set it.
  zm_status (*encrypt)(zm_rsa_pubkey_handler* handler, uint32_t mechanism, const uint8_t* data,
                       uint32_t length, uint8_t* out, uint32_t* out_length) ZM_NOEXCEPT;
  // The own public-key form into the element at path from the encoder's root, whose first two
  // children exist: version INTEGER 0, then [0] { modulus INTEGER, publicExponent INTEGER }.
  zm_status (*export_public)(zm_rsa_pubkey_handler* handler, zm_encoder* encoder,
                             zm_der_path path) ZM_NOEXCEPT;
  // A SubjectPublicKeyInfo (rsaEncryption, no parameters) built at path from the encoder's root.
  zm_status (*export_spki)(zm_rsa_pubkey_handler* handler, zm_encoder* encoder,
                           zm_der_path path) ZM_NOEXCEPT;
  // Reads the own public-key form from the element at path from the parser's root and sets the
  // key with set_public; a spare third INTEGER in the key body is ignored.
  zm_status (*import_public)(zm_rsa_pubkey_handler* handler, zm_parser* parser,
                             zm_der_path path) ZM_NOEXCEPT;
  // Sets the key from unsigned big-endian modulus and exponent octets (leading zeros harmless).
  // A key already held: 0x426; the toolkit refusing the key: 0x42f with its reason above.
  zm_status (*set_public)(zm_rsa_pubkey_handler* handler, const zm_blob* modulus,
                          const zm_blob* exponent) ZM_NOEXCEPT;
  // A new handler with its own copy of the public key; 0x432 with the toolkit's reason above.
  zm_status (*duplicate)(zm_rsa_pubkey_handler* handler, zm_rsa_pubkey_handler** out) ZM_NOEXCEPT;
  // 40, plus the octets of n and of e when a key is held (lead 00 octets not counted).
  uint32_t (*blob_size)(zm_rsa_pubkey_handler* handler) ZM_NOEXCEPT;
};

// A new empty handler; 0x403 when memory is short, 0x402 for a NULL out.
ZM_EXPORT zm_status ZM_new_RSA_pubkey_handler(zm_rsa_pubkey_handler** out) ZM_NOEXCEPT;
// Frees the key object when one is held, then the handler; NULL is accepted. Always 0.
ZM_EXPORT zm_status ZM_release_RSA_pubkey_handler(zm_rsa_pubkey_handler* handler) ZM_NOEXCEPT;
// The same for a private-key handler (rsa_privkey_abi.h), which owns its key object alone too.
// Either release ends either handler: both begin with their key object.
ZM_EXPORT zm_status ZM_release_RSA_privkey_handler(zm_rsa_privkey_handler* handler) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
