// The certificate object against certificates the openssl command made (tests/data/certs, with
// the values openssl printed for each in expected.txt), and against malformed variants, each
// held in a heap buffer of exactly its size.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zm/core/ossl.h"
#include "tests/zm/octet_sweep.h"
#include "tests/test_files.h"
#include "zm/x509/certificate.h"
#include "zm/keys/hash.h"
#include "zm/keys/mechanism.h"
#include "zm/x509/pubkey.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;
using qv_test::hex;
using qv_test::read_file;

std::string certs_dir() { return std::string(QV_TEST_DATA_DIR) + "/certs/"; }

// The octets of a file in a heap buffer of exactly their size, so that the sanitizer build sees
// any read past the end.
struct exact_bytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint32_t size = 0;
};

exact_bytes exact_copy(const bytes& b) {
  exact_bytes e;
  e.data.reset(new std::uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(e.data.get(), b.data(), b.size());
  e.size = static_cast<std::uint32_t>(b.size());
  return e;
}

using certificate_ptr = owned<zm_certificate>;

// A parsed certificate together with the buffer it points into.
struct parsed {
  exact_bytes der;
  certificate_ptr certificate;
  zm_status status = 0;
  zm_certificate* operator->() const { return certificate.get(); }
};

parsed parse_bytes(const bytes& b) {
  parsed p;
  p.der = exact_copy(b);
  zm_certificate* c = nullptr;
  p.status = ZM_parse_certificate(p.der.data.get(), p.der.size, &c);
  p.certificate.reset(c);
  return p;
}

parsed parse_file(const std::string& name) { return parse_bytes(read_file(certs_dir() + name)); }

std::uint32_t low(zm_status s) { return static_cast<std::uint32_t>(s) & 0xFFFFu; }

std::string value_hex(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return "";
  return hex(static_cast<const std::uint8_t*>(n->value), n->value_size);
}

std::string whole_der_hex(const zm_der_node* n) {
  return hex(n->identifier, static_cast<std::size_t>(n->contents + n->length - n->identifier));
}

std::string arcs_text(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return "";
  const auto* arcs = static_cast<const std::uint32_t*>(n->value);
  std::string out;
  for (std::uint32_t i = 0; i < n->value_size; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(arcs[i]);
  }
  return out;
}

std::vector<std::uint32_t> arcs_of(const std::string& dotted) {
  std::vector<std::uint32_t> arcs;
  std::stringstream in(dotted);
  std::string part;
  while (std::getline(in, part, '.')) arcs.push_back(static_cast<std::uint32_t>(std::stoul(part)));
  return arcs;
}

std::string calendar_text(const zm_der_node* n) {
  const auto* t = static_cast<const zm_calendar*>(n->value);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02dZ", t->years_since_1900 + 1900,
                t->month + 1, t->day, t->hour, t->minute, t->second);
  return buffer;
}

const char* string_type_name(std::uint32_t tag) {
  switch (tag) {
    case 12: return "UTF8String";
    case 19: return "PrintableString";
    case 20: return "TeletexString";
    case 22: return "IA5String";
    case 28: return "UniversalString";
    case 30: return "BMPString";
    default: return "?";
  }
}

// expected.txt: file|field|value lines.
using fields = std::multimap<std::string, std::string>;
const std::map<std::string, fields>& expected() {
  static const std::map<std::string, fields> table = [] {
    std::map<std::string, fields> t;
    std::ifstream in(certs_dir() + "expected.txt");
    std::string line;
    while (std::getline(in, line)) {
      const auto a = line.find('|');
      const auto b = line.find('|', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      t[line.substr(0, a)].emplace(line.substr(a + 1, b - a - 1), line.substr(b + 1));
    }
    return t;
  }();
  return table;
}

std::string field(const fields& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? "" : it->second;
}

// The fixtures the parse refuses, and why.
const std::map<std::string, std::uint32_t> k_refused = {
    {"leaf_ed25519.der", k_unsupported_mechanism},  // 1.3.101.112 is not in the OID table
    {"leaf_gentime_frac.der", k_der_missing},       // GeneralizedTime with fractional seconds
    {"leaf_utctime_offset.der", k_der_missing},     // UTCTime with a time-zone offset
    {"leaf_visible.der", k_der_missing},            // a VisibleString attribute value
};

// The signature schemes verify_signature knows: the RSA PKCS #1 v1.5 ones of the OID table.
bool verifiable_scheme(const std::string& oid) {
  return oid == "1.2.840.113549.1.1.4" || oid == "1.2.840.113549.1.1.5" ||
         oid == "1.2.840.113549.1.1.11" || oid == "1.2.840.113549.1.1.12" ||
         oid == "1.2.840.113549.1.1.13" || oid == "1.3.14.3.2.3";
}

const char* const k_signers[] = {"root_ca.der", "inter_ca.der", "other_ca.der",
                                 "ec_selfsigned.der"};

void check_subject_values(const zm_certificate* c, const fields& f) {
  int r = 0;
  for (const zm_der_node* rdn = c->subject->node->first_child; rdn != nullptr; rdn = rdn->next) {
    ++r;
    int k = 0;
    for (const zm_der_node* atv = rdn->first_child; atv != nullptr; atv = atv->next) {
      ++k;
      const std::string key = "subject." + std::to_string(r) + "." + std::to_string(k);
      const std::string want = field(f, key);
      ASSERT_FALSE(want.empty()) << key;
      const zm_der_node* type = atv->first_child;
      const zm_der_node* value = type->next;
      const std::uint32_t tag = value->flags & 0x1F;
      std::string got = arcs_text(type) + " " + string_type_name(tag) + " ";
      // Texts that stand as they are in the DER compare whole; the converted ones are checked
      // through the normalised text.
      if (tag == 12 || tag == 19 || tag == 22) {
        got.append(static_cast<const char*>(value->value), value->value_size);
        EXPECT_EQ(got, want) << key;
      } else {
        EXPECT_EQ(want.rfind(got, 0), 0u) << key << ": " << want;
      }
    }
  }
}

void check_extensions(zm_certificate* c, const fields& f) {
  zm_der_node* wrapper = c->parser->navigate(c->parser->root, 0x4289);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(c->decode_extensions(c, wrapper), 0);
  std::string previous;
  for (const auto& [key, value] : f) {
    // A repeated extension: the lookup gives the first, which the first line describes.
    if (key.rfind("extension.", 0) != 0 || key == previous) continue;
    previous = key;
    const std::vector<std::uint32_t> arcs = arcs_of(key.substr(10));
    zm_der_node* extension = nullptr;
    ASSERT_EQ(c->find_extension(c, arcs.data(), static_cast<std::uint32_t>(arcs.size()), wrapper,
                                &extension),
              0)
        << key;
    ASSERT_NE(extension, nullptr) << key;
    const zm_der_node* critical = extension->first_child->next;
    const bool is_critical = *critical->identifier != 0 &&
                             static_cast<const std::uint8_t*>(critical->value)[0] == 0xFF;
    const zm_der_node* extn_value = critical->next;
    EXPECT_EQ(std::string(is_critical ? "critical " : "noncritical ") + value_hex(extn_value),
              value)
        << key;
  }
}

void check_signature(zm_certificate* c, const std::string& name, const fields& f) {
  const std::string scheme = field(f, "signatureAlgorithm");
  const std::string signer = field(f, "signature_verifies_with");
  for (const char* candidate : k_signers) {
    parsed issuer = parse_file(candidate);
    ASSERT_EQ(issuer.status, 0) << candidate;
    const zm_status s = c->verify_signature(c, issuer->spki);
    const bool rsa_key = std::string(candidate) != "ec_selfsigned.der";
    if (!verifiable_scheme(scheme) || !rsa_key) {
      EXPECT_EQ(low(s), zm::k_unsupported_mechanism) << name << " with " << candidate;
    } else if (signer == candidate) {
      EXPECT_EQ(s, 0) << name << " with " << candidate;
    } else {
      EXPECT_EQ(low(s), zm::k_rsa_verify) << name << " with " << candidate;
    }
  }
}

TEST(Certificate, FixturesMatchWhatOpensslPrints) {
  ASSERT_GE(expected().size(), 30u);
  for (const auto& [name, f] : expected()) {
    SCOPED_TRACE(name);
    parsed p = parse_file(name);
    if (const auto refused = k_refused.find(name); refused != k_refused.end()) {
      EXPECT_EQ(low(p.status), refused->second);
      EXPECT_EQ(p.certificate, nullptr);
      continue;
    }
    ASSERT_EQ(p.status, 0);
    zm_certificate* c = p.certificate.get();
    EXPECT_EQ(value_hex(c->serial), field(f, "serial.octets"));
    EXPECT_EQ(arcs_text(c->parser->navigate(c->parser->root, 0x418141)),
              field(f, "signatureAlgorithm"));
    zm_der_node* algorithm = nullptr;
    ASSERT_EQ(c->get_signature_algorithm(c, &algorithm), 0);
    // tbs.signature is listed only where it differs from the outer algorithm.
    const std::string tbs_signature = field(f, "tbs.signature");
    EXPECT_EQ(arcs_text(algorithm->first_child),
              tbs_signature.empty() ? field(f, "signatureAlgorithm") : tbs_signature);
    EXPECT_EQ(arcs_text(c->spki->first_child->first_child), field(f, "spki.algorithm"));
    EXPECT_EQ(std::to_string(c->spki->contents + c->spki->length - c->spki->identifier),
              field(f, "spki.octets"));
    if (!field(f, "rsa.exponent").empty()) {
      const zm_der_node* modulus = c->spki->first_child->next->first_child->first_child;
      std::uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(static_cast<const std::uint8_t*>(modulus->value), modulus->value_size, digest);
      EXPECT_EQ(hex(digest, sizeof digest), field(f, "rsa.modulus.sha256"));
      EXPECT_EQ(value_hex(modulus->next), field(f, "rsa.exponent"));
    }
    zm_der_node* time = nullptr;
    ASSERT_EQ(c->get_not_before(c, &time), 0);
    EXPECT_EQ(calendar_text(time), field(f, "notBefore.gmt"));
    ASSERT_EQ(c->get_not_after(c, &time), 0);
    EXPECT_EQ(calendar_text(time), field(f, "notAfter.gmt"));
    zm_der_node* version = nullptr;
    ASSERT_EQ(c->get_version(c, &version), 0);
    if (field(f, "version") == "1") {
      EXPECT_EQ(*version->identifier, 0x00);
    } else {
      EXPECT_EQ(*static_cast<const std::uint32_t*>(version->first_child->value), 2u);
    }
    check_subject_values(c, f);
    // "extensions|same as X" stands for X's extension lines.
    const std::string same = field(f, "extensions");
    const std::string prefix = "same as ";
    check_extensions(c, same.rfind(prefix, 0) == 0 ? expected().at(same.substr(prefix.size())) : f);
    check_signature(c, name, f);
  }
}

// Normalised texts: Nameprep folds case, blank runs are doubled, and BMPString, UniversalString
// and Latin-1 TeletexString values are read as the characters they hold.
TEST(Certificate, SubjectTextIsTheReadableName) {
  struct text_case {
    const char* file;
    const char* text;
  };
  const text_case cases[] = {
      {"leaf_sha256.der", " br  quorvex  test  digests  leaf  signed  with  sha256 "},
      {"leaf_bmp.der", " br  bmp  latin  org  \xC3\xBCn\xC3\xAF" "code  \xCF\x89  test "},
      {"leaf_universal.der", " br  bmp  latin  org  \xC3\xBCn\xC3\xAF" "code  \xCF\x89  test "},
      {"leaf_teletex.der", " br  teletex  org  s\xC3\xA3o  paulo "},
      {"leaf_multirdn.der", " br  quorvex  test  a  b  12345678909 "},
      {"leaf_name_spaces.der", " br  quorvex  test  name  with  spaces "},
      {"malformed/empty_subject_name.der", ""},
  };
  for (const text_case& t : cases) {
    SCOPED_TRACE(t.file);
    parsed p = parse_file(t.file);
    ASSERT_EQ(p.status, 0);
    EXPECT_STREQ(p->subject->normalized, t.text);
  }
  parsed root = parse_file("root_ca.der");
  EXPECT_STREQ(root->subject->normalized, " br  quorvex  test  quorvex  test  root  ca ");
}

TEST(Certificate, SubjectEqualsComparesNormalisedTexts) {
  parsed root = parse_file("root_ca.der");
  parsed leaf = parse_file("leaf_sha256.der");
  parsed other = parse_file("other_ca.der");
  parsed bmp = parse_file("leaf_bmp.der");
  parsed universal = parse_file("leaf_universal.der");
  parsed teletex = parse_file("leaf_teletex.der");
  EXPECT_TRUE(root->subject_equals(root.certificate.get(), leaf->issuer));
  EXPECT_FALSE(other->subject_equals(other.certificate.get(), leaf->issuer));
  // The same characters as BMPString and as UniversalString are the same name; names in those
  // types with other characters are not.
  EXPECT_TRUE(bmp->subject_equals(bmp.certificate.get(), universal->subject));
  EXPECT_FALSE(bmp->subject_equals(bmp.certificate.get(), teletex->subject));
  EXPECT_FALSE(bmp->subject_equals(bmp.certificate.get(), nullptr));
}

std::tm utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(Certificate, ValidityIncludesBothBounds) {
  parsed leaf = parse_file("leaf_sha256.der");  // 2025-01-01 00:00:00 to 2035-01-01 00:00:00
  zm_certificate* c = leaf.certificate.get();
  struct validity_case {
    const char* name;
    std::tm time;
    std::uint32_t status;
  };
  const validity_case cases[] = {
      {"at notBefore", utc(2025, 1, 1, 0, 0, 0), 0},
      {"at notAfter", utc(2035, 1, 1, 0, 0, 0), 0},
      {"a second after notAfter", utc(2035, 1, 1, 0, 0, 1), k_cert_expired},
      {"a second before notBefore", utc(2024, 12, 31, 23, 59, 59), k_cert_not_yet_valid},
      {"fields carried over: 2024-12-31 23:59:60", utc(2024, 12, 31, 23, 59, 60), 0},
      {"month 12 of 2034 is January 2035", utc(2034, 13, 1, 0, 0, 1), k_cert_expired},
  };
  for (const validity_case& v : cases) {
    EXPECT_EQ(low(c->check_validity(c, &v.time)), v.status) << v.name;
  }
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  parsed far = parse_file("leaf_9999.der");
  EXPECT_EQ(far->check_validity(far.certificate.get(), &today), 0);
  parsed nineties = parse_file("leaf_1990s.der");
  EXPECT_EQ(low(nineties->check_validity(nineties.certificate.get(), &today)), zm::k_cert_expired);
  EXPECT_EQ(low(c->check_validity(c, nullptr)), zm::k_bad_argument);
}

std::vector<const zm_der_node*> siblings(const zm_der_node* first) {
  std::vector<const zm_der_node*> out;
  for (const zm_der_node* n = first; n != nullptr; n = n->next) out.push_back(n);
  return out;
}

TEST(Certificate, ExtensionGettersDecodeEveryValue) {
  parsed p = parse_file("leaf_allext.der");
  ASSERT_EQ(p.status, 0);
  zm_certificate* c = p.certificate.get();
  const fields& f = expected().at("leaf_allext.der");

  zm_der_node* aki = nullptr;
  ASSERT_EQ(c->get_authority_key_id(c, &aki), 0);
  EXPECT_EQ(whole_der_hex(aki), field(f, "extension.2.5.29.35").substr(12));
  EXPECT_EQ(value_hex(aki->first_child), "5396d374cb79f8de97e84b225ec5f20f81efc110");
  const zm_der_node* directory = aki->first_child->next->first_child;  // [4] directoryName
  EXPECT_EQ(*directory->identifier, 0xA4);
  EXPECT_EQ(value_hex(aki->first_child->next->next), "01");

  zm_der_node* ski = nullptr;
  ASSERT_EQ(c->get_subject_key_id(c, &ski), 0);
  EXPECT_EQ(value_hex(ski), "6631252be20ee438a3a4e3828a130a1054bfaaf3");

  zm_der_node* usage = nullptr;
  ASSERT_EQ(c->get_key_usage(c, &usage), 0);
  const auto* bits = static_cast<const zm_bit_string*>(usage->value);
  EXPECT_EQ(bits->unused_bits, 5u);
  EXPECT_EQ(hex(bits->data, bits->length), "e0");

  zm_der_node* san = nullptr;
  ASSERT_EQ(c->get_subject_alt_name(c, &san), 0);
  EXPECT_EQ(whole_der_hex(san), field(f, "extension.2.5.29.17").substr(12));
  const auto names = siblings(san->first_child);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(std::string(static_cast<const char*>(names[0]->value), names[0]->value_size),
            "jose.conceicao@example.com.br");
  EXPECT_EQ(std::string(static_cast<const char*>(names[1]->value), names[1]->value_size),
            "leaf.example.com.br");
  EXPECT_EQ(names[2]->value, nullptr);  // otherName: left to its own reader
  EXPECT_EQ(names[3]->value, nullptr);
  zm_der_node* again = nullptr;
  ASSERT_EQ(c->get_subject_alt_name(c, &again), 0);
  EXPECT_EQ(again, san);

  zm_der_node* ian = nullptr;
  ASSERT_EQ(c->get_issuer_alt_name(c, &ian), 0);
  const auto issuer_names = siblings(ian->first_child);
  ASSERT_EQ(issuer_names.size(), 6u);
  EXPECT_EQ(value_hex(issuer_names[2]), "c0000201");  // 192.0.2.1
  EXPECT_EQ(issuer_names[3]->value_size, 16u);         // an IPv6 address
  EXPECT_EQ(arcs_text(issuer_names[4]), "1.3.6.1.4.1.99999.1");
  EXPECT_EQ(*issuer_names[5]->identifier, 0xA4);

  zm_der_node* constraints = nullptr;
  ASSERT_EQ(c->get_basic_constraints(c, &constraints), 0);
  EXPECT_EQ(*constraints->first_child->identifier, 0x00);  // cA left at its default
  EXPECT_EQ(*constraints->first_child->next->identifier, 0x00);

  zm_der_node* eku = nullptr;
  ASSERT_EQ(c->get_ext_key_usage(c, &eku), 0);
  const auto purposes = siblings(eku->first_child);
  ASSERT_EQ(purposes.size(), 2u);
  EXPECT_EQ(arcs_text(purposes[0]), "1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(arcs_text(purposes[1]), "1.3.6.1.5.5.7.3.4");

  parsed inter = parse_file("inter_ca.der");
  ASSERT_EQ(inter->get_basic_constraints(inter.certificate.get(), &constraints), 0);
  EXPECT_EQ(value_hex(constraints->first_child), "ff");
  EXPECT_EQ(*static_cast<const std::uint32_t*>(constraints->first_child->next->value), 0u);
}

TEST(Certificate, MissingExtensionsAndOptionalFieldsGiveNull) {
  parsed v1 = parse_file("leaf_v1.der");
  ASSERT_EQ(v1.status, 0);
  zm_certificate* c = v1.certificate.get();
  using getter = zm_status (*)(zm_certificate*, zm_der_node**) noexcept;
  const getter getters[] = {c->get_authority_key_id, c->get_subject_key_id, c->get_key_usage,
                            c->get_subject_alt_name, c->get_issuer_alt_name,
                            c->get_basic_constraints, c->get_ext_key_usage,
                            c->get_issuer_unique_id,  c->get_subject_unique_id};
  for (getter g : getters) {
    zm_der_node* out = reinterpret_cast<zm_der_node*>(1);
    EXPECT_EQ(g(c, &out), 0);
    EXPECT_EQ(out, nullptr);
  }
  // The serial is the TBSCertificate's second child also without the version.
  EXPECT_EQ(c->serial, c->parser->navigate(c->parser->root, 0x4281));

  parsed two = parse_file("leaf_two_san.der");
  zm_der_node* san = nullptr;
  ASSERT_EQ(two->get_subject_alt_name(two.certificate.get(), &san), 0);
  EXPECT_EQ(siblings(san->first_child).size(), 4u);  // the first of the two, not DNS:second
}

TEST(Certificate, VerificationFollowsTheOuterAlgorithm) {
  parsed root = parse_file("root_ca.der");
  parsed mismatch = parse_file("leaf_tbs_sig_mismatch.der");
  EXPECT_EQ(mismatch->verify_signature(mismatch.certificate.get(), root->spki), 0);
  // A forged issuer name does not make a signature verify.
  parsed forged = parse_file("leaf_forged_issuer.der");
  EXPECT_TRUE(root->subject_equals(root.certificate.get(), forged->issuer));
  EXPECT_EQ(low(forged->verify_signature(forged.certificate.get(), root->spki)), zm::k_rsa_verify);
  // The SHA-224 digest runs, and then no signature mechanism pairs with it.
  parsed leaf = parse_file("leaf_sha256.der");
  zm_der_node* tbs = leaf->parser->root->first_child;
  zm_der_node* signature = tbs->next->next;
  EXPECT_EQ(low(zm_verify_signed_der(tbs, root->spki, zm::k_ckm_sha224, signature)),
            zm::k_unsupported_mechanism);
  EXPECT_EQ(zm_verify_signed_der(tbs, root->spki, zm::k_ckm_sha256, signature), 0);
  EXPECT_EQ(low(zm_verify_signed_der(tbs, nullptr, zm::k_ckm_sha256, signature)),
            zm::k_bad_argument);
  EXPECT_EQ(low(leaf->verify_signature(leaf.certificate.get(), nullptr)), zm::k_bad_argument);
  // One flipped octet of the signature fails.
  bytes der = read_file(certs_dir() + "leaf_sha256.der");
  der[der.size() - 1] ^= 0x01;
  parsed flipped = parse_bytes(der);
  ASSERT_EQ(flipped.status, 0);
  EXPECT_EQ(low(flipped->verify_signature(flipped.certificate.get(), root->spki)),
            zm::k_rsa_verify);
  // An outer algorithm of 1.2.840.113549.1.1 followed by an unfinished arc 8B is no
  // sha256WithRSAEncryption, although its octets end as if it were: like OpenSSL, the parse
  // refuses the certificate, whose signature would verify under the real one.
  const bytes algorithm = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
  bytes lookalike = read_file(certs_dir() + "leaf_sha256.der");
  const auto outer = std::find_end(lookalike.begin(), lookalike.end(), algorithm.begin(),
                                   algorithm.end());
  ASSERT_NE(outer, lookalike.end());
  outer[10] = 0x8B;
  EXPECT_EQ(low(parse_bytes(lookalike).status), zm::k_der_wrong_type);
}

// A signature element matched as ANY whose constructed identifier carries tag number 3 holds the
// joined octets of its segments, not a BIT STRING record: the octets are the signature, and
// nothing in them is taken for a pointer.
TEST(Certificate, SignatureOctetsAreNotTakenForABitStringRecord) {
  parsed root = parse_file("root_ca.der");
  parsed leaf = parse_file("leaf_sha256.der");
  ASSERT_EQ(leaf.status, 0);
  zm_der_node* tbs = leaf->parser->root->first_child;
  // Read as a record, these octets would give a data pointer of 0x4141414141414141 and a
  // length of 256, the root key's size, so the toolkit would read the signature from there.
  bytes element = {0x23, 0x1A, 0x04, 0x18};
  element.insert(element.end(), 0x10, 0x41);
  element.insert(element.end(), {0x00, 0x01, 0x00, 0x00, 0x41, 0x41, 0x41, 0x41});
  exact_bytes der = exact_copy(element);
  zm_parser* parser = nullptr;
  ASSERT_EQ(ZM_new_parser(der.data.get(), der.size, 4, 64, &parser), 0);
  const owned<zm_parser> parser_owner(parser);
  const zm_der_item any[] = {der_item(k_path_here, k_any)};
  ASSERT_EQ(parser->decode(parser, any, 1), 0);
  zm_der_node* signature = parser->root;
  ASSERT_EQ(parser->get_octet_string(parser, signature), 0);
  ASSERT_EQ(signature->value_size, 0x18u);
  EXPECT_EQ(low(zm_verify_signed_der(tbs, root->spki, zm::k_ckm_sha256, signature)),
            zm::k_rsa_verify);
}

bytes tlv(std::uint8_t tag, const bytes& content) {
  bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// leaf_v1 with octets appended to its TBSCertificate (both outer lengths take two octets).
bytes with_tbs_suffix(const bytes& suffix) {
  bytes der = read_file(certs_dir() + "leaf_v1.der");
  EXPECT_EQ(der[1], 0x82);
  EXPECT_EQ(der[5], 0x82);
  const std::size_t tbs_length = (std::size_t{der[6]} << 8) | der[7];
  der.insert(der.begin() + static_cast<std::ptrdiff_t>(8 + tbs_length), suffix.begin(),
             suffix.end());
  const auto patch = [&](std::size_t at, std::size_t delta) {
    const std::size_t n = ((std::size_t{der[at]} << 8) | der[at + 1]) + delta;
    der[at] = static_cast<std::uint8_t>(n >> 8);
    der[at + 1] = static_cast<std::uint8_t>(n);
  };
  patch(2, suffix.size());
  patch(6, suffix.size());
  return der;
}

TEST(Certificate, UniqueIdentifiersAreBitStrings) {
  parsed p = parse_bytes(with_tbs_suffix({0x81, 0x02, 0x00, 0xAA, 0x82, 0x03, 0x04, 0xF0, 0x0F}));
  ASSERT_EQ(p.status, 0);
  zm_certificate* c = p.certificate.get();
  zm_der_node* id = nullptr;
  ASSERT_EQ(c->get_issuer_unique_id(c, &id), 0);
  const auto* bits = static_cast<const zm_bit_string*>(id->value);
  EXPECT_EQ(bits->unused_bits, 0u);
  EXPECT_EQ(hex(bits->data, bits->length), "aa");
  ASSERT_EQ(c->get_subject_unique_id(c, &id), 0);
  bits = static_cast<const zm_bit_string*>(id->value);
  EXPECT_EQ(bits->unused_bits, 4u);
  EXPECT_EQ(hex(bits->data, bits->length), "f00f");
  // A later call hands out the same record instead of decoding it again.
  zm_der_node* again = nullptr;
  ASSERT_EQ(c->get_subject_unique_id(c, &again), 0);
  EXPECT_EQ(again, id);
  EXPECT_EQ(again->value, bits);
  // Only the subject's: the issuer's place holds a placeholder.
  parsed only = parse_bytes(with_tbs_suffix({0x82, 0x02, 0x00, 0x01}));
  ASSERT_EQ(only.status, 0);
  id = reinterpret_cast<zm_der_node*>(1);
  EXPECT_EQ(only->get_issuer_unique_id(only.certificate.get(), &id), 0);
  EXPECT_EQ(id, nullptr);
  ASSERT_EQ(only->get_subject_unique_id(only.certificate.get(), &id), 0);
  EXPECT_NE(id, nullptr);
  // A constructed [1] is no BIT STRING: NULL and the getter's status, on every call.
  parsed constructed = parse_bytes(with_tbs_suffix({0xA1, 0x03, 0x03, 0x01, 0x00}));
  ASSERT_EQ(constructed.status, 0);
  for (int call = 0; call < 2; ++call) {
    id = reinterpret_cast<zm_der_node*>(1);
    EXPECT_EQ(low(constructed->get_issuer_unique_id(constructed.certificate.get(), &id)),
              zm::k_der_wrong_type);
    EXPECT_EQ(id, nullptr);
  }
}

// Inside the TBSCertificate every element is taken by a field, in a form the field reads; what the
// decoder's own rules allow (indefinite lengths, a NULL in an optional place, a BIT STRING in
// segments, empty elements) stays allowed. Each suffix follows leaf_v1's subjectPublicKeyInfo.
TEST(Certificate, EveryElementOfTheSignedPartIsTaken) {
  const struct {
    const char* what;
    bytes suffix;
    std::uint32_t status;
  } cases[] = {
      {"an element after the extensions", {0xA3, 0x02, 0x30, 0x00, 0x04, 0x00}, k_der_missing},
      {"two elements inside [3]", {0xA3, 0x04, 0x30, 0x00, 0x30, 0x00}, k_der_missing},
      {"a primitive [3]", {0x83, 0x02, 0x30, 0x00}, k_der_missing},
      {"a unique identifier with 8 unused bits", {0x81, 0x02, 0x08, 0x00}, k_der_missing},
      {"a unique identifier of unused bits only", {0x81, 0x01, 0x01}, k_der_missing},
      {"a unique identifier in segments that are no BIT STRING", {0xA1, 0x02, 0x30, 0x00},
       k_der_missing},
      {"a NULL with contents", {0x05, 0x01, 0x00}, k_der_missing},
      {"[3] of indefinite length", {0xA3, 0x80, 0x30, 0x00, 0x00, 0x00}, 0},
      {"an empty [3]", {0xA3, 0x00}, 0},
      {"an empty primitive [3]", {0x83, 0x00}, 0},
      {"a unique identifier in BIT STRING segments", {0xA1, 0x03, 0x03, 0x01, 0x00}, 0},
      {"a NULL in the issuer's unique identifier place", {0x05, 0x00, 0x82, 0x02, 0x00, 0x01}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parsed p = parse_bytes(with_tbs_suffix(c.suffix));
    EXPECT_EQ(low(p.status), c.status);
    EXPECT_EQ(p.certificate == nullptr, c.status != 0);
  }
}

// The identifier octet of the extensions [3] set to every value: the certificate is refused with
// 0x414, or its key usage and basic constraints still read; never a certificate without them.
// Accepted are the context and the private class of tag number 3, constructed (the decoder's rule
// for context tags); OpenSSL accepts the context one only.
TEST(Certificate, DamagedExtensionsIdentifierFailsClosed) {
  const bytes der = read_file(certs_dir() + "leaf_allext.der");
  parsed original = parse_bytes(der);
  ASSERT_EQ(original.status, 0);
  const zm_der_node* extensions = original->parser->navigate(original->parser->root, 0x4289);
  ASSERT_NE(extensions, nullptr);
  const auto offset = static_cast<std::size_t>(extensions->identifier - original.der.data.get());
  std::set<int> accepted;
  for (int octet = 0; octet < 256; ++octet) {
    SCOPED_TRACE(octet);
    bytes damaged = der;
    damaged[offset] = static_cast<std::uint8_t>(octet);
    const std::uint8_t* in = damaged.data();
    const owned<X509> theirs(d2i_X509(nullptr, &in, static_cast<long>(damaged.size())));
    parsed p = parse_bytes(damaged);
    if (theirs != nullptr) {
      EXPECT_EQ(p.status, 0);
    }
    if (p.status != 0) {
      EXPECT_EQ(low(p.status), k_der_missing);
      continue;
    }
    accepted.insert(octet);
    zm_der_node* key_usage = nullptr;
    zm_der_node* basic_constraints = nullptr;
    EXPECT_EQ(p->get_key_usage(p.certificate.get(), &key_usage), 0);
    EXPECT_EQ(p->get_basic_constraints(p.certificate.get(), &basic_constraints), 0);
    EXPECT_NE(key_usage, nullptr);
    EXPECT_NE(basic_constraints, nullptr);
  }
  EXPECT_EQ(accepted, (std::set<int>{0xA3, 0xE3}));
}

using getter_slot = decltype(&zm_certificate::get_key_usage);
// The extension getters, then the unique identifiers'.
constexpr getter_slot k_getter_slots[] = {
    &zm_certificate::get_authority_key_id,  &zm_certificate::get_subject_key_id,
    &zm_certificate::get_key_usage,         &zm_certificate::get_subject_alt_name,
    &zm_certificate::get_issuer_alt_name,   &zm_certificate::get_basic_constraints,
    &zm_certificate::get_ext_key_usage,     &zm_certificate::get_issuer_unique_id,
    &zm_certificate::get_subject_unique_id,
};
constexpr std::size_t k_extension_getters = 7;
constexpr zm_der_path k_extensions_wrapper = 0x4289;

// One level further in than the TBSCertificate's own fields: inside [3], the Extensions list and
// each Extension, an element that no item takes, or one whose identifier is not its item's, makes
// every extension getter and both extension walks answer 0x414, on every call; never a
// certificate without the extensions it holds. The valid rare shapes read as before. Each suffix
// follows leaf_v1's subjectPublicKeyInfo.
TEST(Certificate, ExtensionsAreTakenAtEveryLevel) {
  const bytes key_usage_oid = tlv(0x06, {0x55, 0x1D, 0x0F});
  const bytes key_usage_value = tlv(0x04, {0x03, 0x02, 0x07, 0x80});
  const bytes critical = {0x01, 0x01, 0xFF};
  const bytes key_usage = tlv(0x30, cat({key_usage_oid, critical, key_usage_value}));
  const bytes basic_constraints = tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x13}), critical,
                                                 tlv(0x04, {0x30, 0x03, 0x01, 0x01, 0xFF})}));
  const bytes both = cat({key_usage, basic_constraints});
  const auto extensions = [](const bytes& list) { return tlv(0xA3, tlv(0x30, list)); };
  const auto with = [](bytes element, std::size_t at, std::size_t octet) {
    element[at] = static_cast<std::uint8_t>(octet);
    return element;
  };
  const struct {
    const char* what;
    bytes suffix;
    std::uint32_t status;
    std::set<std::size_t> present;  // of k_getter_slots
  } cases[] = {
      {"Extensions SEQUENCE 00", tlv(0xA3, with(tlv(0x30, both), 0, 0x00)), k_der_missing, {}},
      {"Extensions SEQUENCE 05", tlv(0xA3, with(tlv(0x30, both), 0, 0x05)), k_der_missing, {}},
      {"Extensions SEQUENCE primitive", tlv(0xA3, tlv(0x10, both)), k_der_missing, {}},
      {"first Extension 00", extensions(cat({with(key_usage, 0, 0x00), basic_constraints})),
       k_der_missing, {}},
      {"first Extension 05", extensions(cat({with(key_usage, 0, 0x05), basic_constraints})),
       k_der_missing, {}},
      {"first Extension taking in the next",
       extensions(cat({with(key_usage, 1, key_usage[1] + basic_constraints.size()),
                       basic_constraints})),
       k_der_missing, {}},
      {"second Extension 05", extensions(cat({key_usage, with(basic_constraints, 0, 0x05)})),
       k_der_missing, {}},
      {"a stray octet after the last Extension", extensions(cat({both, {0x00}})), k_der_missing,
       {}},
      {"an element after the last Extension", extensions(cat({both, tlv(0x04, {})})),
       k_der_missing, {}},
      {"an element after an Extension's value",
       extensions(cat({tlv(0x30, cat({key_usage_oid, key_usage_value, tlv(0x04, {})})),
                       basic_constraints})),
       k_der_missing, {}},
      {"an Extension's critical flag as a NULL with contents",
       extensions(cat({tlv(0x30, cat({key_usage_oid, {0x05, 0x01, 0xFF}, key_usage_value})),
                       basic_constraints})),
       k_der_missing, {}},
      {"two Extensions", extensions(both), 0, {2, 5}},
      {"unique identifiers and two Extensions",
       cat({{0x81, 0x02, 0x00, 0xAA, 0x82, 0x02, 0x00, 0xBB}, extensions(both)}), 0, {2, 5, 7, 8}},
      {"critical left out", extensions(tlv(0x30, cat({key_usage_oid, key_usage_value}))), 0, {2}},
      {"critical as an empty NULL",
       extensions(tlv(0x30, cat({key_usage_oid, {0x05, 0x00}, key_usage_value}))), 0, {2}},
      {"an empty Extensions list", extensions({}), 0, {}},
      {"an empty [3]", {0xA3, 0x00}, 0, {}},
      {"no [3]", {}, 0, {}},
  };
  static const std::uint32_t k_key_usage_arcs[] = {2, 5, 29, 15};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parsed p = parse_bytes(with_tbs_suffix(c.suffix));
    ASSERT_EQ(p.status, 0);
    zm_certificate* certificate = p.certificate.get();
    zm_der_node* wrapper = p->parser->navigate(p->parser->root, k_extensions_wrapper);
    for (int call = 0; call < 2; ++call) {
      for (std::size_t i = 0; i < std::size(k_getter_slots); ++i) {
        zm_der_node* out = reinterpret_cast<zm_der_node*>(1);
        EXPECT_EQ(low((certificate->*k_getter_slots[i])(certificate, &out)),
                  i < k_extension_getters ? c.status : 0)
            << i;
        EXPECT_EQ(out != nullptr, c.present.count(i) != 0) << i;
      }
      zm_der_node* found = reinterpret_cast<zm_der_node*>(1);
      EXPECT_EQ(low(p->find_extension(certificate, k_key_usage_arcs, 4, wrapper, &found)),
                c.status);
      EXPECT_EQ(found != nullptr, c.present.count(2) != 0);
      EXPECT_EQ(low(p->decode_extensions(certificate, wrapper)), c.status);
    }
  }
}

// What one reading of a certificate gives: the status of each getter of k_getter_slots, whether
// it handed out a node, and the Extensions that decode_extensions finds (-1 when it refuses).
struct certificate_reading {
  zm_status status = 0;
  std::vector<zm_status> getters;
  std::vector<bool> present;
  int extensions = -1;
};

certificate_reading read_certificate(const bytes& der) {
  parsed p = parse_bytes(der);
  certificate_reading r;
  r.status = p.status;
  if (p.status != 0) return r;
  zm_certificate* c = p.certificate.get();
  for (const getter_slot slot : k_getter_slots) {
    zm_der_node* out = nullptr;
    r.getters.push_back((c->*slot)(c, &out));
    r.present.push_back(r.getters.back() == 0 && out != nullptr);
  }
  zm_der_node* wrapper = p->parser->navigate(p->parser->root, k_extensions_wrapper);
  if (c->decode_extensions(c, wrapper) == 0) {
    r.extensions = 0;
    const zm_der_node* list = zm::der_is_absent(wrapper) ? nullptr : wrapper->first_child;
    for (const zm_der_node* e = zm::der_is_absent(list) ? nullptr : list->first_child;
         e != nullptr; e = e->next) {
      r.extensions += zm::der_is_present(e) ? 1 : 0;
    }
  }
  return r;
}

bool reads_less(const certificate_reading& original, const certificate_reading& r) {
  if (r.status != 0) return false;
  for (std::size_t i = 0; i < r.getters.size(); ++i) {
    if (original.present[i] && r.getters[i] == 0 && !r.present[i]) return true;
  }
  return r.extensions >= 0 && r.extensions < original.extensions;
}

// Every one-octet change of a small certificate with five extensions, beside OpenSSL on the same
// bytes: a change that OpenSSL refuses is refused here too (by the parse or by the getters), or
// reads with every extension it had; a change that loses one is one OpenSSL accepts too (an extnID
// of another value, say).
TEST(Certificate, EveryOneOctetChangeThatOpensslRefusesFailsClosed) {
  const bytes der = read_file(std::string(QV_TEST_DATA_DIR) + "/der/ec_v3.der");
  const unsigned char* in = der.data();
  ASSERT_NE(owned<X509>(d2i_X509(nullptr, &in, static_cast<long>(der.size()))), nullptr);
  const certificate_reading original = read_certificate(der);
  ASSERT_EQ(original.status, 0);
  ASSERT_EQ(original.extensions, 5);
  ASSERT_TRUE(original.present[2] && original.present[5]);  // keyUsage, basicConstraints
  std::vector<std::string> failing;
  bytes damaged = der;
  for (std::size_t at = 0; at < damaged.size(); ++at) {
    for (int octet = qv_sweep::first_value(at); octet < 256; octet += qv_sweep::k_stride) {
      if (octet == der[at]) continue;
      damaged[at] = static_cast<std::uint8_t>(octet);
      if (!reads_less(original, read_certificate(damaged))) continue;
      in = damaged.data();
      if (owned<X509>(d2i_X509(nullptr, &in, static_cast<long>(damaged.size()))) == nullptr) {
        failing.push_back(std::to_string(at) + ":" + hex(bytes{damaged[at]}));
      }
    }
    damaged[at] = der[at];
  }
  EXPECT_TRUE(failing.empty()) << failing.size() << " changes, at:" << qv_sweep::listed(failing);
}

// A version written as a primitive [0] holds no INTEGER to decode.
TEST(Certificate, PrimitiveVersionHasNoInteger) {
  bytes der = read_file(certs_dir() + "leaf_sha256.der");
  const bytes explicit_v3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
  const auto at = std::search(der.begin(), der.end(), explicit_v3.begin(), explicit_v3.end());
  ASSERT_NE(at, der.end());
  *at = 0x80;
  parsed p = parse_bytes(der);
  ASSERT_EQ(p.status, 0);
  for (int call = 0; call < 2; ++call) {
    zm_der_node* version = reinterpret_cast<zm_der_node*>(1);
    EXPECT_EQ(low(p->get_version(p.certificate.get(), &version)), zm::k_der_missing);
    EXPECT_EQ(version, nullptr);
  }
}

// The issuer's key is made once and kept with its SubjectPublicKeyInfo; verifications from
// several threads at once share it, and a wrong signature still fails with it.
TEST(Certificate, IssuerKeyIsKeptAcrossVerifications) {
  parsed root = parse_file("root_ca.der");
  parsed leaf = parse_file("leaf_sha256.der");
  parsed forged = parse_file("leaf_forged_issuer.der");
  std::vector<std::thread> threads;
  std::vector<zm_status> results(8, -1);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      zm_status s = 0;
      for (int i = 0; i < 10 && s == 0; ++i) {
        s = leaf->verify_signature(leaf.certificate.get(), root->spki);
      }
      results[t] = s;
    });
  }
  for (std::thread& t : threads) t.join();
  for (zm_status s : results) EXPECT_EQ(s, 0);
  EXPECT_EQ(low(forged->verify_signature(forged.certificate.get(), root->spki)), zm::k_rsa_verify);
  EXPECT_EQ(leaf->verify_signature(leaf.certificate.get(), root->spki), 0);
  // The same through the exported public-key parser, whose release frees the kept key.
  const bytes spki(root->spki->identifier, root->spki->contents + root->spki->length);
  exact_bytes der = exact_copy(spki);
  zmix_pubkey* key = nullptr;
  ASSERT_EQ(ZMIX_pubkey_parser(der.data.get(), der.size, &key), 0);
  const owned<zmix_pubkey> key_owner(key);
  zm_der_node* tbs = leaf->parser->root->first_child;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(zm_verify_signed_der(tbs, key->parser->root, zm::k_ckm_sha256, tbs->next->next), 0);
  }
}

// Threads that ask for the same lazily decoded parts at once all get the one decoding.
TEST(Certificate, LazyDecodingFromSeveralThreadsGivesOneResult) {
  parsed p = parse_file("leaf_allext.der");
  ASSERT_EQ(p.status, 0);
  zm_certificate* c = p.certificate.get();
  using getter = zm_status (*)(zm_certificate*, zm_der_node**) noexcept;
  const getter getters[] = {c->get_version,          c->get_signature_algorithm,
                            c->get_authority_key_id, c->get_subject_key_id,
                            c->get_key_usage,        c->get_subject_alt_name,
                            c->get_issuer_alt_name,  c->get_basic_constraints,
                            c->get_ext_key_usage};
  constexpr std::size_t k_threads = 8;
  constexpr std::size_t k_getters = std::size(getters);
  std::vector<std::vector<const void*>> seen(k_threads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (getter g : getters) {
        zm_der_node* out = nullptr;
        const zm_status s = g(c, &out);
        seen[t].push_back(s == 0 && out != nullptr ? out->value != nullptr ? out->value : out
                                                   : nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t t = 0; t < k_threads; ++t) {
    ASSERT_EQ(seen[t].size(), k_getters);
    for (std::size_t g = 0; g < k_getters; ++g) {
      EXPECT_NE(seen[t][g], nullptr) << "getter " << g;
      EXPECT_EQ(seen[t][g], seen[0][g]) << "thread " << t << ", getter " << g;
    }
  }
}

// Calls every operation of a parsed object, as hostile input would be used.
void exercise(zm_certificate* c) {
  zm_der_node* out = nullptr;
  c->get_version(c, &out);
  c->get_signature_algorithm(c, &out);
  c->get_not_before(c, &out);
  c->get_not_after(c, &out);
  c->get_issuer_unique_id(c, &out);
  c->get_subject_unique_id(c, &out);
  c->get_authority_key_id(c, &out);
  c->get_subject_key_id(c, &out);
  c->get_key_usage(c, &out);
  c->get_subject_alt_name(c, &out);
  c->get_issuer_alt_name(c, &out);
  c->get_basic_constraints(c, &out);
  c->get_ext_key_usage(c, &out);
  c->decode_extensions(c, c->parser->navigate(c->parser->root, 0x4289));
  c->verify_signature(c, c->spki);
  const std::tm t = utc(2030, 1, 1, 0, 0, 0);
  c->check_validity(c, &t);
  c->subject_equals(c, c->issuer);
}

TEST(Certificate, MalformedInputIsRefusedOrContained) {
  struct malformed_case {
    const char* file;
    std::uint32_t parse;  // the parse's status, low 16 bits
  };
  const malformed_case cases[] = {
      {"empty_modulus.der", k_der_wrong_type},  // an INTEGER has at least one octet
      {"empty_serial.der", k_der_wrong_type},
      {"empty_spki_bits.der", k_der_missing},  // no RSAPublicKey after the unused-bits octet
      {"huge_length.der", k_der_no_length},
      {"empty_rdn.der", 0},  // an empty RDN adds no value to the text
      {"empty_extensions.der", 0},
      {"empty_extnvalue.der", 0},
      {"empty_san.der", 0},
      {"empty_subject_name.der", 0},
      {"extensions_overrun.der", 0},
      {"extnvalue_overrun.der", 0},
      {"general_name_tag9.der", 0},
  };
  for (const malformed_case& m : cases) {
    SCOPED_TRACE(m.file);
    parsed p = parse_file(std::string("malformed/") + m.file);
    if (m.parse != 0) {
      EXPECT_NE(p.status, 0);
      EXPECT_EQ(p.certificate, nullptr);
      continue;
    }
    ASSERT_EQ(p.status, 0);
    exercise(p.certificate.get());
  }
  // Every prefix of a certificate is refused, whatever octet it stops at.
  const bytes whole = read_file(certs_dir() + "leaf_allext.der");
  for (std::size_t n = 0; n < whole.size(); ++n) {
    parsed p = parse_bytes(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_NE(p.status, 0) << n << " octets";
    EXPECT_EQ(p.certificate, nullptr) << n << " octets";
  }
}

// A lazy decoding that fails leaves nothing half-decoded behind: the next call fails the same
// way, and never hands out a node.
TEST(Certificate, FailedLazyDecodingFailsAgainTheSameWay) {
  struct lazy_case {
    const char* file;
    std::uint32_t status;
  };
  const lazy_case cases[] = {
      {"empty_extnvalue.der", k_der_missing},      // no value inside the OCTET STRING to decode
      {"empty_san.der", k_der_missing},            // GeneralNames holds at least one name
      {"general_name_tag9.der", k_der_missing},    // no GeneralName alternative [9]
      {"extnvalue_overrun.der", k_der_no_length},  // the extnValue runs past its Extension
      {"extensions_overrun.der", k_der_no_length},
  };
  for (const lazy_case& l : cases) {
    SCOPED_TRACE(l.file);
    parsed p = parse_file(std::string("malformed/") + l.file);
    ASSERT_EQ(p.status, 0);
    zm_certificate* c = p.certificate.get();
    for (int call = 0; call < 2; ++call) {
      zm_der_node* san = reinterpret_cast<zm_der_node*>(1);
      EXPECT_EQ(low(c->get_subject_alt_name(c, &san)), l.status) << "call " << call;
      EXPECT_EQ(san, nullptr);
    }
  }
  // An empty Extensions list holds no extension; nothing after it is read as one.
  parsed empty = parse_file("malformed/empty_extensions.der");
  zm_der_node* out = reinterpret_cast<zm_der_node*>(1);
  EXPECT_EQ(empty->get_subject_key_id(empty.certificate.get(), &out), 0);
  EXPECT_EQ(out, nullptr);
}

// A segmented (constructed) extnValue holds no value to match: the getter refuses it on every
// call instead of handing out the segment, or the undecoded node, the decoder hung under it.
TEST(Certificate, SegmentedExtnValueIsRefused) {
  // Extensions [3] { SEQUENCE { Extension { basicConstraints, extnValue } } } after leaf_v1's
  // subjectPublicKeyInfo, the extnValue written in each of these forms.
  const bytes segmented = {0x24, 0x07, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
  const bytes unsegmented = {0x24, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
  for (const bytes& extn_value : {segmented, unsegmented}) {
    bytes extension = {0x06, 0x03, 0x55, 0x1D, 0x13};
    extension.insert(extension.end(), extn_value.begin(), extn_value.end());
    extension.insert(extension.begin(), {0x30, static_cast<std::uint8_t>(extension.size())});
    bytes wrapper = extension;
    wrapper.insert(wrapper.begin(), {0x30, static_cast<std::uint8_t>(wrapper.size())});
    wrapper.insert(wrapper.begin(), {0xA3, static_cast<std::uint8_t>(wrapper.size())});
    parsed p = parse_bytes(with_tbs_suffix(wrapper));
    ASSERT_EQ(p.status, 0);
    zm_certificate* c = p.certificate.get();
    for (int call = 0; call < 2; ++call) {
      zm_der_node* out = reinterpret_cast<zm_der_node*>(1);
      EXPECT_EQ(low(c->get_basic_constraints(c, &out)), zm::k_der_wrong_type) << "call " << call;
      EXPECT_EQ(out, nullptr);
    }
  }
}

// extnIDs that are not basicConstraints (2.5.29.19) although a careless reading takes them for
// it: a last arc of 2^32 + 19, whose low 32 bits are 19, and 19 written with a leading 0x80
// octet, which X.690 8.19.2 forbids (a CA comparing octets sees an unknown extension). Each
// value says cA TRUE.
TEST(Certificate, LookalikeOidIsNotAKnownExtension) {
  struct lookalike_case {
    const char* name;
    bytes extn_id;
    std::uint32_t status;  // of the lookup, low 16 bits
  };
  const lookalike_case cases[] = {
      {"arc beyond 32 bits", {0x06, 0x07, 0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x13}, 0},
      {"padded arc", {0x06, 0x04, 0x55, 0x1D, 0x80, 0x13}, k_der_wrong_type},
      {"unfinished last arc", {0x06, 0x03, 0x55, 0x1D, 0x93}, k_der_wrong_type},
  };
  for (const lookalike_case& l : cases) {
    SCOPED_TRACE(l.name);
    bytes extension = l.extn_id;
    extension.insert(extension.end(), {0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF});
    extension.insert(extension.begin(), {0x30, static_cast<std::uint8_t>(extension.size())});
    bytes wrapper = extension;
    wrapper.insert(wrapper.begin(), {0x30, static_cast<std::uint8_t>(wrapper.size())});
    wrapper.insert(wrapper.begin(), {0xA3, static_cast<std::uint8_t>(wrapper.size())});
    parsed p = parse_bytes(with_tbs_suffix(wrapper));
    ASSERT_EQ(p.status, 0);
    zm_certificate* c = p.certificate.get();
    zm_der_node* out = reinterpret_cast<zm_der_node*>(1);
    EXPECT_EQ(low(c->get_basic_constraints(c, &out)), l.status);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(Certificate, ParseArgumentsAndRelease) {
  zm_certificate* c = reinterpret_cast<zm_certificate*>(1);
  EXPECT_EQ(low(ZM_parse_certificate(nullptr, 10, &c)), zm::k_bad_argument);
  EXPECT_EQ(c, reinterpret_cast<zm_certificate*>(1));
  const std::uint8_t one = 0x30;
  EXPECT_EQ(low(ZM_parse_certificate(&one, 1, nullptr)), zm::k_bad_argument);
  ZM_release_certificate(nullptr);
}

TEST(PublicKey, ParserReadsSubjectPublicKeyInfo) {
  for (const char* name : {"root_ca.der", "leaf_ec.der"}) {
    SCOPED_TRACE(name);
    parsed p = parse_file(name);
    ASSERT_EQ(p.status, 0);
    const bytes spki(p->spki->identifier, p->spki->contents + p->spki->length);
    exact_bytes der = exact_copy(spki);
    zmix_pubkey* key = nullptr;
    ASSERT_EQ(ZMIX_pubkey_parser(der.data.get(), der.size, &key), 0);
    const owned<zmix_pubkey> key_owner(key);
    EXPECT_EQ(arcs_text(key->algorithm), arcs_text(p->spki->first_child->first_child));
    const auto* bits = static_cast<const zm_bit_string*>(key->key->value);
    EXPECT_EQ(bits->length + 1, key->key->length);
    // The RSA key's modulus and exponent hang under the BIT STRING; an EC key stays undecoded.
    const zm_der_node* child = key->key->first_child;
    ASSERT_NE(child, nullptr);
    if (std::string(name) == "root_ca.der") {
      EXPECT_EQ(value_hex(child->first_child->next), "010001");
    } else {
      EXPECT_EQ(child->length, 0xFFFFFFFFu);
    }
  }
  parsed ed = parse_file("leaf_ed25519.der");
  EXPECT_EQ(low(ed.status), zm::k_unsupported_mechanism);
  zmix_pubkey* key = nullptr;
  EXPECT_EQ(low(ZMIX_pubkey_parser(nullptr, 4, &key)), zm::k_bad_argument);
  const std::uint8_t truncated[] = {0x30, 0x03, 0x30, 0x01};
  exact_bytes t = exact_copy(bytes(truncated, truncated + sizeof truncated));
  EXPECT_NE(ZMIX_pubkey_parser(t.data.get(), t.size, &key), 0);
  EXPECT_EQ(key, nullptr);
  ZMIX_release_pubkey(nullptr);
}

// SubjectPublicKeyInfo built here, each in a buffer of exactly its size: what the key parse must
// refuse without reading past the BIT STRING, and a degenerate key that parses and then simply
// fails to verify, the same way with the key kept from the first verification.
TEST(PublicKey, HostileKeysAreRefusedOrFailToVerify) {
  const bytes rsa = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}));
  const bytes ec = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}));
  const auto rsa_key = [](const bytes& integers) {
    return tlv(0x03, cat({{0x00}, tlv(0x30, integers)}));
  };
  struct key_case {
    const char* name;
    bytes der;
    std::uint32_t status;
  };
  const key_case cases[] = {
      {"empty exponent", tlv(0x30, cat({rsa, rsa_key(cat({tlv(0x02, {0x01}), tlv(0x02, {})}))})),
       k_der_wrong_type},
      {"no exponent", tlv(0x30, cat({rsa, rsa_key(tlv(0x02, {0x01}))})), k_der_path_broken},
      {"only the unused-bits octet", tlv(0x30, cat({rsa, tlv(0x03, {0x00})})), k_der_missing},
      {"RSAPublicKey runs past the BIT STRING",
       tlv(0x30, cat({rsa, tlv(0x03, {0x00, 0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x03})})),
       k_der_no_length},
      {"EC key without key octets", tlv(0x30, cat({ec, tlv(0x03, {0x00})})), 0},
      {"OID outside the table",
       tlv(0x30, cat({tlv(0x30, tlv(0x06, {0x2A, 0x03})), tlv(0x03, {0x00})})),
       k_unsupported_mechanism},
  };
  for (const key_case& k : cases) {
    SCOPED_TRACE(k.name);
    exact_bytes der = exact_copy(k.der);
    zmix_pubkey* key = reinterpret_cast<zmix_pubkey*>(1);
    EXPECT_EQ(low(ZMIX_pubkey_parser(der.data.get(), der.size, &key)), k.status);
    if (k.status != 0) {
      EXPECT_EQ(key, reinterpret_cast<zmix_pubkey*>(1));
      continue;
    }
    const owned<zmix_pubkey> key_owner(key);
    EXPECT_EQ(key->key->first_child, nullptr);  // nothing hung outside the BIT STRING
  }
  // A modulus of zero: set_public takes it, and the verification fails, not crashes.
  parsed leaf = parse_file("leaf_sha256.der");
  exact_bytes zero =
      exact_copy(tlv(0x30, cat({rsa, rsa_key(cat({tlv(0x02, {0x00}), tlv(0x02, {0x01})}))})));
  zmix_pubkey* key = nullptr;
  ASSERT_EQ(ZMIX_pubkey_parser(zero.data.get(), zero.size, &key), 0);
  const owned<zmix_pubkey> key_owner(key);
  const zm_status first = leaf->verify_signature(leaf.certificate.get(), key->parser->root);
  EXPECT_EQ(low(first), zm::k_rsa_verify);
  EXPECT_EQ(leaf->verify_signature(leaf.certificate.get(), key->parser->root), first);
}

}  // namespace
