// The one way the library makes and ends its objects. Each object is a heap copy of its family's
// constant template: the C structure itself, or a C++ type that derives from it and keeps state of
// its own after it. make_object<T> makes one, release_object<T> ends it as the T it was made, and
// every exported release calls release_object with its own type once the members the object owns
// are released.
//
// Two pairs of families release each other's objects: the CRL and the SignedData reader, which
// begin with the same mutex and parser, and the RSA public- and private-key handlers, which begin
// with their key object. Each export keeps its own declared type (a caller built with
// -fsanitize=function calls it through a pointer of that type) and may be handed an object of
// either family, so such a release reads the shared prefix alone (prefix_of) and ends the object
// with release_prefixed_object.
#pragma once
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "zm/core/mutex.h"
#include "zm/core/owner.h"

namespace zm {

// A new T copied from the constant template (a T's constructor takes it), or nullptr when memory
// is short.
template <class T, class Base>
T* make_object(const Base& constant_template) noexcept {
  static_assert(std::is_same_v<T, Base> || std::is_base_of_v<Base, T>);
  static_assert(std::is_nothrow_constructible_v<T, const Base&>);
  return new (std::nothrow) T(constant_template);
}

// Ends an object that make_object<T> made, through the base its callers hold; NULL is ignored.
template <class T, class Base>
void release_object(Base* object) noexcept {
  static_assert(std::is_same_v<T, Base> || std::is_base_of_v<Base, T>);
  delete static_cast<T*>(object);
}

// The leading members of an object, copied out of it: the object may be of any type that begins
// with them. A value-initialised Prefix for NULL.
template <class Prefix>
Prefix prefix_of(const void* object) noexcept {
  static_assert(std::is_trivially_copyable_v<Prefix>);
  Prefix members{};
  if (object != nullptr) std::memcpy(&members, object, sizeof members);
  return members;
}

// Frees an object that make_object made as one of the families that share Object's release, once
// the members of its prefix are released. Those families are plain C structures with nothing else
// to end, so the object is freed as memory: without the size of Object, which is not always the
// size of what was made. NULL is ignored.
template <class Object>
void release_prefixed_object(Object* object) noexcept {
  static_assert(std::is_trivially_destructible_v<Object> && std::is_standard_layout_v<Object>);
  ::operator delete(static_cast<void*>(object));
}

// The members that a certificate, a CRL and a SignedData reader begin with, in their order.
template <class Parser>
struct mutex_parser_prefix {
  zm_mutex* mutex;
  Parser* parser;
};

// The release that the CRL and the SignedData reader share: releases the mutex and the parser
// when set, then frees the object, whichever of the two it is. NULL is ignored.
template <class Object>
void release_mutex_parser_object(Object* object) noexcept {
  using parser_type = std::remove_pointer_t<decltype(Object::parser)>;
  using prefix = mutex_parser_prefix<parser_type>;
  static_assert(offsetof(Object, mutex) == offsetof(prefix, mutex) &&
                offsetof(Object, parser) == offsetof(prefix, parser));
  if (object == nullptr) return;
  const prefix members = prefix_of<prefix>(object);
  if (members.mutex != nullptr) releaser{}(members.mutex);
  if (members.parser != nullptr) releaser{}(members.parser);
  release_prefixed_object(object);
}

}  // namespace zm
