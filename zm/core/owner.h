// One owner type for everything the library hands out or holds: the system's own C objects
// (parser, encoder, certificate, hash, key handlers, SignedData parser and encoder, CRL, ...) and
// the toolkit's. Each owned type gets one release trait next to its release function; owning a
// type that has none fails to compile, so nobody frees by hand and nobody writes a local owner.
#pragma once
#include <cstdlib>
#include <memory>

#include "platform/ossl_owned.h"

namespace zm {

// The toolkit's types take their trait from the project's one list (platform/ossl_owned.h); the
// library's own types specialise this next to their release functions. A type in neither cannot
// be owned: the base has no body.
template <class T>
struct release : qv::ossl::release<T> {};

// Octets taken from the C heap with malloc (the DER an encoder writes with der_encode_to_heap, a
// buffer handed to a caller who frees it). Never a secret: secrets live in secret_bytes.
template <>
struct release<unsigned char> {
  static void free(unsigned char* p) noexcept { std::free(p); }
};

struct releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    release<T>::free(p);
  }
};

template <class T>
using owned = std::unique_ptr<T, releaser>;

}  // namespace zm

