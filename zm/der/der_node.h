// The node tree of the library's DER codec: zm_der_node, the navigation word zm_der_path, the
// primitives that create and link nodes, TLV header reading, and ZM_asn_get_tag.
// Internal: the exported half (what zm/zm.h carries) is der_node_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zm/core/container.h"
#include "zm/core/status.h"

#include "zm/der/der_node_abi.h"

namespace zm {

constexpr std::uint32_t k_length_undecoded = 0xFFFFFFFFu;

// Path words. Step directions, and the one-step words used throughout the library.
inline constexpr std::uint32_t k_to_parent = 0x00;
inline constexpr std::uint32_t k_to_first_child = 0x40;
inline constexpr std::uint32_t k_to_next = 0x80;
inline constexpr std::uint32_t k_to_previous = 0xC0;
constexpr zm_der_path k_path_here = 0;
constexpr zm_der_path k_path_parent = 0x01;
constexpr zm_der_path k_path_first_child = 0x41;
constexpr zm_der_path k_path_next = 0x81;
constexpr zm_der_path k_path_previous = 0xC1;
// Up to the parent, then on to its next sibling: the item after a nested group in a template.
constexpr zm_der_path k_path_parent_next = 0x0181;

// One step octet: direction and repeat count (0 to 63).
constexpr std::uint32_t path_step(std::uint32_t direction, std::uint32_t count = 1) noexcept {
  return (direction & 0xC0u) | (count & 0x3Fu);
}
// A path from up to four step octets, first step first: make_path(0x41, 0x81) = 0x4181.
constexpr zm_der_path make_path(std::uint32_t s1, std::uint32_t s2 = 0, std::uint32_t s3 = 0,
                                std::uint32_t s4 = 0) noexcept {
  zm_der_path p = 0;
  for (std::uint32_t s : {s1, s2, s3, s4}) {
    if (s != 0) p = (p << 8) | (s & 0xFFu);
  }
  return p;
}
static_assert(k_path_parent_next == make_path(k_path_parent, k_path_next));
// The shift of a path's first step octet, its highest one that is not 0: the walks start there
// instead of passing over the empty octets above it (most template paths are one step).
constexpr int first_step_shift(zm_der_path path) noexcept {
  return path == 0 ? 0 : (31 - std::countl_zero(path)) & ~7;
}
static_assert(first_step_shift(k_path_next) == 0 && first_step_shift(0x4285) == 8 &&
              first_step_shift(0x42844181) == 24);

// Indefinite lengths and segmented strings nest at most this deep.
constexpr int k_max_nesting = 64;

// The first arena block of a parser or encoder: room for node_count node records plus
// extra_bytes octets. False when that does not fit in 32 bits.
bool der_first_block_size(std::uint32_t node_count, std::uint32_t extra_bytes,
                          std::uint32_t* size) noexcept;

// The node primitives: the operation slots new_node, navigate, add_next_sibling,
// add_first_child, add_child, read_header and put_be of both the parser and the encoder.

// A cleared node from the arena with length 0xFFFFFFFF; the arena's status on failure.
zm_status der_new_node(zm_container* arena, zm_der_node** out) noexcept;
// The node one link away from `node` in a step direction (k_to_parent, k_to_first_child,
// k_to_next, k_to_previous; only bits 7-6 are read); NULL when that link is missing.
zm_der_node* der_follow(const zm_der_node* node, std::uint32_t direction) noexcept;
// Follows path from `from`; NULL when a link to follow is missing. Path 0 gives `from`.
zm_der_node* der_navigate(const zm_der_node* from, zm_der_path path) noexcept;
// A new node after `node`, which must have no next yet; NULL otherwise or when memory is short.
zm_der_node* der_add_next_sibling(zm_container* arena, zm_der_node* node) noexcept;
// The first child of `node`, which must have none yet; NULL otherwise or when memory is short.
zm_der_node* der_add_first_child(zm_container* arena, zm_der_node* node) noexcept;
// A child after the last child of `node` (its first when it has none).
zm_der_node* der_add_child(zm_container* arena, zm_der_node* node) noexcept;
// Reads the length field at after_identifier; last is the last octet of the enclosing data.
// *length, *contents set on success; *next set only when the following element starts strictly
// before last. A length field that is malformed (five or more octets, beyond 31 bits, an
// indefinite length without its end-of-contents) or contents that run past last give 0x411 and
// leave every output unchanged. NULL arguments give 0x402.
zm_status der_read_header(const uint8_t* after_identifier, const uint8_t* last, uint32_t* length,
                          uint8_t** contents, uint8_t** next) noexcept;
// Writes the low n (0 to 4) octets of value, most significant first.
void der_put_be(uint8_t* buffer, uint32_t value, uint32_t n) noexcept;

// Internal steps of read_header, on the octets from the length field to the end of the
// enclosing data. The content length, -1 for the indefinite form, -2 for a malformed field;
// *field_size receives the octets of the length field.
int zm_der_read_length(std::span<const std::uint8_t> field, std::uint32_t* field_size) noexcept;
// The content length of an indefinite-length element whose contents start the span (end-of-
// contents octets not counted), or -2 when the contents do not close within the span.
int zm_der_measure_indefinite(std::span<const std::uint8_t> contents, int depth = 0) noexcept;

}  // namespace zm
