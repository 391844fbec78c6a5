// The OID table, the signature/digest pairing, and DigestInfo coding checked against OpenSSL's
// d2i_X509_SIG.
#include "zm/keys/digest_info.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/core/ossl.h"

namespace {

using namespace zm;

using arcs = std::vector<std::uint32_t>;
using bytes = std::vector<std::uint8_t>;

// Passes the number of arcs, not of octets. An empty vector goes through as a count of 0, which is
// how the "no arcs" case reaches the lookup.
std::uint32_t mechanism_of(const arcs& a) {
  return zm_oid_to_mechanism(a.data(), static_cast<std::uint32_t>(a.size()));
}

// One lookup and its expected result. The name is used only in the failure message, and 0xFFFFFFFF
// in the last field stands for an OID that the table does not hold.
struct oid_case {
  const char* name;
  arcs oid;
  std::uint32_t mechanism;
};
// Several OIDs may share one mechanism: both MD5-with-RSA OIDs give 0x5 and the three AES key
// sizes all give 0x1082, so the mapping cannot be inverted. A result of 0 is a real answer, and
// callers have to compare with 0xFFFFFFFF to detect a miss. The prefix and the one-arc-longer rows
// fail if the lookup stops comparing arc counts.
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
  // Nineteen of the cases above expect a mechanism, each for a different OID, so this count ties
  // the table to them: a row added to the table without a case here fails the test.
  EXPECT_EQ(std::size(zm_oid_mechanism_table), 19u);
  for (const oid_case& c : k_oid_cases) {
    EXPECT_EQ(mechanism_of(c.oid), c.mechanism) << c.name;
  }
}

TEST(OidTable, OidEqual) {
  // The short OID is a prefix of the long one, so only the count tells them apart. The third has
  // the same arcs in separate storage, so equality must come from the contents and not from the
  // address.
  const arcs short_oid = {1, 2, 840}, long_oid = {1, 2, 840, 113549}, same = {1, 2, 840, 113549};
  EXPECT_FALSE(zm_oid_equal(short_oid.data(), 3, long_oid.data(), 4));
  EXPECT_TRUE(zm_oid_equal(long_oid.data(), 4, same.data(), 4));
  // A null side compares unequal whatever its count, even against another null with no arcs, so
  // two absent OIDs do not count as a match.
  EXPECT_FALSE(zm_oid_equal(nullptr, 4, same.data(), 4));
  EXPECT_FALSE(zm_oid_equal(same.data(), 4, nullptr, 4));
  EXPECT_FALSE(zm_oid_equal(nullptr, 0, nullptr, 0));
  // Same count, and only the last arc differs, by one.
  const arcs other = {1, 2, 840, 113550};
  EXPECT_FALSE(zm_oid_equal(long_oid.data(), 4, other.data(), 4));
}

TEST(SignatureMechanisms, PairEachDigestBothWays) {
  // Digest mechanism first, signature mechanism second. The loop looks each pair up in both
  // directions, so the two functions must be inverses of each other on these five.
  const std::uint32_t pairs[][2] = {
      {0x210, 0x5}, {0x220, 0x6}, {0x250, 0x40}, {0x260, 0x41}, {0x270, 0x42}};
  for (const auto& p : pairs) {
    EXPECT_EQ(zm_digest_to_signature_mechanism(p[0]), p[1]);
    EXPECT_EQ(zm_signature_to_digest_mechanism(p[1]), p[0]);
  }
  // SHA-224 has a digest object but no signature mechanism; MD2 neither.
  EXPECT_EQ(zm_digest_to_signature_mechanism(0x255), 0xFFFFFFFFu);
  EXPECT_EQ(zm_digest_to_signature_mechanism(0x200), 0xFFFFFFFFu);
  // Neither value has a digest. 0x0 is what the OID table gives for rsaEncryption, so a plain RSA
  // OID must not appear to name a digest here.
  EXPECT_EQ(zm_signature_to_digest_mechanism(0x1), 0xFFFFFFFFu);
  EXPECT_EQ(zm_signature_to_digest_mechanism(0x0), 0xFFFFFFFFu);
}

// DigestInfo.

bytes digest_pattern(std::size_t n) {
  // The octets count up from 0xA0, so a shifted or shortened digest differs from the expected one.
  // The longest digest used here, 64 octets, ends at 0xDF, well before the values would wrap.
  bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
  return d;
}

// Encodes through the library and writes the DER out, as a caller would.
bytes encode(const arcs& oid, const bytes& digest, zm_status* status = nullptr) {
  // Starts null so that the check on the failure path can show that a refused call hands out no
  // encoder.
  zm_encoder* encoder = nullptr;
  const zm_status s =
      ZM_encode_digest_info(oid.data(), static_cast<std::uint32_t>(oid.size()), digest.data(),
                            static_cast<std::uint32_t>(digest.size()), &encoder);
  // Stored before the early return, so a caller that expects a refusal can read it. Without a
  // status pointer a refusal shows only as an empty result.
  if (status != nullptr) *status = s;
  if (s != 0) {
    EXPECT_EQ(encoder, nullptr);
    return {};
  }
  // The length has to be computed first: write is given no buffer size, so the buffer must already
  // have room for the whole encoding.
  const std::uint32_t size = encoder->compute_length(encoder, encoder->root);
  bytes der(size);
  EXPECT_EQ(encoder->write(encoder, encoder->root, der.data()), 0);
  ZM_release_digest_encoder(encoder);
  return der;
}

// Holds copies of the decoded values, so it stays valid after the parser is released. The status
// starts at -1 so that a result nobody filled in does not read as success.
struct decoded_digest_info {
  zm_status status = -1;
  arcs algorithm;
  bytes digest;
};

decoded_digest_info parse(const bytes& der) {
  decoded_digest_info result;
  zm_parser* parser = nullptr;
  result.status = ZM_parse_digest_info(der.data(), static_cast<std::uint32_t>(der.size()), &parser);
  if (result.status != 0) {
    EXPECT_EQ(parser, nullptr);
    return result;
  }
  const zm_der_node* oid = parser->navigate(parser->root, zm::k_digest_info_algorithm_path);
  const zm_der_node* digest = parser->navigate(parser->root, zm::k_digest_info_digest_path);
  // The two nodes measure their values differently: value_size counts 32-bit arcs for the OID and
  // octets for the digest.
  const auto* a = static_cast<const std::uint32_t*>(oid->value);
  const auto* d = static_cast<const std::uint8_t*>(digest->value);
  // Both values are copied out before the parser that holds the nodes is released.
  result.algorithm.assign(a, a + oid->value_size);
  result.digest.assign(d, d + digest->value_size);
  ZM_release_digest_parser(parser);
  return result;
}

// A DigestInfo as OpenSSL writes it, with NULL parameters (RFC 8017 9.2 note 1).
bytes openssl_digest_info(int nid, const bytes& digest) {
  zm::owned<X509_SIG> sig(X509_SIG_new());
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // The two pointers refer to fields inside sig, so setting them fills in sig itself and neither
  // is freed separately.
  X509_SIG_getm(sig.get(), &algorithm, &octets);
  EXPECT_EQ(X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr), 1);
  EXPECT_EQ(ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size())), 1);
  // A null output pointer makes i2d allocate the buffer, which is why it is copied and then freed
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509_SIG(sig.get(), &der);
  EXPECT_GT(len, 0);
  bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

const arcs k_id_sha256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};

TEST(DigestInfo, EncodesTheOidAloneWithoutNullParameters) {
  const bytes digest = digest_pattern(32);
  const bytes der = encode(k_id_sha256, digest);
  // The inner length 0x0B is 2 + 9 for the OID element. The outer 0x2F is 47: 13 for the algorithm
  // SEQUENCE and 34 for the OCTET STRING, giving 49 octets with the outer header. NULL parameters
  // would add two octets to both lengths.
  bytes want = {0x30, 0x2F, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  want.insert(want.end(), digest.begin(), digest.end());
  EXPECT_EQ(der.size(), 49u);
  EXPECT_EQ(der, want);
}

TEST(DigestInfo, EncodingDecodesWithOpenSsl) {
  struct encode_case {
    int nid;
    arcs oid;
    std::size_t digest_len;
  };
  // Even the longest digest keeps the content short: 13 + 2 + 64 is 79 octets, so each length here
  // fits the one-octet form.
  const encode_case cases[] = {
      {NID_md5, {1, 2, 840, 113549, 2, 5}, 16},
      {NID_sha1, {1, 3, 14, 3, 2, 26}, 20},
      {NID_sha256, k_id_sha256, 32},
      {NID_sha384, {2, 16, 840, 1, 101, 3, 4, 2, 2}, 48},
      {NID_sha512, {2, 16, 840, 1, 101, 3, 4, 2, 3}, 64},
  };
  for (const encode_case& c : cases) {
    SCOPED_TRACE(OBJ_nid2sn(c.nid));
    const bytes digest = digest_pattern(c.digest_len);
    const bytes der = encode(c.oid, digest);
    // d2i advances this pointer past what it consumed. The later comparison with the end of the
    // buffer shows that no octets trail the structure.
    const unsigned char* p = der.data();
    zm::owned<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(sig);
    EXPECT_EQ(p, der.data() + der.size());
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* octets = nullptr;
    // The pointers are borrowed from sig and must not be freed.
    X509_SIG_get0(sig.get(), &algorithm, &octets);
    const ASN1_OBJECT* object = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(&object, &parameter_type, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(object), c.nid);
    EXPECT_EQ(parameter_type, V_ASN1_UNDEF) << "no parameters element at all";
    EXPECT_EQ(bytes(octets->data, octets->data + octets->length), digest);
  }
}

TEST(DigestInfo, EncodeRefusals) {
  const bytes digest = digest_pattern(20);
  zm_status s = 0;
  // DER packs the first two arcs into one number, so an OID needs at least two arcs.
  encode({1}, digest, &s);
  EXPECT_EQ(s, k_der_unencodable) << "a single arc";
  // The first arc can be only 0, 1 or 2.
  encode({3, 1}, digest, &s);
  EXPECT_EQ(s, k_der_unencodable) << "first arc above 2";
  // Shared by both calls below, and still null after them: a refused argument creates no encoder.
  zm_encoder* encoder = nullptr;
  EXPECT_EQ(ZM_encode_digest_info(nullptr, 2, digest.data(), 20, &encoder), k_bad_argument);
  EXPECT_EQ(ZM_encode_digest_info(k_id_sha256.data(), 9, nullptr, 20, &encoder), k_bad_argument);
  EXPECT_EQ(encoder, nullptr);
  ZM_release_digest_encoder(nullptr);
}

TEST(DigestInfo, ParsesWithAndWithoutNullParameters) {
  const bytes digest = digest_pattern(20);
  const decoded_digest_info with_null = parse(openssl_digest_info(NID_sha1, digest));
  // The library's own encoder supplies the form without parameters, and OpenSSL the form with
  // NULL. Both must give the same algorithm and digest.
  const decoded_digest_info without = parse(encode({1, 3, 14, 3, 2, 26}, digest));
  ASSERT_EQ(with_null.status, 0);
  ASSERT_EQ(without.status, 0);
  EXPECT_EQ(with_null.algorithm, (arcs{1, 3, 14, 3, 2, 26}));
  EXPECT_EQ(mechanism_of(with_null.algorithm), 0x220u);
  EXPECT_EQ(with_null.digest, digest);
  EXPECT_EQ(without.algorithm, with_null.algorithm);
  EXPECT_EQ(without.digest, with_null.digest);
}

TEST(DigestInfo, ParametersOfAnyKindAreAccepted) {
  // SEQUENCE { SEQUENCE { OID md5, SEQUENCE { INTEGER 1 } }, OCTET STRING 01 02 }
  const bytes der = {0x30, 0x15, 0x30, 0x0F, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                     0x02, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01, 0x04, 0x02, 0x01, 0x02};
  const decoded_digest_info got = parse(der);
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(mechanism_of(got.algorithm), 0x210u);
  // Two octets are far short of an MD5 digest, yet they are accepted: the parser does not compare
  // the digest's length with the algorithm, so a caller that needs this has to check it.
  EXPECT_EQ(got.digest, (bytes{0x01, 0x02}));
}

TEST(DigestInfo, ParseRefusesWhatIsNotADigestInfo) {
  struct bad_case {
    const char* name;
    bytes der;
  };
  // The lengths in the first five cases are consistent, so the refusal must come from the wrong or
  // missing elements. The last two break the framing itself: one has no length octet, the other
  // claims 127 octets where two follow.
  const bad_case cases[] = {
      {"algorithm is an OID, not a SEQUENCE",
       {0x30, 0x0D, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x04, 0x04, 1, 2, 3, 4}},
      {"digest is an INTEGER",
       {0x30, 0x0D, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x02, 0x02, 1, 2}},
      {"digest missing", {0x30, 0x09, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A}},
      {"empty algorithm", {0x30, 0x06, 0x30, 0x00, 0x04, 0x02, 0x01, 0x02}},
      {"empty outer SEQUENCE", {0x30, 0x00}},
      {"lone identifier", {0x30}},
      {"outer length overruns", {0x30, 0x7F, 0x30, 0x00}},
  };
  for (const bad_case& c : cases) {
    // parse also checks that each refusal leaves the parser pointer null.
    EXPECT_NE(parse(c.der).status, 0) << c.name;
  }
  zm_parser* parser = nullptr;
  EXPECT_EQ(ZM_parse_digest_info(nullptr, 10, &parser), k_bad_argument);
  EXPECT_EQ(parser, nullptr);
  ZM_release_digest_parser(nullptr);
}

TEST(DigestInfo, EveryTruncationIsRefused) {
  // The OpenSSL form is used because it includes the NULL parameters, so the cuts also fall inside
  // and just after that element.
  const bytes whole = openssl_digest_info(NID_sha256, digest_pattern(32));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // A heap copy of exactly n octets, so the sanitizer sees any read past it.
    std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    prefix.shrink_to_fit();
    EXPECT_NE(parse(prefix).status, 0) << n << " octets";
  }
  // The control: the uncut input parses, so the refusals above are due to the missing octets.
  EXPECT_EQ(parse(whole).status, 0);
}

}  // namespace
