// Inside the store emulation: what a store indexes of each certificate without decoding it into
// the toolkit's objects, and the certificate texts of a store file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::platform::detail {

using byte_span = std::span<const std::uint8_t>;

// A 64-bit hash of octets, for finding equal names and equal certificates in an index; equal
// hashes are always confirmed on the octets themselves (or on the decoded certificate) before
// anything is treated as equal.
std::uint64_t hash_octets(byte_span octets) noexcept;

// The issuer-lookup facts of one DER certificate, read with the message library's own parser:
// the certificate's outer structure, its subject Name and its subject key identifier, nothing
// decoded beyond that.
struct cert_facts {
  std::uint64_t der_hash = 0;      // the whole certificate
  std::uint64_t subject_hash = 0;  // the subject Name's encoding, tag and length included
  std::uint64_t key_id_hash = 0;   // the subjectKeyIdentifier's octets, when has_key_id
  // The subject Name's encoding itself, kept for the comparison under RFC 5280's rules that a
  // search falls back on when no subject is encoded as the issuer it looks for.
  std::vector<std::uint8_t> subject;
  bool has_key_id = false;
};

// True when der is exactly one certificate (a SEQUENCE of definite length holding the
// TBSCertificate, the signature algorithm and the signature, and nothing after it) whose subject
// and extensions can be found; *facts then holds them. Only a shortage of memory throws.
bool read_cert_facts(byte_span der, cert_facts* facts);

// One certificate of a store file, and its facts.
struct file_certificate {
  std::vector<std::uint8_t> der;
  cert_facts facts;
};

// The certificates of a store file: the whole file as one DER certificate, or the body of every
// "CERTIFICATE" (or "X509 CERTIFICATE") block of PEM text, in the file's order, each with its
// facts. Blocks of other kinds and text around them are ignored; a block whose body does not
// decode, or that is no certificate read_cert_facts takes, is passed over. Only a shortage of
// memory throws (std::bad_alloc).
std::vector<file_certificate> certificates_of_file(byte_span file);

// The hash of a subject Name under RFC 5280's comparison of names (7.1: case folding and white
// space of string values, as the toolkit compares them), so that a name written again in another
// case, spacing or string type finds its issuer. False when the toolkit cannot decode the name.
bool canonical_name_hash(byte_span name, std::uint32_t* hash) noexcept;

}  // namespace qv::platform::detail
