// The flags of zm_der_item templates: the single bits, the tag numbers, and the named compositions
// that the library's templates are written with. A template is spelled one way everywhere:
//   der_item(path, flags)                   a leaf
//   der_item(path, flags, nested_items)     an element matched (or built) by a nested template
// (der_item is in der_parser.h, next to zm_der_item), with flags taken from this header: a named
// composition below, or single bits joined with | where a template needs one no table shares.
// Each composition is checked at compile time against the number it stands for, so a table read
// beside a dump of the item words still lines up octet for octet.
#pragma once
#include <cstdint>

#include "zm/der/der_node.h"

namespace zm {

// The zm_der_flags bits (der_node_abi.h says what each is), each the exported bit of the same
// name in capitals (ZM_FLAG_MORE is k_flag_more).
inline constexpr std::uint32_t k_flag_tag_mask = ZM_FLAG_TAG_MASK;
// The same value as bit 5 of an identifier octet. The encoder takes the content of a node with
// this bit from its children or copied contents, and that of a node without it from the stored
// value.
inline constexpr std::uint32_t k_flag_constructed = ZM_FLAG_CONSTRUCTED;
inline constexpr std::uint32_t k_flag_context_tag_mask = ZM_FLAG_CONTEXT_TAG_MASK;
inline constexpr std::uint32_t k_flag_explicit = ZM_FLAG_EXPLICIT;
// A node with this bit or k_flag_default may stay absent, and the encoder then leaves it out. With
// neither bit, a node still absent makes write fail with 0x414.
inline constexpr std::uint32_t k_flag_optional = ZM_FLAG_OPTIONAL;
// implicit_tag(0) sets nothing in bits 8-12, so this bit alone tells [0] from a universal element:
// 0x8030 is a [0] IMPLICIT SEQUENCE, 0x30 a plain one.
inline constexpr std::uint32_t k_flag_context = ZM_FLAG_CONTEXT;
inline constexpr std::uint32_t k_flag_any = ZM_FLAG_ANY;
inline constexpr std::uint32_t k_flag_default = ZM_FLAG_DEFAULT;
inline constexpr std::uint32_t k_flag_more = ZM_FLAG_MORE;
// Closes the list of alternatives, whereas k_flag_more is about the elements after this one in the
// parent. An item can carry both, as k_choice_last_generalized_time_more does.
inline constexpr std::uint32_t k_flag_choice_last = ZM_FLAG_CHOICE_LAST;
inline constexpr std::uint32_t k_flag_choice = ZM_FLAG_CHOICE;
inline constexpr std::uint32_t k_flag_sequence_of = ZM_FLAG_SEQUENCE_OF;
inline constexpr std::uint32_t k_flag_no_inner = ZM_FLAG_NO_INNER;
inline constexpr std::uint32_t k_flag_leaf = ZM_FLAG_LEAF;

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
// der_get_oid_arcs takes only nodes whose flags hold k_tag_oid, so a node with this number gets
// k_der_wrong_type there, with or without no_split.
inline constexpr std::uint32_t k_tag_relative_oid = 13;
// What k_flag_tag_mask leaves of k_tag_sequence and k_tag_set: 0x30 & 0x1F is 16, 0x31 & 0x1F is
// 17. Compare masked flags with these two, since a masked value can never equal 0x30 or 0x31.
inline constexpr std::uint32_t k_tag_sequence_number = 16;
inline constexpr std::uint32_t k_tag_set_number = 17;
inline constexpr std::uint32_t k_tag_numeric_string = 18;
inline constexpr std::uint32_t k_tag_printable_string = 19;
inline constexpr std::uint32_t k_tag_t61_string = 20;
inline constexpr std::uint32_t k_tag_videotex_string = 21;
inline constexpr std::uint32_t k_tag_ia5_string = 22;
// der_get_time chooses the text layout by the tag number in the flags, not by the identifier
// octet: two year digits for this one, four for k_tag_generalized_time.
inline constexpr std::uint32_t k_tag_utc_time = 23;
inline constexpr std::uint32_t k_tag_generalized_time = 24;
inline constexpr std::uint32_t k_tag_graphic_string = 25;
inline constexpr std::uint32_t k_tag_visible_string = 26;
inline constexpr std::uint32_t k_tag_general_string = 27;
inline constexpr std::uint32_t k_tag_universal_string = 28;
inline constexpr std::uint32_t k_tag_bmp_string = 30;
// Whole identifier octets with the constructed bit in them, unlike the bare numbers above.
// Templates need this form: with 16 alone the encoder would treat the element as primitive.
inline constexpr std::uint32_t k_tag_sequence = 0x30;
inline constexpr std::uint32_t k_tag_set = 0x31;

// The low bits of a context-specific item: [n] IMPLICIT keeps the element's own form;
// [n] EXPLICIT is a constructed wrapper whose single inner element has the universal tag.
constexpr zm_der_flags implicit_tag(std::uint32_t n) noexcept {
  // The caller joins the universal tag in, and it stays in bits 0-4, where getters and setters
  // look for the type: implicit_tag(1) | k_tag_bit_string is 0x8103, number 1 and type 3. Keep n
  // within 0 to 30: context_tag keeps five bits, so 32 would become [0], and 31 does not fit a
  // single identifier octet.
  return k_flag_context | context_tag(n);
}
constexpr zm_der_flags explicit_tag(std::uint32_t n) noexcept {
  // The constructed bit belongs to the wrapper, so it is set around a primitive type too:
  // explicit_tag(0) | k_tag_integer is 0xA022, with 0x22 rather than 0x02 in the low octet. The
  // bit therefore says nothing about the form of the inner element.
  return k_flag_context | context_tag(n) | k_flag_explicit | k_flag_constructed;
}

// ---- Named compositions ----
// Naming: [choice_|choice_last_][implicitN_|explicitN_]<type>[_optional|_default][_more]
// [_no_inner].
// "_more" is k_flag_more: another element may follow this one inside the same parent.

// Universal elements. A bare tag needs no composition: k_tag_integer, k_tag_sequence, ...
inline constexpr zm_der_flags k_boolean_more = k_tag_boolean | k_flag_more;
// DEFAULT only records that the element may be missing. The default value has no place in the
// flags, so the code that reads the node has to supply it.
inline constexpr zm_der_flags k_boolean_default_more = k_tag_boolean | k_flag_default | k_flag_more;
inline constexpr zm_der_flags k_integer_more = k_tag_integer | k_flag_more;
inline constexpr zm_der_flags k_integer_optional = k_tag_integer | k_flag_optional;
inline constexpr zm_der_flags k_bit_string_more = k_tag_bit_string | k_flag_more;
// der_get_octet_string also matches the segments of a constructed OCTET STRING with this
// composition, so a change here reaches the joining of segmented strings.
inline constexpr zm_der_flags k_octet_string_more = k_tag_octet_string | k_flag_more;
inline constexpr zm_der_flags k_octet_string_optional = k_tag_octet_string | k_flag_optional;
inline constexpr zm_der_flags k_oid_more = k_tag_oid | k_flag_more;
inline constexpr zm_der_flags k_enumerated_more = k_tag_enumerated | k_flag_more;
inline constexpr zm_der_flags k_utf8_string_more = k_tag_utf8_string | k_flag_more;
inline constexpr zm_der_flags k_utc_time_more = k_tag_utc_time | k_flag_more;
inline constexpr zm_der_flags k_sequence_more = k_tag_sequence | k_flag_more;
inline constexpr zm_der_flags k_set_more = k_tag_set | k_flag_more;

// Read each number from the low end: type in bits 0-4, constructed in bit 5, context number in
// bits 8-12, single bits from 0x2000 up. 0x60001 is BOOLEAN (1) with DEFAULT (0x20000) and MORE
// (0x40000).
static_assert(k_boolean_more == 0x40001);
static_assert(k_boolean_default_more == 0x60001);
static_assert(k_integer_more == 0x40002);
static_assert(k_integer_optional == 0x4002);
static_assert(k_bit_string_more == 0x40003);
static_assert(k_octet_string_more == 0x40004);
static_assert(k_octet_string_optional == 0x4004);
static_assert(k_oid_more == 0x40006);
static_assert(k_enumerated_more == 0x4000A);
static_assert(k_utf8_string_more == 0x4000C);
static_assert(k_utc_time_more == 0x40017);
static_assert(k_sequence_more == 0x40030);
static_assert(k_set_more == 0x40031);

// ANY: every identifier but 0x00 matches.
inline constexpr zm_der_flags k_any = k_flag_any;
// It takes whatever element it meets, so an element after it in the same parent could not be told
// from it. It has no form with MORE.
inline constexpr zm_der_flags k_any_optional = k_flag_any | k_flag_optional;
static_assert(k_any == 0x10000);
static_assert(k_any_optional == 0x14000);

// Items that carry a nested template: SEQUENCE OF / SET OF members, and a CHOICE whose
// alternatives are the nested items.
inline constexpr zm_der_flags k_sequence_of = k_flag_sequence_of;
inline constexpr zm_der_flags k_choice = k_flag_choice;
static_assert(k_sequence_of == 0x200000);
static_assert(k_choice == 0x100000);

// CHOICE alternatives, each tried in turn up to the last one.
inline constexpr zm_der_flags k_choice_printable_string = k_flag_choice | k_tag_printable_string;
inline constexpr zm_der_flags k_choice_t61_string = k_flag_choice | k_tag_t61_string;
inline constexpr zm_der_flags k_choice_utf8_string = k_flag_choice | k_tag_utf8_string;
inline constexpr zm_der_flags k_choice_universal_string = k_flag_choice | k_tag_universal_string;
inline constexpr zm_der_flags k_choice_bmp_string = k_flag_choice | k_tag_bmp_string;
// Alternatives placed after an item with k_flag_choice_last are not tried, so a new one goes
// before it.
inline constexpr zm_der_flags k_choice_last_ia5_string =
    k_flag_choice | k_flag_choice_last | k_tag_ia5_string;
// Both time alternatives carry MORE, because an element may follow in the parent whichever of the
// two matched.
inline constexpr zm_der_flags k_choice_utc_time_more = k_flag_choice | k_tag_utc_time | k_flag_more;
inline constexpr zm_der_flags k_choice_last_generalized_time_more =
    k_flag_choice | k_flag_choice_last | k_tag_generalized_time | k_flag_more;

static_assert(k_choice_printable_string == 0x100013);
static_assert(k_choice_t61_string == 0x100014);
static_assert(k_choice_utf8_string == 0x10000C);
static_assert(k_choice_universal_string == 0x10001C);
static_assert(k_choice_bmp_string == 0x10001E);
static_assert(k_choice_last_ia5_string == 0x180016);
static_assert(k_choice_utc_time_more == 0x140017);
// 0x1C0018 is CHOICE 0x100000, CHOICE_LAST 0x80000, MORE 0x40000 and type 0x18 (24).
static_assert(k_choice_last_generalized_time_more == 0x1C0018);

// Context-specific elements.
inline constexpr zm_der_flags k_implicit0_sequence = implicit_tag(0) | k_tag_sequence;
inline constexpr zm_der_flags k_implicit0_octet_string_optional_more =
    implicit_tag(0) | k_tag_octet_string | k_flag_optional | k_flag_more;
// In the encoding the identifier is A0, not 31. The SET tag remains only in the flags.
inline constexpr zm_der_flags k_implicit0_set_optional_more =
    implicit_tag(0) | k_tag_set | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_implicit1_bit_string_optional_more =
    implicit_tag(1) | k_tag_bit_string | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_implicit1_octet_string_optional_more =
    implicit_tag(1) | k_tag_octet_string | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_implicit1_sequence_optional_more =
    implicit_tag(1) | k_tag_sequence | k_flag_optional | k_flag_more;
// Differs from the [1] form in bits 8-12 alone, 0x4C203 against 0x4C103. When both are absent or
// only one is present, the context number is what tells them apart, since the type is the same.
inline constexpr zm_der_flags k_implicit2_bit_string_optional_more =
    implicit_tag(2) | k_tag_bit_string | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_implicit2_integer_optional =
    implicit_tag(2) | k_tag_integer | k_flag_optional;
// Neither OPTIONAL nor DEFAULT, so an encoder tree has to fill this element before write.
inline constexpr zm_der_flags k_implicit3_bit_string = implicit_tag(3) | k_tag_bit_string;
inline constexpr zm_der_flags k_explicit0_integer = explicit_tag(0) | k_tag_integer;
// The shape of the version field in an X.509 certificate: 0x6A022 is INTEGER 2, constructed 0x20,
// EXPLICIT 0x2000, CONTEXT 0x8000, DEFAULT 0x20000 and MORE 0x40000.
inline constexpr zm_der_flags k_explicit0_integer_default_more =
    explicit_tag(0) | k_tag_integer | k_flag_default | k_flag_more;
inline constexpr zm_der_flags k_explicit0_octet_string_optional =
    explicit_tag(0) | k_tag_octet_string | k_flag_optional;
// Only the wrapper is fixed: the low octet 0x20 is its constructed bit, with no type number for
// the inner element.
inline constexpr zm_der_flags k_explicit0_any = explicit_tag(0) | k_flag_any;
inline constexpr zm_der_flags k_explicit1_sequence = explicit_tag(1) | k_tag_sequence;
inline constexpr zm_der_flags k_explicit3_sequence_optional =
    explicit_tag(3) | k_tag_sequence | k_flag_optional;
// The same element as k_explicit3_sequence_optional, but its inside is left undecoded. Code that
// walks down into the extensions needs the other form.
inline constexpr zm_der_flags k_explicit3_sequence_optional_no_inner =
    explicit_tag(3) | k_tag_sequence | k_flag_optional | k_flag_no_inner;

static_assert(k_implicit0_sequence == 0x8030);
static_assert(k_implicit0_octet_string_optional_more == 0x4C004);
static_assert(k_implicit0_set_optional_more == 0x4C031);
static_assert(k_implicit1_bit_string_optional_more == 0x4C103);
static_assert(k_implicit1_octet_string_optional_more == 0x4C104);
static_assert(k_implicit1_sequence_optional_more == 0x4C130);
static_assert(k_implicit2_bit_string_optional_more == 0x4C203);
static_assert(k_implicit2_integer_optional == 0xC202);
static_assert(k_implicit3_bit_string == 0x8303);
static_assert(k_explicit0_integer == 0xA022);
static_assert(k_explicit0_integer_default_more == 0x6A022);
static_assert(k_explicit0_octet_string_optional == 0xE024);
static_assert(k_explicit0_any == 0x1A020);
static_assert(k_explicit1_sequence == 0xA130);
static_assert(k_explicit3_sequence_optional == 0xE330);
static_assert(k_explicit3_sequence_optional_no_inner == 0x40E330);

// GeneralName alternatives (RFC 5280 4.2.1.6): each context-tagged, explicit and constructed, with
// "another follows"; by the decoder's tag rule the usual implicit, primitive form matches as well.
// The constructed ones are not decoded inside.
inline constexpr zm_der_flags k_choice_explicit0_sequence_more_no_inner =
    k_flag_choice | explicit_tag(0) | k_tag_sequence | k_flag_more | k_flag_no_inner;
inline constexpr zm_der_flags k_choice_explicit1_ia5_string_more =
    k_flag_choice | explicit_tag(1) | k_tag_ia5_string | k_flag_more;
inline constexpr zm_der_flags k_choice_explicit2_ia5_string_more =
    k_flag_choice | explicit_tag(2) | k_tag_ia5_string | k_flag_more;
inline constexpr zm_der_flags k_choice_explicit3_sequence_more_no_inner =
    k_flag_choice | explicit_tag(3) | k_tag_sequence | k_flag_more | k_flag_no_inner;
// In GeneralName this is directoryName. Its Name is itself a CHOICE, so the [4] tag really is
// explicit in the encoding, unlike the implicit string forms.
inline constexpr zm_der_flags k_choice_explicit4_sequence_more_no_inner =
    k_flag_choice | explicit_tag(4) | k_tag_sequence | k_flag_more | k_flag_no_inner;
inline constexpr zm_der_flags k_choice_explicit5_sequence_more_no_inner =
    k_flag_choice | explicit_tag(5) | k_tag_sequence | k_flag_more | k_flag_no_inner;
inline constexpr zm_der_flags k_choice_explicit6_ia5_string_more =
    k_flag_choice | explicit_tag(6) | k_tag_ia5_string | k_flag_more;
inline constexpr zm_der_flags k_choice_explicit7_octet_string_more =
    k_flag_choice | explicit_tag(7) | k_tag_octet_string | k_flag_more;
// 0x1CA826 puts number 8 at 0x800 and OBJECT IDENTIFIER in the low octet as 0x26, the wrapper's
// 0x20 plus 6. As the closing alternative it has to stay behind [0] to [7].
inline constexpr zm_der_flags k_choice_last_explicit8_oid_more =
    k_flag_choice | k_flag_choice_last | explicit_tag(8) | k_tag_oid | k_flag_more;

static_assert(k_choice_explicit0_sequence_more_no_inner == 0x54A030);
static_assert(k_choice_explicit1_ia5_string_more == 0x14A136);
static_assert(k_choice_explicit2_ia5_string_more == 0x14A236);
static_assert(k_choice_explicit3_sequence_more_no_inner == 0x54A330);
static_assert(k_choice_explicit4_sequence_more_no_inner == 0x54A430);
static_assert(k_choice_explicit5_sequence_more_no_inner == 0x54A530);
static_assert(k_choice_explicit6_ia5_string_more == 0x14A636);
static_assert(k_choice_explicit7_octet_string_more == 0x14A724);
static_assert(k_choice_last_explicit8_oid_more == 0x1CA826);

// The CRL's, the national-PKI identifiers', the private key's and the CMS templates'.
inline constexpr zm_der_flags k_integer_optional_more =
    k_tag_integer | k_flag_optional | k_flag_more;
// Without MORE this fits only the last element of its parent. Where something may follow, the next
// composition is the one to use.
inline constexpr zm_der_flags k_sequence_optional = k_tag_sequence | k_flag_optional;
inline constexpr zm_der_flags k_sequence_optional_more =
    k_tag_sequence | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_sequence_default_more =
    k_tag_sequence | k_flag_default | k_flag_more;
// The encoder's leaf bit on a parsing template: the decoder ignores it.
inline constexpr zm_der_flags k_sequence_more_leaf = k_tag_sequence | k_flag_more | k_flag_leaf;
inline constexpr zm_der_flags k_choice_sequence_more = k_flag_choice | k_tag_sequence | k_flag_more;
inline constexpr zm_der_flags k_choice_octet_string_optional_more =
    k_flag_choice | k_tag_octet_string | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_choice_videotex_string = k_flag_choice | k_tag_videotex_string;
inline constexpr zm_der_flags k_choice_ia5_string = k_flag_choice | k_tag_ia5_string;
inline constexpr zm_der_flags k_choice_visible_string = k_flag_choice | k_tag_visible_string;
inline constexpr zm_der_flags k_choice_general_string = k_flag_choice | k_tag_general_string;
// T61String and IA5String exist both with and without the closing bit, because the type that ends
// the CHOICE differs between templates. The closing form used midway would hide the alternatives
// after it.
inline constexpr zm_der_flags k_choice_last_t61_string =
    k_flag_choice | k_flag_choice_last | k_tag_t61_string;
// Together with k_choice_sequence_more this gives the shapes of the CMS SignerIdentifier:
// identifier 30 for issuer and serial number, 80 for the [0] key identifier.
inline constexpr zm_der_flags k_choice_last_implicit0_octet_string_more =
    k_flag_choice | k_flag_choice_last | implicit_tag(0) | k_tag_octet_string | k_flag_more;
inline constexpr zm_der_flags k_choice_implicit0_sequence =
    k_flag_choice | implicit_tag(0) | k_tag_sequence;
inline constexpr zm_der_flags k_choice_last_implicit1_sequence =
    k_flag_choice | k_flag_choice_last | implicit_tag(1) | k_tag_sequence;
// The octets follow the [0] header directly. In the explicit form a whole OCTET STRING with its
// own 04 header sits inside the wrapper.
inline constexpr zm_der_flags k_implicit0_octet_string = implicit_tag(0) | k_tag_octet_string;
inline constexpr zm_der_flags k_implicit1_sequence = implicit_tag(1) | k_tag_sequence;
inline constexpr zm_der_flags k_implicit1_set_optional =
    implicit_tag(1) | k_tag_set | k_flag_optional;
inline constexpr zm_der_flags k_implicit1_set_optional_more =
    implicit_tag(1) | k_tag_set | k_flag_optional | k_flag_more;
inline constexpr zm_der_flags k_explicit0_sequence_no_inner =
    explicit_tag(0) | k_tag_sequence | k_flag_no_inner;
inline constexpr zm_der_flags k_explicit0_octet_string_optional_no_inner =
    explicit_tag(0) | k_tag_octet_string | k_flag_optional | k_flag_no_inner;
inline constexpr zm_der_flags k_explicit0_sequence_optional_no_inner =
    explicit_tag(0) | k_tag_sequence | k_flag_optional | k_flag_no_inner;

static_assert(k_integer_optional_more == 0x44002);
static_assert(k_sequence_optional == 0x4030);
static_assert(k_sequence_optional_more == 0x44030);
static_assert(k_sequence_default_more == 0x60030);
// 0x800000 is the leaf bit. The rest, 0x40030, equals k_sequence_more, so both match alike when
// parsing.
static_assert(k_sequence_more_leaf == 0x840030);
static_assert(k_choice_sequence_more == 0x140030);
static_assert(k_choice_octet_string_optional_more == 0x144004);
static_assert(k_choice_videotex_string == 0x100015);
static_assert(k_choice_ia5_string == 0x100016);
static_assert(k_choice_visible_string == 0x10001A);
static_assert(k_choice_general_string == 0x10001B);
static_assert(k_choice_last_t61_string == 0x180014);
// Being implicit and primitive, this has neither 0x2000 nor 0x20: 0x8004 under the three bits
// 0x1C0000.
static_assert(k_choice_last_implicit0_octet_string_more == 0x1C8004);
static_assert(k_choice_implicit0_sequence == 0x108030);
static_assert(k_choice_last_implicit1_sequence == 0x188130);
static_assert(k_implicit0_octet_string == 0x8004);
static_assert(k_implicit1_sequence == 0x8130);
static_assert(k_implicit1_set_optional == 0xC131);
static_assert(k_implicit1_set_optional_more == 0x4C131);
static_assert(k_explicit0_sequence_no_inner == 0x40A030);
// 0x40E024 is NO_INNER 0x400000, CONTEXT 0x8000, OPTIONAL 0x4000, EXPLICIT 0x2000, constructed
// 0x20 and type 4. Number 0 adds nothing.
static_assert(k_explicit0_octet_string_optional_no_inner == 0x40E024);
static_assert(k_explicit0_sequence_optional_no_inner == 0x40E030);

}  // namespace zm
