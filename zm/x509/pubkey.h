// SubjectPublicKeyInfo (RFC 5280 4.1.2.7): decoding the algorithm and the RSA key that follow a
// template match, verifying a signed DER element with such a key, and the exported public-key
// parser.
// Internal: the exported half (what zm/zm.h carries) is pubkey_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include <cstdint>
#include <memory>

#include "zm/core/api.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/core/status.h"

#include "zm/x509/pubkey_abi.h"

// ZM_new_parser over (der, len), the new parser in owner; its status. The certificate and
// public-key parses keep their parser in such an owner until they hand it to the object they
// return.
zm_status zm_new_owned_parser(const std::uint8_t* der, std::uint32_t len, std::uint32_t node_count,
                              std::uint32_t extra_bytes, zm::owned<zm_parser>& owner) noexcept;

// Decodes a matched SubjectPublicKeyInfo SEQUENCE: the algorithm's arcs (an OID outside the OID
// table: 0x423) and the key BIT STRING. A node is hung under the BIT STRING at its first key
// octet; for rsaEncryption it is decoded as the RSAPublicKey, whose modulus and exponent carry
// their raw content octets. Other algorithms leave it undecoded (and a BIT STRING without key
// octets gets none). An RSA key without key octets, or with an empty INTEGER, is refused.
// The RSAPublicKey node's value is a cell in the arena where the first verification with the key
// keeps the toolkit's key for the later ones: whoever owns the tree calls
// zm_x509_release_spki_key before releasing its parser.
zm_status zm_x509_parse_spki(zm_parser* parser, zm_der_node* spki) noexcept;

// Releases the key that verifications kept with a SubjectPublicKeyInfo decoded by
// zm_x509_parse_spki; nothing for any other node. No verification with it may be running.
void zm_x509_release_spki_key(zm_der_node* spki) noexcept;

// Verifies the signature over element's whole DER (identifier to end of contents) with the RSA
// key of spki (decoded by zm_x509_parse_spki), hashing with hash_mechanism (0x210, 0x220, 0x250,
// 0x260 or 0x270). signature is a decoded BIT STRING or OCTET STRING. 0 when it verifies.
zm_status zm_verify_signed_der(zm_der_node* element, zm_der_node* spki,
                               std::uint32_t hash_mechanism, zm_der_node* signature) noexcept;

// PKCS #1 v1.5 verification of digest under signature_mechanism (0x5, 0x6, 0x40, 0x41, 0x42) with
// the decoded RSAPublicKey node rsa_key. The signature octets are a BIT STRING's data (its
// unused-bits octet is not part of them) or an OCTET STRING's contents.
zm_status zm_rsa_verify_with_spki(zm_der_node* rsa_key, const std::uint8_t* digest,
                                  std::uint32_t digest_length, std::uint32_t signature_mechanism,
                                  zm_der_node* signature) noexcept;

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zmix_pubkey> {
  static void free(zmix_pubkey* p) noexcept { ZMIX_release_pubkey(p); }
};
