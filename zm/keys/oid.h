// Object identifiers as arc arrays: comparison, the table that maps the OIDs met in certificates,
// CMS messages and key blobs to mechanism numbers, and the pairing of each RSA signature mechanism
// with the digest it hashes with.
#pragma once
#include <cstdint>

#include "zm/keys/mechanism.h"

// One row of the OID table.
struct zm_oid_mechanism_entry {
  const std::uint32_t* arcs;
  std::uint32_t count;
  std::uint32_t mechanism;
};

// Nineteen rows; a lookup takes the first row that matches.
extern const zm_oid_mechanism_entry zm_oid_mechanism_table[19];

// True when both arrays are given, the counts are equal and so is every arc.
bool zm_oid_equal(const std::uint32_t* a, std::uint32_t a_count, const std::uint32_t* b,
                  std::uint32_t b_count) noexcept;

// The mechanism of the first table row equal to the arcs (as get_oid leaves them in a node:
// value and value_size); zm::k_no_mechanism when no row is. rsaEncryption gives 0, a valid answer.
std::uint32_t zm_oid_to_mechanism(const std::uint32_t* arcs, std::uint32_t count) noexcept;

// The RSA PKCS #1 v1.5 signature mechanism that signs with a digest mechanism (MD5 0x210 -> 0x5,
// SHA-1 0x220 -> 0x6, SHA-256 0x250 -> 0x40, SHA-384 0x260 -> 0x41, SHA-512 0x270 -> 0x42), and
// back. Anything else, SHA-224 among them (it has no signature mechanism here), gives
// zm::k_no_mechanism; callers that need a known algorithm turn that into 0x423.
std::uint32_t zm_digest_to_signature_mechanism(std::uint32_t digest_mechanism) noexcept;
std::uint32_t zm_signature_to_digest_mechanism(std::uint32_t signature_mechanism) noexcept;

namespace zm {

// 1.2.840.113549.1.1.1, the algorithm of an RSA SubjectPublicKeyInfo (row 5 of the table).
inline constexpr std::uint32_t k_rsa_encryption_arcs[] = {1, 2, 840, 113549, 1, 1, 1};
inline constexpr std::uint32_t k_rsa_encryption_arc_count = 7;

}  // namespace zm
