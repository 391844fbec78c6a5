#include "zm/keys/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

#include "platform/last_error.h"
#include "platform/random.h"
#include "zm/core/object.h"
#include "zm/core/secret.h"

namespace zm {
namespace {

constexpr std::uint32_t k_seeded = 0xFF;
constexpr std::uint32_t k_seed_len = 32;

// Set once the generator has been seeded; atomic, because two threads may seed at once (which
// only adds seed material twice).
std::atomic<std::uint32_t> g_seeded{0};

constexpr zm_noise_device k_noise_template = {
    .seeded = 0,
    .system_random = zm_noise_system_random,
    .seed = zm_noise_seed,
    .random = zm_noise_random,
    .zeroize = ZM_safe_zeroize,
};

}  // namespace

zm_status zm_noise_system_random(std::uint8_t* buf, std::uint32_t len) noexcept {
  if (buf == nullptr && len != 0) return make_status(k_bad_argument);
  if (!qv::platform::system_random(buf, len))
    return make_status(k_random_system, qv::platform::get_last_error());
  return k_ok;
}

zm_status zm_noise_seed(const std::uint8_t* buf, std::uint32_t len) noexcept {
  // RAND_seed takes an int: a longer seed is refused, not cut down to a part of it.
  if (buf == nullptr || len > static_cast<std::uint32_t>(INT_MAX))
    return make_status(k_bad_argument);
  RAND_seed(buf, static_cast<int>(len));
  return k_ok;
}

zm_status zm_noise_random(std::uint8_t* buf, std::uint32_t len) noexcept {
  if (buf == nullptr) return make_status(k_bad_argument);
  ERR_clear_error();
  // Only 1 is success: RAND_bytes gives -1 when the method has no generator, and treating any
  // non-zero value as success would hand out whatever the buffer held as key material.
  if (RAND_bytes_ex(nullptr, buf, len, 0) != 1) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    return make_status(k_random_toolkit, static_cast<std::uint32_t>(ERR_GET_REASON(error)));
  }
  return k_ok;
}

zm_status zm_noise_ensure_seeded() noexcept {
  if (g_seeded.load(std::memory_order_acquire) != 0) return k_ok;
  std::uint8_t seed[k_seed_len];
  if (const zm_status st = zm_noise_system_random(seed, k_seed_len); st != k_ok) return st;
  RAND_seed(seed, static_cast<int>(k_seed_len));
  wipe_secret(seed, sizeof seed);
  g_seeded.store(k_seeded, std::memory_order_release);
  return k_ok;
}

}  // namespace zm

extern "C" {

zm_status ZM_new_noise_device(zm_noise_device** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  if (const zm_status st = zm::zm_noise_ensure_seeded(); st != zm::k_ok) return st;
  auto* device = zm::make_object<zm_noise_device>(zm::k_noise_template);
  if (device == nullptr) return zm::make_status(zm::k_memory_short);
  device->seeded = zm::g_seeded.load(std::memory_order_acquire);
  *out = device;
  return zm::k_ok;
}

void ZM_release_noise_device(zm_noise_device* device) noexcept {
  zm::release_object<zm_noise_device>(device);
}

void ZM_safe_zeroize(uint8_t* buf, uint32_t len) noexcept { zm::wipe_secret(buf, len); }

}  // extern "C"
