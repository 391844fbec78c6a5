#include "zm/cms/sd_parser.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <iterator>

#include "zm/cms/cms_templates.h"
#include "zm/core/object.h"
#include "zm/der/der_getters.h"
#include "zm/keys/hash.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/x509/pubkey.h"

namespace {

using namespace zm;

// The message is decoded in one arena that starts with room for this many nodes and octets;
// it grows as large messages need.
constexpr std::uint32_t k_parser_nodes = 64;
constexpr std::uint32_t k_parser_extra = 2048;
constexpr std::uint32_t k_discover_nodes = 3;
constexpr std::uint32_t k_discover_extra = 128;

// Positions in the tree. Template matching keeps a placeholder for every missing optional field,
// so each field has a fixed place among its siblings.
constexpr zm_der_path k_signed_data = 0x418141;         // from the ContentInfo
constexpr zm_der_path k_encap_content_info = 0x4182;    // from the SignedData
constexpr zm_der_path k_signer_infos = 0x4185;          // from the SignedData
constexpr zm_der_path k_first_signer_info = 0x418541;   // from the SignedData
constexpr zm_der_path k_econtent = 0x418141;            // from encapContentInfo
constexpr zm_der_path k_sid = 0x4181;                   // from a SignerInfo
constexpr zm_der_path k_digest_algorithm = 0x418241;    // its OBJECT IDENTIFIER
constexpr zm_der_path k_signed_attrs = 0x4183;
constexpr zm_der_path k_signature_algorithm = 0x418441; // its OBJECT IDENTIFIER
constexpr zm_der_path k_signature = 0x4185;

// EncapsulatedContentInfo (RFC 5652 5.2). The eContent wrapper's OCTET STRING is decoded by the
// parse itself, not by the template: an empty wrapper (A0 00) holds no content, and a wrapper
// without its OCTET STRING must not fail the whole message the way a required inner element of
// the template would. The writer's template, which builds that OCTET STRING, differs here only.
const zm_der_item k_encap_content_info_items[3] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),  // eContentType
    // eContent [0] EXPLICIT OCTET STRING OPTIONAL, inner left to the parse
    der_item(k_path_next, k_explicit0_octet_string_optional_no_inner),
};

// SignedData (RFC 5652 5.1). The version and the digestAlgorithms set are not read: the signers'
// own digestAlgorithm decides, and versions 1 to 5 are all met in the field.
constexpr std::array<zm_der_item, 7> k_signed_data_items =
    cms_signed_data_items(k_encap_content_info_items);

// signerInfos: a SET OF SignerInfo (RFC 5652 5.3).
const zm_der_item k_signer_infos_items[1] = {
    der_item(k_path_first_child, k_sequence_of, zm_cms_signer_info_items)};

// The content types ZM_cms_discover tells apart, in index order (RFC 5652 3 to 9, RFC 5083).
constexpr std::uint32_t k_oid_data[] = {1, 2, 840, 113549, 1, 7, 1};
constexpr std::uint32_t k_oid_signed_data[] = {1, 2, 840, 113549, 1, 7, 2};
constexpr std::uint32_t k_oid_enveloped_data[] = {1, 2, 840, 113549, 1, 7, 3};
constexpr std::uint32_t k_oid_digested_data[] = {1, 2, 840, 113549, 1, 7, 5};
constexpr std::uint32_t k_oid_encrypted_data[] = {1, 2, 840, 113549, 1, 7, 6};
constexpr std::uint32_t k_oid_auth_data[] = {1, 2, 840, 113549, 1, 9, 16, 1, 2};

struct arcs_ref {
  const std::uint32_t* arcs;
  std::uint32_t count;

  template <std::size_t n>
  constexpr arcs_ref(const std::uint32_t (&oid)[n]) noexcept : arcs(oid), count(n) {}
};
constexpr arcs_ref k_content_types[6] = {
    k_oid_data,          k_oid_signed_data,    k_oid_enveloped_data,
    k_oid_digested_data, k_oid_encrypted_data, k_oid_auth_data,
};
constexpr int k_signed_data_index = 1;

// The signed attributes verify_content reads (RFC 5652 11.1, 11.2).
constexpr std::uint32_t k_oid_content_type[] = {1, 2, 840, 113549, 1, 9, 3};
constexpr std::uint32_t k_oid_message_digest[] = {1, 2, 840, 113549, 1, 9, 4};

// The identifier octet of signedAttrs while its signature is checked: RFC 5652 5.4 signs the DER
// of the SET OF attributes, with the SET tag, not the [0] IMPLICIT tag the SignerInfo carries.
constexpr std::uint8_t k_set_identifier = 0x31;

// The content of an empty eContent may sit at a NULL value; verify_content needs a pointer.
constexpr std::uint8_t k_no_octets[1] = {0};

const std::uint32_t* arcs_of(const zm_der_node* node) noexcept {
  return static_cast<const std::uint32_t*>(node->value);
}

int content_type_index(const zm_der_node* oid) noexcept {
  int index = 0;
  for (const arcs_ref& type : k_content_types) {
    if (zm_oid_equal(arcs_of(oid), oid->value_size, type.arcs, type.count)) return index;
    ++index;
  }
  return -1;
}

// --- the parse ----------------------------------------------------------------------------

zm_status decode_content_info(zm_parser* parser, int* type_index) noexcept {
  if (const zm_status s =
          parser->decode(parser, zm_cms_content_info_items, std::size(zm_cms_content_info_items));
      s != k_ok)
    return s;
  zm_der_node* content_type = parser->root->first_child;
  if (der_is_absent(content_type)) return make_status(k_der_missing);
  if (const zm_status s = parser->get_oid(parser, content_type); s != k_ok) return s;
  *type_index = content_type_index(content_type);
  return k_ok;
}

// The eContent wrapper's inner OCTET STRING, primitive or in segments (BER, as -stream writes
// it). An empty wrapper has no inner element: the message then carries no content.
zm_status decode_econtent(zm_parser* parser, zm_der_node* econtent) noexcept {
  if (der_is_absent(econtent)) return k_ok;  // detached
  zm_der_node* inner = econtent->first_child;
  if (der_is_absent(inner)) return k_ok;
  if (const zm_status s = parser->decode_element(parser, econtent, inner, k_tag_octet_string);
      s != k_ok) {
    return s;
  }
  return parser->get_octet_string(parser, inner);
}

zm_status decode_encap_content_info(zm_parser* parser, zm_der_node* encap) noexcept {
  zm_der_node* content_type = encap->first_child;
  if (der_is_absent(content_type)) return make_status(k_der_missing);
  if (const zm_status s = parser->get_oid(parser, content_type); s != k_ok) return s;
  zm_der_node* econtent = content_type->next;
  if (econtent == nullptr) return make_status(k_der_missing);
  return decode_econtent(parser, econtent);
}

zm_status check_certificates(zm_parser* parser, zm_der_node* certificates) noexcept {
  if (der_is_absent(certificates)) return k_ok;
  zm_der_node* first = certificates->first_child;
  // An empty set (A0 00) has only the absent mark below it: nothing to check.
  if (der_is_absent(first)) return k_ok;
  // Each member must be a Certificate (a SEQUENCE); the other CertificateChoices (attribute
  // certificates, other formats) are refused.
  return parser->match_siblings(parser, first, zm_cms_certificate_items,
                                std::size(zm_cms_certificate_items));
}

// IssuerAndSerialNumber: the template, then the serial's content octets as they are encoded.
zm_status decode_issuer_and_serial(zm_parser* parser, zm_der_node* sid) noexcept {
  if (const zm_status s = parser->match_template(parser, sid, zm_cms_issuer_and_serial_items,
                                                 std::size(zm_cms_issuer_and_serial_items));
      s != k_ok) {
    return s;
  }
  zm_der_node* issuer = sid->first_child;
  zm_der_node* serial = issuer != nullptr ? issuer->next : nullptr;
  if (der_is_absent(serial)) return make_status(k_der_missing);
  return parser->get_integer_raw(serial);
}

zm_status decode_signer_info(zm_parser* parser, zm_der_node* signer) noexcept {
  const zm_status missing = make_status(k_der_missing);
  zm_der_node* sid = der_navigate(signer, k_sid);
  if (der_is_absent(sid)) return missing;
  // sid: issuerAndSerialNumber (a SEQUENCE) or subjectKeyIdentifier [0]. Both are decoded here,
  // before the object is shared: the serial's octets are read without the lock by every thread
  // that compares an identifier with a certificate, so nothing may write them afterwards.
  if (const zm_status s = (*sid->identifier & 0x1Fu) == k_tag_sequence_number
                              ? decode_issuer_and_serial(parser, sid)
                              : parser->get_octet_string(parser, sid);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = der_decode_at(parser, signer, k_digest_algorithm, der_get_oid, missing);
      s != k_ok) {
    return s;
  }
  zm_der_node* signed_attrs = der_navigate(signer, k_signed_attrs);
  if (signed_attrs == nullptr) return missing;
  if (der_is_present(signed_attrs) && der_is_present(signed_attrs->first_child)) {
    for (zm_der_node* attr = signed_attrs->first_child; attr != nullptr; attr = attr->next) {
      zm_der_node* type = attr->first_child;
      if (der_is_absent(type)) return missing;
      if (const zm_status s = parser->get_oid(parser, type); s != k_ok) return s;
    }
  }
  if (const zm_status s =
          der_decode_at(parser, signer, k_signature_algorithm, der_get_oid, missing);
      s != k_ok) {
    return s;
  }
  return der_decode_at(parser, signer, k_signature, der_get_octet_string, missing);
}

// Matches and decodes every SignerInfo; *count receives their number.
zm_status decode_signer_infos(zm_parser* parser, zm_der_node* signer_infos,
                              std::uint32_t* count) noexcept {
  *count = 0;
  if (signer_infos->length == 0) return k_ok;
  if (const zm_status s = parser->match_template(parser, signer_infos, k_signer_infos_items,
                                                 std::size(k_signer_infos_items));
      s != k_ok) {
    return s;
  }
  for (zm_der_node* signer = signer_infos->first_child; signer != nullptr; signer = signer->next) {
    if (const zm_status s = decode_signer_info(parser, signer); s != k_ok) return s;
    ++*count;
  }
  return k_ok;
}

zm_status collect_signers(zm_parser* parser, zm_der_node* signed_data, std::uint32_t count,
                          zm_der_node*** out) noexcept {
  *out = nullptr;
  if (count == 0) return k_ok;
  void* cell = nullptr;
  // count is bounded by the nodes already in the arena, so the size cannot wrap in practice;
  // the check keeps it so whatever the input.
  if (count > 0xFFFFFFFFu / sizeof(zm_der_node*)) return make_status(k_memory_short);
  if (const zm_status s = parser->arena->alloc(
          parser->arena, count * static_cast<std::uint32_t>(sizeof(zm_der_node*)), &cell);
      s != k_ok) {
    return s;
  }
  auto** signers = static_cast<zm_der_node**>(cell);
  zm_der_node* signer = der_navigate(signed_data, k_first_signer_info);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (signer == nullptr) return make_status(k_der_missing);
    signers[i] = signer;
    signer = signer->next;
  }
  *out = signers;
  return k_ok;
}

// What the object keeps of a parsed message.
struct parsed_message {
  zm_der_node* signed_data = nullptr;
  zm_der_node* encap = nullptr;
  zm_der_node* certificates = nullptr;
  zm_der_node** signers = nullptr;
  std::uint32_t signer_count = 0;
};

zm_status parse_message(zm_parser* parser, parsed_message& m) noexcept {
  const zm_status missing = make_status(k_der_missing);
  int type_index = -1;
  if (const zm_status s = decode_content_info(parser, &type_index); s != k_ok) return s;
  if (type_index != k_signed_data_index) return make_status(k_cms_not_signed_data);
  zm_der_node* content = parser->root->first_child->next;
  if (content == nullptr || content->first_child == nullptr) return missing;
  if (const zm_status s = parser->match_template(
          parser, content->first_child, k_signed_data_items.data(), std::size(k_signed_data_items));
      s != k_ok) {
    return s;
  }
  m.signed_data = der_navigate(parser->root, k_signed_data);
  if (m.signed_data == nullptr) return missing;
  m.encap = der_navigate(m.signed_data, k_encap_content_info);
  if (m.encap == nullptr) return missing;
  if (const zm_status s = decode_encap_content_info(parser, m.encap); s != k_ok) return s;
  m.certificates = m.encap->next;
  if (m.certificates == nullptr) return missing;
  if (const zm_status s = check_certificates(parser, m.certificates); s != k_ok) return s;
  zm_der_node* signer_infos = der_navigate(m.signed_data, k_signer_infos);
  if (signer_infos == nullptr) return missing;
  if (const zm_status s = decode_signer_infos(parser, signer_infos, &m.signer_count); s != k_ok) {
    return s;
  }
  return collect_signers(parser, m.signed_data, m.signer_count, &m.signers);
}

// --- operations ---------------------------------------------------------------------------

zm_der_node* signer_at(const zm_cms_sd_parser* sd, std::uint32_t index) noexcept {
  if (sd == nullptr || sd->signers == nullptr || index >= sd->signer_count) return nullptr;
  return sd->signers[index];
}

// Builds the identifier of a sid under the object's lock. An identifier must name something:
// RFC 5652 5.3 gives no meaning to an empty serial number or key identifier, and nothing could
// match them.
zm_status build_signer_id(zm_cms_sd_parser* sd, zm_der_node* sid, zm_cms_signer_id* id) noexcept {
  if ((*sid->identifier & 0x1Fu) != k_tag_sequence_number) {
    if (sid->value_size == 0) return make_status(k_cms_signer_id);
    id->subject_key_id = sid;
    return k_ok;
  }
  zm_der_node* issuer = sid->first_child;
  if (der_is_absent(issuer)) return make_status(k_der_no_node);
  zm_name* name = nullptr;
  if (const zm_status s = zm_name_parse(sd->parser, issuer, &name); s != k_ok) return s;
  // The serial's octets were decoded by the parse, once (see decode_issuer_and_serial).
  zm_der_node* serial = issuer->next;
  if (der_is_absent(serial)) return make_status(k_der_no_node);
  if (serial->value_size == 0) return make_status(k_cms_signer_id);
  id->issuer = name;
  id->serial = serial;
  return k_ok;
}

zm_status sd_get_signer_id(zm_cms_sd_parser* sd, std::uint32_t index,
                           zm_cms_signer_id** out) noexcept {
  if (sd == nullptr || out == nullptr) return make_status(k_bad_argument);
  zm_der_node* signer = signer_at(sd, index);
  if (signer == nullptr) return make_status(k_cms_signer_index);
  zm_der_node* sid = der_navigate(signer, k_sid);
  if (der_is_absent(sid)) return make_status(k_der_no_node);
  zm_cms_signer_id id{nullptr, nullptr, nullptr};
  if (const zm_status s = locked(sd->mutex, [&]() { return build_signer_id(sd, sid, &id); });
      s != k_ok) {
    return s;
  }
  if (id.issuer == nullptr && id.serial == nullptr && id.subject_key_id == nullptr) {
    return make_status(k_cms_signer_id);
  }
  void* cell = nullptr;
  if (const zm_status s = sd->parser->arena->alloc(sd->parser->arena, sizeof id, &cell);
      s != k_ok) {
    return s;
  }
  auto* record = static_cast<zm_cms_signer_id*>(cell);
  *record = id;
  *out = record;
  return k_ok;
}

bool same_octets(const zm_der_node* a, const zm_der_node* b) noexcept {
  if (a->value_size != b->value_size) return false;
  if (a->value_size == 0) return true;
  return a->value != nullptr && b->value != nullptr &&
         std::memcmp(a->value, b->value, a->value_size) == 0;
}

// True when the certificate is the one id names. A certificate whose key identifier extension
// cannot be read is taken for another one's, like a certificate that cannot be parsed.
bool certificate_matches(zm_certificate* certificate, const zm_cms_signer_id* id) noexcept {
  if (id->subject_key_id != nullptr) {
    zm_der_node* key_id = nullptr;
    if (certificate->get_subject_key_id(certificate, &key_id) != k_ok || key_id == nullptr) {
      return false;
    }
    return same_octets(key_id, id->subject_key_id);
  }
  if (certificate->issuer == nullptr || certificate->issuer->normalized == nullptr ||
      id->issuer->normalized == nullptr || certificate->serial == nullptr) {
    return false;
  }
  // Serials compare as encoded: 00 80 and 80 are different INTEGERs, and one of them is not DER.
  return std::strcmp(certificate->issuer->normalized, id->issuer->normalized) == 0 &&
         same_octets(certificate->serial, id->serial);
}

// The whole encoding of a member of the certificates set, header and end-of-contents included.
std::uint32_t encoding_length(const zm_parser* parser, const zm_der_node* member) noexcept {
  std::uint32_t length =
      static_cast<std::uint32_t>(member->contents + member->length - member->identifier);
  // An indefinite length (BER) leaves the end-of-contents octets after the contents; the header
  // reader found them there, inside the input.
  const auto start = static_cast<std::size_t>(member->identifier - parser->data);
  if (member->identifier[1] == 0x80 && start + length + 2 <= parser->length) length += 2;
  return length;
}

zm_status sd_find_signer_cert(zm_cms_sd_parser* sd, const zm_cms_signer_id* id,
                              zm_certificate** out) noexcept {
  if (sd == nullptr || out == nullptr) return make_status(k_bad_argument);
  if (der_is_absent(sd->certificates)) {
    return make_status(k_cms_no_certificate);
  }
  if (id == nullptr) return make_status(k_bad_argument);
  if (id->subject_key_id == nullptr && (id->issuer == nullptr || id->serial == nullptr)) {
    return make_status(k_bad_argument);
  }
  zm_der_node* first = sd->certificates->first_child;
  if (der_is_absent(first)) return make_status(k_cms_no_certificate);
  for (zm_der_node* member = first; member != nullptr; member = member->next) {
    if (der_is_absent(member) || member->length == k_length_undecoded) continue;
    zm_certificate* raw = nullptr;
    // A member that does not parse is passed over: the set is ordered by DER (RFC 5652 5.1
    // makes it a SET), so a chain certificate we cannot read may stand before the signer's.
    if (ZM_parse_certificate(member->identifier, encoding_length(sd->parser, member), &raw) !=
        k_ok) {
      continue;
    }
    owned<zm_certificate> certificate(raw);
    if (certificate_matches(certificate.get(), id)) {
      *out = certificate.release();
      return k_ok;
    }
  }
  return make_status(k_cms_no_certificate);
}

// The nodes a signature check needs, with the status a missing one gives.
struct signer_parts {
  std::uint32_t digest_mechanism = k_no_mechanism;
  zm_der_node* signature = nullptr;
  zm_der_node* signed_attrs = nullptr;
};

zm_status signer_parts_of(zm_der_node* signer, zm_status missing, signer_parts& parts) noexcept {
  zm_der_node* digest_oid = der_navigate(signer, k_digest_algorithm);
  if (digest_oid == nullptr || digest_oid->value == nullptr) return missing;
  parts.digest_mechanism = zm_oid_to_mechanism(arcs_of(digest_oid), digest_oid->value_size);
  if (parts.digest_mechanism == k_no_mechanism) return make_status(k_unsupported_mechanism);
  parts.signature = der_navigate(signer, k_signature);
  if (parts.signature == nullptr) return missing;
  parts.signed_attrs = der_navigate(signer, k_signed_attrs);
  if (parts.signed_attrs == nullptr) return missing;
  // An empty set of signed attributes (A0 00) has nothing a signature could bind.
  if (der_is_absent(parts.signed_attrs) || der_is_absent(parts.signed_attrs->first_child)) {
    return make_status(k_cms_no_signed_attrs);
  }
  return k_ok;
}

// Runs check with the signed attributes' identifier octet turned into the SET tag, and puts the
// octet it found back afterwards. The octet lives in the caller's buffer.
template <class Check>
zm_status with_set_identifier(zm_der_node* signed_attrs, Check&& check) noexcept {
  const std::uint8_t saved = *signed_attrs->identifier;
  *signed_attrs->identifier = k_set_identifier;
  const zm_status s = check();
  *signed_attrs->identifier = saved;
  return s;
}

zm_status sd_verify_signer(zm_cms_sd_parser* sd, std::uint32_t index, zm_der_node* spki) noexcept {
  if (sd == nullptr) return make_status(k_bad_argument);
  zm_der_node* signer = signer_at(sd, index);
  if (signer == nullptr) return make_status(k_cms_signer_index);
  signer_parts parts;
  if (const zm_status s = signer_parts_of(signer, make_status(k_der_no_node), parts); s != k_ok) {
    return s;
  }
  // The signatureAlgorithm is not consulted: the digest algorithm and the key's type decide.
  return with_set_identifier(parts.signed_attrs, [&]() {
    return zm_verify_signed_der(parts.signed_attrs, spki, parts.digest_mechanism, parts.signature);
  });
}

// The digest of an element's whole encoding, or of a content, into out (EVP_MAX_MD_SIZE octets).
zm_status digest_octets(zm_hash* hash, std::uint32_t mechanism, const std::uint8_t* data,
                        std::uint32_t length, std::uint8_t* out,
                        std::uint32_t* out_length) noexcept {
  if (const zm_status s = hash->init(hash, mechanism); s != k_ok) return s;
  if (const zm_status s = hash->update(hash, data, length); s != k_ok) return s;
  *out_length = EVP_MAX_MD_SIZE;
  return hash->final(hash, out, out_length);
}

zm_status hash_and_verify(zm_der_node* signed_attrs, zm_rsa_pubkey_handler* handler,
                          std::uint32_t digest_mechanism, const zm_der_node* signature) noexcept {
  zm_hash* raw = nullptr;
  if (const zm_status s = ZM_new_hash(&raw); s != k_ok) return s;
  const owned<zm_hash> hash(raw);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  std::uint32_t digest_length = 0;
  const auto length = static_cast<std::uint32_t>(signed_attrs->contents + signed_attrs->length -
                                                 signed_attrs->identifier);
  if (const zm_status s = digest_octets(hash.get(), digest_mechanism, signed_attrs->identifier,
                                        length, digest, &digest_length);
      s != k_ok) {
    return s;
  }
  const std::uint32_t signature_mechanism = zm_digest_to_signature_mechanism(digest_mechanism);
  if (signature_mechanism == k_no_mechanism) return make_status(k_unsupported_mechanism);
  return handler->verify(handler, signature_mechanism, digest, digest_length,
                         static_cast<const std::uint8_t*>(signature->value),
                         signature->value_size);
}

zm_status sd_verify_signer_with_handler(zm_cms_sd_parser* sd, std::uint32_t index,
                                        zm_rsa_pubkey_handler* handler) noexcept {
  if (sd == nullptr || handler == nullptr || handler->verify == nullptr) {
    return make_status(k_bad_argument);
  }
  zm_der_node* signer = signer_at(sd, index);
  if (signer == nullptr) return make_status(k_cms_signer_index);
  signer_parts parts;
  if (const zm_status s = signer_parts_of(signer, make_status(k_der_missing), parts); s != k_ok) {
    return s;
  }
  if (parts.signature->value == nullptr || parts.signature->value_size == 0) {
    return make_status(k_bad_argument);
  }
  return with_set_identifier(parts.signed_attrs, [&]() {
    return hash_and_verify(parts.signed_attrs, handler, parts.digest_mechanism, parts.signature);
  });
}

// The first value of an attribute, decoded once with a one-item template and its getter.
template <std::size_t n, class Getter>
zm_status first_value(zm_cms_sd_parser* sd, zm_der_node* type, const zm_der_item (&items)[n],
                      Getter&& getter, zm_der_node** out) noexcept {
  zm_der_node* values = type->next;
  if (der_is_absent(values)) return make_status(k_der_no_node);
  zm_der_node* value = values->first_child;
  // An empty attrValues (31 00) holds only the absent mark; RFC 5652 5.3 wants one value.
  if (der_is_absent(value)) return make_status(k_der_no_node);
  const zm_status s = locked(sd->mutex, [&]() -> zm_status {
    if (value->value != nullptr) return k_ok;
    if (const zm_status m = sd->parser->match_template(sd->parser, value, items, n); m != k_ok) {
      return m;
    }
    return getter(value);
  });
  if (s == k_ok) *out = value;
  return s;
}

struct content_digest {
  std::uint32_t mechanism = k_no_mechanism;
  std::uint8_t octets[EVP_MAX_MD_SIZE] = {};
  std::uint32_t length = 0;
};

// Checks one signer's contentType and messageDigest attributes (only the first value of each).
zm_status check_signer_attributes(zm_cms_sd_parser* sd, zm_der_node* signer,
                                  const content_digest& digest) noexcept {
  zm_der_node* signed_attrs = der_navigate(signer, k_signed_attrs);
  if (signed_attrs == nullptr) return make_status(k_der_no_node);
  if (der_is_absent(signed_attrs) || der_is_absent(signed_attrs->first_child)) {
    return make_status(k_cms_no_signed_attrs);
  }
  zm_der_node* econtent_type = sd->encap_content_info->first_child;
  bool content_type_seen = false;
  bool message_digest_seen = false;
  for (zm_der_node* attr = signed_attrs->first_child;
       attr != nullptr && !(content_type_seen && message_digest_seen); attr = attr->next) {
    zm_der_node* type = attr->first_child;
    if (type == nullptr || type->value == nullptr) return make_status(k_der_no_node);
    zm_der_node* value = nullptr;
    if (zm_oid_equal(arcs_of(type), type->value_size, k_oid_content_type,
                     std::size(k_oid_content_type))) {
      content_type_seen = true;
      if (const zm_status s = first_value(
              sd, type, zm_cms_oid_value_items,
              [&](zm_der_node* n) { return sd->parser->get_oid(sd->parser, n); }, &value);
          s != k_ok) {
        return s;
      }
      if (!zm_oid_equal(arcs_of(value), value->value_size, arcs_of(econtent_type),
                        econtent_type->value_size)) {
        return make_status(k_cms_content_type_mismatch);
      }
    } else if (zm_oid_equal(arcs_of(type), type->value_size, k_oid_message_digest,
                            std::size(k_oid_message_digest))) {
      message_digest_seen = true;
      if (const zm_status s = first_value(
              sd, type, zm_cms_octet_string_value_items,
              [&](zm_der_node* n) { return sd->parser->get_octet_string(sd->parser, n); }, &value);
          s != k_ok) {
        return s;
      }
      if (value->value_size != digest.length ||
          std::memcmp(value->value, digest.octets, digest.length) != 0) {
        return make_status(k_cms_digest_mismatch);
      }
    }
  }
  if (!content_type_seen || !message_digest_seen) return make_status(k_cms_attr_missing);
  return k_ok;
}

zm_status sd_verify_content(zm_cms_sd_parser* sd, const std::uint8_t* data,
                            std::uint32_t length) noexcept {
  if (sd == nullptr || data == nullptr) return make_status(k_bad_argument);
  if (sd->signers == nullptr || sd->signer_count == 0) return make_status(k_cms_no_signers);
  zm_hash* raw = nullptr;
  if (const zm_status s = ZM_new_hash(&raw); s != k_ok) return s;
  const owned<zm_hash> hash(raw);
  content_digest digest;
  for (std::uint32_t i = 0; i < sd->signer_count; ++i) {
    zm_der_node* signer = sd->signers[i];
    zm_der_node* digest_oid = der_navigate(signer, k_digest_algorithm);
    if (digest_oid == nullptr || digest_oid->value == nullptr) return make_status(k_der_no_node);
    const std::uint32_t mechanism =
        zm_oid_to_mechanism(arcs_of(digest_oid), digest_oid->value_size);
    if (mechanism == k_no_mechanism) return make_status(k_unsupported_mechanism);
    // Consecutive signers with one digest algorithm share one digest of the content.
    if (mechanism != digest.mechanism) {
      digest.mechanism = k_no_mechanism;
      if (const zm_status s =
              digest_octets(hash.get(), mechanism, data, length, digest.octets, &digest.length);
          s != k_ok) {
        return s;
      }
      digest.mechanism = mechanism;
    }
    if (const zm_status s = check_signer_attributes(sd, signer, digest); s != k_ok) return s;
  }
  return k_ok;
}

zm_status sd_verify_embedded_content(zm_cms_sd_parser* sd) noexcept {
  if (sd == nullptr || sd->encap_content_info == nullptr) return make_status(k_bad_argument);
  const zm_der_node* econtent = der_navigate(sd->encap_content_info, k_econtent);
  if (der_is_absent(econtent)) return make_status(k_cms_no_content);
  const auto* data = static_cast<const std::uint8_t*>(econtent->value);
  if (data == nullptr) {
    if (econtent->value_size != 0) return make_status(k_cms_no_content);
    data = k_no_octets;
  }
  return sd->verify_content(sd, data, econtent->value_size);
}

constexpr zm_cms_sd_parser k_sd_parser_template = {
    .mutex = nullptr,
    .parser = nullptr,
    .signed_data = nullptr,
    .encap_content_info = nullptr,
    .certificates = nullptr,
    .signers = nullptr,
    .signer_count = 0,
    .get_signer_id = sd_get_signer_id,
    .find_signer_cert = sd_find_signer_cert,
    .verify_signer = sd_verify_signer,
    .verify_signer_with_handler = sd_verify_signer_with_handler,
    .verify_content = sd_verify_content,
    .verify_embedded_content = sd_verify_embedded_content,
};

}  // namespace

extern "C" ZM_EXPORT int ZM_cms_discover(const uint8_t* der, uint32_t len) noexcept {
  zm_parser* raw = nullptr;
  if (ZM_new_parser(der, len, k_discover_nodes, k_discover_extra, &raw) != k_ok) return -1;
  const owned<zm_parser> parser(raw);
  int type_index = -1;
  if (decode_content_info(parser.get(), &type_index) != k_ok) return -1;
  return type_index;
}

extern "C" ZM_EXPORT zm_status ZM_cms_parse_signed_data(uint8_t* der, uint32_t len,
                                                        zm_cms_sd_parser** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  zm_parser* raw = nullptr;
  if (const zm_status s = ZM_new_parser(der, len, k_parser_nodes, k_parser_extra, &raw);
      s != k_ok) {
    return s;
  }
  owned<zm_parser> parser(raw);
  parsed_message m;
  if (const zm_status s = parse_message(parser.get(), m); s != k_ok) return s;
  owned<zm_cms_sd_parser> sd(make_object<zm_cms_sd_parser>(k_sd_parser_template));
  if (sd == nullptr) return make_status(k_memory_short);
  if (const zm_status s = ZM_create_mutex(&sd->mutex); s != k_ok) return s;
  sd->parser = parser.release();
  sd->signed_data = m.signed_data;
  sd->encap_content_info = m.encap;
  sd->certificates = m.certificates;
  sd->signers = m.signers;
  sd->signer_count = m.signer_count;
  *out = sd.release();
  return k_ok;
}

// Either this object or a CRL, which begins with the same mutex and parser.
extern "C" ZM_EXPORT void ZM_cms_release_sd_parser(zm_cms_sd_parser* sd) noexcept {
  release_mutex_parser_object(sd);
}
