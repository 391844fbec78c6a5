/*
 * Maps object identifiers, held as arrays of 32-bit arcs, to mechanism numbers, and pairs RSA
 * signature mechanisms with their digests. Both jobs are linear searches over constant tables,
 * with k_no_mechanism as the answer when no row fits. The OID table is put together from constant
 * arc arrays, and zm_oid_equal decides each match in it. Nothing here changes at run time, so the
 * lookups need no set-up call and share no mutable state.
 */
#include "zm/keys/oid.h"

#include <cstring>

namespace {

constexpr std::uint32_t k_sha1_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
constexpr std::uint32_t k_sha256_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
constexpr std::uint32_t k_sha512_rsa[] = {1, 2, 840, 113549, 1, 1, 13};
constexpr std::uint32_t k_sha384_rsa[] = {1, 2, 840, 113549, 1, 1, 12};
constexpr std::uint32_t k_md5_rsa_oiw[] = {1, 3, 14, 3, 2, 3};
constexpr std::uint32_t k_md5_rsa[] = {1, 2, 840, 113549, 1, 1, 4};
constexpr std::uint32_t k_ec_public_key[] = {1, 2, 840, 10045, 2, 1};
constexpr std::uint32_t k_id_sha1[] = {1, 3, 14, 3, 2, 26};
constexpr std::uint32_t k_id_sha256[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
constexpr std::uint32_t k_id_sha384[] = {2, 16, 840, 1, 101, 3, 4, 2, 2};
constexpr std::uint32_t k_id_sha512[] = {2, 16, 840, 1, 101, 3, 4, 2, 3};
constexpr std::uint32_t k_md2[] = {1, 2, 840, 113549, 2, 2};
constexpr std::uint32_t k_md5[] = {1, 2, 840, 113549, 2, 5};
constexpr std::uint32_t k_des_ede3_cbc[] = {1, 2, 840, 113549, 3, 7};
constexpr std::uint32_t k_rc2_cbc[] = {1, 2, 840, 113549, 3, 2};
constexpr std::uint32_t k_aes128_cbc[] = {2, 16, 840, 1, 101, 3, 4, 1, 2};
constexpr std::uint32_t k_aes192_cbc[] = {2, 16, 840, 1, 101, 3, 4, 1, 22};
constexpr std::uint32_t k_aes256_cbc[] = {2, 16, 840, 1, 101, 3, 4, 1, 42};

// Takes the arc count from the array's type, so a row cannot disagree with its array:
// k_md5_rsa_oiw gives 6, k_md5_rsa 7. The row keeps a pointer to the array, which therefore has to
// have static storage.
template <std::size_t n>
constexpr zm_oid_mechanism_entry row(const std::uint32_t (&arcs)[n], std::uint32_t m) {
  return {arcs, static_cast<std::uint32_t>(n), m};
}

// Each RSA signature mechanism with the digest it hashes with.
struct signature_digest_pair {
  std::uint32_t signature;
  std::uint32_t digest;
};
// Each signature and each digest stands in one row only, which makes the lookup unambiguous in
// both directions.
constexpr signature_digest_pair k_signature_digests[] = {
    {zm::k_ckm_md5_rsa_pkcs, zm::k_ckm_md5},       {zm::k_ckm_sha1_rsa_pkcs, zm::k_ckm_sha_1},
    {zm::k_ckm_sha256_rsa_pkcs, zm::k_ckm_sha256}, {zm::k_ckm_sha384_rsa_pkcs, zm::k_ckm_sha384},
    {zm::k_ckm_sha512_rsa_pkcs, zm::k_ckm_sha512},
};

}  // namespace

// The order is part of the contract: lookups stop at the first row that matches.
const zm_oid_mechanism_entry zm_oid_mechanism_table[19] = {
    row(k_sha1_rsa, zm::k_ckm_sha1_rsa_pkcs),
    row(k_sha256_rsa, zm::k_ckm_sha256_rsa_pkcs),
    row(k_sha512_rsa, zm::k_ckm_sha512_rsa_pkcs),
    row(k_sha384_rsa, zm::k_ckm_sha384_rsa_pkcs),
    row(zm::k_rsa_encryption_arcs, zm::k_ckm_rsa_pkcs_key_pair_gen),
    row(k_md5_rsa_oiw, zm::k_ckm_md5_rsa_pkcs),
    row(k_md5_rsa, zm::k_ckm_md5_rsa_pkcs),
    row(k_ec_public_key, zm::k_ckm_ec_key_pair_gen),
    row(k_id_sha1, zm::k_ckm_sha_1),
    row(k_id_sha256, zm::k_ckm_sha256),
    row(k_id_sha384, zm::k_ckm_sha384),
    row(k_id_sha512, zm::k_ckm_sha512),
    row(k_md2, zm::k_ckm_md2),
    row(k_md5, zm::k_ckm_md5),
    row(k_des_ede3_cbc, zm::k_ckm_des3_cbc),
    row(k_rc2_cbc, zm::k_ckm_rc2_cbc),
    row(k_aes128_cbc, zm::k_ckm_aes_cbc),
    row(k_aes192_cbc, zm::k_ckm_aes_cbc),
    row(k_aes256_cbc, zm::k_ckm_aes_cbc),
};

bool zm_oid_equal(const std::uint32_t* a, std::uint32_t a_count, const std::uint32_t* b,
                  std::uint32_t b_count) noexcept {
  if (a == nullptr || b == nullptr || a_count != b_count) return false;
  // The counts are equal here, so one byte count covers both arrays; it is widened to size_t
  // before the multiplication.
  return std::memcmp(a, b, std::size_t{a_count} * sizeof(std::uint32_t)) == 0;
}

// Several OIDs may share a mechanism: 1.3.14.3.2.3 and 1.2.840.113549.1.1.4 both give 0x5, and the
// three AES-CBC OIDs all give 0x1082, so the key length cannot be told from the result. NULL arcs
// equal no row and give k_no_mechanism.
std::uint32_t zm_oid_to_mechanism(const std::uint32_t* arcs, std::uint32_t count) noexcept {
  for (const zm_oid_mechanism_entry& entry : zm_oid_mechanism_table) {
    if (zm_oid_equal(entry.arcs, entry.count, arcs, count)) return entry.mechanism;
  }
  return zm::k_no_mechanism;
}

std::uint32_t zm_digest_to_signature_mechanism(std::uint32_t digest_mechanism) noexcept {
  for (const signature_digest_pair& pair : k_signature_digests) {
    if (pair.digest == digest_mechanism) return pair.signature;
  }
  return zm::k_no_mechanism;
}

std::uint32_t zm_signature_to_digest_mechanism(std::uint32_t signature_mechanism) noexcept {
  for (const signature_digest_pair& pair : k_signature_digests) {
    if (pair.signature == signature_mechanism) return pair.digest;
  }
  return zm::k_no_mechanism;
}
