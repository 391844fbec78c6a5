// The parser's value getters, the get_* slots of zm_parser: each reads one decoded element and
// sets node->value and value_size (a view of the contents, or a record in the parser's arena), or
// returns a status and leaves the node unchanged. The slots' contracts are in der_parser_abi.h.
// Internal to the library (not in zm/zm.h): the parser's template holds them, and code that holds
// a parser may call them as functions.
#pragma once
#include <cstdint>

#include "zm/core/status.h"
#include "zm/der/der_node.h"

#include "zm/der/der_parser_abi.h"

namespace zm {

zm_status der_get_boolean(zm_der_node* node) noexcept;
zm_status der_get_integer(zm_parser* parser, zm_der_node* node) noexcept;  // u32 in the arena
zm_status der_get_integer_raw(zm_der_node* node) noexcept;
zm_status der_get_real(zm_der_node* node) noexcept;
zm_status der_get_bit_string(zm_parser* parser, zm_der_node* node) noexcept;  // zm_bit_string
zm_status der_get_octet_string(zm_parser* parser, zm_der_node* node) noexcept;
zm_status der_get_oid(zm_parser* parser, zm_der_node* node) noexcept;  // u32 arcs
zm_status der_get_oid_arcs(zm_parser* parser, zm_der_node* node, std::uint32_t no_split) noexcept;
zm_status der_get_string(zm_der_node* node) noexcept;
zm_status der_get_object_descriptor(zm_der_node* node) noexcept;
zm_status der_get_enumerated(zm_parser* parser, zm_der_node* node) noexcept;  // u32 in the arena
zm_status der_get_embedded_pdv(zm_der_node* node) noexcept;
zm_status der_get_time(zm_parser* parser, zm_der_node* node) noexcept;  // zm_calendar

// The number written in the first n (at most 4) characters of text, read like the C runtime's
// atoi: leading white space and one sign accepted, conversion stops at the first non-digit.
int zm_der_atoi_n(const std::uint8_t* text, std::uint32_t n) noexcept;

}  // namespace zm
