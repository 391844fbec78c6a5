// The six commands on CMS messages that `openssl cms -sign -binary` made: each message of the
// fixture table answers every command, with openssl's own reading of the message as the oracle for
// who signer 0 is.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>

#include "tests/verify/verify_test_util.h"
#include "zm/x509/certificate.h"

namespace {

using namespace qv::test;

// Signer 0's identifier as openssl reads it, checked to belong to the table's certificate:
// {"issuer", normalised issuer text, serial hex} or {"subjectKeyIdentifier", hex}.
struct expected_id {
  // Selects the form that is filled: key_id when true, issuer and serial when false. The members
  // of the other form stay empty.
  bool by_key_id = false;
  std::string key_id;
  std::string issuer;
  std::string serial;
};

expected_id oracle_signer_id(const bytes& der, const bytes& signer_der) {
  expected_id id;
  const unsigned char* p = der.data();
  const qv::owned<CMS_ContentInfo> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(cms, nullptr);
  if (cms == nullptr) return id;
  const unsigned char* q = signer_der.data();
  const qv::owned<X509> signer(d2i_X509(nullptr, &q, static_cast<long>(signer_der.size())));
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, signer.get()), 0)
      << "signer 0 is not the table's certificate";
  ASN1_OCTET_STRING* keyid = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  EXPECT_EQ(CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial), 1);
  if (keyid != nullptr) {
    id.by_key_id = true;
    id.key_id = qv_test::hex(ASN1_STRING_get0_data(keyid), static_cast<std::size_t>(ASN1_STRING_length(keyid)),
                            {.upper = true});
  } else {
    // The serial's content octets as encoded: the DER INTEGER without its two header octets.
    unsigned char* encoded = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &encoded);
    EXPECT_GT(n, 2);
    id.serial = qv_test::hex(encoded + 2, static_cast<std::size_t>(n - 2), {.upper = true});
    OPENSSL_free(encoded);
    // The issuer text is the library's normalised form of the signer certificate's issuer.
    zm_certificate* cert = nullptr;
    EXPECT_EQ(ZM_parse_certificate(signer_der.data(), static_cast<std::uint32_t>(signer_der.size()), &cert), 0);
    const qv::owned<zm_certificate> owner(cert);
    if (cert != nullptr) id.issuer = cert->issuer->normalized;
  }
  return id;
}

std::string b64(const std::string& content) {
  char* text = nullptr;
  EXPECT_EQ(qv_base64_encode(reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()), &text), 0u);
  const qv::owned<char> owner(text);
  return text;
}

class Messages : public VerifyTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because the two calls below use what it prepares.
    VerifyTest::SetUp();
    trust_root();
    store("CA", cert_data("inter_ca.der"));
  }

  // Checks the identification response against the oracle: exactly one of the two forms.
  void check_identification(const response& r, const expected_id& id, const std::string& what) {
    // A failed ASSERT leaves this helper only. The calling test goes on with its remaining
    // commands and messages.
    ASSERT_EQ(r.reason(), 0u) << what << " " << r.text;
    const qv_json_node* payload = r.member("payload");
    ASSERT_NE(payload, nullptr);
    // The member counts here and in both branches rule out a response that carries both forms or
    // anything besides them.
    ASSERT_EQ(qv::json_count(*payload), 1u) << r.text;
    const qv_json_node* signer = r.doc->get_key(payload, "signer-certificate");
    ASSERT_NE(signer, nullptr) << r.text;
    if (id.by_key_id) {
      ASSERT_EQ(qv::json_count(*signer), 1u) << r.text;
      const qv_json_node* key_id = r.doc->get_key(signer, "subjectKeyIdentifier");
      ASSERT_NE(key_id, nullptr) << r.text;
      EXPECT_EQ(key_id->value.text, id.key_id) << what;
      // 40 digits stand for a key identifier of 20 octets.
      EXPECT_EQ(id.key_id.size(), 40u);
    } else {
      ASSERT_EQ(qv::json_count(*signer), 2u) << r.text;
      const qv_json_node* issuer = r.doc->get_key(signer, "issuer");
      const qv_json_node* serial = r.doc->get_key(signer, "serial");
      ASSERT_NE(issuer, nullptr);
      ASSERT_NE(serial, nullptr);
      EXPECT_EQ(issuer->value.text, id.issuer) << what;
      EXPECT_EQ(serial->value.text, id.serial) << what;
    }
  }
};

TEST_F(Messages, EveryCommandAnswersForEveryMessage) {
  const std::string content = read_text(verify_data("content.txt"));
  for (const message_case& c : k_messages) {
    SCOPED_TRACE(c.file);
    const bytes der = read_file(verify_data(c.file));
    const bytes signer = read_file(cert_data(c.signer));
    const std::string cms = pem("CMS", der);

    check_identification(execute(request(k_identification, cms)), oracle_signer_id(der, signer), c.file);

    const response cert = execute(request(k_certificate, cms));
    if (c.carries_certificates) {
      ASSERT_EQ(cert.reason(), 0u) << cert.text;
      const std::string text = cert.payload_text();
      EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE -----\n", 0), 0u) << text;
      const std::string footer = "-----END CERTIFICATE -----";
      // Guards the subtraction below: with unsigned sizes a text shorter than the footer would
      // wrap around to a huge offset.
      ASSERT_GE(text.size(), footer.size());
      // The text must end with the footer itself, without a line feed after it.
      EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
      // The label is passed with its trailing blank so that it matches the armour. What comes out
      // must be the signer's certificate octet for octet.
      EXPECT_EQ(armour_to_der(text, "CERTIFICATE "), signer);
      // The line feeds travel as \n escapes.
      EXPECT_NE(cert.text.find("-----BEGIN CERTIFICATE -----\\n"), std::string::npos);
    } else {
      // Without certificates in the message there is none to return, although the identification
      // above still succeeds from the signer information alone.
      EXPECT_EQ(cert.text, R"({"result":1,"reason":1156})");
    }

    const response signed_content = execute(request(k_content, cms));
    if (c.attached) {
      EXPECT_EQ(signed_content.reason(), 0u);
      EXPECT_EQ(signed_content.payload_text(), b64(content));
    } else {
      EXPECT_EQ(signed_content.text, R"({"result":1,"reason":198})");
    }

    // The expected reason comes from the table, since this command depends on what the message
    // carries: content, certificates and attributes.
    EXPECT_EQ(execute(request(k_attributes, cms)).reason(), c.embedded);
    // The detached check takes the content and the certificate it is given, whatever the message
    // carries, and never asks the stores.
    const std::string signer_pem = pem("CERTIFICATE", signer);
    EXPECT_EQ(reason_of(document_request(cms, content, "false", signer_pem)), 0u);
    EXPECT_EQ(reason_of(document_request(cms, b64(content), "true", signer_pem)), 0u);
  }
}

TEST_F(Messages, TextFormsOfOneMessageAnswerAlike) {
  const bytes der = read_file(verify_data("attached_sha256.der"));
  const std::string forms[] = {
      read_text(verify_data("attached_sha256.cms.pem")),
      read_text(verify_data("attached_sha256.pkcs7.pem")),
      read_text(verify_data("attached_sha256.b64")),
      pem("SOMETHING ELSE", der),
      // Lines that end with carriage returns.
      [&] {
        std::string crlf;
        // Line feeds become pairs and other characters pass unchanged, so the text differs from
        // its source in the line ends alone.
        for (const char ch : read_text(verify_data("attached_sha256.pkcs7.pem"))) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        return crlf;
      }(),
  };
  // Makes sure the fixtures really differ in their label. Two files with the same armour would
  // make the comparison below prove nothing.
  ASSERT_EQ(forms[0].rfind("-----BEGIN CMS-----", 0), 0u);
  ASSERT_EQ(forms[1].rfind("-----BEGIN PKCS7-----", 0), 0u);
  for (const char* command : {k_identification, k_certificate, k_content, k_attributes}) {
    const std::string first = execute(request(command, forms[0])).text;
    // Equal texts could also be equal failures, so the reference answer must be a success.
    EXPECT_NE(first.find("\"result\":0"), std::string::npos) << first;
    for (const std::string& form : forms) EXPECT_EQ(execute(request(command, form)).text, first) << command;
  }
}

TEST_F(Messages, SerialKeepsItsLeadingZeroOctet) {
  // The serial's first value octet, 8F, has its high bit set. DER puts 00 before it to keep the
  // number positive, and the response must show that octet too.
  const response r = execute(request(k_identification, pem("CMS", read_file(verify_data("serial_long.der")))));
  EXPECT_NE(r.text.find(R"("serial":"008F0102030405060708090A0B0C0D0E0F10111213")"), std::string::npos) << r.text;
}

TEST_F(Messages, IssuerTextTravelsAsItIsEscapedAsJson) {
  const response r = execute(request(k_identification, pem("CMS", read_file(verify_data("quoted_issuer.der")))));
  EXPECT_NE(r.text.find(R"("issuer":" quote  \"  back  \\  pct  %s%n  quorvex  test ")"), std::string::npos) << r.text;
}

TEST_F(Messages, TwoSignersReportOnlyTheFirst) {
  const bytes der = read_file(verify_data("two_signers.der"));
  const response r = execute(request(k_identification, pem("CMS", der)));
  // openssl orders the SignerInfos by their DER: the intermediate's (serial 02) comes first.
  EXPECT_NE(r.text.find(R"("serial":"02")"), std::string::npos) << r.text;
  // The certificate command must pick the same signer as the identification: here the
  // intermediate, not the other signer's certificate.
  EXPECT_EQ(armour_to_der(execute(request(k_certificate, pem("CMS", der))).payload_text(), "CERTIFICATE "),
            read_file(cert_data("inter_ca.der")));
}

TEST_F(Messages, TextsThatAreNoSignedDataFail) {
  const bytes cert = read_file(cert_data("leaf_sha256.der"));
  // The row that cuts the message takes its first 700 octets, so this fixture must be longer than
  // that.
  const bytes whole = read_file(verify_data("attached_sha256.der"));
  struct row {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"no Base64 at all", "!!!! ????"},
      {"an armour line alone", "-----BEGIN CMS-----"},
      {"a certificate", pem("CERTIFICATE", cert)},
      {"cut in the middle", pem("CMS", bytes(whole.begin(), whole.begin() + 700))},
  };
  for (const row& r : rows) {
    for (const char* command : {k_identification, k_certificate, k_content, k_attributes}) {
      const response resp = execute(request(command, r.text));
      // 0x400 is 1024, so a library status such as 1155 or 1156 passes the check below, while a
      // small reason such as 1 or 198 fails it.
      EXPECT_EQ(resp.result(), "1") << r.name << " " << command;
      // A library status, passed on whole.
      EXPECT_GE(resp.reason(), 0x400u) << r.name << " " << resp.text;
      EXPECT_EQ(resp.member("payload"), nullptr);
    }
    EXPECT_GE(reason_of(document_request(r.text, "x", "false", pem("CERTIFICATE", cert))), 0x400u) << r.name;
  }
}

// Re-encodes the definite-length DER in [begin, end) with the `remove` octets at offset `at` (whole
// elements, or none) replaced by `insert`; every constructed element around them is re-measured.
bytes splice(const bytes& der, std::size_t begin, std::size_t end, std::size_t at, std::size_t remove,
             const bytes& insert, bool& done) {
  // Walks the elements of the range in order. An element that holds the place of the change is
  // entered by recursion and written again with a new length; the others are copied as they are.
  bytes out;
  // DER lengths: below 128 one octet, otherwise a count octet and then the value with the high
  // octet first. 300 is 0x12C and gives 82 01 2C.
  auto put_length = [&out](std::size_t n) {
    if (n < 0x80) {
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      bytes octets;
      // Takes octets from the low end and puts each in front of the last, which leaves the highest
      // first and no leading zero.
      for (std::size_t v = n; v != 0; v >>= 8) octets.insert(octets.begin(), static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(0x80 | octets.size()));
      out.insert(out.end(), octets.begin(), octets.end());
    }
  };
  std::size_t p = begin;
  while (true) {
    // This comes before the test for the end of the range, so an insertion directly after the last
    // element of a constructed value still happens.
    if (p == at && !done) {
      out.insert(out.end(), insert.begin(), insert.end());
      p += remove;
      // The flag is shared with the enclosing calls through the reference. Once it is set, no
      // later position or deeper call can make the change a second time.
      done = true;
    }
    if (p >= end) break;
    const std::uint8_t tag = der[p];
    std::size_t length = der[p + 1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      // In the long form the low seven bits count the length octets that follow, and the header
      // grows by that count.
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[p + 2 + i];
      header += count;
    }
    const std::size_t contents = p + header;
    const std::size_t next = contents + length;
    // Enters an element when bit 0x20 marks it as constructed and the replaced octets lie wholly
    // in its contents. Equality at the end counts as inside: an insertion where an element ends
    // becomes its last child, not its next sibling.
    if ((tag & 0x20) != 0 && !done && contents <= at && at + remove <= next) {
      const bytes inner = splice(der, contents, next, at, remove, insert, done);
      out.push_back(tag);
      put_length(inner.size());
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.insert(out.end(), der.begin() + static_cast<std::ptrdiff_t>(p), der.begin() + static_cast<std::ptrdiff_t>(next));
    }
    p = next;
  }
  return out;
}

bytes splice(const bytes& der, std::size_t at, std::size_t remove, const bytes& insert) {
  bool done = false;
  // The change is made only if the offset falls on an element boundary that the walk reaches.
  // Otherwise the output equals the input, which the expectation below reports.
  bytes out = splice(der, 0, der.size(), at, remove, insert, done);
  EXPECT_TRUE(done);
  return out;
}

// The detached message with an eContent element added after its eContentType.
bytes with_econtent(const bytes& econtent) {
  const bytes der = read_file(verify_data("detached_sha256.der"));
  // The length octet 0x0B covers just the object identifier, so this pattern matches an
  // encapsulated content that has no eContent. With one present the length would be greater.
  const bytes encap = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const auto it = std::search(der.begin(), der.end(), encap.begin(), encap.end());
  EXPECT_NE(it, der.end());
  // The offset is the end of that SEQUENCE and nothing is removed, so the new element becomes its
  // last child. Adding A0 00 turns the length 0B into 0D, and the lengths around it grow as well.
  return splice(der, static_cast<std::size_t>(it - der.begin()) + encap.size(), 0, econtent);
}

TEST_F(Messages, AnEmptyEContentElementIsNoContent) {
  const std::string content = read_text(verify_data("content.txt"));
  const std::string leaf = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  // [0] with nothing inside: there is no OCTET STRING, so no content, as for a detached message.
  const std::string empty_element = pem("CMS", with_econtent({0xA0, 0x00}));
  EXPECT_EQ(execute(request(k_content, empty_element)).text, R"({"result":1,"reason":198})");
  EXPECT_EQ(reason_of(request(k_attributes, empty_element)), zm::k_cms_no_content);
  EXPECT_EQ(reason_of(document_request(empty_element, content, "false", leaf)), 0u);
  // [0] holding an empty OCTET STRING: an empty content, which the signature does not cover.
  const std::string empty_content = pem("CMS", with_econtent({0xA0, 0x02, 0x04, 0x00}));
  // An empty content is present, so this is a success. Its Base64 text consists of the closing
  // line feed alone.
  EXPECT_EQ(execute(request(k_content, empty_content)).text, R"({"payload":"\n","result":0,"reason":0})");
  EXPECT_EQ(reason_of(request(k_attributes, empty_content)), zm::k_cms_digest_mismatch);
  // The detached check verifies the content it is given, not the embedded one.
  EXPECT_EQ(reason_of(document_request(empty_content, content, "false", leaf)), 0u);
  // And the real content, in place, makes it a sound attached message.
  bytes octets(content.size() + 4);
  octets[0] = 0xA0;
  // Both lengths are written as single octets, which holds while the content has at most 125
  // octets. The outer length adds the two header octets of the OCTET STRING inside.
  octets[1] = static_cast<std::uint8_t>(content.size() + 2);
  octets[2] = 0x04;
  octets[3] = static_cast<std::uint8_t>(content.size());
  std::copy(content.begin(), content.end(), octets.begin() + 4);
  EXPECT_EQ(reason_of(request(k_attributes, pem("CMS", with_econtent(octets)))), 0u);
}

TEST_F(Messages, ASignerIdentifierWithoutOctetsIsNoIdentifier) {
  // The sid's serialNumber 13 (the last "02 01 13": the certificate's own serial comes earlier)
  // as an INTEGER without octets.
  const bytes by_serial = read_file(verify_data("attached_sha256.der"));
  const bytes serial = {0x02, 0x01, 0x13};
  const auto s = std::find_end(by_serial.begin(), by_serial.end(), serial.begin(), serial.end());
  ASSERT_NE(s, by_serial.end());
  // The subjectKeyIdentifier [0] of the key-identifier form, emptied.
  const bytes by_key = read_file(verify_data("keyid_sha256.der"));
  const bytes leaf = read_file(cert_data("leaf_sha256.der"));
  const unsigned char* p = leaf.data();
  const qv::owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(leaf.size())));
  ASSERT_NE(x, nullptr);
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x.get());
  ASSERT_NE(skid, nullptr);
  bytes key_id = {0x80, static_cast<std::uint8_t>(ASN1_STRING_length(skid))};
  key_id.insert(key_id.end(), ASN1_STRING_get0_data(skid),
                ASN1_STRING_get0_data(skid) + ASN1_STRING_length(skid));
  const auto k = std::search(by_key.begin(), by_key.end(), key_id.begin(), key_id.end());
  ASSERT_NE(k, by_key.end());
  const bytes rows[] = {
      splice(by_serial, static_cast<std::size_t>(s - by_serial.begin()), serial.size(), {0x02, 0x00}),
      splice(by_key, static_cast<std::size_t>(k - by_key.begin()), key_id.size(), {0x80, 0x00}),
  };
  for (const bytes& der : rows) {
    const std::string cms = pem("CMS", der);
    EXPECT_EQ(execute(request(k_identification, cms)).text, R"({"result":1,"reason":1155})");
    EXPECT_EQ(execute(request(k_certificate, cms)).text, R"({"result":1,"reason":1155})");
    EXPECT_EQ(reason_of(request(k_attributes, cms)), zm::k_cms_signer_id);
  }
}

}  // namespace
