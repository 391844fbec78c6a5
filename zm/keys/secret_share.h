// Shamir secret sharing over GF(2^8): a secret of n bytes split into up to 255 shares of n bytes,
// any threshold of which recover it. The arithmetic is libgfshare's; these objects hold the
// shares, draw distinct share numbers, check arguments and wipe share bytes, and libgfshare draws
// its coefficients from the library's seeded generator.
// Internal: the exported half (what zm/zm.h carries) is secret_share_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"

#include "zm/keys/secret_share_abi.h"

template <>
struct qv::release<zm_share> {
  static void free(zm_share* p) noexcept { ZM_release_share(p); }
};
template <>
struct qv::release<zm_secret_share> {
  static void free(zm_secret_share* p) noexcept { ZM_release_secret_share(p); }
};
