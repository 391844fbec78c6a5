// The exported half of the parser: zm_der_item templates, the value records, zm_parser with
// its slots, ZM_new_parser and ZM_release_parser.
// What zm/zm.h carries; the library's own helpers for these types are in der_parser.h.
#pragma once
#include <stdint.h>

#include "zm/core/container_abi.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"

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
  zm_status (*new_node)(zm_container* arena, zm_der_node** out) ZM_NOEXCEPT;
  zm_der_node* (*navigate)(const zm_der_node* from, zm_der_path path) ZM_NOEXCEPT;
  zm_der_node* (*add_next_sibling)(zm_container* arena, zm_der_node* node) ZM_NOEXCEPT;
  zm_der_node* (*add_child)(zm_container* arena, zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*read_header)(const uint8_t* after_identifier, const uint8_t* last, uint32_t* length,
                           uint8_t** contents, uint8_t** next) ZM_NOEXCEPT;

  // Decoding.
  // Decodes the whole input as the root element: items[0] has path 0 and describes the root,
  // the rest are applied below it. count 0, NULL items or a first path not 0: 0x402; an empty
  // input: 0x414.
  zm_status (*decode)(zm_parser* parser, const zm_der_item* items, uint32_t count) ZM_NOEXCEPT;
  // Applies a template below an existing node.
  zm_status (*match_template)(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                              uint32_t count) ZM_NOEXCEPT;
  // Decodes one element's header against flags; parent bounds the element (NULL: the input).
  zm_status (*decode_element)(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                              zm_der_flags flags) ZM_NOEXCEPT;
  // Applies a template to node and to each following sibling.
  zm_status (*match_siblings)(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                              uint32_t count) ZM_NOEXCEPT;

  // Value getters: 0 and node->value / value_size set, or a status and the node unchanged.
  zm_status (*get_boolean)(zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_integer)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;  // u32 in the arena
  zm_status (*get_integer_raw)(zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_real)(zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_bit_string)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;  // zm_bit_string
  zm_status (*get_octet_string)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;
  // u32 arcs in the arena, value_size of them
  zm_status (*get_oid)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_oid_arcs)(zm_parser* parser, zm_der_node* node, uint32_t no_split) ZM_NOEXCEPT;
  zm_status (*get_string)(zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_object_descriptor)(zm_der_node* node) ZM_NOEXCEPT;
  // u32 in the arena
  zm_status (*get_enumerated)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_embedded_pdv)(zm_der_node* node) ZM_NOEXCEPT;
  zm_status (*get_time)(zm_parser* parser, zm_der_node* node) ZM_NOEXCEPT;  // zm_calendar
};

// A parser over data (not copied) whose arena starts with room for node_count nodes plus
// extra_bytes octets. NULL data: 0x402.
ZM_EXPORT zm_status ZM_new_parser(const uint8_t* data, uint32_t length, uint32_t node_count,
                                  uint32_t extra_bytes, zm_parser** out) ZM_NOEXCEPT;

// Releases the arena (every node and value) and the object; NULL: 0x402.
ZM_EXPORT zm_status ZM_release_parser(zm_parser* parser) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
