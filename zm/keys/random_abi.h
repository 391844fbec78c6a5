// The random source: OpenSSL's process-wide generator, seeded once per process with 32 bytes of
// the system's randomness, handed out through noise-device objects; and ZM_safe_zeroize, the
// library's way of destroying a secret (three random passes, then a cleansing pass).
// What zm/zm.h carries; the library's own helpers for these types are in random.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_noise_device zm_noise_device;

// A heap copy of a constant template; the operations do not take the device.
struct zm_noise_device {
  uint32_t seeded;  // the process-wide seeded flag when the device was made: 0xFF

  // len bytes straight from the system source: 0, or 0x421 with the last error above.
  zm_status (*system_random)(uint8_t* buf, uint32_t len) ZM_NOEXCEPT;
  // Adds seed material to the generator: 0x402 for a NULL buffer or a len above INT_MAX, else 0.
  zm_status (*seed)(const uint8_t* buf, uint32_t len) ZM_NOEXCEPT;
  // len bytes from the generator: 0x402 for a NULL buffer, 0x422 with the toolkit's reason above.
  zm_status (*random)(uint8_t* buf, uint32_t len) ZM_NOEXCEPT;
  // ZM_safe_zeroize.
  void (*zeroize)(uint8_t* buf, uint32_t len) ZM_NOEXCEPT;
};

// Seeds the generator when this process has not yet (its failure is returned and nothing is
// made), then a new device: 0x403 when memory is short.
ZM_EXPORT zm_status ZM_new_noise_device(zm_noise_device** out) ZM_NOEXCEPT;
// Frees the device; NULL is ignored.
ZM_EXPORT void ZM_release_noise_device(zm_noise_device* device) ZM_NOEXCEPT;
// Overwrites len bytes three times with generator bytes, then cleanses them. NULL is ignored; it
// cannot fail (a failing random pass still leaves the cleansing pass).
ZM_EXPORT void ZM_safe_zeroize(uint8_t* buf, uint32_t len) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
