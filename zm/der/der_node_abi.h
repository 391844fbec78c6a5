// The exported half of the node tree: zm_der_node, the path and flag words, ZM_asn_get_tag.
// What zm/zm.h carries; the library's own helpers for these types are in der_node.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Four steps, most significant octet first; in each step octet bits 7-6 give the direction
// (00 parent, 01 first child, 10 next, 11 previous) and bits 5-0 a repeat count.
typedef uint32_t zm_der_path;

// Template item flags: the single bits below, joined with | (the library's own names for them,
// and the compositions its templates are written with, are in der_flags.h).
typedef uint32_t zm_der_flags;
enum {
  ZM_FLAG_TAG_MASK = 0x1F,            // universal tag number (the inner one for an explicit item)
  ZM_FLAG_CONSTRUCTED = 0x20,         // set on a node decoded from a constructed identifier
  ZM_FLAG_CONTEXT_TAG_MASK = 0x1F00,  // context-specific tag number, read with ZM_FLAG_CONTEXT
  ZM_FLAG_EXPLICIT = 0x2000,          // explicit wrapper: its single inner element is decoded too
  ZM_FLAG_OPTIONAL = 0x4000,          // the element may be absent
  ZM_FLAG_CONTEXT = 0x8000,           // compare the identifier's tag number with bits 8-12
  ZM_FLAG_ANY = 0x10000,              // every identifier but 0x00 matches; no inner decoding
  ZM_FLAG_DEFAULT = 0x20000,          // may be absent; decoded exactly like OPTIONAL
  ZM_FLAG_MORE = 0x40000,             // another element may follow: make the next node
  ZM_FLAG_CHOICE_LAST = 0x80000,      // last alternative of a CHOICE (with ZM_FLAG_CHOICE)
  ZM_FLAG_CHOICE = 0x100000,          // CHOICE alternative
  ZM_FLAG_SEQUENCE_OF = 0x200000,     // nested applies to this node and every following one
  ZM_FLAG_NO_INNER = 0x400000,        // leave an explicit wrapper's inner element undecoded
  ZM_FLAG_LEAF = 0x800000,            // encoder: build as one element despite nested
};

// One element of a tree. A parsed element occupies the octets from identifier up to
// contents + length. States in a decoded tree:
//   not decoded: length 0xFFFFFFFF, identifier at the element's start, contents NULL;
//   decoded:     length, contents and flags from the header;
//   absent:      identifier -> an arena octet 0x00, length 0, contents NULL, flags = the item's.
// The first child of an empty constructed element is made too, but its identifier is an arena
// octet 0x00: it reads as absent and is never decoded from the octets after the element.
typedef struct zm_der_node zm_der_node;
struct zm_der_node {
  uint8_t* identifier;  // in the input, or a one-octet arena cell; 0x00 marks an absent element
  uint32_t length;      // content length; 0xFFFFFFFF: not decoded yet
  uint8_t* contents;    // first content octet inside the input, or NULL
  void* value;          // what a getter or setter stored
  uint32_t value_size;  // octets, arcs (OBJECT IDENTIFIER) or record size
  zm_der_flags flags;   // the decoding/building item's flags, + 0x20 when decoded constructed
  zm_der_node* parent;
  zm_der_node* first_child;
  zm_der_node* next;
  zm_der_node* previous;
};

// The identifier octet for template flags: context-specific (0x8000) gives
// 0x80 | tag number (bits 8-12) | (flags & 0x20); otherwise the low octet of the flags.
ZM_EXPORT uint8_t ZM_asn_get_tag(uint32_t flags) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
