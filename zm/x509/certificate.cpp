#include "zm/x509/certificate.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "zm/core/object.h"
#include "zm/der/der_getters.h"
#include "zm/der/der_view.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/x509/pubkey.h"
#include "zm/keys/rsa_pubkey.h"

namespace {

using namespace zm;

constexpr std::uint32_t k_parser_nodes = 128;
constexpr std::uint32_t k_parser_extra = 2048;

// Positions in the tree, from the Certificate SEQUENCE. Template matching keeps a placeholder for
// every missing optional field, so each TBSCertificate field has a fixed place among its siblings.
constexpr zm_der_path k_signature_algorithm_oid = 0x418141;
constexpr zm_der_path k_signature_value = 0x4182;
constexpr zm_der_path k_version = 0x42;
constexpr zm_der_path k_serial = 0x4281;
constexpr zm_der_path k_tbs_signature = 0x4282;
constexpr zm_der_path k_tbs_signature_oid = 0x428241;
constexpr zm_der_path k_issuer = 0x4283;
constexpr zm_der_path k_validity = 0x4284;
constexpr zm_der_path k_not_before = 0x428441;
constexpr zm_der_path k_not_after = 0x42844181;
constexpr zm_der_path k_subject = 0x4285;
constexpr zm_der_path k_spki = 0x4286;
constexpr zm_der_path k_issuer_unique_id = 0x4287;
constexpr zm_der_path k_subject_unique_id = 0x4288;
constexpr zm_der_path k_extensions = 0x4289;
constexpr zm_der_path k_extn_value = 0x4182;  // from an Extension: its third child

const zm_der_item k_tbs_certificate_items[16] = {
    der_item(k_path_here, k_explicit0_integer_default_more),  // version [0] EXPLICIT DEFAULT
    der_item(k_path_next, k_integer_more),                    // serialNumber
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),               // signature
    der_item(k_path_next, k_sequence_more),                                             // issuer
    der_item(k_path_first_child, k_sequence_of, zm_relative_distinguished_name_items),  // its RDNs
    der_item(k_path_parent_next, k_sequence_more),                                      // validity
    der_item(k_path_first_child, k_choice, zm_time_items),                               // notBefore
    der_item(k_path_next, k_choice, zm_time_items),                                      // notAfter
    der_item(k_path_parent_next, k_sequence_more),                                      // subject
    der_item(k_path_first_child, k_sequence_of, zm_relative_distinguished_name_items),  // its RDNs
    der_item(k_path_parent_next, k_sequence_more),  // subjectPublicKeyInfo
    der_item(k_path_first_child, k_tag_sequence, zm_algorithm_identifier_items),  // its algorithm
    der_item(k_path_next, k_tag_bit_string),  // subjectPublicKey
    der_item(k_path_parent_next, k_implicit1_bit_string_optional_more),  // issuerUniqueID [1]
    der_item(k_path_next, k_implicit2_bit_string_optional_more),         // subjectUniqueID [2]
    der_item(k_path_next, k_explicit3_sequence_optional_no_inner),  // extensions [3], undecoded
};

// From signatureValue, two back and down: tbsCertificate's first child.
constexpr zm_der_path k_path_back_to_tbs_fields =
    make_path(path_step(k_to_previous, 2), k_path_first_child);
static_assert(k_path_back_to_tbs_fields == 0xC241);

const zm_der_item k_certificate_items[5] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_more),  // tbsCertificate, matched by item 5
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),  // signatureAlgorithm
    der_item(k_path_next, k_tag_bit_string),                               // signatureValue
    der_item(k_path_back_to_tbs_fields, k_tag_sequence, k_tbs_certificate_items),
};

// The Extensions SEQUENCE itself, decoded at a node of its own (see decode_extension_list).
const zm_der_item k_extension_list_items[1] = {der_item(k_path_here, k_tag_sequence)};

// Extension values, each matched at a node made over the extnValue's contents.
const zm_der_item k_authority_key_id_items[4] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_implicit0_octet_string_optional_more),  // keyIdentifier [0]
    der_item(k_path_next, k_implicit1_sequence_optional_more),  // authorityCertIssuer [1]
    der_item(k_path_next, k_implicit2_integer_optional),        // authorityCertSerialNumber [2]
};
const zm_der_item k_subject_key_id_items[1] = {der_item(k_path_here, k_tag_octet_string)};
const zm_der_item k_key_usage_items[1] = {der_item(k_path_here, k_tag_bit_string)};
const zm_der_item k_basic_constraints_items[3] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_boolean_default_more),  // cA, DEFAULT FALSE
    der_item(k_path_next, k_integer_optional),             // pathLenConstraint
};
const zm_der_item k_key_purpose_items[1] = {der_item(k_path_here, k_oid_more)};
const zm_der_item k_ext_key_usage_items[2] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_of, k_key_purpose_items),
};

// id-ce arcs (RFC 5280 4.2.1).
constexpr std::uint32_t k_oid_authority_key_id[4] = {2, 5, 29, 35};
constexpr std::uint32_t k_oid_subject_key_id[4] = {2, 5, 29, 14};
constexpr std::uint32_t k_oid_key_usage[4] = {2, 5, 29, 15};
constexpr std::uint32_t k_oid_subject_alt_name[4] = {2, 5, 29, 17};
constexpr std::uint32_t k_oid_issuer_alt_name[4] = {2, 5, 29, 18};
constexpr std::uint32_t k_oid_basic_constraints[4] = {2, 5, 29, 19};
constexpr std::uint32_t k_oid_ext_key_usage[4] = {2, 5, 29, 37};

const zm_der_node* root_of(const zm_certificate* c) noexcept { return c->parser->root; }

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down UTC time. Fields out of their range
// carry over as a calendar conversion does (month 12 is January of the next year, day 0 the last
// day of the previous month); the days are counted in the proleptic Gregorian calendar.
std::int64_t seconds_since_epoch(std::int64_t years_since_1900, std::int64_t month,
                                 std::int64_t day, std::int64_t hour, std::int64_t minute,
                                 std::int64_t second) noexcept {
  std::int64_t year = 1900 + years_since_1900 + month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  // Days from 1970-01-01 to the first of the month (March-based years make February last).
  const std::int64_t m = month + 1;
  const std::int64_t y = m <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468 + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::int64_t seconds_of(const zm_calendar& t) noexcept {
  return seconds_since_epoch(t.years_since_1900, t.month, t.day, t.hour, t.minute, t.second);
}

bool has_calendar(const zm_der_node* node) noexcept {
  return node != nullptr && node->value != nullptr && node->value_size >= sizeof(zm_calendar);
}

// --- the parse ----------------------------------------------------------------------------

// serialNumber: raw octets, any length (RFC 5280 4.1.2.2 allows 20, peers write more). An
// INTEGER has at least one content octet: an empty one is refused before anyone reads it.
zm_status get_serial(zm_parser* p, zm_der_node* n) noexcept {
  if (const zm_status s = p->get_integer_raw(n); s != k_ok) return s;
  return n->value_size == 0 ? make_status(k_der_wrong_type) : k_ok;
}

zm_status parse_name_at(zm_parser* parser, zm_der_path path, zm_name** out) {
  zm_der_node* node = der_present_at(parser->root, path);
  if (node == nullptr) return make_status(k_der_no_node);
  return zm_name_parse(parser, node, out);
}

zm_status decode_fields(zm_parser* parser, zm_name** issuer, zm_name** subject) {
  if (const zm_status s =
          parser->decode(parser, k_certificate_items, std::size(k_certificate_items));
      s != k_ok)
    return s;
  if (const zm_status s = der_decode_at(parser, k_signature_algorithm_oid, der_get_oid);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = der_decode_at(parser, k_signature_value, der_get_bit_string); s != k_ok) {
    return s;
  }
  if (const zm_status s = der_decode_at(parser, k_serial, get_serial); s != k_ok) return s;
  if (const zm_status s = der_decode_at(parser, k_tbs_signature_oid, der_get_oid); s != k_ok) {
    return s;
  }
  if (const zm_status s = parse_name_at(parser, k_issuer, issuer); s != k_ok) return s;
  if (const zm_status s = der_decode_at(parser, k_not_before, der_get_time); s != k_ok) return s;
  if (const zm_status s = der_decode_at(parser, k_not_after, der_get_time); s != k_ok) return s;
  if (const zm_status s = parse_name_at(parser, k_subject, subject); s != k_ok) return s;
  zm_der_node* spki = der_present_at(parser->root, k_spki);
  if (spki == nullptr) return make_status(k_der_no_node);
  // The two signature algorithm fields are not compared: the outer one is what verification
  // uses (RFC 5280 4.1.1.2 requires them equal; peers in the field do not always agree).
  if (const zm_status s = zm_x509_parse_spki(parser, spki); s != k_ok) return s;
  // Last, so that every other fault keeps its own status: an element of the TBSCertificate that
  // no field took (extensions behind a damaged [3], say) would otherwise read as a certificate
  // without it, its key usage and basic constraints gone.
  return der_check_fields(parser->root->first_child);
}

// --- slots --------------------------------------------------------------------------------

bool certificate_subject_equals(zm_certificate* c, const zm_name* name) noexcept {
  if (c == nullptr || c->subject == nullptr || name == nullptr) return false;
  if (c->subject->normalized == nullptr || name->normalized == nullptr) return false;
  return std::strcmp(c->subject->normalized, name->normalized) == 0;
}

zm_status certificate_check_validity(zm_certificate* c, const struct tm* time) noexcept {
  if (c == nullptr || time == nullptr) return make_status(k_bad_argument);
  const zm_der_node* validity = c->parser->navigate(root_of(c), k_validity);
  if (validity == nullptr) return make_status(k_der_no_node);
  if ((*validity->identifier & 0x1Fu) != k_tag_sequence_number) return make_status(k_der_missing);
  const zm_der_node* not_before = validity->first_child;
  const zm_der_node* not_after = not_before != nullptr ? not_before->next : nullptr;
  if (!has_calendar(not_before) || !has_calendar(not_after)) return make_status(k_der_missing);
  const std::int64_t now = seconds_since_epoch(time->tm_year, time->tm_mon, time->tm_mday,
                                               time->tm_hour, time->tm_min, time->tm_sec);
  if (now > seconds_of(*static_cast<const zm_calendar*>(not_after->value))) {
    return make_status(k_cert_expired);
  }
  if (now < seconds_of(*static_cast<const zm_calendar*>(not_before->value))) {
    return make_status(k_cert_not_yet_valid);
  }
  return k_ok;
}

zm_status certificate_get_version(zm_certificate* c, zm_der_node** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* version = der_at(c->parser, k_version);
  if (version == nullptr) return make_status(k_der_missing);
  // Version 1 certificates leave the DEFAULT element out: the placeholder answers.
  if (der_is_absent(version)) {
    *out = version;
    return k_ok;
  }
  const zm_status s = locked(c->mutex, [&]() -> zm_status {
    zm_der_node* inner = version->first_child;
    // A primitive or empty [0] has no INTEGER to read.
    if (der_is_absent(inner) || inner->length == k_length_undecoded) {
      return make_status(k_der_missing);
    }
    if (inner->value != nullptr) return k_ok;
    return c->parser->get_integer(c->parser, inner);
  });
  if (s == k_ok) *out = version;
  return s;
}

zm_status certificate_get_signature_algorithm(zm_certificate* c, zm_der_node** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* algorithm = der_at(c->parser, k_tbs_signature);
  if (algorithm == nullptr) return make_status(k_der_missing);
  const zm_status s = locked(c->mutex, [&]() -> zm_status {
    zm_der_node* oid = algorithm->first_child;
    if (der_is_absent(oid)) return make_status(k_der_missing);
    if (oid->value != nullptr) return k_ok;
    return c->parser->get_oid(c->parser, oid);
  });
  if (s == k_ok) *out = algorithm;
  return s;
}

zm_status get_field(zm_certificate* c, zm_der_path path, zm_der_node** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = der_at(c->parser, path);
  return *out == nullptr ? make_status(k_der_missing) : k_ok;
}

zm_status certificate_get_not_before(zm_certificate* c, zm_der_node** out) noexcept {
  return get_field(c, k_not_before, out);
}

zm_status certificate_get_not_after(zm_certificate* c, zm_der_node** out) noexcept {
  return get_field(c, k_not_after, out);
}

zm_status get_unique_id(zm_certificate* c, zm_der_path path, zm_der_node** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* id = der_at(c->parser, path);
  if (id == nullptr) return make_status(k_der_missing);
  if (der_is_absent(id)) return k_ok;
  // Decoded once: a second decoding would put a new record in the arena on every call and
  // replace the value under a thread that is reading it without the lock.
  const zm_status s = locked(c->mutex, [&]() -> zm_status {
    if (id->value != nullptr) return k_ok;
    return c->parser->get_bit_string(c->parser, id);
  });
  if (s == k_ok) *out = id;
  return s;
}

zm_status certificate_get_issuer_unique_id(zm_certificate* c, zm_der_node** out) noexcept {
  return get_unique_id(c, k_issuer_unique_id, out);
}

zm_status certificate_get_subject_unique_id(zm_certificate* c, zm_der_node** out) noexcept {
  return get_unique_id(c, k_subject_unique_id, out);
}

// --- extension values ---------------------------------------------------------------------

// What each getter decodes after its value items matched, on the node made over the extnValue.
using value_decoder = zm_status (*)(zm_parser* parser, zm_der_node* value);

zm_status decode_authority_key_id(zm_parser* parser, zm_der_node* value) {
  zm_der_node* key_id = value->first_child;
  if (key_id == nullptr) return make_status(k_der_missing);
  if (der_is_present(key_id)) {
    if (const zm_status s = parser->get_octet_string(parser, key_id); s != k_ok) return s;
  }
  zm_der_node* issuer = key_id->next;
  if (issuer == nullptr) return make_status(k_der_missing);
  if (der_is_present(issuer) && der_is_present(issuer->first_child)) {
    if (const zm_status s = parser->match_siblings(
            parser, issuer->first_child, zm_general_name_items, std::size(zm_general_name_items));
        s != k_ok) {
      return s;
    }
    if (const zm_status s = zm_x509_decode_general_names(parser, issuer->first_child); s != k_ok) {
      return s;
    }
  }
  zm_der_node* serial = issuer->next;
  if (serial == nullptr) return make_status(k_der_missing);
  if (der_is_absent(serial)) return k_ok;
  return get_serial(parser, serial);
}

zm_status decode_subject_key_id(zm_parser* parser, zm_der_node* value) {
  return parser->get_octet_string(parser, value);
}

zm_status decode_key_usage(zm_parser* parser, zm_der_node* value) {
  return parser->get_bit_string(parser, value);
}

zm_status decode_alt_name(zm_parser* parser, zm_der_node* value) {
  return zm_x509_decode_general_names(parser, value->first_child);
}

zm_status decode_basic_constraints(zm_parser* parser, zm_der_node* value) {
  zm_der_node* ca = value->first_child;
  if (ca == nullptr) return make_status(k_der_missing);
  if (der_is_present(ca)) {
    if (const zm_status s = parser->get_boolean(ca); s != k_ok) return s;
  }
  zm_der_node* path_length = ca->next;
  if (path_length == nullptr) return make_status(k_der_missing);
  if (der_is_absent(path_length)) return k_ok;
  return parser->get_integer(parser, path_length);
}

zm_status decode_ext_key_usage(zm_parser* parser, zm_der_node* value) {
  zm_der_node* first = value->first_child;
  if (der_is_absent(first)) return make_status(k_der_missing);
  for (zm_der_node* purpose = first; purpose != nullptr; purpose = purpose->next) {
    if (const zm_status s = parser->get_oid(parser, purpose); s != k_ok) return s;
  }
  return k_ok;
}

struct extension_kind {
  const std::uint32_t* arcs;
  const zm_der_item* items;
  std::uint32_t item_count;
  value_decoder decode;

  // The value's template as its array: the count is the array's.
  template <std::size_t n>
  constexpr extension_kind(const std::uint32_t* oid, const zm_der_item (&value_items)[n],
                           value_decoder decoder) noexcept
      : arcs(oid), items(value_items), item_count(n), decode(decoder) {}
};

// Decodes the extension value under extn_value once. The value's node is linked under the
// extnValue only when all of it decoded, so a node found there is always complete, and a value
// that fails is decoded again (failing the same way) on the next call.
zm_status decode_extension_value(zm_parser* parser, zm_der_node* extn_value,
                                 const extension_kind& kind) noexcept {
  // DER writes extnValue primitive (X.690 10.2); a segmented one has no single value to match.
  // This comes first: the decoder hangs a first child under any constructed element, and the
  // lookup's OCTET STRING getter decodes the segments there, so a first child under a
  // constructed extnValue is a segment (or an undecoded node), never a decoded value.
  if ((*extn_value->identifier & 0x20) != 0) return make_status(k_der_wrong_type);
  if (extn_value->first_child != nullptr) return k_ok;
  // An empty extnValue holds no value: nothing may be decoded from the octets after it.
  const bytes_view octets = der_contents(extn_value);
  if (octets.empty()) return make_status(k_der_missing);
  zm_der_node* value = nullptr;
  if (const zm_status s = parser->new_node(parser->arena, &value); s != k_ok) return s;
  value->identifier = const_cast<std::uint8_t*>(octets.data());
  value->parent = extn_value;
  if (const zm_status s = parser->match_template(parser, value, kind.items, kind.item_count);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = kind.decode(parser, value); s != k_ok) return s;
  extn_value->first_child = value;
  return k_ok;
}

zm_status get_extension(zm_certificate* c, const extension_kind& kind, zm_der_node** out) noexcept {
  if (c == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* extensions = der_at(c->parser, k_extensions);
  if (extensions == nullptr) return make_status(k_der_missing);
  zm_der_node* extension = nullptr;
  if (const zm_status s =
          zm_x509_find_extension(c->parser, c->mutex, kind.arcs, 4, extensions, &extension);
      s != k_ok) {
    return s;
  }
  if (extension == nullptr) return k_ok;
  zm_der_node* extn_value = c->parser->navigate(extension, k_extn_value);
  if (extn_value == nullptr) return make_status(k_der_missing);
  if (const zm_status s =
          locked(c->mutex, [&]() { return decode_extension_value(c->parser, extn_value, kind); });
      s != k_ok) {
    return s;
  }
  *out = extn_value->first_child;
  return k_ok;
}

// The seven extension getters: one function, instantiated for each extension's kind.
constexpr extension_kind k_authority_key_id{k_oid_authority_key_id, k_authority_key_id_items,
                                            decode_authority_key_id};
constexpr extension_kind k_subject_key_id{k_oid_subject_key_id, k_subject_key_id_items,
                                          decode_subject_key_id};
constexpr extension_kind k_key_usage{k_oid_key_usage, k_key_usage_items, decode_key_usage};
constexpr extension_kind k_subject_alt_name{k_oid_subject_alt_name, zm_general_names_items,
                                            decode_alt_name};
constexpr extension_kind k_issuer_alt_name{k_oid_issuer_alt_name, zm_general_names_items,
                                           decode_alt_name};
constexpr extension_kind k_basic_constraints{k_oid_basic_constraints, k_basic_constraints_items,
                                             decode_basic_constraints};
constexpr extension_kind k_ext_key_usage{k_oid_ext_key_usage, k_ext_key_usage_items,
                                         decode_ext_key_usage};

template <const extension_kind& kind>
zm_status certificate_get_extension(zm_certificate* c, zm_der_node** out) noexcept {
  return get_extension(c, kind, out);
}

// --- the Extensions list ------------------------------------------------------------------

// The Extensions SEQUENCE under the wrapper, decoded with every Extension on first use; *list
// NULL when the wrapper is empty. The list is decoded at a node of its own, which replaces the
// wrapper's undecoded child only once every Extension matched: a list that fails stays undecoded
// and fails again the same way, instead of leaving half-matched Extensions to walk.
zm_status decode_extension_list(zm_parser* parser, zm_der_node* wrapper, zm_der_node** list) {
  *list = nullptr;
  // A wrapper that holds octets holds the list, whatever they are: the parse saw that it holds
  // one element, and a 00 or 05 there is a damaged list (its item is no optional one), which
  // must not read as a certificate without extensions.
  zm_der_node* child = der_first_element(wrapper);
  if (child == nullptr) return k_ok;
  if (child->length != k_length_undecoded) {
    *list = child;
    return k_ok;
  }
  zm_der_node* fresh = nullptr;
  if (const zm_status s = parser->new_node(parser->arena, &fresh); s != k_ok) return s;
  fresh->identifier = child->identifier;
  fresh->parent = wrapper;
  if (const zm_status s = parser->match_template(parser, fresh, k_extension_list_items,
                                                 std::size(k_extension_list_items));
      s != k_ok) {
    return s;
  }
  // Every element of the list is an Extension, and every element of an Extension one of its
  // fields: an Extension whose length grew over the next one would otherwise hide it. An empty
  // list (RFC 5280 wants at least one Extension) holds none.
  if (const zm_status s =
          der_match_list(parser, fresh, zm_extension_items, std::size(zm_extension_items));
      s != k_ok) {
    return s;
  }
  wrapper->first_child = fresh;
  *list = fresh;
  return k_ok;
}

zm_status extensions_list(zm_parser* parser, zm_mutex* mutex, zm_der_node* extensions,
                          zm_der_node** list) noexcept {
  *list = nullptr;
  if (der_is_absent(extensions)) return k_ok;
  return locked(mutex, [&]() { return decode_extension_list(parser, extensions, list); });
}

zm_status decode_extn_id(zm_parser* parser, zm_mutex* mutex, zm_der_node* extn_id) noexcept {
  return locked(mutex, [&]() -> zm_status {
    if (extn_id->value != nullptr) return k_ok;
    return parser->get_oid(parser, extn_id);
  });
}

// Visits every Extension under the wrapper in order, its extnID decoded: visit(extension, extnID,
// done) returns a status, and sets done to end the walk there. The first failure ends it too.
template <class Visit>
zm_status walk_extensions(zm_parser* parser, zm_mutex* mutex, zm_der_node* extensions,
                          Visit&& visit) noexcept {
  zm_der_node* list = nullptr;
  if (const zm_status s = extensions_list(parser, mutex, extensions, &list); s != k_ok) return s;
  if (list == nullptr) return k_ok;
  for (zm_der_node* extension = list->first_child; extension != nullptr;
       extension = extension->next) {
    if (der_is_absent(extension)) continue;
    zm_der_node* extn_id = extension->first_child;
    if (extn_id == nullptr) return make_status(k_der_missing);
    if (const zm_status s = decode_extn_id(parser, mutex, extn_id); s != k_ok) return s;
    bool done = false;
    if (const zm_status s = visit(extension, extn_id, done); s != k_ok || done) return s;
  }
  return k_ok;
}

zm_parser* checked_parser(zm_parser* parser) noexcept {
  return parser != nullptr && parser->root != nullptr ? parser : nullptr;
}

}  // namespace

// Exported and shared -----------------------------------------------------------------------

const zm_der_item zm_time_items[2] = {
    der_item(k_path_here, k_choice_utc_time_more),               // UTCTime
    der_item(k_path_here, k_choice_last_generalized_time_more),  // GeneralizedTime, the last one
};

const zm_der_item zm_extension_items[4] = {
    der_item(k_path_here, k_sequence_more), der_item(k_path_first_child, k_oid_more),  // extnID
    der_item(k_path_next, k_boolean_default_more),  // critical, DEFAULT FALSE
    der_item(k_path_next, k_tag_octet_string),      // extnValue
};

zm_status zm_x509_match_extensions(zm_parser* parser, zm_der_node* extensions) noexcept {
  if (checked_parser(parser) == nullptr) return make_status(k_bad_argument);
  if (der_is_absent(extensions)) return k_ok;
  zm_der_node* list = nullptr;
  return decode_extension_list(parser, extensions, &list);
}

zm_status zm_x509_find_extension(zm_parser* parser, zm_mutex* mutex, const std::uint32_t* arcs,
                                 std::uint32_t arc_count, zm_der_node* extensions,
                                 zm_der_node** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  if (checked_parser(parser) == nullptr || mutex == nullptr) return make_status(k_bad_argument);
  return walk_extensions(parser, mutex, extensions,
                         [&](zm_der_node* extension, zm_der_node* extn_id, bool& done) {
    if (!zm_oid_equal(static_cast<const std::uint32_t*>(extn_id->value), extn_id->value_size,
                      arcs, arc_count)) {
      return k_ok;
    }
    // The first Extension with the OID wins (RFC 5280 forbids a second one).
    done = true;
    zm_der_node* critical = extn_id->next;
    if (critical == nullptr) return make_status(k_der_missing);
    zm_der_node* extn_value = critical->next;
    if (extn_value == nullptr) return make_status(k_der_missing);
    const zm_status s = locked(mutex, [&]() -> zm_status {
      if (extn_value->value != nullptr) return k_ok;
      return parser->get_octet_string(parser, extn_value);
    });
    if (s == k_ok) *out = extension;
    return s;
  });
}

zm_status zm_x509_decode_extensions(zm_parser* parser, zm_mutex* mutex,
                                    zm_der_node* extensions) noexcept {
  if (checked_parser(parser) == nullptr || mutex == nullptr) return make_status(k_bad_argument);
  return walk_extensions(parser, mutex, extensions,
                         [&](zm_der_node*, zm_der_node* extn_id, bool&) -> zm_status {
    zm_der_node* critical = extn_id->next;
    if (critical == nullptr) return make_status(k_der_missing);
    // The flag is decoded but not acted on: an unknown critical extension is the caller's call.
    if (der_is_absent(critical)) return k_ok;
    return locked(mutex, [&]() -> zm_status {
      if (critical->value != nullptr) return k_ok;
      return parser->get_boolean(critical);
    });
  });
}

zm_status zm_x509_find_extension_slot(void* object, const std::uint32_t* arcs,
                                      std::uint32_t arc_count, zm_der_node* extensions,
                                      zm_der_node** out) noexcept {
  const auto prefix = prefix_of<mutex_parser_prefix<zm_parser>>(object);
  return zm_x509_find_extension(prefix.parser, prefix.mutex, arcs, arc_count, extensions, out);
}

zm_status zm_x509_decode_extensions_slot(void* object, zm_der_node* extensions) noexcept {
  const auto prefix = prefix_of<mutex_parser_prefix<zm_parser>>(object);
  return zm_x509_decode_extensions(prefix.parser, prefix.mutex, extensions);
}

zm_status zm_x509_verify_signed(zm_der_node* signature_algorithm, zm_der_node* signature_value,
                                zm_der_node* signed_element, zm_der_node* issuer_spki) noexcept {
  const zm_status bad = make_status(k_bad_argument);
  if (signature_algorithm == nullptr || signed_element == nullptr || signature_value == nullptr) {
    return bad;
  }
  const zm_der_node* oid = signature_algorithm->first_child;
  if (oid == nullptr || oid->identifier == nullptr || (*oid->identifier & 0x1Fu) != k_tag_oid ||
      oid->value == nullptr) {
    return bad;
  }
  if (signature_value->identifier == nullptr ||
      (*signature_value->identifier & 0x1Fu) != k_tag_bit_string) {
    return bad;
  }
  // MD5 and SHA-1 stay accepted: stores still hold roots and intermediates signed with them.
  const std::uint32_t signature_mechanism =
      zm_oid_to_mechanism(static_cast<const std::uint32_t*>(oid->value), oid->value_size);
  const std::uint32_t digest = zm_signature_to_digest_mechanism(signature_mechanism);
  if (digest == k_no_mechanism) return make_status(k_unsupported_mechanism);
  return zm_verify_signed_der(signed_element, issuer_spki, digest, signature_value);
}

zm_status zm_x509_verify_signature(void* object, zm_der_node* issuer_spki) noexcept {
  const auto prefix = prefix_of<mutex_parser_prefix<zm_parser>>(object);
  if (checked_parser(prefix.parser) == nullptr) return make_status(k_bad_argument);
  zm_der_node* signed_element = prefix.parser->root->first_child;
  zm_der_node* algorithm = signed_element != nullptr ? signed_element->next : nullptr;
  zm_der_node* value = algorithm != nullptr ? algorithm->next : nullptr;
  return zm_x509_verify_signed(algorithm, value, signed_element, issuer_spki);
}

namespace {

constexpr zm_certificate k_certificate_template = {
    .mutex = nullptr,
    .parser = nullptr,
    .serial = nullptr,
    .issuer = nullptr,
    .subject = nullptr,
    .spki = nullptr,
    .subject_equals = certificate_subject_equals,
    .check_validity = certificate_check_validity,
    .verify_signature = zm_x509_verify_signature,
    .get_version = certificate_get_version,
    .get_signature_algorithm = certificate_get_signature_algorithm,
    .get_not_before = certificate_get_not_before,
    .get_not_after = certificate_get_not_after,
    .get_issuer_unique_id = certificate_get_issuer_unique_id,
    .get_subject_unique_id = certificate_get_subject_unique_id,
    .find_extension = zm_x509_find_extension_slot,
    .get_authority_key_id = certificate_get_extension<k_authority_key_id>,
    .get_subject_key_id = certificate_get_extension<k_subject_key_id>,
    .get_key_usage = certificate_get_extension<k_key_usage>,
    .get_subject_alt_name = certificate_get_extension<k_subject_alt_name>,
    .get_issuer_alt_name = certificate_get_extension<k_issuer_alt_name>,
    .get_basic_constraints = certificate_get_extension<k_basic_constraints>,
    .get_ext_key_usage = certificate_get_extension<k_ext_key_usage>,
    .decode_extensions = zm_x509_decode_extensions_slot,
};

}  // namespace

extern "C" ZM_EXPORT zm_status ZM_parse_certificate(const uint8_t* der, uint32_t len,
                                                    zm_certificate** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  owned<zm_parser> parser;
  if (const zm_status s =
          zm_new_owned_parser(der, len, k_parser_nodes, k_parser_extra, parser);
      s != k_ok) {
    return s;
  }
  zm_name* issuer = nullptr;
  zm_name* subject = nullptr;
  if (const zm_status s = decode_fields(parser.get(), &issuer, &subject); s != k_ok) return s;
  // Until it is handed out, the certificate is released as a whole on every failure; its parser
  // stays with `parser` until then.
  owned<zm_certificate> certificate(make_object<zm_certificate>(k_certificate_template));
  if (certificate == nullptr) return make_status(k_memory_short);
  if (const zm_status s = ZM_create_mutex(&certificate->mutex); s != k_ok) return s;
  certificate->serial = der_at(parser.get(), k_serial);
  certificate->issuer = issuer;
  certificate->subject = subject;
  certificate->spki = der_at(parser.get(), k_spki);
  if (certificate->serial == nullptr || certificate->spki == nullptr) {
    return make_status(k_der_no_node);
  }
  certificate->parser = parser.release();
  *out = certificate.release();
  return k_ok;
}

extern "C" ZM_EXPORT void ZM_release_certificate(zm_certificate* certificate) noexcept {
  if (certificate == nullptr) return;
  if (certificate->parser != nullptr) {
    zm_x509_release_spki_key(certificate->spki);
    ZM_release_parser(certificate->parser);
  }
  if (certificate->mutex != nullptr) ZM_release_mutex(certificate->mutex);
  release_object<zm_certificate>(certificate);
}
