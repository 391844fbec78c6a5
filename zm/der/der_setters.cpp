#include "zm/der/der_setters.h"

#include <array>
#include <cstring>

namespace zm {
namespace {

zm_status bad_argument() noexcept { return make_status(k_bad_argument); }

bool identifier_constructed(const zm_der_node* node) noexcept {
  return node->identifier != nullptr && (*node->identifier & k_flag_constructed) != 0;
}

// The type check every octet setter makes: the setter's universal tag must be the one the node's
// template item carries in bits 0-4, so that [0] IMPLICIT OCTET STRING (0x8004) takes
// set_octet_string. A constructed node takes any value (which is never written).
bool accepts_tag(const zm_der_node* node, std::uint32_t tag) noexcept {
  return identifier_constructed(node) || ((tag ^ node->flags) & k_flag_tag_mask) == 0;
}

// A fresh arena cell of length octets for a value; never NULL, even for an empty value, so that
// an empty string still reads as a value that was set.
zm_status alloc_value(zm_container* arena, std::uint32_t length, std::uint8_t** out) noexcept {
  void* cell = nullptr;
  if (const zm_status st = arena->alloc(arena, length == 0 ? 1 : length, &cell); st != k_ok) {
    return st;
  }
  *out = static_cast<std::uint8_t*>(cell);
  return k_ok;
}

// The 32-bit value read as unsigned, big-endian, without its leading zero octets (at most three
// dropped). No sign octet is added: the getters read one to four octets as unsigned, and files
// written so far carry this form.
zm_status set_small_integer(zm_encoder* encoder, zm_der_node* node, std::int32_t value,
                            std::uint32_t tag) noexcept {
  std::array<std::uint8_t, 4> octets{};
  der_put_be(octets.data(), static_cast<std::uint32_t>(value), 4);
  std::uint32_t skip = 0;
  while (skip < 3 && octets[skip] == 0x00) ++skip;
  return der_set_octets(encoder, node, octets.data() + skip, 4 - skip, tag);
}

}  // namespace

zm_status der_set_octets(zm_encoder* encoder, zm_der_node* node, const std::uint8_t* data,
                         std::uint32_t length, std::uint32_t tag) noexcept {
  if (encoder == nullptr) return bad_argument();
  return zm_der_set_raw(encoder->arena, node, data, length, tag);
}

zm_status der_set_integer(zm_encoder* encoder, zm_der_node* node, std::int32_t value) noexcept {
  return set_small_integer(encoder, node, value, k_tag_integer);
}

zm_status der_set_enumerated(zm_encoder* encoder, zm_der_node* node, std::int32_t value) noexcept {
  return set_small_integer(encoder, node, value, k_tag_enumerated);
}

zm_status der_set_boolean(zm_encoder* encoder, zm_der_node* node, std::uint8_t value) noexcept {
  // X.690 11.1: DER writes TRUE as FF.
  if (value != 0x00 && value != 0xFF) return make_status(k_der_unencodable);
  return der_set_octets(encoder, node, &value, 1, k_tag_boolean);
}

zm_status der_set_bit_string(zm_encoder* encoder, zm_der_node* node,
                             const zm_bit_string* bits) noexcept {
  if (encoder == nullptr || node == nullptr || bits == nullptr) return bad_argument();
  if ((bits->data == nullptr && bits->length != 0) || bits->length == 0xFFFFFFFFu) {
    return bad_argument();
  }
  if (!accepts_tag(node, k_tag_bit_string)) return make_status(k_der_wrong_type);
  std::uint8_t* cell = nullptr;
  if (const zm_status st = alloc_value(encoder->arena, bits->length + 1, &cell); st != k_ok) {
    return st;
  }
  cell[0] = static_cast<std::uint8_t>(bits->unused_bits);
  if (bits->length != 0) std::memcpy(cell + 1, bits->data, bits->length);
  node->value = cell;
  node->value_size = bits->length + 1;
  return k_ok;
}

zm_status der_set_oid(zm_encoder* encoder, zm_der_node* node, const std::uint32_t* arcs,
                      std::uint32_t count, std::int32_t no_check) noexcept {
  if (encoder == nullptr || node == nullptr || (arcs == nullptr && count != 0)) {
    return bad_argument();
  }
  if (no_check == 0) {
    // X.690 8.19.4: the first two arcs share one subidentifier, 40 * arc0 + arc1, with arc0 at
    // most 2; the second arc is held to 39 under every first arc.
    if (count < 2 || arcs[0] > 2 || arcs[1] > 39) return make_status(k_der_unencodable);
  }
  if (count > 0xFFFFFFFFu / sizeof(std::uint32_t)) return bad_argument();
  void* cell = nullptr;
  // At least one arc's room, so that an empty arc list still reads as a value that was set and
  // write refuses it.
  const std::uint32_t size = (count == 0 ? 1 : count) * sizeof(std::uint32_t);
  if (const zm_status st = encoder->arena->alloc(encoder->arena, size, &cell); st != k_ok) {
    return st;
  }
  if (count != 0) std::memcpy(cell, arcs, count * sizeof(std::uint32_t));
  node->value = cell;
  node->value_size = count;
  return k_ok;
}
zm_status zm_der_set_raw(zm_container* arena, zm_der_node* node, const std::uint8_t* data,
                         std::uint32_t length, std::uint32_t tag) noexcept {
  if (arena == nullptr || node == nullptr || (data == nullptr && length != 0)) {
    return bad_argument();
  }
  if (!accepts_tag(node, tag)) return make_status(k_der_wrong_type);
  std::uint8_t* cell = nullptr;
  if (const zm_status st = alloc_value(arena, length, &cell); st != k_ok) return st;
  if (length != 0) std::memcpy(cell, data, length);
  node->value = cell;
  node->value_size = length;
  return k_ok;
}

}  // namespace zm
