// The system's one rule for destroying a secret, and the byte container for secrets (key parts,
// symmetric keys, shares, plaintexts, key files) whose allocator wipes every block by that rule
// before giving it back, so a buffer that grows, shrinks away or is freed leaves no copy of the
// secret on the heap. Compare secrets with CRYPTO_memcmp, never ==.
#pragma once
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zm {

// Three passes of the toolkit's random octets over the bytes, then a cleansing pass: what
// ZM_safe_zeroize exports and what the container frees with. It cannot fail: a random pass that
// fails still leaves the cleansing pass, and the thread's error queue is kept as the caller left
// it, so that wiping a secret never drops or adds the reason of the caller's own failure.
inline void wipe_secret(void* bytes, std::size_t len) noexcept {
  if (bytes == nullptr || len == 0) return;
  ERR_set_mark();
  for (int pass = 0; pass < 3; ++pass)
    (void)RAND_bytes_ex(nullptr, static_cast<unsigned char*>(bytes), len, 0);
  ERR_pop_to_mark();
  OPENSSL_cleanse(bytes, len);
}

template <class T>
struct wiping_allocator {
  static_assert(sizeof(T) == 1, "secrets are held as plain bytes");
  using value_type = T;

  wiping_allocator() noexcept = default;
  template <class U>
  wiping_allocator(const wiping_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    void* p = OPENSSL_malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_secret(p, n);
    OPENSSL_free(p);
  }

  template <class U>
  bool operator==(const wiping_allocator<U>&) const noexcept {
    return true;
  }
};

using secret_bytes = std::vector<std::uint8_t, wiping_allocator<std::uint8_t>>;

// Resizes a secret without letting an allocation failure escape: false when memory is short.
inline bool secret_resize(secret_bytes& secret, std::size_t n) noexcept {
  try {
    secret.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace zm
