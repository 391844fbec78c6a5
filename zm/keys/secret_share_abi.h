// Shamir secret sharing over GF(2^8): a secret of n bytes split into up to 255 shares of n bytes,
// any threshold of which recover it. The arithmetic is libgfshare's; these objects hold the
// shares, draw distinct share numbers, check arguments and wipe share bytes, and libgfshare draws
// its coefficients from the library's seeded generator.
// What zm/zm.h carries; the library's own helpers for these types are in secret_share.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_share zm_share;
typedef struct zm_secret_share zm_secret_share;

// One share: its x coordinate (1 to 255; 0 while it holds nothing) and size bytes.
struct zm_share {
  uint32_t size;
  uint8_t* data;
  uint8_t number;
};

// A set of count shares of one size. A heap copy of a constant template.
struct zm_secret_share {
  zm_share** shares;
  uint8_t count;

  // Copies share's number and bytes into the held share at index. 0x402 when index >= count,
  // share or its data is NULL, its size differs from the held shares', or its number is 0.
  zm_status (*set_share)(zm_secret_share* object, uint8_t index, const zm_share* share) ZM_NOEXCEPT;
  // Copies the held share at index into out (whose data buffer the caller provides); the same
  // 0x402 conditions, out's number aside.
  zm_status (*get_share)(zm_secret_share* object, uint8_t index, zm_share* out) ZM_NOEXCEPT;
  // Fills every held share from the secret: threshold of them recover it. 0x402 when secret is
  // NULL, threshold is 0 or above count, count differs from the object's or size from the
  // shares'; 0x422 when the generator fails (the held shares are then wiped); 0x425 when
  // libgfshare cannot make its context.
  zm_status (*split)(zm_secret_share* object, const uint8_t* secret, uint32_t size,
                     uint8_t threshold, uint8_t count) ZM_NOEXCEPT;
  // Recovers the secret from the held shares numbered other than 0 into secret_out (the shares'
  // size). 0x402 for an object of 0 shares, a NULL output, no numbered share, or two held shares
  // with the same number.
  zm_status (*combine)(zm_secret_share* object, uint8_t* secret_out) ZM_NOEXCEPT;
};

// A share of size zero bytes, numbered 0. 0x403 when memory is short.
ZM_EXPORT zm_status ZM_new_share(uint32_t size, zm_share** out) ZM_NOEXCEPT;
// Wipes the bytes (ZM_safe_zeroize), frees them and the share; NULL accepted; always 0.
ZM_EXPORT zm_status ZM_release_share(zm_share* share) ZM_NOEXCEPT;
// An object of count new shares of share_size bytes. 0x402 when count * share_size passes 32 bits;
// 0x403 when memory is short (nothing is left allocated).
ZM_EXPORT zm_status ZM_new_secret_share(uint8_t count, uint32_t share_size,
                                        zm_secret_share** out) ZM_NOEXCEPT;
// 0x402 for NULL; otherwise releases every share, the array and the object, and 0.
ZM_EXPORT zm_status ZM_release_secret_share(zm_secret_share* object) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
