// Template-driven DER decoding: zm_der_item templates, the zm_der_flags bits, the parser object
// zm_parser with its operations (node primitives, decoding, value getters), and the value
// records the getters build (zm_bit_string, zm_calendar).
#pragma once
#include "zm/core/owner.h"
#include <cstdint>

#include "zm/core/container.h"
#include "zm/der/der_node.h"
#include "zm/core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

// One template item. path leads from the node of the previous item (from the node the template
// is applied to, for the first item) to this item's element; nested, when set, is applied to
// that element instead of the item's own flags.
typedef struct zm_der_item zm_der_item;
struct zm_der_item {
  zm_der_path path;
  zm_der_flags flags;
  const zm_der_item* nested;
  uint32_t nested_count;
};

// The value of a BIT STRING.
typedef struct zm_bit_string {
  uint32_t unused_bits;  // the first content octet, as it is (not limited to 0-7)
  uint8_t* data;         // the octets after it, inside the input; NULL for an empty element
  uint32_t length;       // the number of those octets
} zm_bit_string;

// The value of a UTCTime or GeneralizedTime: a broken-down time of nine signed 32-bit fields in
// the C runtime's order. Its own type: nothing may rely on it having the layout of struct tm.
typedef struct zm_calendar {
  int32_t second;
  int32_t minute;
  int32_t hour;
  int32_t day;    // of the month, 1-31
  int32_t month;  // 0 for January
  int32_t years_since_1900;
  int32_t weekday;  // always 0
  int32_t yearday;  // always 0
  int32_t dst;      // always 0
} zm_calendar;

typedef struct zm_parser zm_parser;
struct zm_parser {
  const uint8_t* data;  // the DER input, not copied: it must outlive the parser
  uint32_t length;      // input length in octets
  zm_container* arena;  // owns every node, cell and decoded value
  zm_der_node* root;    // made by the last decode; NULL before

  // Node primitives (see der_node.h); they take no parser.
  zm_status (*new_node)(zm_container* arena, zm_der_node** out) noexcept;
  zm_der_node* (*navigate)(const zm_der_node* from, zm_der_path path) noexcept;
  zm_der_node* (*add_next_sibling)(zm_container* arena, zm_der_node* node) noexcept;
  zm_der_node* (*add_child)(zm_container* arena, zm_der_node* node) noexcept;
  zm_status (*read_header)(const uint8_t* after_identifier, const uint8_t* last, uint32_t* length,
                           uint8_t** contents, uint8_t** next) noexcept;

  // Decoding.
  // Decodes the whole input as the root element: items[0] has path 0 and describes the root,
  // the rest are applied below it. count 0, NULL items or a first path not 0: 0x402; an empty
  // input: 0x414.
  zm_status (*decode)(zm_parser* parser, const zm_der_item* items, uint32_t count) noexcept;
  // Applies a template below an existing node.
  zm_status (*match_template)(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                              uint32_t count) noexcept;
  // Decodes one element's header against flags; parent bounds the element (NULL: the input).
  zm_status (*decode_element)(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                              zm_der_flags flags) noexcept;
  // Applies a template to node and to each following sibling.
  zm_status (*match_siblings)(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                              uint32_t count) noexcept;

  // Value getters: 0 and node->value / value_size set, or a status and the node unchanged.
  zm_status (*get_boolean)(zm_der_node* node) noexcept;
  zm_status (*get_integer)(zm_parser* parser, zm_der_node* node) noexcept;  // u32 in the arena
  zm_status (*get_integer_raw)(zm_der_node* node) noexcept;
  zm_status (*get_real)(zm_der_node* node) noexcept;
  zm_status (*get_bit_string)(zm_parser* parser, zm_der_node* node) noexcept;  // zm_bit_string
  zm_status (*get_octet_string)(zm_parser* parser, zm_der_node* node) noexcept;
  zm_status (*get_oid)(zm_parser* parser, zm_der_node* node) noexcept;  // u32 arcs, value_size arcs
  zm_status (*get_oid_arcs)(zm_parser* parser, zm_der_node* node, uint32_t no_split) noexcept;
  zm_status (*get_string)(zm_der_node* node) noexcept;
  zm_status (*get_object_descriptor)(zm_der_node* node) noexcept;
  zm_status (*get_enumerated)(zm_parser* parser, zm_der_node* node) noexcept;  // u32 in the arena
  zm_status (*get_embedded_pdv)(zm_der_node* node) noexcept;
  zm_status (*get_time)(zm_parser* parser, zm_der_node* node) noexcept;  // zm_calendar
};

// A parser over data (not copied) whose arena starts with room for node_count nodes plus
// extra_bytes octets. NULL data: 0x402.
ZM_EXPORT zm_status ZM_new_parser(const uint8_t* data, uint32_t length, uint32_t node_count,
                                  uint32_t extra_bytes, zm_parser** out) noexcept;

// Releases the arena (every node and value) and the object; NULL: 0x402.
ZM_EXPORT zm_status ZM_release_parser(zm_parser* parser) noexcept;

#ifdef __cplusplus
}
#endif

namespace zm {

// zm_der_flags bits.
// universal tag number (inner one for an explicit item)
inline constexpr std::uint32_t k_flag_tag_mask = 0x1F;
// set on a node decoded from a constructed identifier
inline constexpr std::uint32_t k_flag_constructed = 0x20;
// context-specific tag number, read with k_flag_context
inline constexpr std::uint32_t k_flag_context_tag_mask = 0x1F00;
// explicit wrapper: its single inner element is decoded too
inline constexpr std::uint32_t k_flag_explicit = 0x2000;
inline constexpr std::uint32_t k_flag_optional = 0x4000;
// compare the identifier's tag number with bits 8-12
inline constexpr std::uint32_t k_flag_context = 0x8000;
// every identifier but 0x00 matches; no inner decoding
inline constexpr std::uint32_t k_flag_any = 0x10000;
// may be absent; decoded exactly like OPTIONAL
inline constexpr std::uint32_t k_flag_default = 0x20000;
// another element may follow: make the next node
inline constexpr std::uint32_t k_flag_more = 0x40000;
// last alternative of a CHOICE (with k_flag_choice)
inline constexpr std::uint32_t k_flag_choice_last = 0x80000;
// CHOICE alternative
inline constexpr std::uint32_t k_flag_choice = 0x100000;
// nested applies to this node and every following one
inline constexpr std::uint32_t k_flag_sequence_of = 0x200000;
// leave an explicit wrapper's inner element undecoded
inline constexpr std::uint32_t k_flag_no_inner = 0x400000;
// encoder: build as one element despite nested
inline constexpr std::uint32_t k_flag_leaf = 0x800000;

// Bits 8-12 for context tag number n.
constexpr std::uint32_t context_tag(std::uint32_t n) noexcept { return (n & 0x1Fu) << 8; }

// Universal tag numbers, and the identifiers of SEQUENCE and SET.
inline constexpr std::uint32_t k_tag_boolean = 1;
inline constexpr std::uint32_t k_tag_integer = 2;
inline constexpr std::uint32_t k_tag_bit_string = 3;
inline constexpr std::uint32_t k_tag_octet_string = 4;
inline constexpr std::uint32_t k_tag_null = 5;
inline constexpr std::uint32_t k_tag_oid = 6;
inline constexpr std::uint32_t k_tag_object_descriptor = 7;
inline constexpr std::uint32_t k_tag_real = 9;
inline constexpr std::uint32_t k_tag_enumerated = 10;
inline constexpr std::uint32_t k_tag_embedded_pdv = 11;
inline constexpr std::uint32_t k_tag_utf8_string = 12;
inline constexpr std::uint32_t k_tag_relative_oid = 13;
inline constexpr std::uint32_t k_tag_sequence_number = 16;
inline constexpr std::uint32_t k_tag_set_number = 17;
inline constexpr std::uint32_t k_tag_numeric_string = 18;
inline constexpr std::uint32_t k_tag_printable_string = 19;
inline constexpr std::uint32_t k_tag_t61_string = 20;
inline constexpr std::uint32_t k_tag_videotex_string = 21;
inline constexpr std::uint32_t k_tag_ia5_string = 22;
inline constexpr std::uint32_t k_tag_utc_time = 23;
inline constexpr std::uint32_t k_tag_generalized_time = 24;
inline constexpr std::uint32_t k_tag_graphic_string = 25;
inline constexpr std::uint32_t k_tag_visible_string = 26;
inline constexpr std::uint32_t k_tag_general_string = 27;
inline constexpr std::uint32_t k_tag_universal_string = 28;
inline constexpr std::uint32_t k_tag_bmp_string = 30;
inline constexpr std::uint32_t k_tag_sequence = 0x30;
inline constexpr std::uint32_t k_tag_set = 0x31;

// True for a node that counts as absent in a decoded tree: no node, an identifier octet 0x00 (a
// placeholder, or the first child of an empty constructed element) or 0x05 (a NULL in the place
// of an optional element).
bool der_is_absent(const zm_der_node* node) noexcept;

// The decoding operations behind the slots, for code that holds a parser.
zm_status der_decode(zm_parser* parser, const zm_der_item* items, std::uint32_t count) noexcept;
zm_status der_match_template(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept;
zm_status der_decode_element(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                             zm_der_flags flags) noexcept;
zm_status der_match_siblings(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept;

// The number written in the first n (at most 4) characters of text, read like the C runtime's
// atoi: leading white space and one sign accepted, conversion stops at the first non-digit.
int zm_der_atoi_n(const std::uint8_t* text, std::uint32_t n) noexcept;

// Where a template path broke off: the node from which the missing link would have been
// followed, with *direction the direction of the step being taken (see der_parser.cpp).
zm_der_node* zm_der_navigate_partial(const zm_der_node* from, zm_der_path path,
                                     std::uint32_t* direction) noexcept;

}  // namespace zm

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct zm::release<zm_parser> {
  static void free(zm_parser* p) noexcept { ZM_release_parser(p); }
};
