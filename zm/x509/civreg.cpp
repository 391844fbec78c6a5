#include "zm/x509/civreg.h"

#include <iterator>

#include "zm/core/object.h"
#include "zm/keys/oid.h"
#include "zm/x509/name.h"

namespace zm {
namespace {

// The value of an otherName as the national PKI writes it: mostly an OCTET STRING or a
// PrintableString; the other string types are matched so that the entry parses, but only those
// two are collected. T61String stands twice, the second time as the closing alternative.
constexpr zm_der_item k_value_choice_items[] = {
    der_item(k_path_here, k_choice_octet_string_optional_more),  // OCTET STRING
    der_item(k_path_here, k_choice_printable_string),            // PrintableString
    der_item(k_path_here, k_choice_utf8_string),                 // UTF8String
    der_item(k_path_here, k_choice_t61_string),                  // T61String
    der_item(k_path_here, k_choice_videotex_string),             // VideotexString
    der_item(k_path_here, k_choice_ia5_string),                  // IA5String
    der_item(k_path_here, k_choice_visible_string),              // VisibleString
    der_item(k_path_here, k_choice_general_string),              // GeneralString
    der_item(k_path_here, k_choice_universal_string),            // UniversalString
    der_item(k_path_here, k_choice_last_t61_string),             // T61String, last alternative
};

// otherName (RFC 5280 4.2.1.6): [0] { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }. The
// value wrapper's inner element is matched with the value items only when the type-id is one of
// the national PKI's: what another type-id's value is, the type-id alone says.
constexpr zm_der_item k_other_name_items[] = {
    der_item(k_path_here, k_explicit0_sequence_no_inner),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_explicit0_any),
};
// Applied at the value wrapper.
constexpr zm_der_item k_other_name_value_items[] = {
    der_item(k_path_first_child, k_choice, k_value_choice_items),
};

// 2.16.76.1.3.1 to 2.16.76.1.3.8, in slot order, under the national PKI's arc 2.16.76.1.3.
constexpr std::uint32_t k_arc_count = 6;
constexpr std::uint32_t k_slot_count = 8;
constexpr std::uint32_t k_civreg_arcs[] = {2, 16, 76, 1, 3};
constexpr std::uint32_t k_civreg_arc_count = 5;

constexpr std::uint8_t k_other_name_identifier = 0xA0;

bool present(const zm_der_node* node) noexcept {
  return node != nullptr && node->identifier != nullptr && *node->identifier != 0x00;
}

// True for a type-id at or below 2.16.76.1.3, the arc whose values this record reads.
bool under_civreg_arc(const zm_der_node* type_id) noexcept {
  if (type_id->value_size < k_civreg_arc_count) return false;
  return zm_oid_equal(static_cast<const std::uint32_t*>(type_id->value), k_civreg_arc_count,
                      k_civreg_arcs, k_civreg_arc_count);
}

// First pass over one otherName entry: its type-id's arcs and, under the national PKI's arc, for
// an OCTET STRING or a PrintableString, its value. The value of any other otherName is left as it
// is: a subject alternative name may carry, say, a permanentIdentifier (RFC 4043, a SEQUENCE)
// beside the identifiers, and that must not cost the whole record.
zm_status decode_other_name(zm_parser* parser, zm_der_node* entry) noexcept {
  if (const zm_status st =
          parser->match_template(parser, entry, k_other_name_items, std::size(k_other_name_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* type_id = entry->first_child;
  if (!present(type_id)) return make_status(k_der_missing);
  if (const zm_status st = parser->get_oid(parser, type_id); st != k_ok) return st;
  zm_der_node* wrapper = type_id->next;
  if (!present(wrapper)) return make_status(k_der_missing);
  const bool ours = under_civreg_arc(type_id);
  if (ours) {
    if (const zm_status st = parser->match_template(parser, wrapper, k_other_name_value_items,
                                                    std::size(k_other_name_value_items));
        st != k_ok) {
      return st;
    }
  }
  zm_der_node* inner = wrapper->first_child;
  if (!present(inner)) return make_status(k_der_missing);
  if (!ours) return k_ok;  // left undecoded, and so never collected
  switch (*inner->identifier & 0x1Fu) {
    case k_tag_octet_string:
      return parser->get_octet_string(parser, inner);
    case k_tag_printable_string:
      return parser->get_string(inner);
    default:
      return k_ok;  // matched, but not a type the identifiers are read from
  }
}

// The slot of a type-id under 2.16.76.1.3, or -1.
int slot_of(const zm_der_node* type_id) noexcept {
  std::uint32_t arcs[k_arc_count] = {2, 16, 76, 1, 3, 0};
  for (std::uint32_t k = 1; k <= k_slot_count; ++k) {
    arcs[k_arc_count - 1] = k;
    if (zm_oid_equal(static_cast<const std::uint32_t*>(type_id->value), type_id->value_size, arcs,
                     k_arc_count)) {
      return static_cast<int>(k - 1);
    }
  }
  return -1;
}

zm_status parse(zm_parser* parser, zm_civreg_extension** out) noexcept {
  // The GeneralNames template that the certificate decodes its alternative names with; decode
  // refuses an empty input.
  if (const zm_status st =
          parser->decode(parser, zm_general_names_items, std::size(zm_general_names_items));
      st != k_ok)
    return st;
  zm_der_node* root = parser->root;
  if (root == nullptr) return make_status(k_der_missing);
  if (const zm_status st = zm_x509_decode_general_names(parser, root->first_child); st != k_ok) {
    return st;
  }
  for (zm_der_node* entry = root->first_child; entry != nullptr; entry = entry->next) {
    if (entry->identifier == nullptr || *entry->identifier != k_other_name_identifier) continue;
    if (const zm_status st = decode_other_name(parser, entry); st != k_ok) return st;
  }
  auto* record = make_object<zm_civreg_extension>(zm_civreg_extension{});
  if (record == nullptr) return make_status(k_memory_short);
  for (zm_der_node* entry = root->first_child; entry != nullptr; entry = entry->next) {
    if (entry->identifier == nullptr || *entry->identifier != k_other_name_identifier) continue;
    const zm_der_node* type_id = entry->first_child;
    zm_der_node* inner = type_id->next->first_child;
    if (type_id->value == nullptr || inner->value == nullptr) continue;
    // A later entry of the same type replaces an earlier one.
    if (const int slot = slot_of(type_id); slot >= 0) record->values[slot] = inner;
  }
  record->parser = parser;
  *out = record;
  return k_ok;
}

}  // namespace
}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_parse_civreg_extension(const uint8_t* der, uint32_t len,
                                                         zm_civreg_extension** out) noexcept {
  using namespace zm;
  if (der == nullptr || out == nullptr) return make_status(k_bad_argument);
  zm_parser* raw = nullptr;
  if (const zm_status st = ZM_new_parser(der, len, 16, 128, &raw); st != k_ok) return st;
  owned<zm_parser> parser(raw);
  if (const zm_status st = parse(parser.get(), out); st != k_ok) return st;
  (void)parser.release();  // now the record's
  return k_ok;
}

extern "C" ZM_EXPORT void ZM_release_civreg_extension(zm_civreg_extension* record) noexcept {
  if (record == nullptr) return;
  if (record->parser != nullptr) ZM_release_parser(record->parser);
  zm::release_object<zm_civreg_extension>(record);
}
