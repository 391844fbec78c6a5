#include "zm/der/der_node.h"

#include "zm/der/der_view.h"

#include <cstring>

namespace zm {
namespace {

// The octets from `first` to `last` inclusive; empty when last lies before first (the enclosing
// element's contents are empty or already used up).
bytes_view span_to_last(const std::uint8_t* first, const std::uint8_t* last) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(first);
  const auto b = reinterpret_cast<std::uintptr_t>(last);
  if (first == nullptr || last == nullptr || b < a) return {};
  return bytes_view(first, static_cast<std::size_t>(b - a) + 1);
}

constexpr int k_malformed = -2;
constexpr int k_indefinite = -1;

}  // namespace

int zm_der_read_length(bytes_view field, std::uint32_t* field_size) noexcept {
  *field_size = 1;
  if (field.empty()) return k_malformed;
  const std::uint8_t a = field[0];
  if (a < 0x80) return a;
  const std::uint32_t k = a & 0x7Fu;
  if (k == 0) return k_indefinite;
  // Five or more length octets never describe anything this library can hold.
  if (k > 4) return k_malformed;
  if (field.size() < 1 + k) return k_malformed;  // the length octets run past the enclosing data
  std::uint32_t value = 0;
  for (std::uint32_t i = 1; i <= k; ++i) value = (value << 8) | field[i];
  // Lengths are carried as int and stored in a u32 whose top value means "not decoded": a
  // length beyond 31 bits is malformed rather than negative or wrapped.
  if (value > 0x7FFFFFFFu) return k_malformed;
  *field_size = k + 1;
  return static_cast<int>(value);
}

int zm_der_measure_indefinite(bytes_view contents, int depth) noexcept {
  // A run of nested indefinite lengths must not exhaust the stack.
  if (depth >= k_max_nesting) return k_malformed;
  der_view v(contents);
  std::uint64_t sum = 0;
  for (;;) {
    // The contents close with the two end-of-contents octets, which must lie inside the data.
    if (v.remaining() < 2) return k_malformed;
    const bytes_view head = v.rest().first(2);
    if (head[0] == 0x00 && head[1] == 0x00) break;
    const std::uint8_t identifier = v.take(1)[0];
    std::uint32_t field_size = 1;
    const int length = zm_der_read_length(v.rest(), &field_size);
    std::uint64_t element = 0;
    if (length == k_indefinite) {
      // BER allows the indefinite form only on constructed encodings.
      if ((identifier & 0x20) == 0) return k_malformed;
      v.take(1);
      const int inner = zm_der_measure_indefinite(v.rest(), depth + 1);
      if (inner < 0) return k_malformed;
      v.take(static_cast<std::size_t>(inner) + 2);
      element = 1 + 3 + static_cast<std::uint64_t>(inner);
    } else if (length < 0) {
      return k_malformed;
    } else {
      v.take(field_size + static_cast<std::size_t>(length));
      element = 1 + field_size + static_cast<std::uint64_t>(length);
    }
    if (!v.ok()) return k_malformed;  // the element's contents run past the enclosing data
    sum += element;
    if (sum > 0x7FFFFFFFu) return k_malformed;
  }
  return static_cast<int>(sum);
}

zm_status der_read_header(const std::uint8_t* after_identifier, const std::uint8_t* last,
                          std::uint32_t* length, std::uint8_t** contents,
                          std::uint8_t** next) noexcept {
  if (after_identifier == nullptr || last == nullptr || length == nullptr || contents == nullptr ||
      next == nullptr) {
    return make_status(k_bad_argument);
  }
  der_view v(span_to_last(after_identifier, last));
  const std::size_t available = v.remaining();
  std::uint32_t field_size = 1;
  const int read = zm_der_read_length(v.rest(), &field_size);
  std::uint32_t content_length = 0;
  std::size_t trailer = 0;
  if (read == k_indefinite) {
    const int measured = zm_der_measure_indefinite(v.rest().subspan(1));
    if (measured < 0) return make_status(k_der_no_length);
    content_length = static_cast<std::uint32_t>(measured);
    trailer = 2;  // the end-of-contents octets after the contents
  } else if (read < 0) {
    return make_status(k_der_no_length);
  } else {
    content_length = static_cast<std::uint32_t>(read);
  }
  v.take(field_size);
  v.take(content_length);
  v.take(trailer);
  // Every element is bounded by the one that encloses it.
  if (!v.ok()) return make_status(k_der_no_length);
  *length = content_length;
  *contents = const_cast<std::uint8_t*>(after_identifier) + field_size;
  // The following element starts after this one; it is only worth a node when at least its
  // identifier and one length octet are left before the end of the enclosing data.
  const std::size_t consumed = available - v.remaining();
  if (consumed + 1 < available) *next = const_cast<std::uint8_t*>(after_identifier) + consumed;
  return k_ok;
}

bool der_first_block_size(std::uint32_t node_count, std::uint32_t extra_bytes,
                          std::uint32_t* size) noexcept {
  const std::uint64_t block =
      static_cast<std::uint64_t>(node_count) * sizeof(zm_der_node) + extra_bytes;
  if (block > 0xFFFFFFFFu) return false;
  *size = static_cast<std::uint32_t>(block);
  return true;
}

zm_status der_new_node(zm_container* arena, zm_der_node** out) noexcept {
  if (arena == nullptr || out == nullptr) return make_status(k_bad_argument);
  void* cell = nullptr;
  if (const zm_status s = arena->alloc(arena, sizeof(zm_der_node), &cell); s != k_ok) return s;
  auto* node = static_cast<zm_der_node*>(cell);
  std::memset(node, 0, sizeof *node);
  node->length = k_length_undecoded;
  *out = node;
  return k_ok;
}

zm_der_node* der_follow(const zm_der_node* node, std::uint32_t direction) noexcept {
  if (node == nullptr) return nullptr;
  switch (direction & 0xC0u) {
    case k_to_parent:
      return node->parent;
    case k_to_first_child:
      return node->first_child;
    case k_to_next:
      return node->next;
    default:
      return node->previous;
  }
}

zm_der_node* der_navigate(const zm_der_node* from, zm_der_path path) noexcept {
  const zm_der_node* node = from;
  if (node == nullptr) return nullptr;
  for (int shift = first_step_shift(path); shift >= 0; shift -= 8) {
    const std::uint32_t step = (path >> shift) & 0xFFu;
    const std::uint32_t direction = step & 0xC0u;
    for (std::uint32_t count = step & 0x3Fu; count > 0; --count) {
      node = der_follow(node, direction);
      if (node == nullptr) return nullptr;
    }
  }
  return const_cast<zm_der_node*>(node);
}

zm_der_node* der_add_next_sibling(zm_container* arena, zm_der_node* node) noexcept {
  if (node == nullptr || node->next != nullptr) return nullptr;
  zm_der_node* fresh = nullptr;
  if (der_new_node(arena, &fresh) != k_ok) return nullptr;
  node->next = fresh;
  fresh->parent = node->parent;
  fresh->previous = node;
  return fresh;
}

zm_der_node* der_add_first_child(zm_container* arena, zm_der_node* node) noexcept {
  if (node == nullptr || node->first_child != nullptr) return nullptr;
  zm_der_node* fresh = nullptr;
  if (der_new_node(arena, &fresh) != k_ok) return nullptr;
  fresh->parent = node;
  node->first_child = fresh;
  return fresh;
}

zm_der_node* der_add_child(zm_container* arena, zm_der_node* node) noexcept {
  if (node == nullptr) return nullptr;
  if (node->first_child == nullptr) return der_add_first_child(arena, node);
  zm_der_node* last = node->first_child;
  while (last->next != nullptr) last = last->next;
  return der_add_next_sibling(arena, last);
}

void der_put_be(std::uint8_t* buffer, std::uint32_t value, std::uint32_t n) noexcept {
  if (buffer == nullptr) return;
  if (n > 4) n = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    buffer[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
  }
}

}  // namespace zm

extern "C" ZM_EXPORT uint8_t ZM_asn_get_tag(uint32_t flags) noexcept {
  if ((flags & 0x8000u) != 0) {
    return static_cast<uint8_t>(0x80u | ((flags >> 8) & 0x1Fu) | (flags & 0x20u));
  }
  return static_cast<uint8_t>(flags & 0xFFu);
}
