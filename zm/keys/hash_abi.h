// The exported half of the digest object: zm_hash with its slots, ZM_new_hash and ZM_release_hash.
// What zm/zm.h carries; the library's own helpers for these types are in hash.h.
#pragma once
#include <openssl/types.h>

#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_hash zm_hash;

// A heap copy of a constant template. A digest is under way when `digest` is not NULL and
// `mechanism` is not 0xFFFFFFFF; otherwise the object is idle.
struct zm_hash {
  uint32_t mechanism;    // the digest mechanism of the last successful init; 0xFFFFFFFF when idle
  const EVP_MD* digest;  // its EVP method; NULL when idle
  EVP_MD_CTX* context;   // made with the object, freed with it

  // Starts a digest afresh: 0x210 MD5, 0x220 SHA-1, 0x255 SHA-224, 0x250 SHA-256, 0x260 SHA-384,
  // 0x270 SHA-512. Another number: 0x423, the object unchanged. The toolkit refusing to start:
  // 0x424, and the object is left idle.
  zm_status (*init)(zm_hash* hash, uint32_t mechanism) ZM_NOEXCEPT;
  // Feeds data. Idle object: 0x426; toolkit failure: 0x424.
  zm_status (*update)(zm_hash* hash, const uint8_t* data, uint32_t length) ZM_NOEXCEPT;
  // Size-query protocol: out NULL stores the digest size and the digest goes on; a capacity below
  // it gives 0x401 and nothing changes; otherwise the digest is written, its size stored, and the
  // object becomes idle whatever the toolkit's result (0x424 on failure). Idle object: 0x426.
  zm_status (*final)(zm_hash* hash, uint8_t* out, uint32_t* length) ZM_NOEXCEPT;
  // A new object carrying a copy of the digest under way, so that a common prefix is hashed once.
  // Idle object: 0x426.
  zm_status (*clone)(zm_hash* hash, zm_hash** out) ZM_NOEXCEPT;
};

// A new idle digest object: 0x403 when memory is short, 0x424 when the context cannot be made.
ZM_EXPORT zm_status ZM_new_hash(zm_hash** out) ZM_NOEXCEPT;
// Frees the context and the object; NULL does nothing.
ZM_EXPORT void ZM_release_hash(zm_hash* hash) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
