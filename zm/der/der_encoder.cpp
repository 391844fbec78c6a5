#include "zm/der/der_encoder.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "zm/core/object.h"
#include "zm/der/der_setters.h"

namespace zm {
namespace {

constexpr std::uint32_t k_absence_flags = k_flag_optional | k_flag_default;
// An item with any of these starts absent when the encoder builds it.
constexpr std::uint32_t k_starts_absent_flags = k_absence_flags | k_flag_choice;
constexpr std::uint32_t k_choice_bits = k_flag_choice | k_flag_choice_last;

// ---------------------------------------------------------------------------------------------
// The encoder object. compute_length remembers the size it returned for each node it sized, so
// that write can hold itself to the buffer the caller made from that size.

struct sizing {
  const zm_der_node* node = nullptr;
  std::uint32_t size = 0;
  bool known = false;  // false: the tree could not be sized (compute_length returned 0)
};

struct encoder_impl : zm_encoder {
  explicit encoder_impl(const zm_encoder& from) noexcept : zm_encoder(from) {}

  // A few recent sizings are enough: callers size a root (and perhaps a sub-tree they hash on
  // its own) and write it right away.
  static constexpr std::size_t k_sizings = 16;
  std::array<sizing, k_sizings> sizings{};
  std::size_t next_sizing = 0;

  void remember_size(const zm_der_node* node, std::uint32_t size, bool known) noexcept {
    for (sizing& s : sizings) {
      if (s.node == node) {
        s = {node, size, known};
        return;
      }
    }
    sizings[next_sizing] = {node, size, known};
    next_sizing = (next_sizing + 1) % k_sizings;
  }

  const sizing* find_size(const zm_der_node* node) const noexcept {
    for (const sizing& s : sizings) {
      if (s.node == node) return &s;
    }
    return nullptr;
  }
};

encoder_impl* impl_of(zm_encoder* encoder) noexcept { return static_cast<encoder_impl*>(encoder); }

zm_status bad_argument() noexcept { return make_status(k_bad_argument); }

// ---------------------------------------------------------------------------------------------
// Node states.

bool has_absence_flags(const zm_der_node* node) noexcept {
  return (node->flags & k_absence_flags) != 0;
}

bool is_constructed(const zm_der_node* node) noexcept {
  return (node->flags & k_flag_constructed) != 0;
}

// A constructed node whose content is its children: its first child was built by a template item.
bool has_built_children(const zm_der_node* node) noexcept {
  return node->first_child != nullptr && node->first_child->flags != 0;
}

std::uint32_t tag_number(const zm_der_node* node) noexcept { return node->flags & k_flag_tag_mask; }

const std::uint32_t* arcs_of(const zm_der_node* node) noexcept {
  return static_cast<const std::uint32_t*>(node->value);
}

// The content length of an OBJECT IDENTIFIER node: the first subidentifier 40 * arc0 + arc1
// (computed in 32 bits, as the writer does), then every further arc. Fewer than two arcs count
// one octet, which write later refuses with 0x417.
std::uint64_t oid_content_size(const zm_der_node* node) noexcept {
  const std::uint32_t* arcs = arcs_of(node);
  if (node->value_size < 2) return 1;
  std::uint64_t size = zm_der_arc_size(40 * arcs[0] + arcs[1]);
  for (std::uint32_t i = 2; i < node->value_size; ++i) size += zm_der_arc_size(arcs[i]);
  return size;
}

std::uint64_t relative_oid_content_size(const zm_der_node* node) noexcept {
  const std::uint32_t* arcs = arcs_of(node);
  std::uint64_t size = 0;
  for (std::uint32_t i = 0; i < node->value_size; ++i) size += zm_der_arc_size(arcs[i]);
  return size;
}

// Octets of the length field for a content length: 1 below 0x80, then 0x80 | k and k octets.
std::uint32_t length_field_size(std::uint32_t length) noexcept {
  if (length < 0x80) return 1;
  if (length < 0x100) return 2;
  if (length < 0x10000) return 3;
  if (length < 0x1000000) return 4;
  return 5;
}

// ---------------------------------------------------------------------------------------------
// Sizing. Every content length is stored on the way; false when a size cannot be known (a node
// without an identifier cell, a node with neither value nor contents but a nonzero length, as
// the preset 0xFFFFFFFF of new_node) or passes 32 bits.

constexpr std::uint64_t k_max_size = 0xFFFFFFFFu;

bool size_chain(zm_der_node* node, std::uint64_t* total) noexcept;

bool size_content(zm_der_node* node) noexcept {
  if (is_constructed(node)) {
    if (has_built_children(node)) {
      std::uint64_t inner = 0;
      if (!size_chain(node->first_child, &inner)) return false;
      node->length = static_cast<std::uint32_t>(inner);
      return true;
    }
    // A constructed element with neither children nor copied contents (a SEQUENCE or SET OF that
    // never got members, a root made by build) is empty.
    if (node->first_child == nullptr && node->contents == nullptr) node->length = 0;
    return node->contents != nullptr || node->length == 0;
  }
  const std::uint32_t tag = tag_number(node);
  if (node->value == nullptr && tag != k_tag_null) {
    // The copied contents, or nothing for a node that navigate_create made and no one filled.
    return node->contents != nullptr || node->length == 0;
  }
  std::uint64_t length = node->value_size;
  switch (tag) {
    case k_tag_boolean:
      length = 1;
      break;
    case k_tag_null:
      length = 0;
      break;
    case k_tag_oid:
      length = oid_content_size(node);
      break;
    case k_tag_relative_oid:
      length = relative_oid_content_size(node);
      break;
    default:
      break;
  }
  if (length > k_max_size) return false;
  node->length = static_cast<std::uint32_t>(length);
  return true;
}

bool size_chain(zm_der_node* node, std::uint64_t* total) noexcept {
  std::uint64_t sum = 0;
  for (; node != nullptr; node = node->next) {
    if (node->identifier == nullptr) return false;
    if (*node->identifier == 0x00 && has_absence_flags(node)) continue;
    if (!size_content(node)) return false;
    sum += 1 + length_field_size(node->length) + static_cast<std::uint64_t>(node->length);
    if (sum > k_max_size) return false;
  }
  *total = sum;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing, through a bounded view of the caller's buffer: only put() moves the cursor, and it
// refuses to pass the size that compute_length gave the caller.

class der_out {
 public:
  der_out(std::uint8_t* buffer, std::uint32_t capacity) noexcept
      : buffer_(buffer), capacity_(capacity) {}

  zm_status put(const std::uint8_t* octets, std::uint32_t n) noexcept {
    if (n > capacity_ - used_) return make_status(k_buffer_too_small);
    if (n != 0) std::memcpy(buffer_ + used_, octets, n);
    used_ += n;
    return k_ok;
  }

  std::uint32_t used() const noexcept { return used_; }

 private:
  std::uint8_t* buffer_;
  std::uint32_t capacity_;
  std::uint32_t used_ = 0;
};

zm_status put_header(der_out& out, std::uint8_t identifier, std::uint32_t length) noexcept {
  std::array<std::uint8_t, 6> header{};
  header[0] = identifier;
  const std::uint32_t field = length_field_size(length);
  if (field == 1) {
    header[1] = static_cast<std::uint8_t>(length);
  } else {
    header[1] = static_cast<std::uint8_t>(0x80 | (field - 1));
    der_put_be(header.data() + 2, length, field - 1);
  }
  return out.put(header.data(), 1 + field);
}

zm_status put_arc(der_out& out, std::uint32_t arc) noexcept {
  std::array<std::uint8_t, 5> octets{};
  return out.put(octets.data(), zm_der_put_arc(arc, octets.data()));
}

zm_status put_oid(der_out& out, const zm_der_node* node) noexcept {
  const std::uint32_t* arcs = arcs_of(node);
  zm_status st = put_arc(out, 40 * arcs[0] + arcs[1]);
  for (std::uint32_t i = 2; st == k_ok && i < node->value_size; ++i) st = put_arc(out, arcs[i]);
  return st;
}

zm_status put_relative_oid(der_out& out, const zm_der_node* node) noexcept {
  const std::uint32_t* arcs = arcs_of(node);
  zm_status st = k_ok;
  for (std::uint32_t i = 0; st == k_ok && i < node->value_size; ++i) st = put_arc(out, arcs[i]);
  return st;
}

zm_status write_chain(zm_der_node* node, der_out& out) noexcept;

// What an element's content is made of when it is written.
enum class content_kind { children, raw, null, oid, relative_oid, value };

// Picks the content of a present node, refusing a node with nothing to write: a constructed
// node whose inner element was never built and has no copied contents, or a primitive node with
// neither value nor contents but a length (these used to be copied from a null pointer).
zm_status classify(const zm_der_node* node, content_kind* kind) noexcept {
  const zm_status missing = make_status(k_der_missing);
  if (is_constructed(node)) {
    if (has_built_children(node)) {
      *kind = content_kind::children;
      return k_ok;
    }
    if (node->contents == nullptr && (node->first_child != nullptr || node->length != 0)) {
      return missing;
    }
    *kind = content_kind::raw;
    return k_ok;
  }
  const std::uint32_t tag = tag_number(node);
  if (tag == k_tag_null) {
    *kind = content_kind::null;
    return k_ok;
  }
  if (node->value == nullptr) {
    if (node->contents == nullptr && node->length != 0) return missing;
    *kind = content_kind::raw;
    return k_ok;
  }
  if (tag == k_tag_oid) {
    if (node->value_size < 2) return make_status(k_der_unencodable);
    *kind = content_kind::oid;
  } else if (tag == k_tag_relative_oid) {
    *kind = content_kind::relative_oid;
  } else {
    *kind = content_kind::value;
  }
  return k_ok;
}

zm_status write_content(const zm_der_node* node, content_kind kind, der_out& out) noexcept {
  switch (kind) {
    case content_kind::children:
      return write_chain(node->first_child, out);
    case content_kind::raw:
      return out.put(node->contents, node->length);
    case content_kind::null:
      return k_ok;
    case content_kind::oid:
      return put_oid(out, node);
    case content_kind::relative_oid:
      return put_relative_oid(out, node);
    case content_kind::value:
      return out.put(static_cast<const std::uint8_t*>(node->value), node->value_size);
  }
  return bad_argument();
}

zm_status write_node(zm_der_node* node, der_out& out) noexcept {
  content_kind kind = content_kind::raw;
  if (const zm_status st = classify(node, &kind); st != k_ok) return st;
  if (const zm_status st = put_header(out, *node->identifier, node->length); st != k_ok) return st;
  const std::uint32_t start = out.used();
  if (const zm_status st = write_content(node, kind, out); st != k_ok) return st;
  // The header promised length octets: a value set or a child added after sizing breaks that.
  if (out.used() - start != node->length) return bad_argument();
  return k_ok;
}

// Why a tree could not be sized: the first node with nothing to write, else a size past 32 bits.
zm_status find_unwritable(const zm_der_node* node) noexcept {
  for (; node != nullptr; node = node->next) {
    if (node->identifier == nullptr) return make_status(k_der_missing);
    if (*node->identifier == 0x00) {
      if (has_absence_flags(node)) continue;
      return make_status(k_der_missing);
    }
    content_kind kind = content_kind::raw;
    if (const zm_status st = classify(node, &kind); st != k_ok) return st;
    if (kind == content_kind::children) {
      if (const zm_status st = find_unwritable(node->first_child); st != k_ok) return st;
    }
  }
  return k_ok;
}

zm_status check_chain(const zm_der_node* node) noexcept {
  const zm_status st = find_unwritable(node);
  return st != k_ok ? st : bad_argument();
}

zm_status write_chain(zm_der_node* node, der_out& out) noexcept {
  for (; node != nullptr; node = node->next) {
    if (node->identifier == nullptr) return make_status(k_der_missing);
    if (*node->identifier == 0x00) {
      // Optional and defaulted elements left absent are not written; anything else with the
      // octet 0x00 (a CHOICE never decided, a mandatory element never made present) is missing.
      if (has_absence_flags(node)) continue;
      return make_status(k_der_missing);
    }
    if (const zm_status st = write_node(node, out); st != k_ok) return st;
  }
  return k_ok;
}

// ---------------------------------------------------------------------------------------------
// Operations.

std::uint8_t encoder_refresh_identifier(zm_der_node* node) noexcept {
  if (node == nullptr || node->identifier == nullptr) return 0;
  if (*node->identifier == 0x00 || *node->identifier == 0x05) {
    *node->identifier = ZM_asn_get_tag(node->flags);
  }
  return *node->identifier;
}

zm_status encoder_navigate_create(zm_encoder* encoder, zm_der_node* from, zm_der_path path,
                                  zm_der_node** out) noexcept {
  if (encoder == nullptr || out == nullptr) return bad_argument();
  zm_der_node* current = from;
  for (int step = 3; step >= 0 && current != nullptr; --step) {
    const std::uint32_t octet = (path >> (8 * step)) & 0xFFu;
    const std::uint32_t direction = octet & 0xC0u;
    const std::uint32_t count = octet & 0x3Fu;
    for (std::uint32_t r = 0; r < count && current != nullptr; ++r) {
      zm_der_node* reached = der_follow(current, direction);
      // Only the last move of the last step creates; parent and previous links never are.
      const bool may_create = step == 0 && r + 1 == count;
      if (reached == nullptr && may_create && direction == k_to_first_child) {
        reached = der_add_first_child(encoder->arena, current);
        if (reached == nullptr) return make_status(k_memory_short);
        reached->length = 0;
      } else if (reached == nullptr && may_create && direction == k_to_next) {
        reached = der_add_next_sibling(encoder->arena, current);
        if (reached == nullptr) return make_status(k_memory_short);
        reached->length = 0;
      }
      current = reached;
    }
  }
  *out = current;
  return k_ok;
}

zm_status new_identifier_cell(zm_container* arena, zm_der_node* node, std::uint8_t octet) noexcept {
  void* cell = nullptr;
  if (const zm_status st = arena->alloc(arena, 1, &cell); st != k_ok) return st;
  node->identifier = static_cast<std::uint8_t*>(cell);
  *node->identifier = octet;
  return k_ok;
}

// The inner element of an explicit item ([n] EXPLICIT T): created with the item, and given T's
// universal identifier unless the item says ANY or no inner element (then a later template
// builds it, as the SignedData inside ContentInfo's [0]).
zm_status build_explicit_inner(zm_container* arena, zm_der_node* node,
                               zm_der_flags flags) noexcept {
  zm_der_node* inner = der_add_first_child(arena, node);
  if (inner == nullptr) return make_status(k_memory_short);
  if ((flags & (k_flag_any | k_flag_no_inner)) != 0) return k_ok;
  std::uint32_t tag = flags & k_flag_tag_mask;
  // SEQUENCE and SET are always constructed (X.690 8.9.1, 8.11.1): their inner identifier is
  // 0x30 or 0x31, so that their children are written as their content.
  if (tag == k_tag_sequence_number || tag == k_tag_set_number) tag |= k_flag_constructed;
  inner->flags = tag;
  return new_identifier_cell(arena, inner, static_cast<std::uint8_t>(tag));
}

// A template leaf: the node takes the item's flags and a new identifier cell.
zm_status build_leaf(zm_container* arena, zm_der_node* node, zm_der_flags flags) noexcept {
  node->flags = flags;
  if ((flags & k_starts_absent_flags) != 0) return new_identifier_cell(arena, node, 0x00);
  if (const zm_status st = new_identifier_cell(arena, node, ZM_asn_get_tag(flags)); st != k_ok) {
    return st;
  }
  if ((flags & (k_flag_explicit | k_flag_constructed)) ==
      (k_flag_explicit | k_flag_constructed)) {
    return build_explicit_inner(arena, node, flags);
  }
  return k_ok;
}

// After the first alternative of a CHOICE, the index of the item that closes it (marked last
// alternative). A template without that mark is malformed.
zm_status skip_choice(const zm_der_item* items, std::uint32_t count, std::uint32_t* i) noexcept {
  for (std::uint32_t j = *i + 1; j < count; ++j) {
    if ((items[j].flags & k_flag_choice_last) != 0) {
      *i = j;
      return k_ok;
    }
  }
  return bad_argument();
}

zm_status encoder_build_items(zm_encoder* encoder, zm_der_node* node, const zm_der_item* items,
                              std::uint32_t count) noexcept {
  if (encoder == nullptr || node == nullptr || items == nullptr || count == 0) {
    return bad_argument();
  }
  zm_der_node* current = node;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zm_der_item& item = items[i];
    zm_der_node* found = nullptr;
    if (const zm_status st = encoder_navigate_create(encoder, current, item.path, &found);
        st != k_ok) {
      return st;
    }
    if (found == nullptr) return make_status(k_der_no_node);
    if ((item.flags & k_flag_sequence_of) != 0) {
      // The member just reached is detached: the container starts empty and the caller adds
      // members with add_child. The member template serves the parser and the caller.
      if (found->parent != nullptr) found->parent->first_child = nullptr;
    } else if (item.nested != nullptr && (item.flags & k_flag_leaf) == 0) {
      // The sub-template's first item (path 0) sets the node itself.
      if (const zm_status st = encoder_build_items(encoder, found, item.nested, item.nested_count);
          st != k_ok) {
        return st;
      }
    } else {
      if (const zm_status st = build_leaf(encoder->arena, found, item.flags); st != k_ok) return st;
      // The node carries the first alternative until the caller rebuilds it with its choice.
      if ((item.flags & k_choice_bits) == k_flag_choice) {
        if (const zm_status st = skip_choice(items, count, &i); st != k_ok) return st;
      }
    }
    current = found;
  }
  return k_ok;
}

zm_status encoder_build(zm_encoder* encoder, const zm_der_item* items, std::uint32_t count,
                        zm_der_node** root) noexcept {
  if (encoder == nullptr || items == nullptr || count == 0 || root == nullptr ||
      items[0].path != 0) {
    return bad_argument();
  }
  if (const zm_status st = der_new_node(encoder->arena, root); st != k_ok) return st;
  encoder->root = *root;
  return encoder_build_items(encoder, *root, items, count);
}

std::uint32_t encoder_compute_length(zm_encoder* encoder, zm_der_node* node) noexcept {
  if (encoder == nullptr) return 0;
  std::uint64_t total = 0;
  const bool known = size_chain(node, &total);
  const auto size = known ? static_cast<std::uint32_t>(total) : 0u;
  impl_of(encoder)->remember_size(node, size, known);
  return size;
}

zm_status zm_der_write_nodes(zm_encoder* encoder, zm_der_node* node, std::uint8_t* out,
                             std::uint32_t* written) noexcept {
  *written = 0;
  const sizing* sized = impl_of(encoder)->find_size(node);
  if (sized == nullptr) return bad_argument();
  if (!sized->known) return check_chain(node);
  der_out view(out, sized->size);
  zm_status st = write_chain(node, view);
  *written = view.used();
  // The caller's buffer holds exactly the sized octets; a tree that shrank since would leave
  // its tail unwritten.
  if (st == k_ok && view.used() != sized->size) st = bad_argument();
  return st;
}

zm_status encoder_write(zm_encoder* encoder, zm_der_node* node, std::uint8_t* out) noexcept {
  if (encoder == nullptr || node == nullptr || out == nullptr) return bad_argument();
  std::uint32_t written = 0;
  return zm_der_write_nodes(encoder, node, out, &written);
}

constexpr zm_encoder k_encoder_template = {
    .arena = nullptr,
    .root = nullptr,
    .new_node = der_new_node,
    .navigate = der_navigate,
    .add_next_sibling = der_add_next_sibling,
    .add_first_child = der_add_first_child,
    .add_child = der_add_child,
    .read_header = der_read_header,
    .put_be = der_put_be,
    .refresh_identifier = encoder_refresh_identifier,
    .build = encoder_build,
    .build_items = encoder_build_items,
    .navigate_create = encoder_navigate_create,
    .set_utc_time = der_set_tagged<k_tag_utc_time>,
    .set_generalized_time = der_set_tagged<k_tag_generalized_time>,
    .set_integer_raw = der_set_tagged<k_tag_integer>,
    .set_octet_string = der_set_tagged<k_tag_octet_string>,
    .set_object_descriptor = der_set_tagged<k_tag_object_descriptor>,
    .set_real = der_set_tagged<k_tag_real>,
    .set_enumerated = der_set_enumerated,
    .set_embedded_pdv = der_set_tagged<k_tag_embedded_pdv>,
    .set_utf8_string = der_set_tagged<k_tag_utf8_string>,
    .set_numeric_string = der_set_tagged<k_tag_numeric_string>,
    .set_printable_string = der_set_tagged<k_tag_printable_string>,
    .set_t61_string = der_set_tagged<k_tag_t61_string>,
    .set_videotex_string = der_set_tagged<k_tag_videotex_string>,
    .set_ia5_string = der_set_tagged<k_tag_ia5_string>,
    .set_graphic_string = der_set_tagged<k_tag_graphic_string>,
    .set_visible_string = der_set_tagged<k_tag_visible_string>,
    .set_general_string = der_set_tagged<k_tag_general_string>,
    .set_universal_string = der_set_tagged<k_tag_universal_string>,
    .set_bmp_string = der_set_tagged<k_tag_bmp_string>,
    .set_teletex_string = der_set_tagged<k_tag_t61_string>,
    .set_boolean = der_set_boolean,
    .set_bit_string = der_set_bit_string,
    .set_oid = der_set_oid,
    .set_integer = der_set_integer,
    .compute_length = encoder_compute_length,
    .write = encoder_write,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared with the rest of the library.

std::uint32_t zm_der_arc_size(std::uint32_t arc) noexcept {
  if (arc < 0x80) return 1;
  if (arc < 0x4000) return 2;
  if (arc < 0x200000) return 3;
  if (arc < 0x10000000) return 4;
  return 5;
}

std::uint32_t zm_der_put_arc(std::uint32_t arc, std::uint8_t* out) noexcept {
  const std::uint32_t n = zm_der_arc_size(arc);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t shift = 7 * (n - 1 - i);
    const auto group = static_cast<std::uint8_t>((arc >> shift) & 0x7Fu);
    out[i] = static_cast<std::uint8_t>(i + 1 < n ? (group | 0x80u) : group);
  }
  return n;
}

zm_status zm_der_copy_element(zm_container* arena, const zm_der_node* source,
                              zm_der_node** target) noexcept {
  if (arena == nullptr || source == nullptr || target == nullptr || *target == nullptr) {
    return bad_argument();
  }
  // A placeholder or an element never decoded has no octets to copy.
  if (source->identifier == nullptr || source->contents == nullptr ||
      source->length == k_length_undecoded) {
    return make_status(k_der_missing);
  }
  if (source->contents < source->identifier) return bad_argument();
  const std::uint64_t header = static_cast<std::uint64_t>(source->contents - source->identifier);
  const std::uint64_t size = header + source->length;
  if (size > k_max_size) return bad_argument();
  void* cell = nullptr;
  if (const zm_status st = arena->alloc(arena, static_cast<std::uint32_t>(size), &cell);
      st != k_ok) {
    return st;
  }
  std::memcpy(cell, source->identifier, static_cast<std::size_t>(size));
  zm_der_node* copy = *target;
  copy->identifier = static_cast<std::uint8_t*>(cell);
  copy->contents = copy->identifier + header;
  copy->length = source->length;
  copy->flags = source->flags;
  copy->value = nullptr;
  copy->value_size = 0;
  return k_ok;
}

zm_status der_encode_to_heap(zm_encoder* encoder, zm_der_node* node, std::uint8_t** der,
                             std::uint32_t* der_len) noexcept {
  if (encoder == nullptr || node == nullptr || der == nullptr || der_len == nullptr) {
    return bad_argument();
  }
  const std::uint32_t size = encoder->compute_length(encoder, node);
  if (size == 0) return make_status(k_der_missing);
  owned<std::uint8_t> buffer(static_cast<std::uint8_t*>(std::malloc(size)));
  if (buffer == nullptr) return make_status(k_memory_short);
  if (const zm_status st = encoder->write(encoder, node, buffer.get()); st != k_ok) return st;
  *der = buffer.release();
  *der_len = size;
  return k_ok;
}

}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_new_encoder(uint32_t node_count, uint32_t extra_bytes,
                                              zm_encoder** out) noexcept {
  using namespace zm;
  if (out == nullptr) return make_status(k_bad_argument);
  std::uint32_t first_block = 0;
  if (!der_first_block_size(node_count, extra_bytes, &first_block)) {
    return make_status(k_bad_argument);
  }
  auto* encoder = make_object<encoder_impl>(k_encoder_template);
  if (encoder == nullptr) return make_status(k_memory_short);
  zm_container* arena = nullptr;
  if (const zm_status st = ZM_freight_container(first_block, &arena); st != k_ok) {
    release_object<encoder_impl>(encoder);
    return st;
  }
  encoder->arena = arena;
  *out = encoder;
  return k_ok;
}

extern "C" ZM_EXPORT zm_status ZM_release_encoder(zm_encoder* encoder) noexcept {
  using namespace zm;
  if (encoder == nullptr) return make_status(k_bad_argument);
  const zm_status st = ZM_release_container(encoder->arena);
  release_object<encoder_impl>(encoder);
  return st;
}
