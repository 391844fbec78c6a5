// zm_hash, the digest object: a digest chosen by its PKCS #11 mechanism number (MD5, SHA-1,
// SHA-224, SHA-256, SHA-384, SHA-512) over the toolkit's EVP digests.
// Internal: the exported half (what zm/zm.h carries) is hash_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include <openssl/types.h>

#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/status.h"

#include "zm/keys/hash_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_hash> {
  static void free(zm_hash* p) noexcept { ZM_release_hash(p); }
};
