// zm_symkey_handler: one secret key for RC2, Triple DES or AES, generated from the seeded random
// source, used in CBC mode with standard block padding, and written into or read from a DER
// element either in the clear or wrapped under a second handler's key. Algorithms and key types
// are PKCS #11 numbers.
// Internal: the exported half (what zm/zm.h carries) is symkey_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <openssl/types.h>

#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"

#include "zm/keys/symkey_abi.h"

template <>
struct qv::release<zm_symkey_handler> {
  static void free(zm_symkey_handler* p) noexcept { ZM_release_symkey_handler(p); }
};
