// The X.500 name texts that the signing component lists certificates by and finds them by again.
#include <clocale>

#include "pki_util.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

using namespace qv::platform;
using namespace qv_test;

// Checks the name texts by building certificates with make_cert, decoding them into contexts and
// comparing what get_name_string returns with expected strings. A table covers keys, order,
// quoting and string types, while separate tests cover the locale, short buffers and refused
// arguments. context_of turns DER into an owned context, and name_of reads a whole text from it
// with a sizing call followed by a filling call. The sizes that get_name_string returns count the
// closing NUL, so an empty text gives 1.
context_owner context_of(const bytes& der) {
  return context_owner(create_certificate_context(k_certificate_encoding, der.data(),
                                                  static_cast<std::uint32_t>(der.size())));
}

// Asks for the size with a null buffer first, then fills a string of exactly that size. Both calls
// must report the same count. The last character has to be the NUL, which is dropped so that
// callers compare the bare text.
std::string name_of(const cert_context* c, std::uint32_t flags = 0) {
  const std::uint32_t x500 = k_cert_x500_name_str;
  const std::uint32_t n = get_name_string(c, k_cert_name_rdn_type, flags, &x500, nullptr, 0);
  std::string text(n, '\0');
  EXPECT_EQ(get_name_string(c, k_cert_name_rdn_type, flags, &x500, text.data(), n), n);
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

// The title goes into failure messages, and the attributes are listed in the order in which they
// are encoded.
struct name_case {
  const char* title;
  std::vector<attribute> name;
  const char* text;
};

// Quoted values double their inner quotes. The last two rows expect "#" and the value's whole DER
// in hex: a, NUL, b as a UTF8String is tag 0C, length 03, then 61 00 62. The BIT STRING gains an
// unused-bits octet, so the one octet 41 becomes 03 02 00 41.
const name_case k_name_cases[] = {
    {"RDNs in encoded order", {{"C", "BR"}, {"O", "Org"}, {"CN", "Alice"}}, "C=BR, O=Org, CN=Alice"},
    {"the platform's keys",
     {{"L", "l"}, {"ST", "s"}, {"street", "st"}, {"title", "t"}, {"GN", "g"}, {"initials", "i"},
      {"SN", "sn"}, {"DC", "dc"}, {"serialNumber", "123"}, {"OU", "ou"}, {"emailAddress", "a@b.c"}},
     "L=l, S=s, STREET=st, T=t, G=g, I=i, SN=sn, DC=dc, SERIALNUMBER=123, OU=ou, E=a@b.c"},
    {"more of the platform's keys",
     {{"description", "d"}, {"postalCode", "p"}, {"dnQualifier", "q"}, {"unstructuredName", "u"}},
     "Description=d, PostalCode=p, dnQualifier=q, UnstructuredName=u"},
    {"an unnamed type", {{"1.2.3.4", "x"}, {"2.5.4.65", "pseudonym"}}, "OID.1.2.3.4=x, OID.2.5.4.65=pseudonym"},
    {"a multi-valued RDN", {{"O", "Org"}, {"CN", "A"}, {"OU", "B", 0, false, true}}, "O=Org, CN=A + OU=B"},
    {"comma", {{"CN", "Doe, John"}}, "CN=\"Doe, John\""},
    {"plus", {{"CN", "a+b"}}, "CN=\"a+b\""},
    {"equals", {{"CN", "a=b"}}, "CN=\"a=b\""},
    {"quote doubled", {{"CN", "say \"hi\""}}, "CN=\"say \"\"hi\"\"\""},
    {"angle brackets", {{"CN", "<a>"}}, "CN=\"<a>\""},
    {"hash", {{"CN", "#1"}}, "CN=\"#1\""},
    {"semicolon", {{"CN", "a;b"}}, "CN=\"a;b\""},
    {"line feed", {{"CN", "a\nb"}}, "CN=\"a\nb\""},
    {"leading blank", {{"CN", " a"}}, "CN=\" a\""},
    {"trailing blank", {{"CN", "a "}}, "CN=\"a \""},
    {"inner blanks stay bare", {{"CN", "a  b"}}, "CN=a  b"},
    {"other punctuation stays bare", {{"CN", "a\\b/c'd%s"}}, "CN=a\\b/c'd%s"},
    {"UTF-8", {{"CN", "José"}, {"L", "São Paulo"}}, "CN=José, L=São Paulo"},
    {"BMPString", {{"CN", "Conceição", V_ASN1_BMPSTRING}}, "CN=Conceição"},
    {"TeletexString as Latin-1", {{"CN", "Jos\xE9", V_ASN1_T61STRING, true}}, "CN=José"},
    {"PrintableString", {{"C", "BR", V_ASN1_PRINTABLESTRING}}, "C=BR"},
    {"a NUL inside: the encoding", {{"CN", std::string("a\0b", 3), V_ASN1_UTF8STRING, true}}, "CN=#0C03610062"},
    {"not a string: the encoding", {{"CN", "A", V_ASN1_BIT_STRING, true}}, "CN=#03020041"},
};

// The fixed issuer differs from the subjects in the table, so a call that ignored the issuer flag
// would return the wrong text and fail here.
TEST(name_string, x500_texts) {
  for (const name_case& k : k_name_cases) {
    const bytes der = make_cert({.subject = k.name, .issuer = std::vector<attribute>{{"CN", "Issuer"}}});
    context_owner c = context_of(der);
    ASSERT_NE(c.get(), nullptr) << k.title;
    EXPECT_EQ(name_of(c.get()), k.text) << k.title;
    EXPECT_EQ(name_of(c.get(), k_cert_name_issuer_flag), "CN=Issuer") << k.title;
  }
}

TEST(name_string, utf8_whatever_the_locale) {
  // The host never sets a locale; the texts do not depend on it.
  const bytes der = make_cert({.subject = {{"CN", "Ação"}}});
  context_owner c = context_of(der);
  const char* before = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the query returned.
  const std::string saved = before != nullptr ? before : "C";
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(name_of(c.get()), "CN=Ação");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(name_string, buffers_and_refusals) {
  const bytes der = make_cert({.subject = {{"CN", "ãã"}}});  // "CN=" and two 2-octet characters
  context_owner c = context_of(der);
  const std::uint32_t x500 = k_cert_x500_name_str;
  // Three octets for "CN=", four for the two characters and one for the NUL make 8.
  EXPECT_EQ(get_name_string(c.get(), k_cert_name_rdn_type, 0, &x500, nullptr, 0), 8u);
  char buffer[16];
  // Filled with a visible character so that a missing NUL would show in the string comparisons
  // below.
  std::memset(buffer, 'x', sizeof buffer);
  // Six octets of room: "CN=" and one whole character, never half of the second.
  EXPECT_EQ(get_name_string(c.get(), k_cert_name_rdn_type, 0, &x500, buffer, 7), 6u);
  EXPECT_STREQ(buffer, "CN=ã");
  // Room for the NUL alone gives an empty text and a count of 1, the same count as for an empty
  // name or a null context.
  EXPECT_EQ(get_name_string(c.get(), k_cert_name_rdn_type, 0, &x500, buffer, 1), 1u);
  EXPECT_STREQ(buffer, "");

  const bytes empty = make_cert({.subject = {}, .issuer = std::vector<attribute>{{"CN", "x"}}});
  context_owner e = context_of(empty);
  ASSERT_NE(e.get(), nullptr);
  EXPECT_EQ(get_name_string(e.get(), k_cert_name_rdn_type, 0, &x500, buffer, sizeof buffer), 1u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(get_name_string(nullptr, k_cert_name_rdn_type, 0, &x500, buffer, sizeof buffer), 1u);

  const std::uint32_t simple = 1;
  // Cleared first, so the error read below must come from the refused call.
  set_last_error(0);
  EXPECT_EQ(get_name_string(c.get(), k_cert_name_rdn_type, 0, &simple, buffer, sizeof buffer), 1u);
  EXPECT_EQ(get_last_error(), k_e_invalidarg);
  EXPECT_EQ(get_name_string(c.get(), 4, 0, &x500, buffer, sizeof buffer), 1u);
  EXPECT_EQ(get_name_string(c.get(), k_cert_name_rdn_type, 0, nullptr, buffer, sizeof buffer), 1u);
}

}  // namespace
