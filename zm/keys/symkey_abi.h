// zm_symkey_handler: one secret key for RC2, Triple DES or AES, generated from the seeded random
// source, used in CBC mode with standard block padding, and written into or read from a DER
// element either in the clear or wrapped under a second handler's key. Algorithms and key types
// are PKCS #11 numbers.
// What zm/zm.h carries; the library's own helpers for these types are in symkey.h.
#pragma once
#include <openssl/types.h>

#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_encoder_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_symkey_handler zm_symkey_handler;

// A heap copy of a constant template. Lengths are unsigned 32-bit; an output follows the size
// protocol (NULL output: the needed size in *out_len and 0; *out_len too small: 0x401).
struct zm_symkey_handler {
  uint32_t mechanism;        // key generation: 0x100 RC2, 0x131 Triple DES, 0x1080 AES, 0xFFFFFFFF none
  zm_blob* key;              // NULL until generated or imported; wiped when released
  const EVP_CIPHER* cipher;  // chosen by the last init; NULL while no operation is under way
  EVP_CIPHER_CTX* context;   // made with the handler

  // A random key of size bytes: RC2 40-128, Triple DES 24, AES 16/24/32 (else 0x427). A key held
  // already: 0x426; no or another mechanism: 0x423.
  zm_status (*generate_key)(zm_symkey_handler* handler, uint32_t size) ZM_NOEXCEPT;
  // A new blob of random IV bytes for a CBC mechanism (8 for 0x102 and 0x133, 16 for 0x1082).
  zm_status (*generate_iv)(uint32_t mechanism, zm_blob** out) ZM_NOEXCEPT;
  // Frees a blob made by generate_iv (not wiped); NULL accepted.
  void (*free_blob)(zm_blob* blob) ZM_NOEXCEPT;
  // Starts an operation in CBC mode 0x102 (RC2), 0x133 (Triple DES) or 0x1082 (AES, its size by
  // the key's length) with the IV. An RC2 key takes effect through its first 16 bytes; one shorter
  // than 16 bytes is refused with 0x42a.
  zm_status (*encrypt_init)(zm_symkey_handler* handler, uint32_t mechanism,
                            const zm_blob* iv) ZM_NOEXCEPT;
  // Needs in_len + one block.
  zm_status (*encrypt_update)(zm_symkey_handler* handler, const uint8_t* in, uint32_t in_len,
                              uint8_t* out, uint32_t* out_len) ZM_NOEXCEPT;
  // Needs one block; ends the operation whatever the result (0x42b: bad padding on decryption).
  zm_status (*encrypt_final)(zm_symkey_handler* handler, uint8_t* out,
                             uint32_t* out_len) ZM_NOEXCEPT;
  zm_status (*decrypt_init)(zm_symkey_handler* handler, uint32_t mechanism,
                            const zm_blob* iv) ZM_NOEXCEPT;
  // in_len below one block: 0x402. Needs in_len, or in_len + one block once input has been fed
  // since the init (a partial block held back from an earlier update comes out now).
  zm_status (*decrypt_update)(zm_symkey_handler* handler, const uint8_t* in, uint32_t in_len,
                              uint8_t* out, uint32_t* out_len) ZM_NOEXCEPT;
  zm_status (*decrypt_final)(zm_symkey_handler* handler, uint8_t* out,
                             uint32_t* out_len) ZM_NOEXCEPT;
  // One-shot: update over the whole input, then final. Needs in_len + one block, plus the octets
  // that updates before it in the same operation hold back (a partial block).
  zm_status (*encrypt)(zm_symkey_handler* handler, const uint8_t* in, uint32_t in_len,
                       uint8_t* out, uint32_t* out_len) ZM_NOEXCEPT;
  // One-shot decryption. Needs in_len, plus the octets that updates before it in the same
  // operation hold back (up to one block).
  zm_status (*decrypt)(zm_symkey_handler* handler, const uint8_t* in, uint32_t in_len,
                       uint8_t* out, uint32_t* out_len) ZM_NOEXCEPT;
  // Writes the key under the element at path: INTEGER mechanism, then the key as an OCTET STRING
  // or, with a wrapping handler, SEQUENCE { INTEGER wrap mechanism, OCTET STRING IV, OCTET STRING
  // the key encrypted under the wrapping key }.
  zm_status (*export_key)(zm_symkey_handler* handler, uint32_t wrap_mechanism,
                          zm_symkey_handler* wrapping, zm_encoder* encoder,
                          zm_der_path path) ZM_NOEXCEPT;
  // Reads a key written by export_key (unwrapping it with the unwrapping handler if wrapped).
  zm_status (*import_key)(zm_symkey_handler* handler, zm_symkey_handler* unwrapping,
                          zm_parser* parser, zm_der_path path) ZM_NOEXCEPT;
  // 0x11 RC2, 0x15 Triple DES, 0x1f AES, -1 otherwise.
  int32_t (*get_key_type)(zm_symkey_handler* handler) ZM_NOEXCEPT;
  // Sets the mechanism from a key type (another type: 0xFFFFFFFF).
  void (*set_key_type)(zm_symkey_handler* handler, int32_t key_type) ZM_NOEXCEPT;
};

// A keyless handler for 0x100, 0x131, 0x1080 or 0xFFFFFFFF (else 0x423); 0x403 when memory is short.
ZM_EXPORT zm_status ZM_new_symkey_handler(uint32_t mechanism, zm_symkey_handler** out) ZM_NOEXCEPT;
// Frees the context, wipes and frees the key, frees the handler; NULL accepted; always 0.
ZM_EXPORT zm_status ZM_release_symkey_handler(zm_symkey_handler* handler) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
