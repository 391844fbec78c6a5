#include "certstore/cert_facts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <string_view>

#include "platform/ossl_owned.h"
#include "zm/der/der_node.h"

namespace qv::platform::detail {
namespace {

using zm::der_read_header;
using zm::k_ok;

// id-ce-subjectKeyIdentifier (2.5.29.14), as its content octets.
constexpr std::uint8_t k_subject_key_id_oid[] = {0x55, 0x1D, 0x0E};

// One element read with the DER layer's own header reader: its identifier octet, its contents,
// and the octets after it within the enclosing span.
struct element {
  std::uint8_t identifier = 0;
  byte_span contents;
  byte_span rest;
};

bool read_element(byte_span within, element* out) noexcept {
  if (within.size() < 2) return false;
  std::uint32_t length = 0;
  std::uint8_t* contents = nullptr;
  std::uint8_t* next = nullptr;
  const std::uint8_t* last = within.data() + within.size() - 1;
  if (der_read_header(within.data() + 1, last, &length, &contents, &next) != k_ok) return false;
  // DER lengths only: an element of indefinite length has no contents to take here.
  const std::uint8_t* const end = within.data() + within.size();
  if (within[1] == 0x80 || contents == nullptr || contents > end ||
      length > static_cast<std::size_t>(end - contents))
    return false;
  out->identifier = within[0];
  out->contents = {contents, length};
  out->rest = within.subspan(static_cast<std::size_t>(contents - within.data()) + length);
  return true;
}

// The subject key identifier in an Extensions SEQUENCE (RFC 5280 4.1.2.9, 4.2.1.2). False when
// the list is not a SEQUENCE of Extension SEQUENCEs. A damaged identifier is no identifier: the
// names alone then decide, as for a certificate without one.
bool find_key_identifier(byte_span list_octets, byte_span* key_id) noexcept {
  element list;
  if (!read_element(list_octets, &list) || list.identifier != 0x30 || !list.rest.empty())
    return false;
  for (byte_span rest = list.contents; !rest.empty();) {
    element extension;
    if (!read_element(rest, &extension) || extension.identifier != 0x30) return false;
    rest = extension.rest;
    element id;
    if (!read_element(extension.contents, &id) || id.identifier != 0x06) return false;
    if (id.contents.size() != sizeof k_subject_key_id_oid ||
        std::memcmp(id.contents.data(), k_subject_key_id_oid, sizeof k_subject_key_id_oid) != 0) {
      continue;
    }
    // extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING holding the KeyIdentifier.
    element value;
    if (!read_element(id.rest, &value)) return true;
    if (value.identifier == 0x01 && !read_element(value.rest, &value)) return true;
    element identifier;
    if (value.identifier != 0x04 || !read_element(value.contents, &identifier) ||
        identifier.identifier != 0x04)
      return true;
    *key_id = identifier.contents;
    return true;
  }
  return true;
}

bool is_certificate_label(std::string_view label) noexcept {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The blocks of PEM text read by the toolkit's own PEM reader: the careful path, for text that
// the quick one below does not take (header lines, a body that is not plain Base64).
std::vector<std::vector<std::uint8_t>> read_pem_blocks(byte_span file) {
  std::vector<std::vector<std::uint8_t>> out;
  if (file.size() > static_cast<std::size_t>(INT32_MAX)) return out;
  const owned<BIO> bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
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

// Base64 through the toolkit's block decoder, once the line breaks are taken out. False for any
// other character (a blank, a header line's colon) or padding in the middle: the careful reader
// then takes the file.
bool decode_body(std::string_view body, std::vector<std::uint8_t>& out) {
  std::string flat;
  flat.reserve(body.size());
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::size_t stop = end;
    if (stop > at && body[stop - 1] == '\r') --stop;
    flat.append(body.data() + at, stop - at);
    at = end + 1;
  }
  if (flat.empty() || flat.size() % 4 != 0 || flat.size() > static_cast<std::size_t>(INT32_MAX))
    return false;
  std::size_t padding = 0;
  while (padding < 2 && flat[flat.size() - 1 - padding] == '=') ++padding;
  if (flat.find('=') < flat.size() - padding) return false;
  out.resize(flat.size() / 4 * 3);
  if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(flat.data()),
                      static_cast<int>(flat.size())) != static_cast<int>(out.size())) {
    return false;
  }
  out.resize(out.size() - padding);  // the block decoder writes the padding out as zero octets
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
    if (!line.starts_with(k_begin) || !line.ends_with(k_dashes) ||
        line.size() < k_begin.size() + k_dashes.size())
      continue;
    const std::string_view label =
        line.substr(k_begin.size(), line.size() - k_begin.size() - k_dashes.size());
    const std::size_t body_start = at;
    std::size_t body_end = std::string_view::npos;
    while (at < text.size()) {
      const std::size_t line_start = at;
      const std::string_view body_line = line_at(text, at, &next);
      at = next;
      if (body_line.starts_with(k_end)) {
        if (body_line.substr(k_end.size()) != std::string(label) + std::string(k_dashes))
          return false;
        body_end = line_start;
        break;
      }
      if (body_line.starts_with(k_begin)) return false;
    }
    if (body_end == std::string_view::npos)
      return false;  // no END line: the careful reader decides
    if (!is_certificate_label(label)) continue;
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

bool read_cert_facts(byte_span der, cert_facts* facts) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue } and nothing
  // after it (RFC 5280 4.1).
  element certificate;
  if (!read_element(der, &certificate) || certificate.identifier != 0x30 ||
      !certificate.rest.empty())
    return false;
  element tbs;
  element algorithm;
  element signature;
  if (!read_element(certificate.contents, &tbs) || tbs.identifier != 0x30 ||
      !read_element(tbs.rest, &algorithm) || algorithm.identifier != 0x30 ||
      !read_element(algorithm.rest, &signature) || signature.identifier != 0x03 ||
      !signature.rest.empty()) {
    return false;
  }
  // TBSCertificate: [0] version OPTIONAL, serialNumber, signature, issuer, validity, subject,
  // subjectPublicKeyInfo, then the optional [1], [2] and [3] (extensions).
  element field;
  if (!read_element(tbs.contents, &field)) return false;
  if (field.identifier == 0xA0 && !read_element(field.rest, &field)) return false;
  if (field.identifier != 0x02) return false;
  constexpr std::uint8_t k_sequence_fields = 5;  // signature, issuer, validity, subject, SPKI
  byte_span subject;
  for (std::uint8_t i = 0; i < k_sequence_fields; ++i) {
    const byte_span at = field.rest;
    if (!read_element(at, &field) || field.identifier != 0x30) return false;
    if (i == 3) subject = at.first(at.size() - field.rest.size());
  }
  byte_span key_id;
  for (byte_span rest = field.rest; !rest.empty(); rest = field.rest) {
    if (!read_element(rest, &field)) return false;
    if (field.identifier == 0xA3 && !find_key_identifier(field.contents, &key_id)) return false;
  }
  *facts = {.der_hash = hash_octets(der),
            .subject_hash = hash_octets(subject),
            .key_id_hash = key_id.empty() ? 0 : hash_octets(key_id),
            .subject = std::vector<std::uint8_t>(subject.begin(), subject.end()),
            .has_key_id = !key_id.empty()};
  return true;
}

std::vector<file_certificate> certificates_of_file(byte_span file) {
  std::vector<file_certificate> out;
  if (file.empty()) return out;
  // A DER certificate begins with a SEQUENCE's identifier octet; any other file is PEM text (or
  // nothing).
  if (cert_facts facts; file[0] == 0x30 && read_cert_facts(file, &facts)) {
    out.push_back(
        {.der = std::vector<std::uint8_t>(file.begin(), file.end()), .facts = std::move(facts)});
    return out;
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::vector<std::vector<std::uint8_t>> blocks;
  if (!read_plain_pem(text, blocks)) blocks = read_pem_blocks(file);
  for (std::vector<std::uint8_t>& der : blocks) {
    cert_facts facts;
    if (read_cert_facts(der, &facts))
      out.push_back({.der = std::move(der), .facts = std::move(facts)});
  }
  return out;
}

bool canonical_name_hash(byte_span name, std::uint32_t* hash) noexcept {
  if (name.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  error_queue_scope errors;
  const unsigned char* p = name.data();
  const owned<X509_NAME> decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size())));
  if (decoded == nullptr) return false;
  int ok = 0;
  const unsigned long h = X509_NAME_hash_ex(decoded.get(), nullptr, nullptr, &ok);
  if (ok != 1) return false;
  *hash = static_cast<std::uint32_t>(h);
  return true;
}

}  // namespace qv::platform::detail
