// The verification commands on altered messages, on certificates against the stores, and with
// stores that cannot be read.
#include <algorithm>

#include "tests/verify/verify_test_util.h"

namespace {

using namespace qv::test;

constexpr std::uint64_t k_untrusted = 74;

// The offset of the first occurrence of needle in haystack.
std::size_t find(const bytes& haystack, const bytes& needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  EXPECT_NE(it, haystack.end());
  return static_cast<std::size_t>(it - haystack.begin());
}

const bytes k_oid_data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
// The contentType attribute: its type and its value, id-data.
const bytes k_content_type_attribute = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03, 0x31, 0x0B,
                                        0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

class Verification : public VerifyTest {
 protected:
  void SetUp() override {
    VerifyTest::SetUp();
    trust_root();
    content_ = read_text(verify_data("content.txt"));
    leaf_ = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  }
  std::uint64_t embedded(const bytes& der) { return reason_of(request(k_attributes, pem("CMS", der))); }
  std::uint64_t detached(const bytes& der, const std::string& content, const std::string& cert) {
    return reason_of(document_request(pem("CMS", der), content, "false", cert));
  }
  std::string content_;
  std::string leaf_;
};

TEST_F(Verification, AlteredMessagesFailWhereTheyWereAltered) {
  const bytes der = read_file(verify_data("attached_sha256.der"));
  ASSERT_EQ(embedded(der), 0u);

  // One byte of the embedded content: the messageDigest attribute no longer matches.
  bytes tampered = der;
  tampered[find(der, bytes(content_.begin(), content_.begin() + 8))] ^= 0x01;
  EXPECT_EQ(embedded(tampered), zm::k_cms_digest_mismatch);

  // The eContentType (the first id-data in the message; the ContentInfo says signedData) made
  // id-digestedData: the signed contentType attribute no longer matches it.
  bytes retyped = der;
  retyped[find(der, k_oid_data) + k_oid_data.size() - 1] = 0x05;
  EXPECT_EQ(embedded(retyped), zm::k_cms_content_type_mismatch);

  // The contentType attribute itself changed: it is signed, so the signature fails first.
  bytes attribute = der;
  attribute[find(der, k_content_type_attribute) + k_content_type_attribute.size() - 1] = 0x05;
  EXPECT_EQ(embedded(attribute) & 0xFFFF, zm::k_rsa_verify);
  EXPECT_EQ(detached(attribute, content_, leaf_) & 0xFFFF, zm::k_rsa_verify);
}

TEST_F(Verification, DetachedCheckTakesTheGivenContentAndCertificate) {
  const bytes detached_der = read_file(verify_data("detached_sha256.der"));
  const bytes attached_der = read_file(verify_data("attached_sha256.der"));
  std::string other = content_;
  other[0] ^= 0x01;
  EXPECT_EQ(detached(detached_der, content_, leaf_), 0u);
  EXPECT_EQ(detached(detached_der, other, leaf_), zm::k_cms_digest_mismatch);
  // With a message that embeds its content, the given content is the one verified.
  EXPECT_EQ(detached(attached_der, other, leaf_), zm::k_cms_digest_mismatch);
  EXPECT_EQ(detached(attached_der, content_, leaf_), 0u);
  // A key that did not sign: the RSA verification's status, the toolkit's error above it.
  const std::uint64_t wrong = detached(detached_der, content_, pem("CERTIFICATE", read_file(cert_data("root_ca.der"))));
  EXPECT_EQ(wrong & 0xFFFF, zm::k_rsa_verify);
  EXPECT_EQ(wrong >> 32, 0u);
  // The certificate is not matched with the signer identifier: another name on the same key
  // passes, and so does one whose authority no store holds or that has expired.
  EXPECT_EQ(detached(detached_der, content_, pem("CERTIFICATE", read_file(cert_data("leaf_other_ca.der")))), 0u);
  EXPECT_EQ(detached(detached_der, content_, pem("CERTIFICATE", read_file(cert_data("leaf_1990s.der")))), 0u);
  // A certificate text that is no certificate: the library's status.
  EXPECT_GE(detached(detached_der, content_, "not a certificate"), 0x400u);
  // The empty content is a content too.
  EXPECT_EQ(detached(detached_der, "", leaf_), zm::k_cms_digest_mismatch);
}

TEST_F(Verification, EmbeddedCheckNeedsATrustedSignerInTheMessageAndTheContent) {
  // The signature holds, but nothing in the stores issued the signer.
  EXPECT_EQ(embedded(read_file(verify_data("untrusted.der"))), k_untrusted);
  // The intermediate is in no store: its leaf is not trusted, although the root is.
  EXPECT_EQ(embedded(read_file(verify_data("via_inter.der"))), k_untrusted);
  store("CA", cert_data("inter_ca.der"));
  EXPECT_EQ(embedded(read_file(verify_data("via_inter.der"))), 0u);
  // A detached signature with a trusted signer whose signature verifies: no content to check.
  EXPECT_EQ(embedded(read_file(verify_data("detached_sha256.der"))), zm::k_cms_no_content);
}

TEST_F(Verification, StoresThatCannotBeReadGiveKind73) {
  const std::string leaf = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  // The store's path is a file: ERROR_PATH_NOT_FOUND (3) above kind 73.
  std::ofstream(root_ / "not-a-folder") << "x";
  setenv("QUORVEX_CERTSTORE", (root_ / "not-a-folder").c_str(), 1);
  EXPECT_EQ(reason_of(request(k_trust, leaf)), (3u << 8) | 73u);
  EXPECT_EQ(embedded(read_file(verify_data("attached_sha256.der"))), (3u << 8) | 73u);
  // Neither the detached check nor a message without the signer's certificate opens a store.
  EXPECT_EQ(detached(read_file(verify_data("detached_sha256.der")), content_, leaf), 0u);
  EXPECT_EQ(embedded(read_file(verify_data("nocerts_sha256.der"))), zm::k_cms_no_certificate);
}

struct trust_case {
  const char* name;
  std::string certificate;  // a path
  std::vector<std::pair<fs::path, std::string>> ca;    // file, name in the store
  std::vector<std::pair<fs::path, std::string>> root;
  std::uint64_t reason;
};

TEST_F(VerifyTest, TrustLooksOneLevelUpInCaThenRoot) {
  const fs::path root = cert_data("root_ca.der");
  const fs::path inter = cert_data("inter_ca.der");
  const fs::path impostor = verify_data("impostor_inter.der");
  const fs::path stray = verify_data("stray_root_name.der");
  const trust_case rows[] = {
      {"self-signed root in Root", root, {}, {{root, "root.der"}}, 0},
      {"intermediate issued by a root", inter, {}, {{root, "root.der"}}, 0},
      {"leaf of an intermediate in CA", cert_data("leaf_via_inter.der"), {{inter, "inter.der"}}, {}, 0},
      {"leaf of an intermediate in no store", cert_data("leaf_via_inter.der"), {}, {{root, "root.der"}}, k_untrusted},
      {"the root is not the leaf's issuer: one level only", cert_data("leaf_via_inter.der"), {}, {{root, "root.der"}, {inter, "x.crt"}}, 0},
      {"impostor with the intermediate's name and key identifier", cert_data("leaf_via_inter.der"),
       {{impostor, "impostor.der"}}, {{root, "root.der"}}, k_untrusted},
      {"impostor passed over for the intermediate after it", cert_data("leaf_via_inter.der"),
       {{impostor, "a.der"}, {inter, "b.der"}}, {}, 0},
      {"issuer by name whose key did not sign", cert_data("leaf_forged_issuer.der"), {}, {{root, "root.der"}}, k_untrusted},
      {"unknown authority", cert_data("leaf_other_ca.der"), {{inter, "inter.der"}}, {{root, "root.der"}}, k_untrusted},
      {"expired, issued by the root", cert_data("leaf_1990s.der"), {}, {{root, "root.der"}}, 0},
      {"empty stores", cert_data("leaf_sha256.der"), {}, {}, k_untrusted},
      // A store file that the library cannot parse (an Ed25519 key) but that the store offers as
      // a possible issuer neither ends the search of its own store nor keeps "Root" unsearched.
      {"unparseable candidate in CA", cert_data("leaf_sha256.der"), {{stray, "stray.der"}}, {{root, "root.der"}}, 0},
      {"unparseable candidate before the root", cert_data("leaf_sha256.der"), {}, {{stray, "0.der"}, {root, "1.der"}}, 0},
      {"unparseable candidate alone", cert_data("leaf_sha256.der"), {{stray, "stray.der"}}, {{stray, "stray.der"}}, k_untrusted},
  };
  for (const trust_case& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"CA", "Root"}) {
      fs::remove_all(root_ / "store" / name);
      fs::create_directories(root_ / "store" / name);
    }
    for (const auto& [file, as] : row.ca) store("CA", file, as);
    for (const auto& [file, as] : row.root) store("Root", file, as);
    const bytes der = read_file(row.certificate);
    EXPECT_EQ(reason_of(request(k_trust, pem("CERTIFICATE", der))), row.reason);
  }
}

TEST_F(VerifyTest, TrustTakesEveryTextFormOfACertificate) {
  trust_root();
  const bytes der = read_file(cert_data("leaf_sha256.der"));
  for (const std::string& text : {pem("CERTIFICATE", der), pem("X509 CERTIFICATE", der), base64_lines(der)}) {
    EXPECT_EQ(reason_of(request(k_trust, text)), 0u) << text;
  }
  // The component's own armour, from the signer-certificate command, goes back in as it is.
  const std::string own = execute(request(k_certificate, read_text(verify_data("attached_sha256.cms.pem")))).payload_text();
  ASSERT_EQ(own.rfind("-----BEGIN CERTIFICATE -----\n", 0), 0u);
  EXPECT_EQ(reason_of(request(k_trust, own)), 0u);
}

TEST_F(VerifyTest, TrustOfBytesThatAreNoSingleCertificate) {
  trust_root();
  bytes der = read_file(cert_data("leaf_sha256.der"));
  // Not a certificate at all: the library's status.
  EXPECT_GE(reason_of(request(k_trust, "AAAA")), 0x400u);
  // A byte after the certificate: the library reads the certificate, but no context can be made
  // of those bytes (CRYPT_E_ASN1_BADTAG 0x8009310B, its low 24 bits above kind 73), and the stores
  // are not opened (their path here is a file).
  der.push_back(0x00);
  std::ofstream(root_ / "not-a-folder") << "x";
  setenv("QUORVEX_CERTSTORE", (root_ / "not-a-folder").c_str(), 1);
  const std::uint64_t trailing = reason_of(request(k_trust, pem("CERTIFICATE", der)));
  EXPECT_EQ(trailing, 154209097u);
}

}  // namespace
