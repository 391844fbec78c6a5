// Template-driven DER decoding: zm_der_item templates, the zm_der_flags bits, the parser object
// zm_parser with its operations (node primitives, decoding, value getters), and the value
// records the getters build (zm_bit_string, zm_calendar).
// Internal: the exported half (what zm/zm.h carries) is der_parser_abi.h; this header adds the
// library's own helpers. The value getters behind the get_* slots are in der_getters.h.
#pragma once
#include <cstdint>

#include "zm/core/container.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_flags.h"
#include "zm/der/der_node.h"

#include "zm/der/der_parser_abi.h"

namespace zm {

// The one spelling of a template item (flags from der_flags.h): a leaf, or an element whose
// nested template is given as its array, the count taken from the array itself.
constexpr zm_der_item der_item(zm_der_path path, zm_der_flags flags) noexcept {
  return {.path = path, .flags = flags, .nested = nullptr, .nested_count = 0};
}
template <std::uint32_t N>
constexpr zm_der_item der_item(zm_der_path path, zm_der_flags flags,
                               const zm_der_item (&nested)[N]) noexcept {
  return {.path = path, .flags = flags, .nested = nested, .nested_count = N};
}
// An explicit pointer and count, for a nested template that is not an array in scope (or a test
// that hands a deliberately wrong count).
constexpr zm_der_item der_item(zm_der_path path, zm_der_flags flags, const zm_der_item* nested,
                               std::uint32_t nested_count) noexcept {
  return {.path = path, .flags = flags, .nested = nested, .nested_count = nested_count};
}

// True for a node that counts as absent in a decoded tree: no node, an identifier octet 0x00 (a
// placeholder, or the first child of an empty constructed element) or 0x05 (a NULL in the place
// of an optional element).
inline bool der_is_absent(const zm_der_node* node) noexcept {
  if (node == nullptr || node->identifier == nullptr) return true;
  return *node->identifier == 0x00 || *node->identifier == k_tag_null;
}
// A real element: a node that is there and not absent.
inline bool der_is_present(const zm_der_node* node) noexcept { return !der_is_absent(node); }

// The node at path from the parser's root; NULL when a link on the way is missing.
inline zm_der_node* der_at(const zm_parser* parser, zm_der_path path) noexcept {
  return der_navigate(parser->root, path);
}
// The element at path from `from`; NULL when no node is there or the node is absent.
inline zm_der_node* der_present_at(const zm_der_node* from, zm_der_path path) noexcept {
  zm_der_node* node = der_navigate(from, path);
  return der_is_absent(node) ? nullptr : node;
}

// A value getter of the parser's (der_getters.h) or one of the same form.
using der_getter = zm_status (*)(zm_parser* parser, zm_der_node* node) noexcept;
// Runs the getter on the element at path from `from`; `missing` when there is none (no node, or
// an absent one).
inline zm_status der_decode_at(zm_parser* parser, const zm_der_node* from, zm_der_path path,
                               der_getter getter, zm_status missing) noexcept {
  zm_der_node* node = der_present_at(from, path);
  return node == nullptr ? missing : getter(parser, node);
}
// The same from the parser's root, 0x416 when there is none: a field that the decoded template
// always places, such as the signature of a certificate or a CRL.
inline zm_status der_decode_at(zm_parser* parser, zm_der_path path, der_getter getter) noexcept {
  return der_decode_at(parser, parser->root, path, getter, make_status(k_der_no_node));
}

// The decoding operations behind the slots, for code that holds a parser.
zm_status der_decode(zm_parser* parser, const zm_der_item* items, std::uint32_t count) noexcept;
zm_status der_match_template(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept;
zm_status der_decode_element(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                             zm_der_flags flags) noexcept;
zm_status der_match_siblings(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept;

// For the signed part of a certificate or a CRL, where damage must not read as a missing optional
// element: 0 when every element inside the decoded constructed node is taken by one of its
// children, in order and up to the end of its contents, each in a form its item can read;
// otherwise 0x414. The form rules: an element read later as elements (a SEQUENCE or SET, an
// explicit wrapper the decoder left closed) is constructed unless empty, and such a wrapper holds
// one element; a NULL in the place of an optional element is empty; a BIT STRING has an unused-bits
// octet below 8, or segments that are BIT STRINGs. The decoder's own leniencies (tag numbers
// compared without class, indefinite lengths, NULL placeholders) stay as they are.
zm_status der_check_fields(const zm_der_node* node) noexcept;
// The same for a list whose members are left closed until someone asks for them, without making
// a node. items are a member's, as a template lays them out: the member, then its fields in order
// (an Extension's, say). 0 when the list's contents are a run of elements, each with a header that
// fits and an identifier that the member's item takes, in a form it reads, and each holding
// exactly the elements its fields take (an optional or DEFAULT one may take none); otherwise 0x414.
zm_status der_check_members(const zm_der_node* list, const zm_der_item* items,
                            std::uint32_t count) noexcept;

// What a caller of der_match_list does with each member right after its match and checks (a
// further check, a value read while the member's nodes are at hand), with the context it gave.
using der_member_step = zm_status (*)(void* context, zm_der_node* member) noexcept;

// Matches items at every member of a decoded SEQUENCE OF or SET OF node, as match_siblings does
// from its first element, and checks each member right after its match: it takes the next
// element of the list, and every element inside it is taken by one of its fields
// (der_check_fields). 0x414 for a member that fails, or for an element of the list that no
// member took; then `step`, when given, on the member, whose failure ends the walk. A list that
// holds octets holds members from its first octet on: a damaged first member (00 or 05) is
// refused by the items, and a primitive list, or a NULL, that holds octets fails; only an empty
// list (or an absent one) has no members.
zm_status der_match_list(zm_parser* parser, zm_der_node* list, const zm_der_item* items,
                         std::uint32_t count, der_member_step step = nullptr,
                         void* context = nullptr) noexcept;

// The first element inside a decoded constructed node: its first child when the node holds any
// contents, NULL when it holds none (an empty node's first child only marks its end) or is absent.
// The first child is handed out whatever its identifier: the NULL placeholder rule is for optional
// items, and a 00 or 05 in a list's first place is a damaged member, not an empty list.
inline zm_der_node* der_first_element(const zm_der_node* node) noexcept {
  if (der_is_absent(node) || node->length == 0 || node->length == k_length_undecoded) {
    return nullptr;
  }
  return node->first_child;
}

// Where a template path broke off: the node from which the missing link would have been
// followed, with *direction the direction of the step being taken (see der_parser.cpp).
zm_der_node* zm_der_navigate_partial(const zm_der_node* from, zm_der_path path,
                                     std::uint32_t* direction) noexcept;

}  // namespace zm

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_parser> {
  static void free(zm_parser* p) noexcept { ZM_release_parser(p); }
};
