// Certificates made by the openssl command, decoded with a certificate-shaped template, field by
// field against what OpenSSL's own d2i_X509 reads from the same bytes.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "der_cert_template.h"
#include "der_test_util.h"
#include "zm/core/ossl.h"

namespace {

using namespace zm;

using der_test::bytes;
using der_test::exact_parser;
using der_test::value_bytes;
namespace t = der_templates;

// A file that can't be opened gives an empty vector, not an error, so the field and CMS tests
// assert that the result is not empty before they decode it.
bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/der/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

using x509_ptr = owned<X509>;

// The whole encoding of a decoded element: identifier, length field and contents.
bytes element(const zm_der_node* n) { return bytes(n->identifier, n->contents + n->length); }

// With a null output pointer OpenSSL allocates the buffer itself, so it has to go back through
// OPENSSL_free. An encoder failure (len <= 0) yields an empty vector, which then fails the
// caller's comparison.
template <class T, class F>
bytes i2d(const T* object, F encode) {
  unsigned char* out = nullptr;
  const int len = encode(object, &out);
  bytes b(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return b;
}

std::string arcs_text(zm_parser* p, zm_der_node* oid) {
  EXPECT_EQ(p->get_oid(p, oid), 0);
  const auto* arcs = static_cast<const std::uint32_t*>(oid->value);
  std::string s;
  for (std::uint32_t i = 0; i < oid->value_size; ++i) {
    s += (i ? "." : "") + std::to_string(arcs[i]);
  }
  return s;
}

// The last argument 1 forces the dotted number form even for OIDs that OpenSSL has a name for.
// Without it the text could not be compared with arcs_text.
std::string ossl_oid_text(const ASN1_OBJECT* o) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

// Both sides count years from 1900 and months from 0, so June 2024 is 124 and 5. A failed ASSERT
// leaves only this helper; the calling test goes on.
void expect_same_time(zm_parser* p, zm_der_node* n, const ASN1_TIME* when) {
  ASSERT_EQ(p->get_time(p, n), 0);
  const auto* c = static_cast<const zm_calendar*>(n->value);
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(when, &tm), 1);
  EXPECT_EQ(c->years_since_1900, tm.tm_year);
  EXPECT_EQ(c->month, tm.tm_mon);
  EXPECT_EQ(c->day, tm.tm_mday);
  EXPECT_EQ(c->hour, tm.tm_hour);
  EXPECT_EQ(c->minute, tm.tm_min);
  EXPECT_EQ(c->second, tm.tm_sec);
}

// Every attribute of a Name, in order, against X509_NAME's entries.
void expect_same_name(zm_parser* p, zm_der_node* name, const X509_NAME* ossl) {
  EXPECT_EQ(element(name), i2d(ossl, i2d_X509_NAME));
  // OpenSSL numbers the entries of a name straight through, across RDN boundaries, so index is not
  // reset for each RDN: RDNs holding two and one attributes use 0, 1 and 2.
  int index = 0;
  for (zm_der_node* rdn = name->first_child; rdn != nullptr; rdn = rdn->next) {
    for (zm_der_node* atv = rdn->first_child; atv != nullptr; atv = atv->next, ++index) {
      ASSERT_LT(index, X509_NAME_entry_count(ossl));
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(ossl, index);
      EXPECT_EQ(arcs_text(p, atv->first_child), ossl_oid_text(X509_NAME_ENTRY_get_object(e)));
      // The template takes the value as ANY, so the string type is not decoded here and the raw
      // contents octets are compared.
      zm_der_node* value = atv->first_child->next;
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
      EXPECT_EQ(value->length, static_cast<std::uint32_t>(ASN1_STRING_length(data)));
      EXPECT_EQ(std::memcmp(value->contents, ASN1_STRING_get0_data(data), value->length), 0);
    }
  }
  // The check inside the loop catches surplus attributes; this one catches attributes the decoder
  // dropped at the end.
  EXPECT_EQ(index, X509_NAME_entry_count(ossl));
}

class DerCertificate : public ::testing::TestWithParam<const char*> {};

TEST_P(DerCertificate, FieldsMatchOpenSsl) {
  const bytes der = read_fixture(GetParam());
  ASSERT_FALSE(der.empty()) << GetParam();
  // d2i_X509 advances the pointer it is given, so it gets a separate variable. The get0 results
  // below point into x and must not be freed.
  const unsigned char* in = der.data();
  x509_ptr x(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(x, nullptr);

  exact_parser p(der, 128, 2048);
  ASSERT_EQ(p.decode(t::k_certificate, t::k_certificate_count), 0);
  zm_parser* parser = p.get();
  EXPECT_EQ(element(p->root), der);

  zm_der_node* version = p.at(t::k_path_version);
  // OpenSSL reports v1 as 0. That is the DEFAULT, which DER leaves out, yet the template still
  // yields a node, marked absent. For v3 the value is 2, and the INTEGER is the child of the [0]
  // wrapper.
  if (X509_get_version(x.get()) == 0) {
    EXPECT_TRUE(zm::der_is_absent(version));
  } else {
    ASSERT_EQ(p->get_integer(parser, version->first_child), 0);
    EXPECT_EQ(*static_cast<std::uint32_t*>(version->first_child->value),
              static_cast<std::uint32_t>(X509_get_version(x.get())));
  }

  // Serial numbers may be longer than 32 bits, so the encodings are compared instead of an integer
  // value.
  EXPECT_EQ(element(p.at(t::k_path_serial)),
            i2d(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER));

  const X509_ALGOR* tbs_alg = X509_get0_tbs_sigalg(x.get());
  const ASN1_OBJECT* tbs_alg_oid = nullptr;
  X509_ALGOR_get0(&tbs_alg_oid, nullptr, nullptr, tbs_alg);
  EXPECT_EQ(arcs_text(parser, p.at(t::k_path_serial)->next->first_child),
            ossl_oid_text(tbs_alg_oid));

  expect_same_name(parser, p.at(t::k_path_issuer), X509_get_issuer_name(x.get()));
  expect_same_name(parser, p.at(t::k_path_subject), X509_get_subject_name(x.get()));

  zm_der_node* validity = p.at(t::k_path_validity);
  expect_same_time(parser, validity->first_child, X509_get0_notBefore(x.get()));
  expect_same_time(parser, validity->first_child->next, X509_get0_notAfter(x.get()));

  // In a path, 0x4n goes down n levels and 0x8n moves n siblings on. 0x4181 thus goes from the key
  // info to its algorithm, then on to the BIT STRING.
  zm_der_node* key_bits = p->navigate(p.at(t::k_path_spki), 0x4181);
  ASSERT_EQ(p->get_bit_string(parser, key_bits), 0);
  const auto* bits = static_cast<const zm_bit_string*>(key_bits->value);
  const ASN1_BIT_STRING* ossl_key = X509_get0_pubkey_bitstr(x.get());
  // Neither length counts the leading unused-bits octet: 66 contents octets give 65 here. This has
  // to be an ASSERT because the memcmp below relies on equal lengths.
  ASSERT_EQ(bits->length, static_cast<std::uint32_t>(ossl_key->length));
  EXPECT_EQ(std::memcmp(bits->data, ossl_key->data, bits->length), 0);
  EXPECT_EQ(bits->unused_bits, 0u);

  const ASN1_BIT_STRING* ossl_sig = nullptr;
  const X509_ALGOR* sig_alg = nullptr;
  X509_get0_signature(&ossl_sig, &sig_alg, x.get());
  zm_der_node* sig = p.at(t::k_path_signature);
  ASSERT_EQ(p->get_bit_string(parser, sig), 0);
  bits = static_cast<const zm_bit_string*>(sig->value);
  ASSERT_EQ(bits->length, static_cast<std::uint32_t>(ossl_sig->length));
  EXPECT_EQ(std::memcmp(bits->data, ossl_sig->data, bits->length), 0);
  const ASN1_OBJECT* sig_oid = nullptr;
  X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg);
  EXPECT_EQ(arcs_text(parser, p->navigate(p.at(t::k_path_sig_alg_oid), 0x41)),
            ossl_oid_text(sig_oid));

  // Extensions, matched after the certificate like the library's objects do it.
  zm_der_node* wrapper = p.at(t::k_path_extensions);
  const int ext_count = X509_get_ext_count(x.get());
  if (ext_count == 0) {
    EXPECT_TRUE(zm::der_is_absent(wrapper));
    return;
  }
  // Two levels down from the [3] wrapper: its SEQUENCE, then the first Extension.
  zm_der_node* first = p->navigate(wrapper, t::k_path_first_extension);
  // The certificate template checks only the outer SEQUENCE of the extensions. This call applies
  // the four k_extension items to the first Extension and its later siblings, and the loop below
  // depends on the children it lays out.
  ASSERT_EQ(p->match_siblings(parser, first, t::k_extension, 4), 0);
  int n = 0;
  for (zm_der_node* e = first; e != nullptr; e = e->next, ++n) {
    ASSERT_LT(n, ext_count);
    X509_EXTENSION* ossl_ext = X509_get_ext(x.get(), n);
    EXPECT_EQ(arcs_text(parser, e->first_child),
              ossl_oid_text(X509_EXTENSION_get_object(ossl_ext)));
    // An omitted critical field still has its node, so critical->next is extnValue either way.
    // Test for absence before reading contents[0].
    zm_der_node* critical = e->first_child->next;
    const bool is_critical = !zm::der_is_absent(critical) && critical->contents[0] != 0;
    EXPECT_EQ(is_critical, X509_EXTENSION_get_critical(ossl_ext) != 0);
    zm_der_node* value = critical->next;
    ASSERT_EQ(p->get_octet_string(parser, value), 0);
    const ASN1_OCTET_STRING* ossl_value = X509_EXTENSION_get_data(ossl_ext);
    EXPECT_EQ(value_bytes(value), bytes(ossl_value->data, ossl_value->data + ossl_value->length));
  }
  EXPECT_EQ(n, ext_count);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DerCertificate,
                         ::testing::Values("rsa_v3.der", "ec_v3.der", "v1.der"));

TEST(DerCertificateCut, EveryTruncationGivesAStatus) {
  for (const char* name : {"rsa_v3.der", "ec_v3.der", "v1.der"}) {
    const bytes der = read_fixture(name);
    // The full length is left out because it decodes. Any shorter prefix holds fewer octets than
    // the outer length field announces, or cuts the header itself, so decode must fail.
    for (std::size_t len = 0; len < der.size(); ++len) {
      exact_parser p(bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(len)));
      EXPECT_NE(p.decode(der_templates::k_certificate, der_templates::k_certificate_count), 0)
          << name << " cut at " << len;
    }
  }
}

// ContentInfo, then SignedData up to its encapsulated content:
// SEQUENCE { version, digestAlgorithms SET, SEQUENCE { eContentType, [0] EXPLICIT OCTET STRING } }
constexpr zm_der_item k_content_info[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_explicit0_any),  // [0] ANY: the inner SignedData is matched later
};
// Each item moves on from the one before it, so the fifth steps down into the SEQUENCE matched by
// the fourth.
constexpr zm_der_item k_signed_data_head[] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_set_more),
    der_item(k_path_next, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_explicit0_octet_string_optional),
};

TEST(DerStreamedCms, IndefiniteLengthsAndSegmentedContent) {
  const bytes der = read_fixture("streamed_cms.der");
  const bytes content = read_fixture("streamed_content.txt");
  ASSERT_FALSE(der.empty());
  ASSERT_EQ(content.size(), 5000u);

  const unsigned char* in = der.data();
  const owned<CMS_ContentInfo> cms(
      d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(cms, nullptr);
  ASN1_OCTET_STRING** ossl_content = CMS_get0_content(cms.get());
  ASSERT_NE(ossl_content, nullptr);
  ASSERT_NE(*ossl_content, nullptr);
  const bytes expected((*ossl_content)->data, (*ossl_content)->data + (*ossl_content)->length);
  EXPECT_EQ(expected, content);

  exact_parser p(der, 64, 2048);
  ASSERT_EQ(p.decode(k_content_info, 3), 0);
  // The 4 octets are the two of the header (30 80, indefinite length) and the two closing zeros.
  EXPECT_EQ(p->root->length, der.size() - 4);  // the end-of-contents octets are not contents
  // 0x418141 reads: first child (the OID), next (the [0] wrapper), first child (SignedData).
  zm_der_node* signed_data = p.at(0x418141);
  ASSERT_NE(signed_data, nullptr);
  ASSERT_EQ(p->match_template(p.get(), signed_data, k_signed_data_head, 6), 0);
  // From SignedData: first child (version), next x2 (encapContentInfo), first child, next ([0]),
  // first child (the segmented OCTET STRING).
  zm_der_node* octets = p->navigate(signed_data, zm::make_path(0x41, 0x82, 0x41, 0x81));
  ASSERT_NE(octets, nullptr);
  octets = octets->first_child;
  // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20, which shows that the content
  // really is segmented. Its raw contents include the segment headers, so the joined octets must
  // be read through get_octet_string.
  ASSERT_EQ(*octets->identifier, 0x24);
  ASSERT_EQ(p->get_octet_string(p.get(), octets), 0);
  EXPECT_EQ(value_bytes(octets), expected);
}

// OpenSSL's DER of OCTET STRINGs at the length-form boundaries decodes to the same octets.
TEST(DerLengthForms, OpenSslEncodingsDecode) {
  // The sizes sit on both sides of each change in the length field: 127 is 7F, 128 is 81 80, 256
  // is 82 01 00 and 65536 is 83 01 00 00.
  for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
    bytes value(n);
    // The cast keeps the low 8 bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, the pattern
    // repeats only after 256 octets, and a shifted result shows up.
    for (std::size_t i = 0; i < n; ++i) value[i] = static_cast<std::uint8_t>(i * 7);
    const owned<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
    ASSERT_EQ(ASN1_OCTET_STRING_set(os.get(), value.data(), static_cast<int>(n)), 1);
    const bytes der = i2d(os.get(), i2d_ASN1_OCTET_STRING);
    static constexpr zm_der_item octet_string[] = {der_item(k_path_here, k_tag_octet_string)};
    exact_parser p(der);
    ASSERT_EQ(p.decode(octet_string, 1), 0) << n;
    ASSERT_EQ(p->get_octet_string(p.get(), p->root), 0);
    EXPECT_EQ(value_bytes(p->root), value) << n;
    // The contents must end exactly at the last input octet, which also holds for the empty
    // string.
    EXPECT_EQ(p->root->contents + p->root->length, p.data() + der.size());
  }
}

}  // namespace
