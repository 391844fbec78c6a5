#include "zm/keys/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "zm/core/object.h"
#include "zm/keys/mechanism.h"

namespace {

// NULL marks a number outside the six cases; hash_init tests for it before it changes the object,
// so a refused mechanism leaves a digest under way untouched.
const EVP_MD* digest_of(std::uint32_t mechanism) noexcept {
  switch (mechanism) {
    case zm::k_ckm_md5: return EVP_md5();
    case zm::k_ckm_sha_1: return EVP_sha1();
    case zm::k_ckm_sha224: return EVP_sha224();
    case zm::k_ckm_sha256: return EVP_sha256();
    case zm::k_ckm_sha384: return EVP_sha384();
    case zm::k_ckm_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

bool under_way(const zm_hash* hash) noexcept {
  return hash->digest != nullptr && hash->mechanism != zm::k_no_mechanism;
}

void make_idle(zm_hash* hash) noexcept {
  hash->mechanism = zm::k_no_mechanism;
  hash->digest = nullptr;
}

// A failed digest step reports 0x424 without the toolkit's code; its queue is emptied so the code
// cannot surface in a later status.
zm_status digest_failure() noexcept {
  ERR_clear_error();
  return zm::make_status(zm::k_digest_failed);
}

zm_status hash_init(zm_hash* hash, std::uint32_t mechanism) noexcept {
  if (hash == nullptr) return zm::make_status(zm::k_bad_argument);
  const EVP_MD* digest = digest_of(mechanism);
  if (digest == nullptr) return zm::make_status(zm::k_unsupported_mechanism);
  hash->mechanism = mechanism;
  hash->digest = digest;
  if (EVP_DigestInit_ex(hash->context, digest, nullptr) != 1) {
    // A context that never started must not be fed: leave the object idle, so update, final
    // and clone answer 0x426 instead of running on it.
    make_idle(hash);
    return digest_failure();
  }
  return zm::k_ok;
}

zm_status hash_update(zm_hash* hash, const std::uint8_t* data, std::uint32_t length) noexcept {
  if (hash == nullptr) return zm::make_status(zm::k_bad_argument);
  if (!under_way(hash)) return zm::make_status(zm::k_bad_state);
  // NULL data is accepted with length 0, which adds nothing to the digest.
  if (data == nullptr && length != 0) return zm::make_status(zm::k_bad_argument);
  if (EVP_DigestUpdate(hash->context, data, length) != 1) return digest_failure();
  return zm::k_ok;
}

zm_status hash_final(zm_hash* hash, std::uint8_t* out, std::uint32_t* length) noexcept {
  if (hash == nullptr) return zm::make_status(zm::k_bad_argument);
  if (!under_way(hash)) return zm::make_status(zm::k_bad_state);
  const int size = EVP_MD_get_size(hash->digest);
  if (size <= 0) return digest_failure();
  bool proceed = false;
  // A size query comes back as k_ok with proceed still false, so both are tested: going on would
  // finalise a digest that the caller only wanted to measure.
  if (const zm_status s = zm::size_step(out, length, static_cast<std::uint32_t>(size), &proceed);
      s != zm::k_ok || !proceed)
    return s;
  unsigned int written = 0;
  const int result = EVP_DigestFinal_ex(hash->context, out, &written);
  // Cleared before the result is looked at: EVP_DigestFinal_ex ends the context's digest, so it
  // takes no more data until the next init.
  make_idle(hash);
  if (result != 1) return digest_failure();
  *length = written;
  return zm::k_ok;
}

zm_status hash_clone(zm_hash* hash, zm_hash** out) noexcept {
  if (hash == nullptr || out == nullptr) return zm::make_status(zm::k_bad_argument);
  if (!under_way(hash)) return zm::make_status(zm::k_bad_state);
  zm_hash* made = nullptr;
  if (const zm_status s = ZM_new_hash(&made); s != zm::k_ok) return s;
  // Owned from here on, so a failing context copy frees the new object and its context.
  zm::owned<zm_hash> copy(made);
  copy->mechanism = hash->mechanism;
  copy->digest = hash->digest;
  if (EVP_MD_CTX_copy_ex(copy->context, hash->context) != 1) return digest_failure();
  *out = copy.release();
  return zm::k_ok;
}

constexpr zm_hash k_hash_template = {
    .mechanism = zm::k_no_mechanism,
    .digest = nullptr,
    .context = nullptr,
    .init = hash_init,
    .update = hash_update,
    .final = hash_final,
    .clone = hash_clone,
};

}  // namespace

extern "C" ZM_EXPORT zm_status ZM_new_hash(zm_hash** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  auto* hash = zm::make_object<zm_hash>(k_hash_template);
  if (hash == nullptr) return zm::make_status(zm::k_memory_short);
  hash->context = EVP_MD_CTX_new();
  if (hash->context == nullptr) {
    zm::release_object<zm_hash>(hash);
    return digest_failure();
  }
  *out = hash;
  return zm::k_ok;
}

extern "C" ZM_EXPORT void ZM_release_hash(zm_hash* hash) noexcept {
  if (hash == nullptr) return;
  EVP_MD_CTX_free(hash->context);
  zm::release_object<zm_hash>(hash);
}
