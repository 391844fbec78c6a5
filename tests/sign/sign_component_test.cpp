// The signing component through its command entry (ambrel.so loaded with dlopen): the certificate
// list of a temporary "MY" store, and content signed into CMS that openssl verifies.
#include <clocale>
#include <set>

#include "sign_test_util.h"
#include "tests/dynamic_symbols.h"
#include "zm/core/status.h"

namespace {

using qvt::cert_stores;
using qvt::component;
using qvt::listed_certificate;
using qvt::response;

constexpr char k_issuer[] = "C=BR, O=Quorvex Teste, CN=Quorvex Test CA";
constexpr char k_alice[] = "C=BR, O=Quorvex Teste, CN=Alice Concei\xc3\xa7\xc3\xa3o Irm\xc3\xa3";
// The OID encodings of the two ESS attributes (RFC 2634, RFC 5035), as they appear in the DER.
const std::string k_ess_v1_oid("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x0c", 13);
const std::string k_ess_v2_oid("\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x2f", 13);

class SignComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = qvt::fs::current_path();
    // The log files go to the current directory.
    qvt::fs::current_path(work_.path());
    component_ = std::make_unique<component>();
  }
  void TearDown() override {
    component_.reset();
    qvt::fs::current_path(previous_);
  }
  std::string log_text() const { return qvt::read_text(work_.path() / "quorvex-0.log"); }
  listed_certificate only(const std::vector<listed_certificate>& list, const std::string& subject_part) {
    for (const auto& c : list) {
      if (c.get("subject").find(subject_part) != std::string::npos) return c;
    }
    ADD_FAILURE() << "not listed: " << subject_part;
    return {};
  }
  std::uint64_t sign_reason(const listed_certificate& c, const std::string& content = "abc") {
    const response r(component_->answer(qvt::sign_request(c, content, "false", "true")));
    EXPECT_EQ(r.scalar("payload") == "<missing>", r.reason() != 0) << r.text();
    return r.reason();
  }

  cert_stores stores_;
  qvt::temp_dir work_{"qv-sign-work"};
  qvt::fs::path previous_;
  std::unique_ptr<component> component_;
};

TEST_F(SignComponent, EmptyStoreListsNothing) {
  EXPECT_EQ(component_->answer(qvt::enumerate_request()), R"({"payload":{"certificates":[]},"result":0,"reason":0})");
}

// Serial texts are the DER content octets reversed, sign octet included; the members come in the
// list's order, the identifiers only where the certificate has them; certificates that are
// expired or whose key cannot be opened (none, another certificate's, encrypted) are left out.
TEST_F(SignComponent, ListsTheSigningCertificatesOnly) {
  stores_.add("a-alice", "alice", "rsa1.key");
  stores_.add("b-bob", "bob", "rsa2.pk1.pem", ".capi.key");
  stores_.add("c-carol", "carol", "rsa2.key", ".capi-signature.key");
  stores_.add("d-dave", "dave", "rsa2.enc.key");
  stores_.add("e-ec", "ec", "ec.key");
  stores_.add("f-erin", "erin", "rsa2.key");
  stores_.add("g-expired", "expired", "rsa1.der");
  stores_.add("h-nokey", "binsan");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 4u);

  using members = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list[0].members, (members{{"subject", k_alice},
                                      {"issuer", k_issuer},
                                      {"serial", "030201"},
                                      {"company_id", "12345678000199"},
                                      // 22 5C 01 0A FF C3 A9 7F 41: the stray FF read as U+00FF
                                      {"sponsor_id", "\"\\\x01\n\xc3\xbf\xc3\xa9\x7f" "A"},
                                      {"subject_id", "01021980123456789010000000000000000SSPSP"}}));
  EXPECT_EQ(list[1].members, (members{{"subject", "C=BR, O=Quorvex Teste, CN=100%s Bob"},
                                      {"issuer", k_issuer},
                                      {"serial", "0AFF00"}}));
  EXPECT_EQ(list[2].members, (members{{"subject", R"(C=BR, O=Quorvex Teste, OU="Assinatura, Digital", CN=Carol)"},
                                      {"issuer", k_issuer},
                                      {"serial", "0AFF"},
                                      {"company_id", "98765432000155"},
                                      {"subject_id", "31121970"}}));
  EXPECT_EQ(list[3].get("subject"), "C=BR, O=Quorvex Teste, CN=EC Signer");
}

// One certificate whose identifiers cannot be decoded, or whose subject is empty, no longer
// empties the list: it is left out and named in the log, and the certificates after it are listed.
TEST_F(SignComponent, UnreadableCertificateIsLeftOutWithAWarning) {
  // badsan: an otherName without its value fails the template match (a 0x41x status).
  stores_.add("a-badsan", "badsan", "rsa1.key");
  stores_.add("b-empty", "empty", "rsa1.key");
  stores_.add("c-alice", "alice", "rsa1.key");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get("subject"), k_alice);
  const std::string log = log_text();
  EXPECT_NE(log.find("<warn>  Assinatura digital["), std::string::npos) << log;
  EXPECT_NE(log.find("Opera\xc3\xa7\xc3\xa3o de enumerar certificados de assinatura com o valor a-badsan.pem foi mal "
                     "sucedida pelo erro 10"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("com o valor b-empty.pem foi mal sucedida pelo erro 71"), std::string::npos) << log;
  // The search of the sign command goes past them as well.
  EXPECT_EQ(sign_reason(list[0]), 0u);
}

// An otherName of another type-id beside the identifiers (a permanentIdentifier, whose value is a
// SEQUENCE) does not cost the certificate its place in the list.
TEST_F(SignComponent, OtherNameOutsideTheIdentifiersIsPassedOver) {
  stores_.add("frank", "frank", "rsa1.key");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get("subject"), "C=BR, O=Quorvex Teste, CN=Frank");
  EXPECT_EQ(list[0].get("subject_id"), "15041985");
}

// Identifier bytes of every value: the list stays UTF-8 JSON that a browser accepts, and each
// byte is one character (valid UTF-8 kept, any other byte read as Latin-1).
TEST_F(SignComponent, BinaryIdentifierStaysValidJson) {
  stores_.add("binsan", "binsan", "rsa1.key");
  const std::string text = component_->answer(qvt::enumerate_request());
  EXPECT_TRUE(qvt::strict_json::valid(text)) << text;
  const response r(text);
  const std::vector<listed_certificate> list = r.certificates();
  ASSERT_EQ(list.size(), 1u);
  std::string expected;
  for (unsigned b = 1; b <= 0xFF; ++b) {
    if (b < 0x80) {
      expected += static_cast<char>(b);
    } else {
      expected += static_cast<char>(0xC0 | (b >> 6));
      expected += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  EXPECT_EQ(list[0].get("subject_id"), expected);
}

// A certificate whose name has "%s" and one with accented letters are listed and chosen with the
// C locale in force, as in the host, which never sets one.
TEST_F(SignComponent, NamesAreUtf8InTheCLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  stores_.add("alice", "alice", "rsa1.key");
  stores_.add("bob", "bob", "rsa2.key");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(sign_reason(only(list, "Alice")), 0u);
  EXPECT_EQ(sign_reason(only(list, "100%s")), 0u);
}

struct sign_case {
  int mechanism;
  bool attach;
  bool cades;
};

class SignMatrix : public SignComponent, public ::testing::WithParamInterface<sign_case> {};

// Each mechanism, attached and detached, plain and CAdES-BES: openssl verifies the answer against
// the authority (and the ESS attribute with -cades); the plain signer carries no ESS attribute.
TEST_P(SignMatrix, OpensslVerifiesTheAnswer) {
  const sign_case c = GetParam();
  stores_.add("alice", "alice", "rsa1.key");
  component_->configure(c.mechanism, c.cades ? "CAdES-BES" : "PAdES");
  const listed_certificate alice = only(component_->list(), "Alice");
  const std::string content = "conte\xc3\xba" "do assinado\n";
  const std::string pem = qvt::signed_pem(
      component_->answer(qvt::sign_request(alice, content, "false", c.attach ? "true" : "false")));
  ASSERT_EQ(pem.rfind("-----BEGIN PKCS7-----\n", 0), 0u) << pem;
  std::string diagnostics;
  EXPECT_TRUE(qvt::openssl_verifies(work_.path(), pem, content, !c.attach, c.cades, &diagnostics)) << diagnostics;
  const std::string der = qvt::der_of(work_.path(), pem);
  ASSERT_FALSE(der.empty());
  const bool v1 = der.find(k_ess_v1_oid) != std::string::npos;
  const bool v2 = der.find(k_ess_v2_oid) != std::string::npos;
  EXPECT_EQ(v1, c.cades && c.mechanism == 6);
  EXPECT_EQ(v2, c.cades && c.mechanism != 6);
  // Detached: the content is not in the message.
  EXPECT_EQ(der.find(content) != std::string::npos, c.attach);
}

std::vector<sign_case> all_sign_cases() {
  std::vector<sign_case> cases;
  for (const int m : {0x06, 0x40, 0x41, 0x42}) {
    for (const bool attach : {true, false}) {
      for (const bool cades : {true, false}) cases.push_back({m, attach, cades});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SignMatrix, ::testing::ValuesIn(all_sign_cases()),
                         [](const ::testing::TestParamInfo<sign_case>& param_info) {
                           const sign_case& c = param_info.param;
                           return "m" + std::to_string(c.mechanism) + (c.attach ? "_attached" : "_detached") +
                                  (c.cades ? "_cades" : "_plain");
                         });

// Both CryptoAPI key specs sign, AT_KEYEXCHANGE included (acquisition's key spec is the one used),
// and the byte order that CryptoAPI writes in is turned into PKCS #1's.
TEST_F(SignComponent, CryptoApiKeysOfBothSpecsSign) {
  stores_.add("bob", "bob", "rsa2.key", ".capi.key");
  stores_.add("carol", "carol", "rsa2.pk1.pem", ".capi-signature.key");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& c : list) {
    const std::string pem = qvt::signed_pem(component_->answer(qvt::sign_request(c, "xyz", "false", "true")));
    EXPECT_TRUE(qvt::openssl_verifies(work_.path(), pem, "xyz", false, true)) << c.get("subject");
  }
}

TEST_F(SignComponent, Base64ContentIsDecodedBeforeSigning) {
  stores_.add("alice", "alice", "rsa1.key");
  const listed_certificate alice = only(component_->list(), "Alice");
  const std::string content("\x00\x01\xff\xfe binary", 11);
  // "AAH//iBiaW5hcnk=" is the Base64 of those eleven bytes.
  const std::string pem = qvt::signed_pem(component_->answer(qvt::sign_request(alice, "AAH//iBiaW5hcnk=", "true", "false")));
  EXPECT_TRUE(qvt::openssl_verifies(work_.path(), pem, content, true, true));
}

// Failures of the sign command, each the response's reason.
TEST_F(SignComponent, SigningFailuresAreReasons) {
  stores_.add("alice", "alice", "rsa1.key");
  stores_.add("ec", "ec", "ec.key");
  const std::vector<listed_certificate> list = component_->list();
  const listed_certificate alice = only(list, "Alice");

  // MD5: the CAdES-BES signer has no ESS attribute for it (the library's 0x423), the plain one
  // reaches the callback, which refuses it (23).
  component_->configure(5, "CAdES-BES");
  EXPECT_EQ(sign_reason(alice),
            (static_cast<std::uint32_t>(zm::k_unsupported_mechanism) << 8) | 197u);
  component_->configure(5, "cades-bes");
  EXPECT_EQ(sign_reason(alice), (23u << 8) | 197u);
  component_->configure(0x40, "CAdES-BES");

  // An EC key is acquired but refuses PKCS #1 padding: NTE_NOT_SUPPORTED, formed in 32 bits by the
  // callback and widened without sign extension above kind 197.
  const std::uint32_t callback = (0x80090029u << 8) | 72u;
  EXPECT_EQ(sign_reason(only(list, "EC Signer")), (std::uint64_t{callback} << 8) | 197u);

  // A serial in DER order names no certificate.
  listed_certificate wrong = alice;
  for (auto& [k, v] : wrong.members) {
    if (k == "serial") v = "010203";
  }
  EXPECT_EQ(sign_reason(wrong), 22u);
}

// The signing profile has no defaults: without "sign", "signProfile", "signAlg" or "policy" every
// sign request is answered with the configuration's "member missing" (13); the list needs none.
TEST_F(SignComponent, TheSigningProfileHasNoDefaults) {
  stores_.add("alice", "alice", "rsa1.key");
  const listed_certificate alice = only(component_->list(), "Alice");
  for (const char* text : {R"({})", R"({"sign":{}})", R"({"sign":{"signProfile":{"policy":"CAdES-BES"}}})",
                           R"({"sign":{"signProfile":{"signAlg":64}}})"}) {
    component_->configure_text(text);
    EXPECT_EQ(sign_reason(alice), 13u) << text;
    EXPECT_EQ(component_->list().size(), 1u) << text;
  }
}

// Certificates that the list leaves out cannot be chosen either, even when the page names them.
TEST_F(SignComponent, CertificatesWithoutUsableKeyCannotBeChosen) {
  struct left_out {
    const char* cert;
    const char* key;
    const char* subject;
    const char* serial;
  };
  const left_out cases[] = {
      {"expired", "rsa1.key", "CN=Expired Signer", "0A"},
      {"erin", "rsa2.key", "C=BR, O=Quorvex Teste, CN=Erin", "0D"},
      {"dave", "rsa2.enc.key", "C=BR, O=Quorvex Teste, CN=Dave", "0C"},
      {"binsan", "", "C=BR, O=Quorvex Teste, CN=Binary SAN", "08"},
  };
  for (const auto& c : cases) stores_.add(c.cert, c.cert, c.key);
  EXPECT_TRUE(component_->list().empty());
  for (const auto& c : cases) {
    listed_certificate named;
    named.members = {{"subject", c.subject}, {"issuer", k_issuer}, {"serial", c.serial}};
    EXPECT_EQ(sign_reason(named), 22u) << c.cert;
  }
}

// A copy of a signing certificate without a key (as fetched from the authority) that sorts before
// the keyed copy does not hide it: the store offers the copy with the key.
TEST_F(SignComponent, AKeylessCopyDoesNotHideTheKeyedOne) {
  stores_.add("0", "alice");
  stores_.add("z", "alice", "rsa1.key");
  const std::vector<listed_certificate> list = component_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get("subject"), k_alice);
  EXPECT_EQ(sign_reason(list[0]), 0u);
}

// A "MY" store that cannot be opened (here a file where its folder should be): the platform's error
// (ERROR_PATH_NOT_FOUND, 3) above kind 71, for the list and for the sign command alike.
TEST_F(SignComponent, StoreThatCannotBeOpened) {
  qvt::fs::remove(stores_.my());
  qvt::write_file(stores_.my(), "not a folder");
  const std::uint64_t reason = (3u << 8) | 71u;
  EXPECT_EQ(component_->answer(qvt::enumerate_request()), R"({"result":1,"reason":)" + std::to_string(reason) + "}");
  listed_certificate named;
  named.members = {{"subject", "CN=x"}, {"issuer", "CN=x"}, {"serial", "01"}};
  EXPECT_EQ(sign_reason(named), reason);
}

// The booleans: "true" and "false" bare, quoted, or with blanks around; anything else is reason 1.
TEST_F(SignComponent, BooleanParameters) {
  stores_.add("alice", "alice", "rsa1.key");
  const listed_certificate alice = only(component_->list(), "Alice");
  const struct {
    const char* is_base64;
    std::uint64_t reason;
  } cases[] = {
      {"true", 0}, {"\"true\"", 0}, {"\" true \"", 0}, {"false", 0}, {"\"True\"", 1},
      {"\"tru\"", 1}, {"\"truex\"", 1}, {"\"yes\"", 1}, {"[true]", 1}, {"", 1},
  };
  for (const auto& c : cases) {
    const response r(component_->answer(qvt::sign_request(alice, "YWJj", c.is_base64, "false")));
    EXPECT_EQ(r.reason(), c.reason) << c.is_base64;
  }
  const response no_attach(component_->answer(qvt::sign_request(alice, "abc", "false", "")));
  EXPECT_EQ(no_attach.text(), R"({"result":1,"reason":1})");
}

TEST_F(SignComponent, RequestsThatProduceNoResponse) {
  std::string text;
  // No command identifier.
  EXPECT_EQ(component_->execute(R"({"payload":{"payload":{}}})", &text), 1u);
  // A "certificate" without "serial" ends the entry with 8.
  const std::string request = std::string(R"({"payload":{"payload":{"commandID":")") + qvt::k_sign_id +
                              R"(","payload":{"certificate":{"subject":"a","issuer":"b"},"transaction":"x",)"
                              R"("isBase64":false,"attach":true}}}})";
  EXPECT_EQ(component_->execute(request, &text), 8u);
  // An unknown identifier, or the GUID with a blank after it, is reason 1.
  EXPECT_EQ(component_->answer(R"({"payload":{"payload":{"commandID":"a35bc7b0-9fca-4350-8f6f-b915bf23be85 "}}})"),
            R"({"result":1,"reason":1})");
}

// At log level 0 the sign command logs its parameters (content included); at level 4 it does not.
TEST_F(SignComponent, ParameterLineOnlyAtDebugLevel) {
  stores_.add("alice", "alice", "rsa1.key");
  const listed_certificate alice = only(component_->list(), "Alice");
  component_->set_log_level(4);
  EXPECT_EQ(sign_reason(alice, "first-content"), 0u);
  component_->set_log_level(0);
  EXPECT_EQ(sign_reason(alice, "second-content"), 0u);
  const std::string log = log_text();
  EXPECT_EQ(log.find("szData=first-content"), std::string::npos);
  EXPECT_NE(log.find("szData=second-content, isBase64=0, attach=1"), std::string::npos) << log;
}

// Everything ambrel.so lets a host bind, written out by family: the command entry and the
// cryptographic message library's whole interface, the national-PKI parser included.
const std::set<std::string> k_ambrel_exports = {
    "QV_execute_command",
    // status words, mutex and arena
    "ZM_create_mutex", "ZM_release_mutex", "ZM_freight_container", "ZM_release_container", "ZM_swap", "ROUNDUP",
    // DER codec
    "ZM_asn_get_tag", "ZM_new_parser", "ZM_release_parser", "ZM_new_encoder", "ZM_release_encoder",
    // digests and DigestInfo
    "ZM_new_hash", "ZM_release_hash", "ZM_parse_digest_info", "ZM_release_digest_parser", "ZM_encode_digest_info",
    "ZM_release_digest_encoder",
    // RSA public keys and SubjectPublicKeyInfo
    "ZM_new_RSA_pubkey_handler", "ZM_release_RSA_pubkey_handler", "ZMIX_pubkey_parser", "ZMIX_release_pubkey",
    // certificates, CRLs and the national-PKI identifiers
    "ZM_parse_certificate", "ZM_release_certificate", "ZM_parse_crl", "ZM_release_crl", "ZM_parse_civreg_extension",
    "ZM_release_civreg_extension",
    // CMS SignedData, read and written
    "ZM_cms_discover", "ZM_cms_parse_signed_data", "ZM_cms_release_sd_parser", "ZM_cms_encode_signed_data",
    "ZM_cms_release_sd_encoder",
    // random source
    "ZM_new_noise_device", "ZM_release_noise_device", "ZM_safe_zeroize",
    // symmetric keys, RSA private keys and key generation
    "ZM_new_symkey_handler", "ZM_release_symkey_handler", "ZM_new_RSA_privkey_handler",
    "ZM_release_RSA_privkey_handler", "ZM_generate_RSA_keys",
    // secret sharing
    "ZM_new_share", "ZM_release_share", "ZM_new_secret_share", "ZM_release_secret_share",
};

// The dynamic symbol table is the list, nothing missing and nothing more; libidn's stringprep
// stays in libidn and is reached through the component's handle.
TEST_F(SignComponent, ExportedSymbols) {
  const std::set<std::string> names = qv_symbols::defined_dynamic_symbols(QV_AMBREL_PATH);
  EXPECT_EQ(qv_symbols::difference_from_list(names, k_ambrel_exports), "");
  EXPECT_EQ(names.count("stringprep"), 0u);
  EXPECT_NE(dlsym(component_->handle(), "stringprep"), nullptr);
  EXPECT_NE(dlsym(component_->handle(), "stringprep_nameprep"), nullptr);
}

}  // namespace
