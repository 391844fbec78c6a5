// The random source: OpenSSL's process-wide generator, seeded once per process with 32 bytes of
// the system's randomness, handed out through noise-device objects; and ZM_safe_zeroize, the
// library's way of destroying a secret (three random passes, then a cleansing pass), exported
// over the one wiping function that the secret container frees with (zm/core/secret.h).
// Internal: the exported half (what zm/zm.h carries) is random_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"

#include "zm/keys/random_abi.h"

template <>
struct qv::release<zm_noise_device> {
  static void free(zm_noise_device* p) noexcept { ZM_release_noise_device(p); }
};

namespace zm {

zm_status zm_noise_system_random(std::uint8_t* buf, std::uint32_t len) noexcept;
zm_status zm_noise_seed(const std::uint8_t* buf, std::uint32_t len) noexcept;
zm_status zm_noise_random(std::uint8_t* buf, std::uint32_t len) noexcept;
// Seeds the generator once per process; 0 once seeded, else the system source's failure (and the
// next call tries again). The symmetric keys and the sharing fill function ignore its result.
zm_status zm_noise_ensure_seeded() noexcept;

}  // namespace zm
