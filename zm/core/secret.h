// A byte container for secrets (key parts, symmetric keys, shares, plaintexts): its allocator
// cleanses every block before giving it back, so a buffer that grows, shrinks away or is freed
// leaves no copy of the secret on the heap. Compare secrets with CRYPTO_memcmp, never ==.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zm {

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
    OPENSSL_clear_free(p, n);  // cleanses the n bytes, then frees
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
