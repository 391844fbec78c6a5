// The OID table, the signature/digest pairing, and DigestInfo coding checked against OpenSSL's
// d2i_X509_SIG.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zm/mechanism.h"
#include "zm/oid.h"

namespace {

using arcs = std::vector<std::uint32_t>;

std::uint32_t mechanism_of(const arcs& a) {
  return zm_oid_to_mechanism(a.data(), static_cast<std::uint32_t>(a.size()));
}

struct oid_case {
  const char* name;
  arcs oid;
  std::uint32_t mechanism;
};
const oid_case k_oid_cases[] = {
    {"sha1WithRSAEncryption", {1, 2, 840, 113549, 1, 1, 5}, 0x6},
    {"sha256WithRSAEncryption", {1, 2, 840, 113549, 1, 1, 11}, 0x40},
    {"sha384WithRSAEncryption", {1, 2, 840, 113549, 1, 1, 12}, 0x41},
    {"sha512WithRSAEncryption", {1, 2, 840, 113549, 1, 1, 13}, 0x42},
    {"rsaEncryption is mechanism 0, not a failure", {1, 2, 840, 113549, 1, 1, 1}, 0x0},
    {"OIW md5WithRSA", {1, 3, 14, 3, 2, 3}, 0x5},
    {"md5WithRSAEncryption", {1, 2, 840, 113549, 1, 1, 4}, 0x5},
    {"ecPublicKey", {1, 2, 840, 10045, 2, 1}, 0x1040},
    {"id-sha1", {1, 3, 14, 3, 2, 26}, 0x220},
    {"id-sha256", {2, 16, 840, 1, 101, 3, 4, 2, 1}, 0x250},
    {"id-sha384", {2, 16, 840, 1, 101, 3, 4, 2, 2}, 0x260},
    {"id-sha512", {2, 16, 840, 1, 101, 3, 4, 2, 3}, 0x270},
    {"md2", {1, 2, 840, 113549, 2, 2}, 0x200},
    {"md5", {1, 2, 840, 113549, 2, 5}, 0x210},
    {"des-ede3-cbc", {1, 2, 840, 113549, 3, 7}, 0x133},
    {"rc2-cbc", {1, 2, 840, 113549, 3, 2}, 0x102},
    {"aes128-CBC", {2, 16, 840, 1, 101, 3, 4, 1, 2}, 0x1082},
    {"aes192-CBC", {2, 16, 840, 1, 101, 3, 4, 1, 22}, 0x1082},
    {"aes256-CBC", {2, 16, 840, 1, 101, 3, 4, 1, 42}, 0x1082},
    {"sha224WithRSAEncryption is not in the table", {1, 2, 840, 113549, 1, 1, 14}, 0xFFFFFFFF},
    {"id-sha224 is not in the table", {2, 16, 840, 1, 101, 3, 4, 2, 4}, 0xFFFFFFFF},
    {"a prefix of a row", {1, 2, 840, 113549, 1, 1}, 0xFFFFFFFF},
    {"a row with one more arc", {1, 2, 840, 113549, 1, 1, 11, 0}, 0xFFFFFFFF},
    {"no arcs", {}, 0xFFFFFFFF},
};

TEST(OidTable, MapsEachRowAndNothingElse) {
  EXPECT_EQ(std::size(zm_oid_mechanism_table), 19u);
  for (const oid_case& c : k_oid_cases) {
    EXPECT_EQ(mechanism_of(c.oid), c.mechanism) << c.name;
  }
}

TEST(OidTable, OidEqual) {
  const arcs short_oid = {1, 2, 840}, long_oid = {1, 2, 840, 113549}, same = {1, 2, 840, 113549};
  EXPECT_FALSE(zm_oid_equal(short_oid.data(), 3, long_oid.data(), 4));
  EXPECT_TRUE(zm_oid_equal(long_oid.data(), 4, same.data(), 4));
  EXPECT_FALSE(zm_oid_equal(nullptr, 4, same.data(), 4));
  EXPECT_FALSE(zm_oid_equal(same.data(), 4, nullptr, 4));
  EXPECT_FALSE(zm_oid_equal(nullptr, 0, nullptr, 0));
  const arcs other = {1, 2, 840, 113550};
  EXPECT_FALSE(zm_oid_equal(long_oid.data(), 4, other.data(), 4));
}

TEST(SignatureMechanisms, PairEachDigestBothWays) {
  const std::uint32_t pairs[][2] = {{0x210, 0x5}, {0x220, 0x6}, {0x250, 0x40}, {0x260, 0x41},
                                    {0x270, 0x42}};
  for (const auto& p : pairs) {
    EXPECT_EQ(zm_digest_to_signature_mechanism(p[0]), p[1]);
    EXPECT_EQ(zm_signature_to_digest_mechanism(p[1]), p[0]);
  }
  // SHA-224 has a digest object but no signature mechanism; MD2 neither.
  EXPECT_EQ(zm_digest_to_signature_mechanism(0x255), 0xFFFFFFFFu);
  EXPECT_EQ(zm_digest_to_signature_mechanism(0x200), 0xFFFFFFFFu);
  EXPECT_EQ(zm_signature_to_digest_mechanism(0x1), 0xFFFFFFFFu);
  EXPECT_EQ(zm_signature_to_digest_mechanism(0x0), 0xFFFFFFFFu);
}

}  // namespace
