// Objects that either of two exports releases whatever their type: ZM_release_crl and
// ZM_cms_release_sd_parser each end a CRL or a SignedData parser, so each object is allocated
// behind a small hidden header that knows how to destroy it. Each export is a function of its own
// declared type (a caller that checks the type of what it calls through a pointer finds it so),
// and both end the object here. make_headed<T>() builds a T there; destroy_headed() ends
// whichever type it is.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace zm {

struct object_header {
  void (*destroy)(void* object) noexcept;
};

// The header sits right before the object, padded so the object keeps its alignment.
inline constexpr std::size_t k_header_room = alignof(std::max_align_t) > sizeof(object_header)
                                                 ? alignof(std::max_align_t)
                                                 : sizeof(object_header);

template <class T>
void destroy_headed_as(void* object) noexcept {
  static_cast<T*>(object)->~T();
  ::operator delete(static_cast<unsigned char*>(object) - k_header_room, std::nothrow);
}

// A new T behind its header, or nullptr when memory is short. T's constructor must not throw.
template <class T, class... Args>
T* make_headed(Args&&... args) noexcept {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  static_assert(std::is_nothrow_constructible_v<T, Args...>);
  void* block = ::operator new(k_header_room + sizeof(T), std::nothrow);
  if (block == nullptr) return nullptr;
  new (block) object_header{&destroy_headed_as<T>};
  return new (static_cast<unsigned char*>(block) + k_header_room) T(std::forward<Args>(args)...);
}

// Ends an object made by make_headed, as the type it was made; NULL is ignored.
inline void destroy_headed(void* object) noexcept {
  if (object == nullptr) return;
  auto* header = reinterpret_cast<object_header*>(static_cast<unsigned char*>(object) - k_header_room);
  header->destroy(object);
}

}  // namespace zm
