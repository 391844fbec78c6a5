#include "platform/store/cert_facts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <string_view>

#include "platform/ossl_owned.h"
#include "zm/der/der_parser.h"
#include "zm/der/der_view.h"
#include "zm/x509/certificate.h"

namespace qv::platform::detail {
namespace {

using zm::bytes_view;
using zm::der_contents;
using zm::der_is_absent;
using zm::der_item;
using zm::k_ok;
using namespace zm;  // the template flags and paths

// A certificate's outer structure and the TBSCertificate's fields as whole elements: enough to
// find the subject and the extensions, nothing decoded inside the others (names, times and keys
// are left to whoever uses the certificate).
const zm_der_item k_tbs_outline_items[10] = {
    der_item(k_path_here, k_explicit0_integer_default_more),     // version [0] EXPLICIT DEFAULT
    der_item(k_path_next, k_integer_more),                       // serialNumber
    der_item(k_path_next, k_sequence_more),                      // signature
    der_item(k_path_next, k_sequence_more),                      // issuer
    der_item(k_path_next, k_sequence_more),                      // validity
    der_item(k_path_next, k_sequence_more),                      // subject
    der_item(k_path_next, k_sequence_more),                      // subjectPublicKeyInfo
    der_item(k_path_next, k_implicit1_bit_string_optional_more),  // issuerUniqueID [1]
    der_item(k_path_next, k_implicit2_bit_string_optional_more),  // subjectUniqueID [2]
    der_item(k_path_next, k_explicit3_sequence_optional_no_inner),  // extensions [3]
};
constexpr zm_der_path k_path_back_to_tbs_fields =
    make_path(path_step(k_to_previous, 2), k_path_first_child);
const zm_der_item k_certificate_outline_items[5] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_more),  // tbsCertificate, matched by item 5
    der_item(k_path_next, k_sequence_more),         // signatureAlgorithm
    der_item(k_path_next, k_tag_bit_string),        // signatureValue
    der_item(k_path_back_to_tbs_fields, k_tag_sequence, k_tbs_outline_items),
};
const zm_der_item k_extension_list_items[1] = {der_item(k_path_here, k_tag_sequence)};
const zm_der_item k_key_identifier_items[1] = {der_item(k_path_here, k_tag_octet_string)};

constexpr zm_der_path k_tbs = k_path_first_child;
constexpr zm_der_path k_subject = make_path(path_step(k_to_first_child, 2), path_step(k_to_next, 5));
constexpr zm_der_path k_extensions = make_path(path_step(k_to_first_child, 2), path_step(k_to_next, 9));
constexpr zm_der_path k_extn_value = make_path(k_path_first_child, path_step(k_to_next, 2));
static_assert(k_subject == 0x4285 && k_extensions == 0x4289 && k_extn_value == 0x4182);

// id-ce-subjectKeyIdentifier (2.5.29.14), as its content octets.
constexpr std::uint8_t k_subject_key_id_oid[] = {0x55, 0x1D, 0x0E};

// The octets of a decoded element from its identifier to the end of its contents; empty for an
// element of indefinite length, which a DER certificate does not have.
byte_span whole_element(const zm_der_node* node) noexcept {
  const bytes_view contents = der_contents(node);
  if (node == nullptr || node->identifier == nullptr || node->contents == nullptr) return {};
  if (node->contents - node->identifier >= 2 && node->identifier[1] == 0x80) return {};
  return {node->identifier, static_cast<std::size_t>(node->contents - node->identifier) + contents.size()};
}

// The subject key identifier under an Extensions wrapper, when one is there. False when the
// extensions do not decode as a list of Extension elements.
bool find_key_identifier(zm_parser* parser, zm_der_node* wrapper, byte_span* key_id) {
  zm_der_node* child = wrapper->first_child;
  if (child == nullptr || der_is_absent(child)) return true;
  zm_der_node* list = nullptr;
  if (parser->new_node(parser->arena, &list) != k_ok) return false;
  list->identifier = child->identifier;
  list->parent = wrapper;
  if (parser->match_template(parser, list, k_extension_list_items, 1) != k_ok) return false;
  zm_der_node* first = list->first_child;
  if (first == nullptr || der_is_absent(first)) return true;
  if (parser->match_siblings(parser, first, zm_extension_items, 4) != k_ok) return false;
  for (zm_der_node* extension = first; extension != nullptr; extension = extension->next) {
    const bytes_view id = der_contents(extension->first_child);
    if (id.size() != sizeof k_subject_key_id_oid || std::memcmp(id.data(), k_subject_key_id_oid, id.size()) != 0)
      continue;
    zm_der_node* extn_value = parser->navigate(extension, k_extn_value);
    const bytes_view octets = der_contents(extn_value);
    // A damaged identifier is no identifier: the names alone then decide, as for a certificate
    // without one.
    if (octets.empty() || (*extn_value->identifier & 0x20) != 0) return true;
    zm_der_node* value = nullptr;
    if (parser->new_node(parser->arena, &value) != k_ok) return false;
    value->identifier = const_cast<std::uint8_t*>(octets.data());
    value->parent = extn_value;
    if (parser->match_template(parser, value, k_key_identifier_items, 1) != k_ok) return true;
    *key_id = der_contents(value);
    return true;
  }
  return true;
}

bool is_certificate_label(const char* label) noexcept {
  return std::strcmp(label, "CERTIFICATE") == 0 || std::strcmp(label, "X509 CERTIFICATE") == 0;
}

// The blocks of PEM text read by the toolkit's own PEM reader: the careful path, for text that
// the quick one below does not take (header lines, a body that is not plain Base64).
std::vector<std::vector<std::uint8_t>> read_pem_blocks(byte_span file) {
  std::vector<std::vector<std::uint8_t>> out;
  if (file.size() > static_cast<std::size_t>(INT32_MAX)) return out;
  const zm::owned<BIO> bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
  if (bio == nullptr) throw std::bad_alloc();
  error_queue_scope errors;
  while (true) {
    const std::size_t before = BIO_ctrl_pending(bio.get());
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long body_len = 0;
    const int ok = PEM_read_bio(bio.get(), &label, &header, &body, &body_len);
    const bool wanted = ok == 1 && is_certificate_label(label) && body_len > 0;
    try {
      if (wanted) out.emplace_back(body, body + body_len);
    } catch (...) {
      OPENSSL_free(label);
      OPENSSL_free(header);
      OPENSSL_free(body);
      throw;
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(body);
    // A damaged block ends that block only; the reader has moved past its lines, so go on to
    // the next one. Stop when nothing is left or nothing was consumed.
    const std::size_t after = BIO_ctrl_pending(bio.get());
    if (after == 0 || after >= before) break;
  }
  return out;
}

// The line that starts at `at`: its text without the line feed (and a carriage return before
// it), and where the next line starts.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t* next) noexcept {
  std::size_t end = text.find('\n', at);
  *next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Base64 through the toolkit's decoder, which passes over line breaks and blanks. False for
// any other character, such as a header line's colon.
bool decode_body(std::string_view body, std::vector<std::uint8_t>& out) {
  if (body.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  out.resize(body.size() / 4 * 3 + 3);
  const zm::owned<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  if (ctx == nullptr) throw std::bad_alloc();
  EVP_DecodeInit(ctx.get());
  int n = 0;
  int tail = 0;
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(body.data()),
                       static_cast<int>(body.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return !out.empty();
}

// The quick reading of PEM text as certificate files hold it: BEGIN line, Base64 lines, END line.
// False (the careful reader then takes the whole file) when anything else meets it inside a block.
bool read_plain_pem(std::string_view text, std::vector<std::vector<std::uint8_t>>& out) {
  constexpr std::string_view k_begin = "-----BEGIN ";
  constexpr std::string_view k_end = "-----END ";
  constexpr std::string_view k_dashes = "-----";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = 0;
    const std::string_view line = line_at(text, at, &next);
    at = next;
    if (!line.starts_with(k_begin) || !line.ends_with(k_dashes) || line.size() < k_begin.size() + k_dashes.size())
      continue;
    const std::string_view label = line.substr(k_begin.size(), line.size() - k_begin.size() - k_dashes.size());
    const std::size_t body_start = at;
    std::size_t body_end = std::string_view::npos;
    while (at < text.size()) {
      const std::size_t line_start = at;
      const std::string_view body_line = line_at(text, at, &next);
      at = next;
      if (body_line.starts_with(k_end)) {
        if (body_line.substr(k_end.size()) != std::string(label) + std::string(k_dashes)) return false;
        body_end = line_start;
        break;
      }
      if (body_line.starts_with(k_begin)) return false;
    }
    if (body_end == std::string_view::npos) return false;  // no END line: the careful reader decides
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
    std::vector<std::uint8_t> der;
    if (!decode_body(text.substr(body_start, body_end - body_start), der)) return false;
    out.push_back(std::move(der));
  }
  return true;
}

}  // namespace

std::uint64_t hash_octets(byte_span octets) noexcept {
  // Eight octets a step, multiplied and rotated (the mixing of well-known 64-bit hashes), then
  // the length and a final avalanche: fast over a certificate, and any octet changes the result.
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15u;
  constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Fu;
  std::uint64_t h = 0x27D4EB2F165667C5u ^ (octets.size() * k1);
  std::size_t i = 0;
  for (; i + 8 <= octets.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, octets.data() + i, 8);
    h ^= w * k2;
    h = ((h << 31) | (h >> 33)) * k1;
  }
  std::uint64_t tail = 0;
  for (std::size_t s = 0; i < octets.size(); ++i, s += 8) tail |= std::uint64_t{octets[i]} << s;
  h ^= tail * k2;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 33;
  return h;
}

bool read_cert_facts(byte_span der, cert_facts* facts) noexcept {
  if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  zm_parser* raw = nullptr;
  if (ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 40, 256, &raw) != k_ok) return false;
  const zm::owned<zm_parser> parser(raw);
  if (parser->decode(parser.get(), k_certificate_outline_items, 5) != k_ok) return false;
  // One certificate and nothing after it.
  if (whole_element(parser->root).size() != der.size()) return false;
  if (whole_element(parser->navigate(parser->root, k_tbs)).empty()) return false;
  const byte_span subject = whole_element(parser->navigate(parser->root, k_subject));
  if (subject.empty()) return false;
  byte_span key_id;
  zm_der_node* extensions = parser->navigate(parser->root, k_extensions);
  if (extensions != nullptr && !der_is_absent(extensions) &&
      !find_key_identifier(parser.get(), extensions, &key_id)) {
    return false;
  }
  *facts = {.der_hash = hash_octets(der),
            .subject_hash = hash_octets(subject),
            .key_id_hash = key_id.empty() ? 0 : hash_octets(key_id),
            .subject_offset = static_cast<std::uint32_t>(subject.data() - der.data()),
            .subject_length = static_cast<std::uint32_t>(subject.size()),
            .has_key_id = !key_id.empty()};
  return true;
}

std::vector<std::vector<std::uint8_t>> certificates_of_file(byte_span file) {
  std::vector<std::vector<std::uint8_t>> out;
  if (file.empty()) return out;
  // A DER certificate begins with a SEQUENCE's identifier octet; any other file is PEM text (or
  // nothing).
  cert_facts facts;
  if (file[0] == 0x30 && read_cert_facts(file, &facts)) {
    out.emplace_back(file.begin(), file.end());
    return out;
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  if (read_plain_pem(text, out)) return out;
  return read_pem_blocks(file);
}

bool canonical_name_hash(byte_span name, std::uint32_t* hash) noexcept {
  if (name.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  error_queue_scope errors;
  const unsigned char* p = name.data();
  const zm::owned<X509_NAME> decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size())));
  if (decoded == nullptr) return false;
  int ok = 0;
  const unsigned long h = X509_NAME_hash_ex(decoded.get(), nullptr, nullptr, &ok);
  if (ok != 1) return false;
  *hash = static_cast<std::uint32_t>(h);
  return true;
}

}  // namespace qv::platform::detail
