// Template-driven DER encoding: the encoder object zm_encoder, which grows a tree of zm_der_node
// records from the same zm_der_item templates the parser reads, fills its leaves through the value
// setters, sizes it and writes it as DER (one identifier octet per element, shortest definite
// lengths, primitive encodings only).
// Internal: the exported half (what zm/zm.h carries) is der_encoder_abi.h; this header adds the
// library's own helpers. The value setters behind the set_* slots are in der_setters.h.
#pragma once
#include "zm/core/owner.h"
#include <cstdint>

#include "zm/core/container.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/core/status.h"

#include "zm/der/der_encoder_abi.h"

namespace zm {

// The base-128 size of one arc: 1 below 0x80, 2 below 0x4000, 3 below 0x200000, 4 below
// 0x10000000, else 5.
std::uint32_t zm_der_arc_size(std::uint32_t arc) noexcept;
// Writes the arc in base 128, most significant group first, bit 0x80 on every octet but the last;
// returns the octet count (zm_der_arc_size(arc)).
std::uint32_t zm_der_put_arc(std::uint32_t arc, std::uint8_t* out) noexcept;

// Makes *target a self-contained copy of the element that source describes (a decoded node of
// another tree, such as a certificate or a Name): the whole element, header included, in the
// arena; the target's identifier, contents, length and flags point into the copy and its value
// is cleared, so sizing and writing take it as raw contents. The target keeps its tree links.
// A source header in a longer length form than needed is written back in the shortest form.
// NULL arguments: 0x402; a source that is absent or not decoded: 0x414.
zm_status zm_der_copy_element(zm_container* arena, const zm_der_node* source,
                              zm_der_node** target) noexcept;

// compute_length, a buffer from the C heap, write: *der receives the buffer (the caller frees it
// with free()) and *der_len its size. A tree that sizes to 0 gives 0x414, out of memory 0x403;
// otherwise write's status. On failure *der and *der_len are not written.
zm_status der_encode_to_heap(zm_encoder* encoder, zm_der_node* node, std::uint8_t** der,
                             std::uint32_t* der_len) noexcept;

}  // namespace zm

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_encoder> {
  static void free(zm_encoder* p) noexcept { ZM_release_encoder(p); }
};
