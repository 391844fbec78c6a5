#include "zm/keys/secret_share.h"

#include <openssl/crypto.h>

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libgfshare.h>
}

#include "zm/core/object.h"
#include "zm/keys/random.h"

// libgfshare's contexts, owned like the library's own objects and ended by their free function.
template <>
struct qv::release<gfshare_ctx> {
  static void free(gfshare_ctx* p) noexcept { gfshare_ctx_free(p); }
};

namespace zm {
namespace {

// Set by the fill function when the generator failed while libgfshare drew from it; the fill
// function has no result, so split reads this flag after each step that draws.
// Initial-exec, as the platform's last-error word: the component libraries are loaded with dlopen.
[[gnu::tls_model("initial-exec")]] thread_local bool t_fill_failed = false;

// libgfshare's random source: the library's seeded generator. A failure leaves the bytes cleansed
// (never stale memory handed out as coefficients) and is flagged for split to report.
void share_fill_random(unsigned char* buf, unsigned int len) noexcept {
  (void)zm_noise_ensure_seeded();
  if (zm_noise_random(buf, len) != k_ok) {
    OPENSSL_cleanse(buf, len);
    t_fill_failed = true;
  }
}

// libgfshare's fill function is one pointer for the whole process. libgfshare 2.0 leaves it NULL
// until it is set and calls it when a context is freed, so it is installed once, before the first
// context of the process is made. Any other user of libgfshare in the process may set its own
// after that (one that writes zeros would make every share the secret itself), so every split
// and combine puts the library's back before it makes a context; it writes the pointer only when
// another was set, so that splits in several threads do not all write it.
void install_fill_function() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { gfshare_fill_rand = share_fill_random; });
  if (gfshare_fill_rand != share_fill_random) gfshare_fill_rand = share_fill_random;
}


zm_share* held(zm_secret_share* object, std::uint8_t index) noexcept {
  if (object == nullptr || index >= object->count) return nullptr;
  return object->shares[index];
}

zm_status share_put(zm_secret_share* object, std::uint8_t index, const zm_share* share) noexcept {
  zm_share* target = held(object, index);
  if (target == nullptr || share == nullptr || share->data == nullptr ||
      share->size != target->size || share->number == 0)
    return make_status(k_bad_argument);
  std::memcpy(target->data, share->data, target->size);
  target->number = share->number;
  return k_ok;
}

zm_status share_take(zm_secret_share* object, std::uint8_t index, zm_share* out) noexcept {
  const zm_share* source = held(object, index);
  if (source == nullptr || out == nullptr || out->data == nullptr || out->size != source->size)
    return make_status(k_bad_argument);
  std::memcpy(out->data, source->data, source->size);
  out->number = source->number;
  return k_ok;
}

void wipe_shares(zm_secret_share* object) noexcept {
  for (std::uint8_t i = 0; i < object->count; ++i) {
    ZM_safe_zeroize(object->shares[i]->data, object->shares[i]->size);
    object->shares[i]->number = 0;
  }
}

// count distinct share numbers from 1 to 255 in random order.
zm_status draw_share_numbers(std::vector<unsigned char>& numbers) noexcept {
  (void)zm_noise_ensure_seeded();
  if (const zm_status st = zm_noise_random(numbers.data(), static_cast<std::uint32_t>(numbers.size()));
      st != k_ok)
    return st;
  std::bitset<256> used;
  used.set(0);
  for (unsigned char& number : numbers) {
    while (used.test(number)) {
      if (const zm_status st = zm_noise_random(&number, 1); st != k_ok) return st;
    }
    used.set(number);
  }
  return k_ok;
}

zm_status share_split(zm_secret_share* object, const std::uint8_t* secret, std::uint32_t size,
                      std::uint8_t threshold, std::uint8_t count) noexcept {
  if (object == nullptr || object->count == 0 || secret == nullptr || threshold == 0 ||
      threshold > count || count != object->count || size != object->shares[0]->size)
    return make_status(k_bad_argument);
  install_fill_function();
  std::vector<unsigned char> numbers;
  try {
    numbers.resize(count);
  } catch (const std::bad_alloc&) {
    return make_status(k_memory_short);
  }
  // Whenever the generator fails, the held shares are wiped: none may survive as a share of
  // this secret, nor be mistaken for one.
  if (const zm_status st = draw_share_numbers(numbers); st != k_ok) {
    wipe_shares(object);
    return st;
  }

  t_fill_failed = false;
  const owned<gfshare_ctx> encoder(gfshare_ctx_init_enc(numbers.data(), count, threshold, size));
  if (!encoder) return make_status(k_share_context);
  // libgfshare copies the secret into its context; it never writes through this pointer.
  gfshare_ctx_enc_setsecret(encoder.get(), const_cast<unsigned char*>(secret));
  if (t_fill_failed) {
    wipe_shares(object);
    return make_status(k_random_toolkit);
  }
  for (std::uint8_t i = 0; i < count; ++i) {
    gfshare_ctx_enc_getshare(encoder.get(), i, object->shares[i]->data);
    object->shares[i]->number = numbers[i];
  }
  return k_ok;
}

zm_status share_combine(zm_secret_share* object, std::uint8_t* secret_out) noexcept {
  if (object == nullptr || object->count == 0 || secret_out == nullptr)
    return make_status(k_bad_argument);
  install_fill_function();
  std::vector<unsigned char> numbers;
  try {
    numbers.resize(object->count);
  } catch (const std::bad_alloc&) {
    return make_status(k_memory_short);
  }
  // Shares numbered 0 take no part; two shares with one number would give a wrong secret with no
  // sign of it, so they are refused.
  std::bitset<256> used;
  for (std::uint8_t i = 0; i < object->count; ++i) {
    numbers[i] = object->shares[i]->number;
    if (numbers[i] == 0) continue;
    if (used.test(numbers[i])) return make_status(k_bad_argument);
    used.set(numbers[i]);
  }
  if (used.none()) return make_status(k_bad_argument);

  const owned<gfshare_ctx> decoder(
      gfshare_ctx_init_dec(numbers.data(), object->count, object->shares[0]->size));
  if (!decoder) return make_status(k_share_context);
  for (std::uint8_t i = 0; i < object->count; ++i)
    gfshare_ctx_dec_giveshare(decoder.get(), i, object->shares[i]->data);
  gfshare_ctx_dec_extract(decoder.get(), secret_out);
  return k_ok;
}

constexpr zm_secret_share k_secret_share_template = {
    .shares = nullptr,
    .count = 0,
    .set_share = share_put,
    .get_share = share_take,
    .split = share_split,
    .combine = share_combine,
};

}  // namespace
}  // namespace zm

extern "C" {

zm_status ZM_new_share(uint32_t size, zm_share** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  zm::owned<zm_share> share(zm::make_object<zm_share>(zm_share{size, nullptr, 0}));
  if (!share) return zm::make_status(zm::k_memory_short);
  share->data = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (share->data == nullptr) return zm::make_status(zm::k_memory_short);
  *out = share.release();
  return zm::k_ok;
}

zm_status ZM_release_share(zm_share* share) noexcept {
  if (share == nullptr) return zm::k_ok;
  ZM_safe_zeroize(share->data, share->size);
  std::free(share->data);
  zm::release_object<zm_share>(share);
  return zm::k_ok;
}

zm_status ZM_new_secret_share(uint8_t count, uint32_t share_size, zm_secret_share** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  // Every byte of every share is held at once: a product beyond 32 bits is refused.
  if (static_cast<std::uint64_t>(count) * share_size > 0xFFFFFFFFu)
    return zm::make_status(zm::k_bad_argument);
  // The object starts with no shares (count 0), so that its release frees only those made.
  zm::owned<zm_secret_share> object(
      zm::make_object<zm_secret_share>(zm::k_secret_share_template));
  if (!object) return zm::make_status(zm::k_memory_short);
  object->shares = static_cast<zm_share**>(std::calloc(count == 0 ? 1 : count, sizeof(zm_share*)));
  if (object->shares == nullptr) return zm::make_status(zm::k_memory_short);
  for (uint8_t i = 0; i < count; ++i) {
    if (ZM_new_share(share_size, &object->shares[i]) != zm::k_ok)
      return zm::make_status(zm::k_memory_short);
    object->count = static_cast<uint8_t>(i + 1);
  }
  *out = object.release();
  return zm::k_ok;
}

zm_status ZM_release_secret_share(zm_secret_share* object) noexcept {
  if (object == nullptr) return zm::make_status(zm::k_bad_argument);
  for (uint8_t i = 0; i < object->count; ++i) ZM_release_share(object->shares[i]);
  std::free(object->shares);
  zm::release_object<zm_secret_share>(object);
  return zm::k_ok;
}

}  // extern "C"
