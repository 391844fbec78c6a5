#include "zm/cms/sd_encoder.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>

#include "zm/cms/cms_templates.h"
#include "zm/core/object.h"
#include "zm/der/der_view.h"
#include "zm/keys/hash.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/name.h"

namespace zm {
namespace {

// ---------------------------------------------------------------------------------------------
// Object identifiers.

constexpr std::uint32_t k_id_signed_data[] = {1, 2, 840, 113549, 1, 7, 2};
// The one eContentType written here; sd_add_signer then reads it back from the tree for the
// contentType attribute.
constexpr std::uint32_t k_id_data[] = {1, 2, 840, 113549, 1, 7, 1};
constexpr std::uint32_t k_id_content_type[] = {1, 2, 840, 113549, 1, 9, 3};
constexpr std::uint32_t k_id_message_digest[] = {1, 2, 840, 113549, 1, 9, 4};
constexpr std::uint32_t k_id_signing_time[] = {1, 2, 840, 113549, 1, 9, 5};
constexpr std::uint32_t k_id_signing_certificate[] = {1, 2, 840, 113549, 1, 9, 16, 2, 12};
constexpr std::uint32_t k_id_signing_certificate_v2[] = {1, 2, 840, 113549, 1, 9, 16, 2, 47};

constexpr std::uint32_t k_id_md5[] = {1, 2, 840, 113549, 2, 5};
constexpr std::uint32_t k_id_sha1[] = {1, 3, 14, 3, 2, 26};
constexpr std::uint32_t k_id_sha256[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
constexpr std::uint32_t k_id_sha384[] = {2, 16, 840, 1, 101, 3, 4, 2, 2};
constexpr std::uint32_t k_id_sha512[] = {2, 16, 840, 1, 101, 3, 4, 2, 3};

// md5WithRSA as the OIW registered it; the messages written so far carry this one, not
// 1.2.840.113549.1.1.4, and their readers look for it.
constexpr std::uint32_t k_id_md5_rsa_oiw[] = {1, 3, 14, 3, 2, 3};
constexpr std::uint32_t k_id_sha1_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
constexpr std::uint32_t k_id_sha256_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
constexpr std::uint32_t k_id_sha384_rsa[] = {1, 2, 840, 113549, 1, 1, 12};
constexpr std::uint32_t k_id_sha512_rsa[] = {1, 2, 840, 113549, 1, 1, 13};

// A non-owning view of an OID's arcs. Here it points at the constant arrays above, so it can be
// stored in tables and passed by value.
struct arcs_view {
  const std::uint32_t* arcs;
  std::uint32_t count;
};

// Takes the arc count from the array's type, so that count and data cannot drift apart:
// view(k_id_sha256) gives 9, view(k_id_sha1) gives 6.
template <std::size_t n>
constexpr arcs_view view(const std::uint32_t (&arcs)[n]) noexcept {
  return {arcs, static_cast<std::uint32_t>(n)};
}

// What a signing mechanism selects.
struct mechanism_row {
  std::uint32_t mechanism;         // RSA PKCS #1 v1.5 signature mechanism
  std::uint32_t digest_mechanism;  // for zm_hash
  // Goes into digestAlgorithms, into the SignerInfo's digestAlgorithm and, where it is written,
  // into the hashAlgorithm of ESSCertIDv2.
  arcs_view digest_oid;
  // Goes into the SignerInfo's signatureAlgorithm, and only once the callback has delivered a
  // signature.
  arcs_view signature_oid;
};

// The digest and both OIDs of a row must belong together: the message names them to its reader,
// while the hashing here follows digest_mechanism. A new mechanism needs its row here, and
// add_ess_attribute has to be checked too, since it treats some mechanisms separately.
constexpr mechanism_row k_mechanisms[] = {
    {k_ckm_md5_rsa_pkcs, k_ckm_md5, view(k_id_md5), view(k_id_md5_rsa_oiw)},
    {k_ckm_sha1_rsa_pkcs, k_ckm_sha_1, view(k_id_sha1), view(k_id_sha1_rsa)},
    {k_ckm_sha256_rsa_pkcs, k_ckm_sha256, view(k_id_sha256), view(k_id_sha256_rsa)},
    {k_ckm_sha384_rsa_pkcs, k_ckm_sha384, view(k_id_sha384), view(k_id_sha384_rsa)},
    {k_ckm_sha512_rsa_pkcs, k_ckm_sha512, view(k_id_sha512), view(k_id_sha512_rsa)},
};

// Returns a row of the constant table, which stays valid for the whole run, or null for a
// mechanism that is not listed; callers turn null into k_unsupported_mechanism.
const mechanism_row* find_mechanism(std::uint32_t mechanism) noexcept {
  for (const mechanism_row& row : k_mechanisms) {
    if (row.mechanism == mechanism) return &row;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Templates: the writer builds with those the reader matches (cms_templates.h), and with these
// that only it needs.

// EncapsulatedContentInfo: eContentType, eContent [0] EXPLICIT OCTET STRING OPTIONAL. Unlike the
// reader's, which leaves eContent's OCTET STRING to its own code, this one builds it.
constexpr zm_der_item k_encap_content_info_items[] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_explicit0_octet_string_optional),
};

constexpr std::array<zm_der_item, 7> k_signed_data_items =
    cms_signed_data_items(k_encap_content_info_items);

// The sid field is a CHOICE, so build_sid picks its shape at run time: this SEQUENCE for issuer
// and serial, or the [0] form below for a key identifier.
constexpr zm_der_item k_sid_issuer_items[] = {der_item(k_path_here, k_tag_sequence)};
constexpr zm_der_item k_sid_key_id_items[] = {der_item(k_path_here, k_implicit0_octet_string)};
constexpr zm_der_item k_value_time_items[] = {der_item(k_path_here, k_tag_generalized_time)};
// Applied to the eContent node itself: the path goes to its first child because the [0] tag is
// EXPLICIT and wraps a separate OCTET STRING.
constexpr zm_der_item k_econtent_inside_items[] = {
    der_item(k_path_first_child, k_tag_octet_string)};

// SigningCertificate(V2) (RFC 2634 5.4, RFC 5035 3): the outer SEQUENCE and its certs SEQUENCE;
// policies is never written.
constexpr zm_der_item k_signing_certificate_items[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_tag_sequence),
};
// ESSCertID: certHash, issuerSerial OPTIONAL (never written).
constexpr zm_der_item k_ess_cert_id_items[] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_octet_string_more),
    der_item(k_path_next, k_sequence_optional),
};
// ESSCertIDv2: hashAlgorithm DEFAULT sha256, certHash, issuerSerial OPTIONAL.
constexpr zm_der_item k_ess_cert_id_v2_items[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_default_more),
    der_item(k_path_next, k_octet_string_more),
    der_item(k_path_next, k_sequence_optional),
};

// Navigation from the SignedData node and from the ContentInfo root.
constexpr zm_der_path k_path_econtent_type = 0x418241;
constexpr zm_der_path k_path_digest_algorithms = 0x4181;
constexpr zm_der_path k_path_certificates = 0x4183;
constexpr zm_der_path k_path_signer_infos = 0x4185;
// This path starts at the ContentInfo root and is used once, in build_skeleton. The four above
// start at the SignedData node kept in sd->signed_data, and the two starting points must not be
// mixed.
constexpr zm_der_path k_path_signed_data = 0x418141;

// ---------------------------------------------------------------------------------------------
// Helpers.

zm_status no_node() noexcept { return make_status(k_der_no_node); }
// The status for null objects and unusable arguments, kept apart from no_node, which reports a
// tree that lacks an expected node or could not get a new one.
zm_status bad_argument() noexcept { return make_status(k_bad_argument); }

zm_status set_oid(zm_encoder* encoder, zm_der_node* node, arcs_view oid) noexcept {
  return encoder->set_oid(encoder, node, oid.arcs, oid.count, 0);
}

// The node after `node`, which must exist.
zm_der_node* next_of(const zm_der_node* node) noexcept {
  // Null passes through, so that add_attribute can fetch both links first and test them together.
  return node == nullptr ? nullptr : node->next;
}

// A digest held on the C heap for the length of one operation.
struct digest_buffer {
  // An array unique_ptr, so the digest is freed on whichever return path ends the operation.
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t length = 0;
};

// A piece of input to digest.
struct octets {
  const std::uint8_t* data;
  std::uint32_t length;
};

// ZM_new_hash, init, one update per piece, the size query, the buffer and final. The digest
// object is released on every path.
template <std::size_t n>
zm_status digest(std::uint32_t digest_mechanism, const std::array<octets, n>& pieces,
                 digest_buffer* out) noexcept {
  zm_hash* raw = nullptr;
  if (const zm_status st = ZM_new_hash(&raw); st != k_ok) return st;
  // Ownership is taken before init, so the early returns below release the hash object as well.
  const owned<zm_hash> hash(raw);
  if (const zm_status st = hash->init(hash.get(), digest_mechanism); st != k_ok) return st;
  // Successive updates hash the pieces as if they were joined, which lets certificate_digest put a
  // rebuilt header in front of the contents without copying them into one buffer.
  for (const octets& piece : pieces) {
    if (const zm_status st = hash->update(hash.get(), piece.data, piece.length); st != k_ok) {
      return st;
    }
  }
  std::uint32_t size = 0;
  // With a null buffer, final only reports the digest size; the hash is finished by the second
  // call below.
  if (const zm_status st = hash->final(hash.get(), nullptr, &size); st != k_ok) return st;
  // One octet is allocated even for size 0, so that the second final gets a real pointer and is
  // not taken for another size query.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (buffer == nullptr) return make_status(k_memory_short);
  if (const zm_status st = hash->final(hash.get(), buffer.get(), &size); st != k_ok) return st;
  // The result is handed over only after final succeeded, so on failure out keeps what it held.
  out->data = std::move(buffer);
  out->length = size;
  return k_ok;
}

// Appends an Attribute of type `type` under signedAttrs and returns the node of its one value,
// built with value_items.
zm_status add_attribute(zm_encoder* encoder, zm_der_node* signed_attrs, arcs_view type,
                        const zm_der_item* value_items, std::uint32_t value_count,
                        zm_der_node** value) noexcept {
  zm_der_node* attribute = encoder->add_child(encoder->arena, signed_attrs);
  if (attribute == nullptr) return no_node();
  if (const zm_status st = encoder->build_items(encoder, attribute, zm_cms_attribute_items,
                                                std::size(zm_cms_attribute_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* attr_type = attribute->first_child;
  zm_der_node* attr_values = next_of(attr_type);
  if (attr_type == nullptr || attr_values == nullptr) return no_node();
  if (const zm_status st = set_oid(encoder, attr_type, type); st != k_ok) return st;
  zm_der_node* v = encoder->add_child(encoder->arena, attr_values);
  if (v == nullptr) return no_node();
  if (value_items != nullptr) {
    if (const zm_status st = encoder->build_items(encoder, v, value_items, value_count);
        st != k_ok) {
      return st;
    }
  }
  *value = v;
  return k_ok;
}

}  // namespace

// Formats a UTC time as GeneralizedTime without fractions. For 5 March 2024, 07:08:09 UTC, the
// text is 20240305070809Z: 15 characters, which with the terminating NUL fill the 16-octet array
// exactly. Returns false when the time cannot be broken down or the year does not fit four digits.
bool zm_cms_signing_time_text(std::time_t now, char (&text)[16]) noexcept {
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) return false;
  // tm_year counts from 1900, so 124 means 2024. Widening before the addition keeps a very large
  // tm_year from overflowing int ahead of the range check.
  const long long year = static_cast<long long>(utc.tm_year) + 1900;
  // GeneralizedTime's year has four digits (RFC 5652 11.3 takes it for every year).
  if (year < 0 || year > 9999) return false;
  const int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ",
                              static_cast<int>(year), utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec);
  // snprintf returns the length it wanted to write, so any value but 15 means an error or a text
  // that did not fit the fixed form.
  return n == 15;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Operations.

bool has_content(const zm_cms_sd_encoder* sd) noexcept { return sd->content != nullptr; }

zm_status sd_set_content(zm_cms_sd_encoder* sd, int attach) noexcept {
  if (sd == nullptr || sd->encoder == nullptr) return bad_argument();
  zm_encoder* encoder = sd->encoder;
  zm_der_node* content_type = encoder->navigate(sd->signed_data, k_path_econtent_type);
  if (content_type == nullptr) return no_node();
  if (content_type->value != nullptr) return make_status(k_cms_content_type_set);
  // The type is set before the attach checks: a failure below leaves it set, and a second call
  // then answers 0x48b, so that no message gets its content type twice.
  if (const zm_status st = set_oid(encoder, content_type, view(k_id_data)); st != k_ok) return st;
  if ((attach & 0xFF) == 0) return k_ok;
  zm_der_node* econtent = content_type->next;
  if (econtent == nullptr) return no_node();
  if (!has_content(sd)) return make_status(k_cms_no_content);
  encoder->refresh_identifier(econtent);
  if (const zm_status st = encoder->build_items(encoder, econtent, k_econtent_inside_items,
                                                std::size(k_econtent_inside_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* octet_string = econtent->first_child;
  if (octet_string == nullptr) return no_node();
  // The OCTET STRING's value is the content where the object holds it, which lives until the
  // object is released, as the tree does: a value set by the setter would be a second copy of the
  // content in the arena, and the DER is then its third. The writer reads a value where it lies.
  octet_string->value = sd->content;
  octet_string->value_size = sd->content_length;
  return k_ok;
}

zm_status sd_add_certificate(zm_cms_sd_encoder* sd, const zm_certificate* certificate) noexcept {
  if (sd == nullptr || sd->encoder == nullptr) return bad_argument();
  if (certificate == nullptr || certificate->parser == nullptr ||
      certificate->parser->root == nullptr) {
    return bad_argument();
  }
  zm_encoder* encoder = sd->encoder;
  zm_der_node* certificates = encoder->navigate(sd->signed_data, k_path_certificates);
  if (certificates == nullptr) return no_node();
  if (certificates->identifier != nullptr &&
      (*certificates->identifier == 0x00 || *certificates->identifier == 0x05)) {
    encoder->refresh_identifier(certificates);
  }
  zm_der_node* member = encoder->add_child(encoder->arena, certificates);
  if (member == nullptr) return no_node();
  if (const zm_status st = encoder->build_items(encoder, member, zm_cms_certificate_items,
                                                std::size(zm_cms_certificate_items));
      st != k_ok) {
    return st;
  }
  return zm_der_copy_element(encoder->arena, certificate->parser->root, &member);
}

// The signer identifier: the key identifier form, or IssuerAndSerialNumber with the issuer Name
// copied whole and the serial's content octets as they are.
zm_status build_sid(zm_encoder* encoder, zm_der_node* sid, const zm_cms_signer_id* signer) noexcept {
  if (signer->subject_key_id != nullptr) {
    if (const zm_status st =
            encoder->build_items(encoder, sid, k_sid_key_id_items, std::size(k_sid_key_id_items));
        st != k_ok) {
      return st;
    }
    return encoder->set_octet_string(encoder, sid,
                                     static_cast<const std::uint8_t*>(signer->subject_key_id->value),
                                     signer->subject_key_id->value_size);
  }
  if (const zm_status st =
          encoder->build_items(encoder, sid, k_sid_issuer_items, std::size(k_sid_issuer_items));
      st != k_ok) {
    return st;
  }
  if (const zm_status st = encoder->build_items(encoder, sid, zm_cms_issuer_and_serial_items,
                                                std::size(zm_cms_issuer_and_serial_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* issuer = sid->first_child;
  if (issuer == nullptr) return no_node();
  if (const zm_status st = zm_der_copy_element(encoder->arena, signer->issuer->node, &issuer);
      st != k_ok) {
    return st;
  }
  zm_der_node* serial = issuer->next;
  if (serial == nullptr) return no_node();
  return encoder->set_integer_raw(encoder, serial,
                                  static_cast<const std::uint8_t*>(signer->serial->value),
                                  signer->serial->value_size);
}

// A signer identifier that names a signer: a key identifier of at least one octet, or an issuer
// Name that was decoded and a serial INTEGER with at least one content octet (X.690 8.3.1). An
// empty key identifier (80 00) matches no certificate, and our own reader refuses it.
bool signer_id_usable(const zm_cms_signer_id* signer) noexcept {
  if (signer->subject_key_id != nullptr) {
    const zm_der_node* key_id = signer->subject_key_id;
    return key_id->value != nullptr && key_id->value_size != 0;
  }
  if (signer->issuer == nullptr || signer->serial == nullptr) return false;
  return signer->issuer->node != nullptr && signer->serial->value != nullptr &&
         signer->serial->value_size != 0;
}

zm_status sd_add_signer(zm_cms_sd_encoder* sd, const zm_cms_signer_id* signer,
                        std::uint32_t mechanism, zm_der_node** signed_attrs) noexcept {
  if (sd == nullptr || sd->encoder == nullptr || signed_attrs == nullptr) return bad_argument();
  if (signer == nullptr || !signer_id_usable(signer) || !has_content(sd)) return bad_argument();
  const mechanism_row* row = find_mechanism(mechanism);
  if (row == nullptr) return make_status(k_unsupported_mechanism);
  zm_encoder* encoder = sd->encoder;

  // digestAlgorithms: each distinct digest once, in the order of first use.
  zm_der_node* algorithms = encoder->navigate(sd->signed_data, k_path_digest_algorithms);
  if (algorithms == nullptr) return no_node();
  bool listed = false;
  for (const zm_der_node* member = algorithms->first_child; member != nullptr && !listed;
       member = member->next) {
    const zm_der_node* oid = member->first_child;
    listed = oid != nullptr && zm_oid_equal(static_cast<const std::uint32_t*>(oid->value),
                                            oid->value_size, row->digest_oid.arcs,
                                            row->digest_oid.count);
  }
  if (!listed) {
    zm_der_node* member = encoder->add_child(encoder->arena, algorithms);
    if (member == nullptr) return no_node();
    if (const zm_status st = encoder->build_items(encoder, member, zm_algorithm_identifier_items,
                                                  std::size(zm_algorithm_identifier_items));
        st != k_ok) {
      return st;
    }
    if (member->first_child == nullptr) return no_node();
    if (const zm_status st = set_oid(encoder, member->first_child, row->digest_oid); st != k_ok) {
      return st;
    }
  }

  // The SignerInfo.
  zm_der_node* signer_infos = encoder->navigate(sd->signed_data, k_path_signer_infos);
  if (signer_infos == nullptr) return no_node();
  zm_der_node* signer_info = encoder->add_child(encoder->arena, signer_infos);
  if (signer_info == nullptr) return no_node();
  if (const zm_status st = encoder->build_items(encoder, signer_info, zm_cms_signer_info_items,
                                                std::size(zm_cms_signer_info_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* version = signer_info->first_child;
  if (version == nullptr) return no_node();
  if (const zm_status st = encoder->set_integer(encoder, version, 1); st != k_ok) return st;
  zm_der_node* sid = version->next;
  if (sid == nullptr) return no_node();
  if (const zm_status st = build_sid(encoder, sid, signer); st != k_ok) return st;
  zm_der_node* digest_algorithm = sid->next;
  if (digest_algorithm == nullptr || digest_algorithm->first_child == nullptr) return no_node();
  if (const zm_status st = set_oid(encoder, digest_algorithm->first_child, row->digest_oid);
      st != k_ok) {
    return st;
  }
  zm_der_node* attrs = digest_algorithm->next;
  if (attrs == nullptr) return no_node();
  encoder->refresh_identifier(attrs);

  // contentType: the eContentType that set_content wrote.
  const zm_der_node* content_type = encoder->navigate(sd->signed_data, k_path_econtent_type);
  if (content_type == nullptr || content_type->value == nullptr || content_type->value_size == 0) {
    return make_status(k_cms_no_content);
  }
  zm_der_node* value = nullptr;
  if (const zm_status st =
          add_attribute(encoder, attrs, view(k_id_content_type), zm_cms_oid_value_items,
                        std::size(zm_cms_oid_value_items), &value);
      st != k_ok) {
    return st;
  }
  if (const zm_status st =
          encoder->set_oid(encoder, value, static_cast<const std::uint32_t*>(content_type->value),
                           content_type->value_size, 0);
      st != k_ok) {
    return st;
  }

  // signingTime, as GeneralizedTime whatever the year.
  char text[16] = {};
  if (!zm_cms_signing_time_text(std::time(nullptr), text)) return make_status(k_der_unencodable);
  if (const zm_status st = add_attribute(encoder, attrs, view(k_id_signing_time),
                                         k_value_time_items, std::size(k_value_time_items), &value);
      st != k_ok) {
    return st;
  }
  if (const zm_status st = encoder->set_generalized_time(
          encoder, value, reinterpret_cast<const std::uint8_t*>(text), 15);
      st != k_ok) {
    return st;
  }

  // messageDigest over the object's content, attached or not.
  digest_buffer content_digest;
  if (const zm_status st = digest(row->digest_mechanism,
                                  std::array<octets, 1>{{{sd->content, sd->content_length}}},
                                  &content_digest);
      st != k_ok) {
    return st;
  }
  if (const zm_status st =
          add_attribute(encoder, attrs, view(k_id_message_digest), zm_cms_octet_string_value_items,
                        std::size(zm_cms_octet_string_value_items), &value);
      st != k_ok) {
    return st;
  }
  if (const zm_status st = encoder->set_octet_string(encoder, value, content_digest.data.get(),
                                                     content_digest.length);
      st != k_ok) {
    return st;
  }
  *signed_attrs = attrs;
  return k_ok;
}

// The DER of signedAttrs as the signature input (RFC 5652 5.4): the same element under the SET
// OF identifier 31 instead of its [0] IMPLICIT A0, and on its own, without its siblings. The
// identifier and the sibling link are put back whatever happens.
zm_status encode_signature_input(zm_encoder* encoder, zm_der_node* signed_attrs,
                                 std::uint8_t** der, std::uint32_t* der_len) noexcept {
  if (signed_attrs->identifier == nullptr) return no_node();
  // Saved and not assumed, so that what goes back is exactly the octet that was there.
  const std::uint8_t identifier = *signed_attrs->identifier;
  zm_der_node* const next = signed_attrs->next;
  *signed_attrs->identifier = 0x31;
  signed_attrs->next = nullptr;
  // compute_length and write on this same node, with nothing changed between them.
  const zm_status st = der_encode_to_heap(encoder, signed_attrs, der, der_len);
  *signed_attrs->identifier = identifier;
  // The result waits in st until both changes are undone. A return before this point would leave
  // the message with 31 in place of its own identifier, and with signatureAlgorithm and signature
  // cut off from the SignerInfo.
  signed_attrs->next = next;
  return st;
}

// Signs the attributes of one SignerInfo and fills in its last fields. signed_attrs must be the
// node that add_signer returned, and mechanism the same one: the digestAlgorithm and messageDigest
// already written follow from it, and no comparison is made here.
zm_status sd_sign_signer(zm_cms_sd_encoder* sd, std::uint32_t mechanism, zm_der_node* signed_attrs,
                         zm_sign_callback callback, void* context) noexcept {
  if (sd == nullptr || sd->encoder == nullptr) return bad_argument();
  if (signed_attrs == nullptr || callback == nullptr || !has_content(sd)) return bad_argument();
  const mechanism_row* row = find_mechanism(mechanism);
  if (row == nullptr) return make_status(k_unsupported_mechanism);
  zm_encoder* encoder = sd->encoder;

  // Declared outside the block because the callback needs it, while the encoding inside is freed
  // as soon as it has been hashed.
  digest_buffer attrs_digest;
  {
    std::uint8_t* raw = nullptr;
    std::uint32_t raw_len = 0;
    if (const zm_status st = encode_signature_input(encoder, signed_attrs, &raw, &raw_len);
        st != k_ok) {
      return st;
    }
    const owned<std::uint8_t> encoding(raw);  // der_encode_to_heap's malloc
    if (const zm_status st = digest(row->digest_mechanism,
                                    std::array<octets, 1>{{{encoding.get(), raw_len}}},
                                    &attrs_digest);
        st != k_ok) {
      return st;
    }
  }

  // The callback gets the bare digest and the mechanism. No DigestInfo or padding is added here,
  // so both are left to the callback.
  const zm_blob digest_blob{attrs_digest.data.get(), attrs_digest.length};
  std::uint32_t length = 0;
  // The first call passes a null buffer and asks only for the signature length. A non-zero result
  // from either call is returned to the caller unchanged, as the status.
  if (const int result = callback(&digest_blob, mechanism, context, nullptr, &length);
      result != 0) {
    return static_cast<zm_status>(result);
  }
  // Kept apart from length, which the second call may overwrite. If the first call says 256 and
  // the second 256 or less, the reported number of octets is stored; a claim of 300 ends in
  // k_buffer_too_small.
  const std::uint32_t capacity = length;
  std::unique_ptr<std::uint8_t[]> signature(
      new (std::nothrow) std::uint8_t[capacity == 0 ? 1 : capacity]);
  if (signature == nullptr) return make_status(k_memory_short);
  if (const int result = callback(&digest_blob, mechanism, context, signature.get(), &length);
      result != 0) {
    return static_cast<zm_status>(result);
  }
  // The digest is not needed after the second call. digest_blob still points at the freed memory,
  // so it must not be used below this line.
  attrs_digest.data.reset();
  // A callback that claims more octets than the buffer it was given holds would have the setter
  // copy past the buffer's end.
  if (length > capacity) return make_status(k_buffer_too_small);

  // The algorithm and the signature are written only now, so a callback that fails leaves both
  // fields as the template built them.
  zm_der_node* signature_algorithm = signed_attrs->next;
  if (signature_algorithm == nullptr || signature_algorithm->first_child == nullptr) {
    return no_node();
  }
  if (const zm_status st = set_oid(encoder, signature_algorithm->first_child, row->signature_oid);
      st != k_ok) {
    return st;
  }
  zm_der_node* signature_node = signature_algorithm->next;
  if (signature_node == nullptr) return no_node();
  // Uses the length from the second call, not the capacity, so unused octets at the end of the
  // buffer stay out of the message.
  return encoder->set_octet_string(encoder, signature_node, signature.get(), length);
}

// Adds a signer and signs in one go. Both steps run through the object's own function pointers,
// and the remaining arguments are checked there; only sd has to be tested here, because it is
// dereferenced first.
zm_status sd_sign(zm_cms_sd_encoder* sd, const zm_cms_signer_id* signer, std::uint32_t mechanism,
                  zm_sign_callback callback, void* context) noexcept {
  if (sd == nullptr) return bad_argument();
  zm_der_node* attrs = nullptr;
  if (const zm_status st = sd->add_signer(sd, signer, mechanism, &attrs); st != k_ok) return st;
  return sd->sign_signer(sd, mechanism, attrs, callback, context);
}

// The certificate's encoding exactly as add_certificate puts it into the message: its
// identifier, a length field in the shortest form, and its contents. A certificate read with a
// longer length form (BER) is hashed as the message carries it, so that a verifier comparing the
// hash with the certificate it finds there sees the same octets.
zm_status certificate_digest(const zm_certificate* certificate, std::uint32_t digest_mechanism,
                             digest_buffer* out) noexcept {
  const zm_der_node* root = certificate->parser == nullptr ? nullptr : certificate->parser->root;
  // Empty (no data) for a missing or undecoded root.
  const bytes_view contents = der_contents(root);
  if (root == nullptr || root->identifier == nullptr || contents.data() == nullptr) {
    return make_status(k_der_missing);
  }
  // The length field is computed afresh from the size of the contents; the one the certificate was
  // read with is not used.
  const auto length = static_cast<std::uint32_t>(contents.size());
  // Six octets cover the largest header: the identifier, the octet 0x80 | n, and up to four length
  // octets.
  std::array<std::uint8_t, 6> header{};
  header[0] = *root->identifier;
  std::uint32_t header_len = 2;
  if (length < 0x80) {
    header[1] = static_cast<std::uint8_t>(length);
  } else {
    // Finds the fewest octets that hold the length. For 1443 (0x05A3), a shift by 8 leaves 5 and a
    // shift by 16 leaves 0, so n is 2 and the length field is 82 05 A3, with header_len 4. The
    // bound of 4 also keeps the shift below the 32 bits of the type, beyond which it would be
    // undefined.
    std::uint32_t n = 1;
    while (n < 4 && (length >> (8 * n)) != 0) ++n;
    header[1] = static_cast<std::uint8_t>(0x80 | n);
    der_put_be(header.data() + 2, length, n);
    header_len = 2 + n;
  }
  return digest(digest_mechanism,
                std::array<octets, 2>{{{header.data(), header_len}, {contents.data(), length}}},
                out);
}

// The ESS signing-certificate attribute of CAdES-BES (ETSI EN 319 122-1 5.2.2): v1 with SHA-1
// (RFC 2634 5.4), v2 otherwise (RFC 5035 3), whose hashAlgorithm is left out for SHA-256, its
// DEFAULT, and written for the others.
zm_status add_ess_attribute(zm_encoder* encoder, const zm_certificate* certificate,
                            std::uint32_t mechanism, zm_der_node* signed_attrs) noexcept {
  const mechanism_row* row = find_mechanism(mechanism);
  if (row == nullptr || mechanism == k_ckm_md5_rsa_pkcs) {
    return make_status(k_unsupported_mechanism);
  }
  const bool v1 = mechanism == k_ckm_sha1_rsa_pkcs;
  digest_buffer cert_hash;
  if (const zm_status st = certificate_digest(certificate, row->digest_mechanism, &cert_hash);
      st != k_ok) {
    return st;
  }
  zm_der_node* value = nullptr;
  if (const zm_status st = add_attribute(
          encoder, signed_attrs,
          v1 ? view(k_id_signing_certificate) : view(k_id_signing_certificate_v2),
          k_signing_certificate_items, std::size(k_signing_certificate_items), &value);
      st != k_ok) {
    return st;
  }
  zm_der_node* certs = value->first_child;
  if (certs == nullptr) return no_node();
  zm_der_node* cert_id = encoder->add_child(encoder->arena, certs);
  if (cert_id == nullptr) return no_node();
  if (v1) {
    if (const zm_status st = encoder->build_items(encoder, cert_id, k_ess_cert_id_items,
                                                  std::size(k_ess_cert_id_items));
        st != k_ok) {
      return st;
    }
    zm_der_node* hash_node = cert_id->first_child;
    if (hash_node == nullptr) return no_node();
    return encoder->set_octet_string(encoder, hash_node, cert_hash.data.get(), cert_hash.length);
  }
  if (const zm_status st = encoder->build_items(encoder, cert_id, k_ess_cert_id_v2_items,
                                                std::size(k_ess_cert_id_v2_items));
      st != k_ok) {
    return st;
  }
  zm_der_node* hash_algorithm = cert_id->first_child;
  if (hash_algorithm == nullptr) return no_node();
  if (mechanism != k_ckm_sha256_rsa_pkcs) {
    encoder->refresh_identifier(hash_algorithm);
    if (const zm_status st =
            encoder->build_items(encoder, hash_algorithm, zm_algorithm_identifier_items,
                                 std::size(zm_algorithm_identifier_items));
        st != k_ok) {
      return st;
    }
    if (hash_algorithm->first_child == nullptr) return no_node();
    if (const zm_status st = set_oid(encoder, hash_algorithm->first_child, row->digest_oid);
        st != k_ok) {
      return st;
    }
  }
  zm_der_node* hash_node = hash_algorithm->next;
  if (hash_node == nullptr) return no_node();
  return encoder->set_octet_string(encoder, hash_node, cert_hash.data.get(), cert_hash.length);
}

// The same two steps as sd_sign with the ESS attribute between them. That order is required: the
// attribute needs the signedAttrs node that add_signer returns, and it must be in place before
// sign_signer hashes the set. The certificate is only referred to by its hash; putting it into the
// message takes a separate add_certificate call.
zm_status sd_sign_cades_bes(zm_cms_sd_encoder* sd, const zm_certificate* certificate,
                            std::uint32_t mechanism, zm_sign_callback callback,
                            void* context) noexcept {
  if (sd == nullptr || sd->encoder == nullptr) return bad_argument();
  if (certificate == nullptr || callback == nullptr) return bad_argument();
  // The signer is identified by issuer and serial, taken from the same certificate whose hash goes
  // into the ESS attribute, so both point to one certificate.
  const zm_cms_signer_id signer{
      .issuer = certificate->issuer, .serial = certificate->serial, .subject_key_id = nullptr};
  zm_der_node* attrs = nullptr;
  if (const zm_status st = sd->add_signer(sd, &signer, mechanism, &attrs); st != k_ok) return st;
  if (const zm_status st = add_ess_attribute(sd->encoder, certificate, mechanism, attrs);
      st != k_ok) {
    return st;
  }
  return sd->sign_signer(sd, mechanism, attrs, callback, context);
}

// The object, and whether its content is its own copy (freed with it) or the caller's.
struct sd_encoder_impl : zm_cms_sd_encoder {
  explicit sd_encoder_impl(const zm_cms_sd_encoder& from) noexcept : zm_cms_sd_encoder(from) {}
  bool owns_content = false;
};

// Each new object starts as a copy of this: the methods are set, and the data members are empty
// until ZM_cms_encode_signed_data fills them.
constexpr zm_cms_sd_encoder k_sd_encoder_template = {
    .encoder = nullptr,
    .signed_data = nullptr,
    .content = nullptr,
    .content_length = 0,
    .set_content = sd_set_content,
    .add_certificate = sd_add_certificate,
    .sign = sd_sign,
    .add_signer = sd_add_signer,
    .sign_signer = sd_sign_signer,
    .sign_cades_bes = sd_sign_cades_bes,
};

// The skeleton: ContentInfo with contentType id-signedData and, inside its [0], the SignedData of
// version 1 with empty digestAlgorithms and signerInfos.
zm_status build_skeleton(zm_encoder* encoder, zm_der_node** signed_data) noexcept {
  zm_der_node* root = nullptr;
  if (const zm_status st = encoder->build(encoder, zm_cms_content_info_items,
                                          std::size(zm_cms_content_info_items), &root);
      st != k_ok) {
    return st;
  }
  if (root->first_child == nullptr) return no_node();
  if (const zm_status st = set_oid(encoder, root->first_child, view(k_id_signed_data));
      st != k_ok) {
    return st;
  }
  zm_der_node* inner = encoder->navigate(root, k_path_signed_data);
  if (inner == nullptr) return no_node();
  if (const zm_status st = encoder->build_items(encoder, inner, k_signed_data_items.data(),
                                                std::size(k_signed_data_items));
      st != k_ok) {
    return st;
  }
  if (inner->first_child == nullptr) return no_node();
  if (const zm_status st = encoder->set_integer(encoder, inner->first_child, 1); st != k_ok) {
    return st;
  }
  *signed_data = inner;
  return k_ok;
}

// ZM_cms_encode_signed_data, taking the content as a copy of its own or where the caller holds it.
zm_status new_sd_encoder(const zm_blob* content, bool copy_content,
                         zm_cms_sd_encoder** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  if (content != nullptr && content->data == nullptr && content->length != 0) {
    return make_status(k_bad_argument);
  }
  zm_encoder* raw_encoder = nullptr;
  if (const zm_status st = ZM_new_encoder(0x40, 0x1000, &raw_encoder); st != k_ok) return st;
  owned<zm_encoder> encoder(raw_encoder);
  zm_der_node* signed_data = nullptr;
  if (const zm_status st = build_skeleton(encoder.get(), &signed_data); st != k_ok) return st;
  sd_encoder_impl* const made = make_object<sd_encoder_impl>(k_sd_encoder_template);
  if (made == nullptr) return make_status(k_memory_short);
  owned<zm_cms_sd_encoder> sd(made);  // released as a whole on every failure
  if (content != nullptr && copy_content) {
    // At least one octet, so that an empty content still reads as content that was given.
    const std::size_t size = content->length == 0 ? 1 : content->length;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
    if (copy == nullptr) return make_status(k_memory_short);
    if (content->length != 0) std::memcpy(copy, content->data, content->length);
    sd->content = copy;
    made->owns_content = true;
  } else if (content != nullptr) {
    // Never written through: the object only digests the content and has the writer read it.
    static std::uint8_t empty = 0;
    sd->content = content->data != nullptr ? const_cast<std::uint8_t*>(content->data) : &empty;
  }
  if (content != nullptr) sd->content_length = content->length;
  sd->encoder = encoder.release();
  sd->signed_data = signed_data;
  *out = sd.release();
  return k_ok;
}

}  // namespace

zm_status zm_cms_encode_signed_data_over(const zm_blob* content, zm_cms_sd_encoder** out) noexcept {
  return new_sd_encoder(content, false, out);
}

}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_cms_encode_signed_data(const zm_blob* content,
                                                         zm_cms_sd_encoder** out) noexcept {
  return zm::new_sd_encoder(content, true, out);
}

extern "C" ZM_EXPORT void ZM_cms_release_sd_encoder(zm_cms_sd_encoder* sd) noexcept {
  if (sd == nullptr) return;
  auto* impl = static_cast<zm::sd_encoder_impl*>(sd);
  if (impl->owns_content) std::free(sd->content);
  if (sd->encoder != nullptr) ZM_release_encoder(sd->encoder);
  zm::release_object<zm::sd_encoder_impl>(sd);
}
