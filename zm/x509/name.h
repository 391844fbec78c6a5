// Distinguished names and general names (RFC 5280 4.1.2.4, 4.2.1.6): the Name, RDN and
// GeneralName templates, the name record zm_name with its normalised text, and the decoding that
// follows a template match of a Name or a GeneralNames list.
// Internal: the exported half (what zm/zm.h carries) is name_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/core/status.h"

#include "zm/x509/name_abi.h"

// AttributeTypeAndValue: type OBJECT IDENTIFIER, value one of TeletexString, PrintableString,
// UniversalString, UTF8String, BMPString, IA5String. Any other string type fails with 0x414.
extern const zm_der_item zm_attribute_type_and_value_items[8];
// RelativeDistinguishedName: a SET whose every member is matched as an AttributeTypeAndValue.
extern const zm_der_item zm_relative_distinguished_name_items[2];
// GeneralNames: a SEQUENCE whose every member is matched as a GeneralName.
extern const zm_der_item zm_general_names_items[2];
// GeneralName: the nine context-tagged alternatives, each also accepted in explicit form.
extern const zm_der_item zm_general_name_items[9];

// Builds the record of a Name SEQUENCE node whose RDNs were matched with the templates above:
// every attribute type is decoded as an OBJECT IDENTIFIER and every value as a character string,
// and the values' normalised text is made in the parser's arena. *out is written on success only.
zm_status zm_name_parse(zm_parser* parser, zm_der_node* name, zm_name** out) noexcept;

// The normalised text of the values under name, in DER order: each value converted to UTF-8
// (BMPString from UTF-16BE, UniversalString from UTF-32BE, a TeletexString that is not UTF-8 from
// Latin-1), prepared with Nameprep, and appended by zm_name_append_value. longest and total are
// the largest and the summed UTF-8 lengths of the values, each plus 2. The text lives in the
// parser's arena. Statuses: 0x445 + k for stringprep's failure k (0x4ad, k = 104, for a value
// that is not a valid string of its type), 0x4a9 when the text's capacity is exhausted.
zm_status zm_name_normalize(zm_parser* parser, std::uint32_t longest, std::uint32_t total,
                            zm_der_node* name, char** out) noexcept;

// Appends one prepared, NUL-terminated value to text at *position (the index of the text's NUL):
// one space, the value without its leading spaces and with each inner run of spaces turned into
// two, then one space, or nothing more when the value ends with a space (so a value of spaces
// only, or an empty one, adds nothing). 0x4a9 when capacity (the octets usable before the NUL)
// is not enough.
zm_status zm_name_append_value(const char* value, char* text, std::uint32_t* position,
                               std::uint32_t capacity) noexcept;

// Decodes first (the first GeneralName of a matched GeneralNames list) and each following
// sibling by its tag number: [1], [2], [6] as character strings, [7] as an OCTET STRING, [8] as
// an OBJECT IDENTIFIER, [4] as a Name; [0], [3] and [5] stay as matched. A tag above 8: 0x414.
// An empty list (no first member) is refused with 0x414: GeneralNames holds at least one name.
zm_status zm_x509_decode_general_names(zm_parser* parser, zm_der_node* first) noexcept;
