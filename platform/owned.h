// The one owner of the tree: owned<T> frees what it holds through release<T>, a trait that each
// owned type gets once, beside its release function (the library's objects in zm/, the JSON
// document, writer and response record in services/, the store and key handles in
// certstore/certstore.h, the toolkit's objects in platform/ossl_owned.h, the C heap below).
// A type with no trait cannot be owned: the primary template has no body, so nobody frees by hand
// and nobody writes a local deleter. The library spells it zm::owned (zm/core/owner.h).
#pragma once
#include <cstdlib>
#include <memory>

namespace qv {

template <class T>
struct release;  // no body: an unlisted type does not compile

struct releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    release<T>::free(p);
  }
};

template <class T>
using owned = std::unique_ptr<T, releaser>;

// The C heap: bytes and texts taken with malloc (a DER buffer, a codec's output, a heap text
// handed to a caller who frees it). Never a secret: secrets live in zm::secret_bytes.
struct c_heap_release {
  static void free(void* p) noexcept { std::free(p); }
};
template <>
struct release<unsigned char> : c_heap_release {};
template <>
struct release<char> : c_heap_release {};

}  // namespace qv
