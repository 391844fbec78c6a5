// The exported half of the encoder: zm_encoder with its slots, ZM_new_encoder and
// ZM_release_encoder.
// What zm/zm.h carries; the library's own helpers for these types are in der_encoder.h.
#pragma once
#include <stdint.h>

#include "zm/core/container_abi.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// The encoder. Every node, identifier cell and value lives in its arena; the caller owns only the
// output buffer. Calling order: build; shape and fill the tree (navigate, navigate_create,
// add_child, build_items, refresh_identifier, setters); compute_length on the root; a buffer of
// that many octets; write on the same node; ZM_release_encoder.
//
// How an encoder node is read when sized and written:
//   absent:      identifier octet 0x00 and flags with OPTIONAL or DEFAULT; not written.
//   constructed: flags with 0x20; content is the children when the first child was built by a
//                template item (nonzero flags), else the node's own copied contents.
//   primitive:   content from the tag number (flags bits 0-4) and the stored value.
typedef struct zm_encoder zm_encoder;
struct zm_encoder {
  zm_container* arena;  // owns every node, identifier cell and value
  zm_der_node* root;    // made by the last build; NULL before

  // Node primitives (see der_node.h); they take no encoder.
  zm_status (*new_node)(zm_container* arena, zm_der_node** out) ZM_NOEXCEPT;
  zm_der_node* (*navigate)(const zm_der_node* from, zm_der_path path) ZM_NOEXCEPT;
  zm_der_node* (*add_next_sibling)(zm_container* arena, zm_der_node* node) ZM_NOEXCEPT;
  zm_der_node* (*add_first_child)(zm_container* arena, zm_der_node* node) ZM_NOEXCEPT;
  zm_der_node* (*add_child)(zm_container* arena, zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*read_header)(const uint8_t* after_identifier, const uint8_t* last, uint32_t* length,
                           uint8_t** contents, uint8_t** next) ZM_NOEXCEPT;
  void (*put_be)(uint8_t* buffer, uint32_t value, uint32_t n) ZM_NOEXCEPT;

  // Makes an absent node present: an identifier octet 0x00 or 0x05 becomes ZM_asn_get_tag(flags).
  // Returns the identifier octet afterwards (0 for a NULL node or a node without a cell).
  uint8_t (*refresh_identifier)(zm_der_node* node) ZM_NOEXCEPT;
  // Starts a new tree: a root node, then build_items(root, items, count). *root and the encoder's
  // root receive the node. NULL items or root, a count of 0, or a first path not 0: 0x402.
  zm_status (*build)(zm_encoder* encoder, const zm_der_item* items, uint32_t count,
                     zm_der_node** root) ZM_NOEXCEPT;
  // Walks a template from node, creating the nodes its paths lead to. A count of 0: 0x402; a path
  // that leads nowhere: 0x416.
  zm_status (*build_items)(zm_encoder* encoder, zm_der_node* node, const zm_der_item* items,
                           uint32_t count) ZM_NOEXCEPT;
  // navigate, creating a missing first child or next sibling at the last move of the last step.
  // 0 also when the path leads nowhere (then *out is NULL).
  zm_status (*navigate_create)(zm_encoder* encoder, zm_der_node* from, zm_der_path path,
                               zm_der_node** out) ZM_NOEXCEPT;

  // Value setters: each stores a copy of its value in the arena as the node's value. 0x415 when
  // the setter's universal tag differs from the node's flags (bits 0-4) and the node's
  // identifier is not constructed; the node keeps its previous value on any failure.
  zm_status (*set_utc_time)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                            uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_generalized_time)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                    uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_integer_raw)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                               uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_octet_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_object_descriptor)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                     uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_real)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                        uint32_t length) ZM_NOEXCEPT;
  // ENUMERATED from a 32-bit value, in the same minimal unsigned form as set_integer.
  zm_status (*set_enumerated)(zm_encoder* encoder, zm_der_node* node, int32_t value) ZM_NOEXCEPT;
  zm_status (*set_embedded_pdv)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_utf8_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                               uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_numeric_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                  uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_printable_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                    uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_t61_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                              uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_videotex_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                   uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_ia5_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                              uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_graphic_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                  uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_visible_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                  uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_general_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                  uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_universal_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                    uint32_t length) ZM_NOEXCEPT;
  zm_status (*set_bmp_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                              uint32_t length) ZM_NOEXCEPT;
  // The same operation as set_t61_string (TeletexString is T61String), in a slot of its own.
  zm_status (*set_teletex_string)(zm_encoder* encoder, zm_der_node* node, const uint8_t* data,
                                  uint32_t length) ZM_NOEXCEPT;
  // One octet, 0x00 or 0xFF; any other value: 0x417.
  zm_status (*set_boolean)(zm_encoder* encoder, zm_der_node* node, uint8_t value) ZM_NOEXCEPT;
  // The unused-bits octet (low octet of unused_bits, not range-checked), then the octets.
  zm_status (*set_bit_string)(zm_encoder* encoder, zm_der_node* node,
                              const zm_bit_string* bits) ZM_NOEXCEPT;
  // OBJECT IDENTIFIER (or RELATIVE-OID, with no_check) arcs. Unless no_check: fewer than two arcs,
  // a first arc above 2 or a second above 39 give 0x417. The node's tag is not looked at.
  zm_status (*set_oid)(zm_encoder* encoder, zm_der_node* node, const uint32_t* arcs,
                       uint32_t count, int32_t no_check) ZM_NOEXCEPT;
  // INTEGER from a 32-bit value read as unsigned, in the fewest octets (at least one) and with no
  // sign octet: 128 is stored as the single octet 80, -1 as FF FF FF FF. Peers and stored files
  // rely on this form; callers that need a positive value above 0x7F use set_integer_raw.
  zm_status (*set_integer)(zm_encoder* encoder, zm_der_node* node, int32_t value) ZM_NOEXCEPT;

  // The DER size of node and all its following siblings; stores every content length on the
  // way. 0 when every node of the chain is absent, and also when the size cannot be known (a
  // node that was never given a value, a cell or a length) or does not fit in 32 bits: callers
  // treat 0 as failure.
  uint32_t (*compute_length)(zm_encoder* encoder, zm_der_node* node) ZM_NOEXCEPT;
  // The DER of node and its following siblings into out, which must hold the size that the last
  // compute_length on this same node returned. Never writes more than that size: a node never
  // sized gives 0x402, a tree changed since it was sized gives 0x401 (it no longer fits) or
  // 0x402 (an element's content no longer matches its sized length). A mandatory element still
  // absent, or a node with neither value nor contents, gives 0x414; an OBJECT IDENTIFIER of
  // fewer than two arcs 0x417. On failure out may hold a partial encoding.
  zm_status (*write)(zm_encoder* encoder, zm_der_node* node, uint8_t* out) ZM_NOEXCEPT;
};

// An encoder whose arena starts with room for node_count nodes plus extra_bytes octets (a
// starting size only: the arena grows). *out is written only on success.
ZM_EXPORT zm_status ZM_new_encoder(uint32_t node_count, uint32_t extra_bytes,
                                   zm_encoder** out) ZM_NOEXCEPT;

// Releases the arena (every tree built in it) and the object, returning the arena release's
// status; NULL: 0x402.
ZM_EXPORT zm_status ZM_release_encoder(zm_encoder* encoder) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
