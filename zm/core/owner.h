// The library's spelling of the tree's one owner (platform/owned.h): zm::owned<T> is qv::owned<T>,
// for the system's own C objects (parser, encoder, certificate, hash, key handlers, SignedData
// parser and encoder, CRL, ...) and the toolkit's. Each owned type gets one release trait,
// qv::release<T>, next to its release function (the toolkit's in platform/ossl_owned.h); owning a
// type that has none fails to compile, so nobody frees by hand and nobody writes a local owner.
#pragma once
#include "platform/ossl_owned.h"
#include "platform/owned.h"

namespace zm {

template <class T>
using owned = qv::owned<T>;
using qv::releaser;

}  // namespace zm
