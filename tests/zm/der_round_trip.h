// The encoder's round trip, shared by the encoder fuzz target and the DER tests: decode a
// certificate-shaped input with the test template, rebuild every decoded element in an encoder
// through the value setters (undecoded elements are copied whole), write the tree, decode the
// output with the same template and compare the two trees element by element.
//
// The rebuild follows the decoded tree, not the template: each present element gets a node of its
// own identifier, and a leaf gets its value from the getter and setter of its type. Where the
// library cannot express an element (an identifier outside universal and context-specific, a
// value a setter refuses) the input is skipped, not failed: the round trip is about what the
// encoder writes, not what it declines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/zm/der_cert_template.h"
#include "zm/core/owner.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/der/der_view.h"

namespace der_round_trip {

enum class outcome {
  k_skipped,   // the input does not decode, or holds what the encoder cannot rebuild
  k_matched,   // the rebuilt DER decodes to the same elements and values
  k_mismatch,  // the rebuilt DER decodes differently, or not at all: a fault
};

namespace detail {

using zm::bytes_view;

// An element that is in the DER: not a placeholder (no contents) and not a node never decoded.
// An identifier octet 0x00 from the input (it matches an item of tag number 0, such as ANY) counts
// as the encoder counts it: absent under an OPTIONAL or DEFAULT item, which it then leaves out.
inline bool present(const zm_der_node* n) {
  if (n == nullptr || n->identifier == nullptr || n->contents == nullptr ||
      n->length == zm::k_length_undecoded) {
    return false;
  }
  return *n->identifier != 0x00 || (n->flags & (zm::k_flag_optional | zm::k_flag_default)) == 0;
}

inline bool constructed(const zm_der_node* n) { return (*n->identifier & 0x20) != 0; }

// The universal type an element's value is read and set as: its own tag for a universal
// identifier, the template item's for a context-specific one (0 when the item names none).
inline std::uint32_t value_type(const zm_der_node* n) {
  const std::uint8_t id = *n->identifier;
  return (id & 0xC0) == 0 ? id & 0x1Fu : n->flags & zm::k_flag_tag_mask;
}

// A constructed element is rebuilt child by child when its children were decoded; otherwise (and
// for every element of a type without a setter) it is copied whole.
inline bool rebuilt_by_children(const zm_der_node* n) {
  if (!constructed(n)) return false;
  bool any = false;
  for (const zm_der_node* c = n->first_child; c != nullptr; c = c->next) {
    if (c->length == zm::k_length_undecoded) return false;
    any = any || present(c);
  }
  return any;
}

// The universal types with a setter, one bit each.
inline bool has_setter(std::uint32_t type) {
  constexpr std::uint32_t k_settable = 0x000000FEu     // 1-7: BOOLEAN to ObjectDescriptor
                                       | 0x00001E00u   // 9-12: REAL to UTF8String
                                       | 0x1FFC0000u   // 18-28: NumericString to UniversalString
                                       | 0x40000000u;  // 30: BMPString
  return type < 32 && ((k_settable >> type) & 1u) != 0;
}

enum class leaf_kind { k_copied, k_set, k_children };

inline leaf_kind kind_of(const zm_der_node* n) {
  if (rebuilt_by_children(n)) return leaf_kind::k_children;
  if (!constructed(n) && has_setter(value_type(n))) return leaf_kind::k_set;
  return leaf_kind::k_copied;
}

// The flags a rebuilt node is built with: the identifier's class, number and form, and the
// value's universal type in bits 0-4 (which the setters check).
inline bool flags_for(const zm_der_node* n, zm_der_flags* flags) {
  const std::uint8_t id = *n->identifier;
  if ((id & 0x1F) == 0x1F) return false;  // high tag numbers: one identifier octet only
  switch (id & 0xC0) {
    case 0x00:
      *flags = id & 0x3Fu;
      return true;
    case 0x80:
      *flags = zm::implicit_tag(id & 0x1Fu) | (id & 0x20u) | (n->flags & zm::k_flag_tag_mask);
      return true;
    default:
      return false;  // application and private classes have no template flags
  }
}

// clang-format off
inline zm_status set_value(zm_parser* p, zm_encoder* e, zm_der_node* from, zm_der_node* to) {
  const bytes_view octets = zm::der_contents(from);
  const auto* data = octets.data();
  const auto size = static_cast<std::uint32_t>(octets.size());
  switch (value_type(from)) {
    case 1:
      if (size != 1) return zm::k_der_unencodable;
      return e->set_boolean(e, to, data[0]);
    case 2: return e->set_integer_raw(e, to, data, size);
    case 3:
      if (const zm_status s = p->get_bit_string(p, from); s != zm::k_ok) return s;
      return e->set_bit_string(e, to, static_cast<const zm_bit_string*>(from->value));
    case 4: return e->set_octet_string(e, to, data, size);
    case 5: return size == 0 ? zm::k_ok : zm::k_der_unencodable;
    case 6:
      if (const zm_status s = p->get_oid(p, from); s != zm::k_ok) return s;
      return e->set_oid(e, to, static_cast<const std::uint32_t*>(from->value), from->value_size, 0);
    case 7: return e->set_object_descriptor(e, to, data, size);
    case 9: return e->set_real(e, to, data, size);
    case 10:
      if (const zm_status s = p->get_enumerated(p, from); s != zm::k_ok) return s;
      return e->set_enumerated(e, to,
                               static_cast<std::int32_t>(*static_cast<std::uint32_t*>(from->value)));
    case 11: return e->set_embedded_pdv(e, to, data, size);
    case 12: return e->set_utf8_string(e, to, data, size);
    case 18: return e->set_numeric_string(e, to, data, size);
    case 19: return e->set_printable_string(e, to, data, size);
    case 20: return e->set_t61_string(e, to, data, size);
    case 21: return e->set_videotex_string(e, to, data, size);
    case 22: return e->set_ia5_string(e, to, data, size);
    case 23: return e->set_utc_time(e, to, data, size);
    case 24: return e->set_generalized_time(e, to, data, size);
    case 25: return e->set_graphic_string(e, to, data, size);
    case 26: return e->set_visible_string(e, to, data, size);
    case 27: return e->set_general_string(e, to, data, size);
    case 28: return e->set_universal_string(e, to, data, size);
    case 30: return e->set_bmp_string(e, to, data, size);
    default: return zm::k_der_unencodable;
  }
}
// clang-format on

// Rebuilds `from` (present) into the fresh encoder node `to`; false when the encoder cannot.
inline bool rebuild(zm_parser* p, zm_encoder* e, zm_der_node* from, zm_der_node* to, int depth) {
  if (depth > zm::k_max_nesting) return false;
  const leaf_kind kind = kind_of(from);
  if (kind == leaf_kind::k_copied) return zm::zm_der_copy_element(e->arena, from, &to) == zm::k_ok;
  zm_der_flags flags = 0;
  if (!flags_for(from, &flags)) return false;
  const zm_der_item item[] = {zm::der_item(zm::k_path_here, flags)};
  if (e->build_items(e, to, item, 1) != zm::k_ok) return false;
  if (kind == leaf_kind::k_set) return set_value(p, e, from, to) == zm::k_ok;
  for (zm_der_node* c = from->first_child; c != nullptr; c = c->next) {
    if (!present(c)) continue;
    zm_der_node* child = e->add_child(e->arena, to);
    if (child == nullptr || !rebuild(p, e, c, child, depth + 1)) return false;
  }
  return true;
}

// The decoded value of a leaf as octets to compare: the arcs of an OID, the number of an
// ENUMERATED and the record of a BIT STRING (each rewritten from its value: a BIT STRING of no
// content octets reads as the empty one, which is written 03 01 00), the contents otherwise.
inline std::vector<std::uint8_t> value_of(zm_parser* p, zm_der_node* n) {
  const std::uint32_t type = value_type(n);
  if (kind_of(n) == leaf_kind::k_set && type == 3) {
    if (p->get_bit_string(p, n) != zm::k_ok) return {0xEE};
    const auto* bits = static_cast<const zm_bit_string*>(n->value);
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(bits->unused_bits)};
    if (bits->length != 0) out.insert(out.end(), bits->data, bits->data + bits->length);
    return out;
  }
  if (kind_of(n) == leaf_kind::k_set && (type == 6 || type == 10)) {
    if ((type == 6 ? p->get_oid(p, n) : p->get_enumerated(p, n)) != zm::k_ok) return {0xEE};
    const auto* v = static_cast<const std::uint8_t*>(n->value);
    return std::vector<std::uint8_t>(v, v + (type == 6 ? n->value_size * 4 : 4));
  }
  const bytes_view octets = zm::der_contents(n);
  return std::vector<std::uint8_t>(octets.begin(), octets.end());
}

// Compares the present elements of two sibling chains, in order, and below them what was rebuilt.
inline bool same(zm_parser* pa, zm_der_node* a, zm_parser* pb, zm_der_node* b, int depth) {
  for (;;) {
    while (a != nullptr && !present(a)) a = a->next;
    while (b != nullptr && !present(b)) b = b->next;
    if (a == nullptr || b == nullptr) return a == b;
    if (*a->identifier != *b->identifier) return false;
    const leaf_kind kind = kind_of(a);
    if (kind == leaf_kind::k_children) {
      if (depth > zm::k_max_nesting || !same(pa, a->first_child, pb, b->first_child, depth + 1)) {
        return false;
      }
    } else if (value_of(pa, a) != value_of(pb, b)) {
      return false;
    }
    a = a->next;
    b = b->next;
  }
}

// Decodes der with the certificate template, the extensions matched too when there are any.
inline zm::owned<zm_parser> decode(const std::uint8_t* der, std::uint32_t size) {
  zm_parser* made = nullptr;
  if (ZM_new_parser(der, size, 32, 256, &made) != zm::k_ok) return nullptr;
  zm::owned<zm_parser> p(made);
  namespace t = der_templates;
  if (p->decode(p.get(), t::k_certificate, t::k_certificate_count) != zm::k_ok) return nullptr;
  zm_der_node* wrapper = p->navigate(p->root, t::k_path_extensions);
  zm_der_node* first = p->navigate(wrapper, t::k_path_first_extension);
  if (present(wrapper) && first != nullptr &&
      p->match_siblings(p.get(), first, t::k_extension, 4) != zm::k_ok) {
    return nullptr;
  }
  return p;
}

}  // namespace detail

inline outcome round_trip(const std::uint8_t* der, std::size_t size) {
  using namespace detail;
  if (size == 0 || size > 0x7FFFFFFF) return outcome::k_skipped;
  const zm::owned<zm_parser> original = decode(der, static_cast<std::uint32_t>(size));
  if (original == nullptr || !present(original->root)) return outcome::k_skipped;

  zm_encoder* made = nullptr;
  if (ZM_new_encoder(32, 256, &made) != zm::k_ok) return outcome::k_skipped;
  const zm::owned<zm_encoder> encoder(made);
  zm_der_node* root = nullptr;
  // The root item only makes the root node; rebuild gives it its identifier and content.
  const zm_der_item root_item[] = {zm::der_item(zm::k_path_here, zm::k_tag_sequence)};
  if (encoder->build(encoder.get(), root_item, 1, &root) != zm::k_ok) return outcome::k_skipped;
  if (!rebuild(original.get(), encoder.get(), original->root, root, 0)) return outcome::k_skipped;

  std::uint8_t* written = nullptr;
  std::uint32_t written_size = 0;
  if (zm::der_encode_to_heap(encoder.get(), root, &written, &written_size) != zm::k_ok) {
    return outcome::k_skipped;
  }
  const zm::owned<std::uint8_t> output(written);
  const zm::owned<zm_parser> again = decode(written, written_size);
  if (again == nullptr) return outcome::k_mismatch;
  return same(original.get(), original->root, again.get(), again->root, 0) ? outcome::k_matched
                                                                           : outcome::k_mismatch;
}

}  // namespace der_round_trip
