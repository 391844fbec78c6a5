// The CRL object against lists that `openssl ca -gencrl` made (tests/data/crl, with what
// `openssl crl -CAfile` said of each signature in expected.txt) and lists that libcrypto builds
// here, with X509_CRL_get0_by_serial as the judge of every answer on revocation; and against
// hand-made DER for the shapes openssl does not write.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/zm/octet_sweep.h"
#include "tests/test_files.h"
#include "zm/core/ossl.h"
#include "zm/core/owner.h"
#include "zm/x509/certificate.h"
#include "zm/x509/crl.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::hex;
using qv_test::read_file;
using zm::owned;

// The returned path ends in a slash, so callers append a bare file name.
std::string crl_dir() { return std::string(QV_TEST_DATA_DIR) + "/crl/"; }

// Keeps the low 16 bits of a status so that it can be compared with the zm:: codes whatever the
// upper bits hold.
std::uint32_t low(zm_status s) { return static_cast<std::uint32_t>(s) & 0xFFFFu; }

std::string hex(const zm_blob* b) { return qv_test::hex(b->data, b->length); }

bytes repeat(std::uint8_t octet, std::size_t n) { return bytes(n, octet); }
// The left operand is taken by value, so in a chain such as a + b + c the temporary is moved
// along. Appending to a named vector this way copies the whole of it.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A parsed list with the buffer it points into, a heap block of exactly the input's size so that
// the sanitizer build sees any read past the end.
struct parsed {
  // Declared before crl on purpose: members are destroyed in reverse order, so the list is
  // released while the buffer it points into still exists.
  std::unique_ptr<std::uint8_t[]> der;
  owned<zm_crl> crl;
  zm_status status = 0;
  // Gives a non-const list even from a const parsed, so tests can keep the holder const and still
  // call through it. crl is null after a refused parse, so status has to be checked first.
  zm_crl* operator->() const { return crl.get(); }
};

parsed parse_bytes(const bytes& b) {
  parsed p;
  // Empty input still gets a block of one octet, so the parser sees a valid pointer with length 0.
  // A null pointer would be refused as a bad argument, which is a different case from having no
  // DER to read.
  p.der.reset(new std::uint8_t[b.empty() ? 1 : b.size()]);
  if (!b.empty()) std::memcpy(p.der.get(), b.data(), b.size());
  // Starts as null so that a parse that fails without writing its out parameter leaves crl empty.
  zm_crl* c = nullptr;
  p.status = ZM_parse_crl(p.der.get(), static_cast<std::uint32_t>(b.size()), &c);
  p.crl.reset(c);
  return p;
}

bool revoked(zm_crl* crl, const bytes& serial) {
  // The blob's data pointer is not const, hence the cast. An empty vector becomes a blob of length
  // 0, which the tests below expect to count as serial 0.
  const zm_blob blob{const_cast<std::uint8_t*>(serial.data()),
                     static_cast<std::uint32_t>(serial.size())};
  return crl->is_revoked(crl, &blob);
}

zm_status revoked_entry(zm_crl* crl, const bytes& serial, zm_der_node** out) {
  // Status and result are separate answers: status 0 with a null *out means the serial is not
  // listed, while a non-zero status means the lookup itself failed.
  const zm_blob blob{const_cast<std::uint8_t*>(serial.data()),
                     static_cast<std::uint32_t>(serial.size())};
  return crl->get_revoked_entry(crl, &blob, out);
}

// A missing node and an undecoded one both give the empty string. The value is read as value_size
// raw octets, so this suits octet values and not, for instance, a decoded OBJECT IDENTIFIER, whose
// value_size counts arcs.
std::string node_value_hex(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return "";
  return hex(static_cast<const std::uint8_t*>(n->value), n->value_size);
}

// The month is stored from 0 and the year from 1900, so years 120 and month 0 print as 202001. The
// format is the same as in asn1_time_text, which lets the two results be compared as strings.
std::string calendar_text(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return "";
  const auto* t = static_cast<const zm_calendar*>(n->value);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02dZ", t->years_since_1900 + 1900,
                t->month + 1, t->day, t->hour, t->minute, t->second);
  return buffer;
}

std::string asn1_time_text(const ASN1_TIME* time) {
  struct tm t {};
  // An unconvertible time gives "?", which differs from the empty string that calendar_text
  // returns for a missing value, so two failures never compare as equal.
  if (ASN1_TIME_to_tm(time, &t) != 1) return "?";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

// Interval i as "lower-upper:entries", bounds in minimal hex.
std::vector<std::string> intervals_of(const zm_crl* crl) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < crl->interval_count; ++i) {
    const zm_crl_interval* v = crl->intervals[i];
    // The count is of the listed serials that hang on this interval, which are those just below
    // its lower bound. With 3 and 5 listed, "04-04:1" means that 4 is free and that the one entry
    // is the one for 3.
    out.push_back(hex(v->lower) + "-" + hex(v->upper) + ":" + std::to_string(v->entry_count));
  }
  return out;
}

// --- openssl as the judge -----------------------------------------------------------------

owned<X509_CRL> openssl_crl(const bytes& der) {
  // d2i advances the pointer it is given, so it works on a copy.
  const unsigned char* p = der.data();
  return owned<X509_CRL>(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

// Unsigned big-endian octets of a non-negative big number; 0 is one octet 0x00.
bytes bn_octets(const BIGNUM* bn) {
  // BN_num_bytes is 0 for the number 0, so the vector is then empty and the last line supplies the
  // single zero octet.
  bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out.empty() ? bytes{0x00} : out;
}

owned<BIGNUM> bn_of(const bytes& octets) {
  // Leading zero octets vanish here and an empty vector becomes 0, so every spelling of one serial
  // leads to the same number.
  return owned<BIGNUM>(BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
}

// 1 when openssl finds the serial in the list (any entry, whatever its reason), else 0.
int openssl_lookup(X509_CRL* crl, const bytes& serial) {
  owned<BIGNUM> bn = bn_of(serial);
  owned<ASN1_INTEGER> integer(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  X509_REVOKED* entry = nullptr;
  // The result is compared with 0 and not with 1, because libcrypto returns 2 for an entry whose
  // reason is removeFromCRL.
  return X509_CRL_get0_by_serial(crl, &entry, integer.get()) != 0 ? 1 : 0;
}

// Counts the octets after the leading zeros: 00 85 gives 1, and an empty or all-zero serial gives
// 0.
std::size_t significant_length(const bytes& serial) {
  std::size_t i = 0;
  while (i < serial.size() && serial[i] == 0) ++i;
  return serial.size() - i;
}

// Every listed serial, its neighbours below and above, and each with a leading zero octet (which
// must not change the answer): our answers against openssl's. An unlisted serial of more than 20
// significant octets is revoked for us (RFC 5280 4.1.2.2 allows 20) and unknown to openssl.
void expect_revocation_as_openssl(zm_crl* ours, X509_CRL* theirs, const std::string& label) {
  STACK_OF(X509_REVOKED)* list = X509_CRL_get_REVOKED(theirs);
  // A set, because neighbours overlap: with 3 and 5 listed, 4 is reached from both sides but asked
  // about once.
  std::set<bytes> asked;
  for (int i = 0; i < sk_X509_REVOKED_num(list); ++i) {
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(list, i));
    owned<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    asked.insert(bn_octets(bn.get()));
    owned<BIGNUM> above(BN_dup(bn.get()));
    // The carry may add an octet, as from ff to 0100. From twenty 0xff octets it leads to a serial
    // of 21 octets, which is how the length rule below gets exercised.
    BN_add_word(above.get(), 1);
    asked.insert(bn_octets(above.get()));
    // Zero has no neighbour below. Subtracting would give -1, and BN_bn2bin drops the sign, so
    // serial 1 would be asked about under a false label.
    if (!BN_is_zero(bn.get())) {
      owned<BIGNUM> below(BN_dup(bn.get()));
      BN_sub_word(below.get(), 1);
      asked.insert(bn_octets(below.get()));
    }
  }
  // Without any serial the loop below would compare nothing and still pass. A failed ASSERT in
  // this helper returns from the helper only, and the calling test carries on.
  ASSERT_FALSE(asked.empty()) << label;
  for (const bytes& serial : asked) {
    const bool listed = openssl_lookup(theirs, serial) == 1;
    const bool expected = listed || significant_length(serial) > 20;
    EXPECT_EQ(revoked(ours, serial), expected) << label << " serial " << hex(serial);
    EXPECT_EQ(revoked(ours, bytes{0x00} + serial), expected) << label << " 00" << hex(serial);
    zm_der_node* entry = nullptr;
    ASSERT_EQ(revoked_entry(ours, serial, &entry), 0) << label << " " << hex(serial);
    // Only a listed serial has an entry, so an unlisted serial of 21 octets must answer revoked
    // with a null entry.
    EXPECT_EQ(entry != nullptr, listed) << label << " entry of " << hex(serial);
    if (entry != nullptr) {
      // The comparison is by number because the listed form may carry a sign octet: the entry
      // holds 00 85 where the question was 85.
      EXPECT_EQ(zm_serial_compare(static_cast<const std::uint8_t*>(entry->first_child->value),
                                  entry->first_child->value_size, serial.data(),
                                  static_cast<std::uint32_t>(serial.size())),
                0);
    }
  }
}

// --- hand-made DER ------------------------------------------------------------------------

bytes tlv(std::uint8_t tag, const bytes& content) {
  // Writes the tag, the DER length and the content. Lengths below 0x80 take one octet. Longer ones
  // take a count octet and then the length in big-endian order: 200 becomes 81 c8 and 300 becomes
  // 82 01 2c.
  bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    bytes length;
    // Takes the lowest octet first and inserts it at the front, which yields big-endian order
    // without leading zeros. n is at least 0x80 here, so there is at least one octet.
    for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  return out + content;
}
bytes seq(const bytes& content) { return tlv(0x30, content); }

const bytes k_sha256_rsa = seq(tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}) +
                               bytes{0x05, 0x00});
const bytes k_issuer =
    seq(tlv(0x31, seq(tlv(0x06, {0x55, 0x04, 0x03}) + tlv(0x0c, {'t', 'e', 's', 't'}))));
// UTCTime has a two-digit year. strlen leaves out the terminating NUL, which must not end up in
// the content.
bytes utc(const char* text) { return tlv(0x17, bytes(text, text + std::strlen(text))); }
// The two times are separate pieces so that a case can leave either of them out.
const bytes k_this_update = utc("200101000000Z");
const bytes k_next_update = utc("300101000000Z");

bytes entry(const bytes& serial, const bytes& extensions = {}) {
  return seq(tlv(0x02, serial) + utc("200102030405Z") + extensions);
}
// The serials first to last (below 0x8000), each as a DER INTEGER's content octets.
std::vector<bytes> serials(std::uint32_t first, std::uint32_t last) {
  std::vector<bytes> out;
  for (std::uint32_t v = first; v <= last; ++v) {
    if (v < 0x80) {
      out.push_back({static_cast<std::uint8_t>(v)});
    } else {
      out.push_back({static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
  }
  return out;
}
bytes entries(const std::vector<bytes>& serials) {
  bytes out;
  for (const bytes& s : serials) {
    const bytes e = entry(s);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// A CertificateList around the given tbsCertList fields after the issuer; the signature is not
// a real one (the parse does not check it).
bytes crl_with(const bytes& after_issuer, const bytes& version = {0x02, 0x01, 0x01}) {
  // The default version is the INTEGER 1, which stands for version 2. Passing an empty vector
  // leaves the field out, as a version 1 list does.
  const bytes tbs = seq(version + k_sha256_rsa + k_issuer + after_issuer);
  // The first octet of a BIT STRING is its number of unused bits, here 0. The two octets after it
  // are the made-up signature.
  return seq(tbs + k_sha256_rsa + tlv(0x03, {0x00, 0xab, 0xcd}));
}
bytes crl_of(const std::vector<bytes>& serials) {
  return crl_with(k_this_update + k_next_update + seq(entries(serials)));
}

// Extensions: an entry's reasonCode and invalidityDate, the list's cRLNumber.
bytes reason(std::uint8_t code) {
  return seq(tlv(0x06, {0x55, 0x1d, 0x15}) + tlv(0x04, tlv(0x0a, {code})));
}
const bytes k_invalidity_date =
    seq(tlv(0x06, {0x55, 0x1d, 0x18}) +
        tlv(0x04, tlv(0x18, bytes{'2', '0', '2', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0',
                                  '0', 'Z'})));
const bytes k_crl_number_extension =
    seq(tlv(0x06, {0x55, 0x1d, 0x14}) + tlv(0x04, tlv(0x02, {0x10})));
bytes crl_extensions(const bytes& list) { return tlv(0xa0, seq(list)); }

// Damage of one octet: another identifier, or a short-form length grown to take in the element
// that follows.
bytes with_identifier(bytes element, std::uint8_t identifier) {
  element[0] = identifier;
  return element;
}
bytes taking_in(bytes element, const bytes& next) {
  EXPECT_LT(element[1] + next.size(), 0x80u);
  element[1] = static_cast<std::uint8_t>(element[1] + next.size());
  return element + next;
}

// The octets the parser's arena took from the heap (every block, used or not).
std::uint64_t arena_bytes(const zm_crl* crl) {
  std::uint64_t total = 0;
  for (const zm_container_block* b = crl->parser->arena->first; b != nullptr; b = b->next) {
    total += b->capacity;
  }
  return total;
}

// The octets handed out of the arena's blocks so far.
std::uint64_t arena_used(const zm_crl* crl) {
  std::uint64_t total = 0;
  for (const zm_container_block* b = crl->parser->arena->first; b != nullptr; b = b->next) {
    // Moves with each allocation, even one that fits into an existing block. The capacity total
    // above would not show such a small decode.
    total += b->capacity - b->remaining;
  }
  return total;
}

// --- the fixtures -------------------------------------------------------------------------

std::map<std::string, std::string> expected_verify() {
  std::map<std::string, std::string> out;
  std::ifstream in(crl_dir() + "expected.txt");
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find('|');
    const auto b = line.rfind('|');
    // Takes lines of the form file|verify|verdict. The test b != a demands two separate bars, and
    // lines with another middle field are skipped. A file that can't be opened gives an empty map,
    // which the caller must check for.
    if (a != std::string::npos && b != a && line.substr(a + 1, b - a - 1) == "verify") {
      out[line.substr(0, a)] = line.substr(b + 1);
    }
  }
  return out;
}

struct issuer_key {
  // The certificate was parsed from this buffer, so it is declared first and destroyed last.
  // Moving the struct keeps the vector's heap block, and with it the address that the parser was
  // given.
  bytes der;
  owned<zm_certificate> certificate;
};

issuer_key load_issuer(const std::string& path) {
  issuer_key k;
  k.der = read_file(path);
  zm_certificate* c = nullptr;
  EXPECT_EQ(ZM_parse_certificate(k.der.data(), static_cast<std::uint32_t>(k.der.size()), &c), 0);
  k.certificate.reset(c);
  return k;
}

owned<EVP_PKEY> openssl_key_of(const bytes& certificate_der) {
  const unsigned char* p = certificate_der.data();
  const owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  return owned<EVP_PKEY>(x != nullptr ? X509_get_pubkey(x.get()) : nullptr);
}

TEST(Crl, SignaturesAsOpensslJudgedThem) {
  const auto expected = expected_verify();
  // The count guards the loop: with a missing or misread expected.txt it would run over nothing
  // and pass.
  ASSERT_EQ(expected.size(), 4u);
  const issuer_key ca = load_issuer(crl_dir() + "ca.der");
  // A second key that signed none of these lists. Verification against it has to fail for the good
  // lists too, so a check that accepted everything would be noticed.
  const issuer_key stranger = load_issuer(std::string(QV_TEST_DATA_DIR) + "/certs/root_ca.der");
  const owned<EVP_PKEY> ca_key = openssl_key_of(ca.der);
  for (const auto& [file, verdict] : expected) {
    const bytes der = read_file(crl_dir() + file);
    const parsed p = parse_bytes(der);
    ASSERT_EQ(p.status, 0) << file;
    const owned<X509_CRL> theirs = openssl_crl(der);
    ASSERT_NE(theirs, nullptr) << file;
    // Both 0 and negative results mean failure, so only 1 counts. Verifying here again shows that
    // the recorded verdict still fits the fixture before our own answer is held against it.
    const bool openssl_ok = X509_CRL_verify(theirs.get(), ca_key.get()) == 1;
    EXPECT_EQ(openssl_ok, verdict == "OK") << file;
    EXPECT_EQ(p->verify_signature(p.crl.get(), ca.certificate->spki) == 0, verdict == "OK")
        << file;
    EXPECT_NE(p->verify_signature(p.crl.get(), stranger.certificate->spki), 0) << file;
  }
}

TEST(Crl, FixturesAnswerAsOpensslDoes) {
  const issuer_key ca = load_issuer(crl_dir() + "ca.der");
  for (const char* file : {"crl_v2.der", "crl_v1.der"}) {
    const bytes der = read_file(crl_dir() + file);
    const parsed p = parse_bytes(der);
    ASSERT_EQ(p.status, 0) << file;
    const owned<X509_CRL> theirs = openssl_crl(der);
    ASSERT_NE(theirs, nullptr);
    expect_revocation_as_openssl(p.crl.get(), theirs.get(), file);

    // Issuer, dates and version as openssl reads them.
    EXPECT_TRUE(ca.certificate->subject_equals(ca.certificate.get(), p->issuer)) << file;
    EXPECT_EQ(calendar_text(p->this_update), asn1_time_text(X509_CRL_get0_lastUpdate(theirs.get())));
    EXPECT_EQ(calendar_text(p->next_update), asn1_time_text(X509_CRL_get0_nextUpdate(theirs.get())));
    zm_der_node* version = nullptr;
    ASSERT_EQ(p->get_version(p.crl.get(), &version), 0);
    ASSERT_NE(version, nullptr);
    // libcrypto returns the encoded number, so 0 is version 1, where the field is absent. Our tree
    // still has a node for it, marked as absent by the identifier octet 0x00.
    if (X509_CRL_get_version(theirs.get()) == 0) {
      EXPECT_EQ(*version->identifier, 0x00) << file;
    } else {
      ASSERT_NE(version->value, nullptr);
      EXPECT_EQ(*static_cast<const std::uint32_t*>(version->value), 1u) << file;
    }

    // The whole list, each entry's date and extensions decoded, in openssl's order.
    zm_der_node* list = nullptr;
    ASSERT_EQ(p->get_revoked_list(p.crl.get(), &list), 0);
    ASSERT_NE(list, nullptr);
    // libcrypto sorts its stack by serial on a lookup, and lookups have been made above. The walk
    // below compares position by position, so it needs fixtures whose entries already stand in
    // ascending order.
    STACK_OF(X509_REVOKED)* revoked_list = X509_CRL_get_REVOKED(theirs.get());
    int i = 0;
    for (zm_der_node* e = list->first_child; e != nullptr; e = e->next, ++i) {
      // Stops before an index past libcrypto's stack if our list is longer. The check after the
      // loop catches a shorter one.
      ASSERT_LT(i, sk_X509_REVOKED_num(revoked_list));
      X509_REVOKED* r = sk_X509_REVOKED_value(revoked_list, i);
      const zm_der_node* date = e->first_child->next;
      EXPECT_EQ(calendar_text(date), asn1_time_text(X509_REVOKED_get0_revocationDate(r)));
      int extension_count = 0;
      const zm_der_node* extensions = date->next;
      // Extensions are optional, so there may be no child, or a child whose identifier octet 0
      // marks it as absent. Neither may be counted as an Extension.
      if (extensions->first_child != nullptr && *extensions->first_child->identifier != 0) {
        for (const zm_der_node* x = extensions->first_child; x != nullptr; x = x->next) {
          ASSERT_NE(x->first_child->value, nullptr);                    // extnID
          // The value is the third child. The optional critical field between it and the extnID
          // keeps its node even when the encoding omits it, so the position is fixed.
          ASSERT_NE(x->first_child->next->next->value, nullptr);        // extnValue
          X509_EXTENSION* theirs_x = X509_REVOKED_get_ext(r, extension_count);
          ASSERT_NE(theirs_x, nullptr);
          const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(theirs_x);
          EXPECT_EQ(node_value_hex(x->first_child->next->next),
                    hex(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))));
          ++extension_count;
        }
      }
      // Catches extensions that our list lacks, because the loop above only looks at those we
      // returned.
      EXPECT_EQ(extension_count, X509_REVOKED_get_ext_count(r)) << file << " entry " << i;
    }
    EXPECT_EQ(i, sk_X509_REVOKED_num(revoked_list)) << file;
  }
}

TEST(Crl, ReasonCodeIsAnEntryExtension) {
  const parsed p = parse_bytes(read_file(crl_dir() + "crl_v2.der"));
  ASSERT_EQ(p.status, 0);
  zm_der_node* e = nullptr;
  ASSERT_EQ(revoked_entry(p.crl.get(), {0x03}, &e), 0);
  ASSERT_NE(e, nullptr);
  // An entry's children are its serial, its date and its extensions, so this is the first
  // Extension of the list.
  const zm_der_node* extension = e->first_child->next->next->first_child;
  const auto* arcs = static_cast<const std::uint32_t*>(extension->first_child->value);
  // For an OBJECT IDENTIFIER value_size counts the decoded arcs, not octets: four 32-bit numbers
  // for 2.5.29.21.
  ASSERT_EQ(extension->first_child->value_size, 4u);
  EXPECT_EQ((std::vector<std::uint32_t>(arcs, arcs + 4)), (std::vector<std::uint32_t>{2, 5, 29, 21}));
  // The octet string's content is itself DER: an ENUMERATED of one octet with the value 4.
  EXPECT_EQ(node_value_hex(extension->first_child->next->next), "0a0104");  // superseded
}

TEST(Crl, IndexOfTheFixture) {
  const parsed p = parse_bytes(read_file(crl_dir() + "crl_v2.der"));
  ASSERT_EQ(p.status, 0);
  auto times = [](const char* octet, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += octet;
    return out;
  };
  // Each line is a gap between runs of listed serials, with the size of the run below it: 7e, 7f,
  // 80 and 81 give "82-fd:4". Serial 0 is listed, so no gap comes before it. The last listed
  // serial has 21 octets and lies above the greatest 20-octet serial, which leaves nothing in the
  // final interval. It must exist all the same, since that serial's entry hangs on it.
  const std::vector<std::string> expected = {
      "01-02:1",                                           // after 00
      "04-04:1",                                           // after 03
      "06-0f:1",                                           // after 05
      "20-7d:16",                                          // after 10 to 1f
      "82-fd:4",                                           // after 7e to 81
      "0102-0fff:4",                                       // after fe to 0101
      "1100-" + times("ff", 19) + "fe:256",                // after 1000 to 10ff
      // twenty 0xff and 01 followed by twenty zero octets are consecutive
      "01" + times("00", 19) + "01-7f" + times("a5", 19) + "a4:2",
      "7f" + times("a5", 19) + "a6-" + times("ff", 20) + ":1",  // empty: lower above upper
  };
  EXPECT_EQ(intervals_of(p.crl.get()), expected);
  // Linked both ways, in the order of the array.
  for (std::uint32_t i = 0; i < p->interval_count; ++i) {
    EXPECT_EQ(p->intervals[i]->previous, i == 0 ? nullptr : p->intervals[i - 1]);
    EXPECT_EQ(p->intervals[i]->next, i + 1 == p->interval_count ? nullptr : p->intervals[i + 1]);
  }
  // A listed serial of 21 octets is found; an unlisted one counts as revoked but has no entry.
  zm_der_node* e = nullptr;
  const bytes long_listed = bytes{0x01} + repeat(0x00, 20);
  EXPECT_TRUE(revoked(p.crl.get(), long_listed));
  ASSERT_EQ(revoked_entry(p.crl.get(), long_listed, &e), 0);
  EXPECT_NE(e, nullptr);
  // Lies between 01 00..01 and 7f a5..a4, inside an interval of unlisted serials. The bisection
  // alone would call it not revoked, so the length rule must decide.
  const bytes long_unlisted = bytes{0x02} + repeat(0x00, 20);
  EXPECT_TRUE(revoked(p.crl.get(), long_unlisted));
  ASSERT_EQ(revoked_entry(p.crl.get(), long_unlisted, &e), 0);
  EXPECT_EQ(e, nullptr);
}

TEST(Crl, EmptyListRevokesNothing) {
  const parsed p = parse_bytes(read_file(crl_dir() + "crl_empty.der"));
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p->interval_count, 0u);
  EXPECT_EQ(p->intervals, nullptr);
  // The serial of 21 octets is here on purpose: in a list without entries even that one is not
  // revoked, unlike in a list that has some.
  for (const bytes& s : {bytes{}, bytes{0x00}, bytes{0x05}, repeat(0xff, 21)}) {
    EXPECT_FALSE(revoked(p.crl.get(), s)) << hex(s);
    // Starts as a non-null marker so that a null result proves that the call wrote it.
    zm_der_node* e = reinterpret_cast<zm_der_node*>(1);
    EXPECT_EQ(revoked_entry(p.crl.get(), s, &e), 0);
    EXPECT_EQ(e, nullptr);
  }
  zm_der_node* list = reinterpret_cast<zm_der_node*>(1);
  EXPECT_EQ(p->get_revoked_list(p.crl.get(), &list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST(Crl, CrlExtensionsThroughTheSharedSlots) {
  const parsed p = parse_bytes(read_file(crl_dir() + "crl_v2.der"));
  ASSERT_EQ(p.status, 0);
  zm_der_node* wrapper = p->parser->navigate(p->parser->root, 0x4286);
  ASSERT_NE(wrapper, nullptr);
  // Decoding comes before the searches, which match on the decoded extnID arcs of the wrapper's
  // extensions.
  EXPECT_EQ(p->decode_extensions(p.crl.get(), wrapper), 0);
  const std::uint32_t crl_number[4] = {2, 5, 29, 20};
  zm_der_node* found = nullptr;
  ASSERT_EQ(p->find_extension(p.crl.get(), crl_number, 4, wrapper, &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(node_value_hex(found->first_child->next->next), "02021000");  // crlNumber 4096
  const std::uint32_t delta[4] = {2, 5, 29, 27};
  // found still holds the node of the first search, so this also shows that a miss returns status
  // 0 and clears the result.
  ASSERT_EQ(p->find_extension(p.crl.get(), delta, 4, wrapper, &found), 0);
  EXPECT_EQ(found, nullptr);
}

// --- lists that libcrypto builds here, in no particular order -----------------------------

owned<EVP_PKEY> fixture_private_key() {
  FILE* f = std::fopen((crl_dir() + "ca.key").c_str(), "r");
  EXPECT_NE(f, nullptr);
  // The failure is already recorded, and the null key tells the caller to stop.
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return owned<EVP_PKEY>(key);
}

// A signed list of the serials in the given order (libcrypto keeps it: only a lookup sorts).
bytes libcrypto_crl(const std::vector<bytes>& serials, EVP_PKEY* key) {
  owned<X509_CRL> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  const owned<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("built here"), -1, -1, 0);
  X509_CRL_set_issuer_name(crl.get(), name.get());
  const owned<ASN1_TIME> t(ASN1_TIME_set(nullptr, 1600000000));
  X509_CRL_set1_lastUpdate(crl.get(), t.get());
  ASN1_TIME_set(t.get(), 1900000000);
  X509_CRL_set1_nextUpdate(crl.get(), t.get());
  for (const bytes& s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    owned<BIGNUM> bn = bn_of(s);
    owned<ASN1_INTEGER> integer(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    X509_REVOKED_set_serialNumber(r, integer.get());
    X509_REVOKED_set_revocationDate(r, t.get());
    X509_CRL_add0_revoked(crl.get(), r);
  }
  EXPECT_GT(X509_CRL_sign(crl.get(), key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

TEST(Crl, UnsortedListsAnswerAsOpensslDoes) {
  const owned<EVP_PKEY> key = fixture_private_key();
  ASSERT_NE(key, nullptr);
  // A fixed seed, so a failure comes back with the same random serials on the next run.
  std::mt19937 rng(20240601);
  std::vector<bytes> serials;
  std::set<bytes> seen;
  // Random serials of 1 to 21 octets, runs of consecutive serials, and serials around 0.
  for (int i = 0; i < 1500; ++i) {
    bytes s(1 + rng() % 21);
    for (auto& o : s) o = static_cast<std::uint8_t>(rng());
    // Makes the first octet non-zero, so each number has one spelling and seen can tell equal
    // serials by their octets. With both 05 and 00 05 in the list the parse would refuse it as a
    // duplicate.
    s[0] |= 1;
    if (seen.insert(s).second) serials.push_back(s);
  }
  // Thirty-two consecutive serials, 0ff0 to 100f, with the carry from 0fff to 1000 in their midst.
  for (std::uint32_t v = 0x0ff0; v < 0x1010; ++v) {
    const bytes s{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    if (seen.insert(s).second) serials.push_back(s);
  }
  // Zero has no serial below it, and twenty 0xff octets are the greatest serial of 20 octets: the
  // two ends of the range that the intervals cover.
  for (const bytes& s : {bytes{0x00}, bytes{0x01}, bytes{0x02}, repeat(0xff, 20)}) {
    if (seen.insert(s).second) serials.push_back(s);
  }
  std::shuffle(serials.begin(), serials.end(), rng);
  const bytes der = libcrypto_crl(serials, key.get());
  const parsed p = parse_bytes(der);
  ASSERT_EQ(p.status, 0);
  const owned<X509_CRL> theirs = openssl_crl(der);
  ASSERT_NE(theirs, nullptr);
  expect_revocation_as_openssl(p.crl.get(), theirs.get(), "random");

  // Every revoked serial lies in no interval and hangs, in order, on the interval after it.
  for (std::uint32_t i = 0; i < p->interval_count; ++i) {
    const zm_crl_interval* v = p->intervals[i];
    for (std::uint32_t k = 0; k < v->entry_count; ++k) {
      const zm_der_node* serial = v->entries[k]->first_child;
      const auto* octets = static_cast<const std::uint8_t*>(serial->value);
      EXPECT_LT(zm_serial_compare(octets, serial->value_size, v->lower->data, v->lower->length), 0);
      // The first interval has nothing before it, so its entries are bounded from above only.
      if (i > 0) {
        const zm_blob* before = p->intervals[i - 1]->upper;
        EXPECT_GT(zm_serial_compare(octets, serial->value_size, before->data, before->length), 0);
      }
      if (k > 0) {
        const zm_der_node* previous = v->entries[k - 1]->first_child;
        // Strictly less: equal neighbours would be a duplicate serial, which the parse refuses.
        EXPECT_LT(zm_serial_compare(static_cast<const std::uint8_t*>(previous->value),
                                    previous->value_size, octets, serial->value_size),
                  0);
      }
    }
  }
}

// --- hand-made shapes ---------------------------------------------------------------------

TEST(Crl, IntervalsOfSmallLists) {
  // Twenty 0xff octets as text, the upper bound of the last interval.
  const std::string top(40, 'f');
  auto eleven = [](int n) { return hex(repeat(0x11, static_cast<std::size_t>(n))); };
  struct index_case {
    const char* name;
    std::vector<bytes> serials;
    std::vector<std::string> intervals;
  };
  // In the last case the sorted order is 11 x8 05, 11 x8 07, 11 x7 ffffff and 11 x6 12000000.
  // Adding 1 to the third carries through three 0xff octets into the seventh octet and gives the
  // fourth, so these two form one run with a count of 2. Between the first two only the serial
  // ending in 06 is free. A count of 0 on a first interval means that no listed serial lies below
  // it.
  const index_case cases[] = {
      {"3 and 5", {{0x05}, {0x03}}, {"00-02:0", "04-04:1", "06-" + top + ":1"}},
      {"4, 5 and 6", {{0x06}, {0x04}, {0x05}}, {"00-03:0", "07-" + top + ":3"}},
      {"0 alone", {{0x00}}, {"01-" + top + ":1"}},
      {"0 written empty", {{}}, {"01-" + top + ":1"}},
      {"0 and 1", {{0x00, 0x00}, {0x01}}, {"02-" + top + ":2"}},
      {"1: the first interval is 0 alone", {{0x01}}, {"00-00:0", "02-" + top + ":1"}},
      {"ff and 0100 are consecutive", {{0x01, 0x00}, {0x00, 0xff}}, {"00-fe:0", "0101-" + top + ":2"}},
      {"twenty 0xff", {repeat(0xff, 20)}, {"00-" + top.substr(0, 38) + "fe:0",
                                           "01" + std::string(40, '0') + "-" + top + ":1"}},
      // Serials longer than eight octets that share their first eight: told apart by the rest,
      // and a carry that reaches into the first eight.
      {"long serials sharing their first octets",
       {repeat(0x11, 8) + bytes{0x07}, repeat(0x11, 7) + bytes{0xff, 0xff, 0xff},
        repeat(0x11, 8) + bytes{0x05}, repeat(0x11, 6) + bytes{0x12, 0x00, 0x00, 0x00}},
       {"00-" + eleven(8) + "04:0", eleven(8) + "06-" + eleven(8) + "06:1",
        eleven(8) + "08-" + eleven(7) + "fffffe:1", eleven(6) + "12000001-" + top + ":2"}},
  };
  for (const auto& c : cases) {
    const parsed p = parse_bytes(crl_of(c.serials));
    ASSERT_EQ(p.status, 0) << c.name;
    EXPECT_EQ(intervals_of(p.crl.get()), c.intervals) << c.name;
  }
}

TEST(Crl, AnswersAtTheEdges) {
  // Serial 0 revoked, and asked about: the bisection must not step below the first interval.
  const parsed zero = parse_bytes(crl_of({{0x00}, {0x07}}));
  ASSERT_EQ(zero.status, 0);
  for (const bytes& s : {bytes{}, bytes{0x00}, bytes{0x00, 0x00}}) {
    EXPECT_TRUE(revoked(zero.crl.get(), s)) << hex(s);
    zm_der_node* e = nullptr;
    ASSERT_EQ(revoked_entry(zero.crl.get(), s, &e), 0);
    ASSERT_NE(e, nullptr) << hex(s);
    // The node shows the serial as the list spells it, whichever form was asked about.
    EXPECT_EQ(node_value_hex(e->first_child), "00");
    EXPECT_EQ(calendar_text(e->first_child->next), "20200102030405Z");
  }
  EXPECT_FALSE(revoked(zero.crl.get(), {0x01}));
  EXPECT_TRUE(revoked(zero.crl.get(), {0x00, 0x07}));

  // Serials of 20 and 21 significant octets in a list that holds only short ones.
  const parsed short_only = parse_bytes(crl_of({{0x03}}));
  ASSERT_EQ(short_only.status, 0);
  EXPECT_FALSE(revoked(short_only.crl.get(), repeat(0xff, 20)));
  // Twenty-one octets in all, but the leading zero is not significant, so the limit of 20 is kept
  // and the serial counts as unlisted.
  EXPECT_FALSE(revoked(short_only.crl.get(), bytes{0x00} + repeat(0xff, 20)));
  const bytes long_serial = bytes{0x01} + repeat(0x00, 20);
  EXPECT_TRUE(revoked(short_only.crl.get(), long_serial));
  // A non-null marker again: the call has to overwrite it with null, although the serial counts as
  // revoked.
  zm_der_node* e = reinterpret_cast<zm_der_node*>(1);
  ASSERT_EQ(revoked_entry(short_only.crl.get(), long_serial, &e), 0);
  EXPECT_EQ(e, nullptr);

  // The same serial with and without its sign octet.
  const parsed signed_form = parse_bytes(crl_of({{0x00, 0x85}}));
  ASSERT_EQ(signed_form.status, 0);
  // A positive DER INTEGER whose first octet is 80 or above needs a zero octet in front, so 85 is
  // listed as 00 85.
  EXPECT_TRUE(revoked(signed_form.crl.get(), {0x85}));
  EXPECT_TRUE(revoked(signed_form.crl.get(), {0x00, 0x85}));

  // NULL serials.
  EXPECT_FALSE(zero->is_revoked(zero.crl.get(), nullptr));
  // is_revoked has only a bool to answer with and says false. This call can report the bad
  // argument as a status.
  EXPECT_EQ(low(zero->get_revoked_entry(zero.crl.get(), nullptr, &e)), zm::k_bad_argument);
  // A null pointer with a non-zero length. It differs from the empty serial of length 0, which
  // counts as serial 0 above.
  const zm_blob dangling{nullptr, 3};
  EXPECT_FALSE(zero->is_revoked(zero.crl.get(), &dangling));
  EXPECT_EQ(low(zero->get_revoked_entry(zero.crl.get(), &dangling, &e)), zm::k_bad_argument);
}

TEST(Crl, MalformedAndRefusedLists) {
  const bytes times = k_this_update + k_next_update;
  struct refusal {
    const char* name;
    bytes der;
    std::uint32_t status;  // 0: parses
  };
  const refusal cases[] = {
      {"well formed", crl_of({{0x05}}), 0},
      {"no nextUpdate", crl_with(k_this_update + seq(entries({{0x05}}))), zm::k_der_missing},
      {"no nextUpdate, nothing after", crl_with(k_this_update), zm::k_der_path_broken},
      {"no thisUpdate", crl_with(seq(entries({{0x05}}))), zm::k_der_missing},
      {"one serial twice", crl_of({{0x05}, {0x07}, {0x05}}), zm::k_crl_duplicate_serial},
      {"one serial with and without leading zero", crl_of({{0x00, 0x05}, {0x05}}),
       zm::k_crl_duplicate_serial},
      {"empty and zero serial", crl_of({{}, {0x00}}), zm::k_crl_duplicate_serial},
      {"a long serial twice", crl_of({repeat(0x11, 12), {0x05}, repeat(0x11, 12)}),
       zm::k_crl_duplicate_serial},
      {"long serials that differ in their last octet",
       crl_of({repeat(0x11, 11) + bytes{0x01}, repeat(0x11, 11) + bytes{0x02}}), 0},
      {"entry without its date", crl_with(times + seq(seq(tlv(0x02, {0x05})))),
       zm::k_der_path_broken},
      {"entry of nothing", crl_with(times + seq(seq({}))), zm::k_der_missing},
      {"entry that is not a SEQUENCE", crl_with(times + seq(tlv(0x02, {0x05}))), zm::k_der_missing},
      {"revokedCertificates 30 00", crl_with(times + seq({})), 0},
      {"no revokedCertificates, extensions", crl_with(times + tlv(0xa0, seq({}))), 0},
      {"version 1, no version", crl_with(times + seq(entries({{0x05}})), {}), 0},
      // Inside the tbsCertList every element is taken by a field, in a form the field reads.
      {"an element after crlExtensions",
       crl_with(times + seq(entries({{0x05}})) + tlv(0xa0, seq({})) + tlv(0x04, {})),
       zm::k_der_missing},
      {"revokedCertificates primitive", crl_with(times + tlv(0x10, entries({{0x05}}))),
       zm::k_der_missing},
      {"revokedCertificates 10 00", crl_with(times + tlv(0x10, {})), 0},
      {"NULL in place of revokedCertificates", crl_with(times + bytes{0x05, 0x00}), 0},
      {"NULL holding the entries", crl_with(times + tlv(0x05, entries({{0x05}}))),
       zm::k_der_missing},
      {"the entries as crlExtensions", crl_with(times + tlv(0xa0, entries({{0x05}, {0x07}})), {}),
       zm::k_der_missing},
      {"crlExtensions of indefinite length",
       crl_with(times + seq(entries({{0x05}})) + bytes{0xa0, 0x80, 0x30, 0x00, 0x00, 0x00}), 0},
      // The same one level further in: inside the list and each entry, inside crlExtensions, its
      // Extensions and each Extension. Never a list that revokes less or has fewer extensions.
      {"one entry as crlExtensions", crl_with(times + tlv(0xa0, entries({{0x05}}))),
       zm::k_der_missing},
      {"one entry as crlExtensions, private class", crl_with(times + tlv(0xe0, entries({{0x05}}))),
       zm::k_der_missing},
      {"first entry 00",
       crl_with(times + seq(with_identifier(entry({0x05}), 0x00) + entries({{0x07}})) +
                crl_extensions(k_crl_number_extension)),
       zm::k_der_missing},
      {"first entry 05", crl_with(times + seq(with_identifier(entry({0x05}), 0x05))),
       zm::k_der_missing},
      {"first of 300 entries 05",
       crl_with(times + seq(with_identifier(entry({0x01}), 0x05) + entries(serials(2, 300))) +
                crl_extensions(k_crl_number_extension)),
       zm::k_der_missing},
      {"an entry taking in the next",
       crl_with(times + seq(taking_in(entry({0x05}), entry({0x07})))), zm::k_der_missing},
      // Three lengths grown (the entry's, its extensions' and their last Extension's): the next
      // entry inside that Extension.
      {"an entry hidden in its neighbour's last Extension",
       crl_with(times + seq(entry({0x05}, seq(taking_in(reason(1), entry({0x07})))) +
                            entries({{0x09}}))),
       zm::k_der_missing},
      {"a stray octet after the last entry", crl_with(times + seq(entries({{0x05}}) + bytes{0x00})),
       zm::k_der_missing},
      {"an element after an entry's date",
       crl_with(times + seq(seq(tlv(0x02, {0x05}) + utc("200102030405Z") + tlv(0x04, {})))),
       zm::k_der_missing},
      {"an element after an entry's extensions",
       crl_with(times + seq(entry({0x05}, seq(reason(1)) + tlv(0x04, {})))), zm::k_der_missing},
      {"entry extensions as a NULL with contents",
       crl_with(times + seq(entry({0x05}, tlv(0x05, reason(1))))), zm::k_der_missing},
      {"entry extensions as an empty NULL", crl_with(times + seq(entry({0x05}, {0x05, 0x00}))), 0},
      {"crlExtensions holding a NULL", crl_with(times + tlv(0xa0, {0x05, 0x00})),
       zm::k_der_missing},
      {"crlExtensions holding an element after its list",
       crl_with(times + tlv(0xa0, seq(k_crl_number_extension) + seq({}))), zm::k_der_missing},
      {"first Extension 00",
       crl_with(times + crl_extensions(with_identifier(k_crl_number_extension, 0x00))),
       zm::k_der_missing},
      {"first Extension 05",
       crl_with(times + crl_extensions(with_identifier(k_crl_number_extension, 0x05))),
       zm::k_der_missing},
      {"an Extension taking in the next",
       crl_with(times + crl_extensions(taking_in(k_crl_number_extension, k_invalidity_date))),
       zm::k_der_missing},
      {"an element after an Extension's value",
       crl_with(times + crl_extensions(seq(tlv(0x06, {0x55, 0x1d, 0x14}) +
                                           tlv(0x04, tlv(0x02, {0x10})) + tlv(0x04, {})))),
       zm::k_der_missing},
      {"a stray octet after the last Extension",
       crl_with(times + crl_extensions(k_crl_number_extension + bytes{0x00})), zm::k_der_missing},
      // Valid rare shapes stay readable.
      {"entry extensions", crl_with(times + seq(entry({0x05}, seq(reason(1) + k_invalidity_date)))),
       0},
      {"entries and crlExtensions",
       crl_with(times + seq(entries(serials(1, 300))) + crl_extensions(k_crl_number_extension)), 0},
      {"an empty crlExtensions", crl_with(times + seq(entries({{0x05}})) + tlv(0xa0, {})), 0},
      {"no revokedCertificates, no crlExtensions", crl_with(times), 0},
      {"truncated", bytes{0x30, 0x82, 0x01}, zm::k_der_no_length},
      {"empty input", bytes{}, zm::k_der_missing},
  };
  for (const auto& c : cases) {
    const parsed p = parse_bytes(c.der);
    EXPECT_EQ(low(p.status), c.status) << c.name;
    EXPECT_EQ(p.crl == nullptr, c.status != 0) << c.name;
  }
  // revokedCertificates 30 00: its first child is absent, not an entry.
  const parsed empty_list = parse_bytes(crl_with(times + seq({})));
  ASSERT_EQ(empty_list.status, 0);
  EXPECT_EQ(empty_list->interval_count, 0u);
  EXPECT_FALSE(revoked(empty_list.crl.get(), {0x00}));
  zm_der_node* list = reinterpret_cast<zm_der_node*>(1);
  EXPECT_EQ(empty_list->get_revoked_list(empty_list.crl.get(), &list), 0);
  EXPECT_EQ(list, nullptr);

  zm_crl* out = reinterpret_cast<zm_crl*>(1);
  EXPECT_EQ(low(ZM_parse_crl(nullptr, 10, &out)), zm::k_bad_argument);
  EXPECT_EQ(out, reinterpret_cast<zm_crl*>(1));
  const bytes der = crl_of({{0x05}});
  EXPECT_EQ(low(ZM_parse_crl(der.data(), static_cast<std::uint32_t>(der.size()), nullptr)),
            zm::k_bad_argument);
  ZM_release_crl(nullptr);
}

// The identifier octet of revokedCertificates, and of crlExtensions, set to every value: the list is
// refused with 0x414 or the field reads as before, never as a list that revokes nothing or has no
// extensions. What is accepted is what the decoder's tag rules take: the tag number whatever the
// class, and a constructed element of tag number 5 in an optional place. OpenSSL takes the
// original octet only, and a primitive 10 whose contents it reads as the entries; we refuse that
// one (X.690 8.9.1: a SEQUENCE is constructed).
TEST(Crl, DamagedIdentifierInTheSignedPartFailsClosed) {
  const bytes der = read_file(crl_dir() + "crl_v2.der");
  const parsed original = parse_bytes(der);
  ASSERT_EQ(original.status, 0);
  constexpr zm_der_path k_revoked_certificates = 0x4285;
  constexpr zm_der_path k_crl_extensions = 0x4286;
  static const std::uint32_t k_crl_number[] = {2, 5, 29, 20};
  struct position {
    const char* field;
    zm_der_path path;
    std::set<int> accepted;
    std::set<int> openssl_only;
  };
  const position positions[] = {
      {"revokedCertificates", k_revoked_certificates,
       {0x25, 0x30, 0x65, 0x70, 0xa5, 0xb0, 0xe5, 0xf0}, {0x10}},
      {"crlExtensions", k_crl_extensions, {0x25, 0x65, 0xa0, 0xa5, 0xe0, 0xe5}, {}},
  };
  for (const position& at : positions) {
    SCOPED_TRACE(at.field);
    const zm_der_node* node = original->parser->navigate(original->parser->root, at.path);
    ASSERT_NE(node, nullptr);
    const auto offset = static_cast<std::size_t>(node->identifier - original.der.get());
    std::set<int> accepted;
    for (int octet = 0; octet < 256; ++octet) {
      SCOPED_TRACE(octet);
      bytes damaged = der;
      damaged[offset] = static_cast<std::uint8_t>(octet);
      const std::uint8_t* in = damaged.data();
      const owned<X509_CRL> theirs(
          d2i_X509_CRL(nullptr, &in, static_cast<long>(damaged.size())));
      const parsed p = parse_bytes(damaged);
      if (p.status == 0) {
        accepted.insert(octet);
        zm_der_node* found = nullptr;
        if (at.path == k_revoked_certificates) {
          EXPECT_TRUE(revoked(p.crl.get(), {0x03}));
          EXPECT_EQ(p->get_revoked_list(p.crl.get(), &found), 0);
        } else {
          zm_der_node* extensions = p->parser->navigate(p->parser->root, k_crl_extensions);
          EXPECT_EQ(p->find_extension(p.crl.get(), k_crl_number, 4, extensions, &found), 0);
        }
        EXPECT_NE(found, nullptr);
      } else {
        EXPECT_EQ(low(p.status), zm::k_der_missing);
      }
      if (theirs != nullptr) {
        EXPECT_TRUE(p.status == 0 || at.openssl_only.count(octet) != 0);
      } else {
        EXPECT_EQ(at.openssl_only.count(octet), 0u);
      }
    }
    EXPECT_EQ(accepted, at.accepted);
  }
}

// The entry extensions of one list: a good reason code, an empty list, and a list whose second
// Extension's extnID is an OBJECT IDENTIFIER with no octets (its element is in place, so the
// parse takes it; its value is refused when the entry is decoded).
TEST(Crl, EntryExtensionsAreDecodedWhenTheEntryIsAskedFor) {
  const bytes bad_second = seq(reason(1) + seq(tlv(0x06, {}) + tlv(0x04, {0x00})));
  const bytes list = seq(entry({0x01}, seq(reason(4))) + entry({0x02}, seq({})) +
                         entry({0x03}, bad_second));
  const parsed p = parse_bytes(crl_with(k_this_update + k_next_update + list));
  ASSERT_EQ(p.status, 0);

  zm_der_node* e = nullptr;
  ASSERT_EQ(revoked_entry(p.crl.get(), {0x01}, &e), 0);
  ASSERT_NE(e, nullptr);
  const zm_der_node* extensions = e->first_child->next->next;
  EXPECT_EQ(extensions->previous, e->first_child->next);
  EXPECT_EQ(node_value_hex(extensions->first_child->first_child->next->next), "0a0104");

  // Extensions 30 00: the absent first child is no Extension.
  ASSERT_EQ(revoked_entry(p.crl.get(), {0x02}, &e), 0);
  ASSERT_NE(e, nullptr);

  // A value that does not decode fails the same way on every call, and so does the whole list.
  for (int call = 0; call < 2; ++call) {
    e = reinterpret_cast<zm_der_node*>(1);
    EXPECT_NE(revoked_entry(p.crl.get(), {0x03}, &e), 0);
    EXPECT_EQ(e, nullptr);
    zm_der_node* whole = reinterpret_cast<zm_der_node*>(1);
    EXPECT_NE(p->get_revoked_list(p.crl.get(), &whole), 0);
    EXPECT_EQ(whole, nullptr);
  }
}

// Damage inside an entry's extensions, among the list's members (an element that is no
// Extension) or inside an Extension (an element that no field takes), is refused by the parse:
// the lookup has no later call to refuse an entry hidden there. The valid rare shapes read, their
// entry with its extensions, and the other entry with its reason.
TEST(Crl, DamagedEntryExtensionsAreRefused) {
  const struct {
    const char* what;
    bytes extensions;
    std::uint32_t parse;
  } cases[] = {
      {"first Extension 00", seq(with_identifier(reason(1), 0x00)), zm::k_der_missing},
      {"first Extension 05", seq(with_identifier(reason(1), 0x05) + k_invalidity_date),
       zm::k_der_missing},
      {"a second Extension 05", seq(reason(1) + with_identifier(k_invalidity_date, 0x05)),
       zm::k_der_missing},
      {"a stray octet after the last Extension", seq(reason(1) + bytes{0x00}), zm::k_der_missing},
      {"an Extension taking in the next", seq(taking_in(reason(1), k_invalidity_date)),
       zm::k_der_missing},
      {"an element after an Extension's value",
       seq(seq(tlv(0x06, {0x55, 0x1d, 0x15}) + tlv(0x04, tlv(0x0a, {0x01})) + tlv(0x04, {}))),
       zm::k_der_missing},
      {"an Extension's critical flag as a NULL with contents",
       seq(seq(tlv(0x06, {0x55, 0x1d, 0x15}) + bytes{0x05, 0x01, 0xff} +
               tlv(0x04, tlv(0x0a, {0x01})))),
       zm::k_der_missing},
      {"an Extension without its value", seq(seq(tlv(0x06, {0x55, 0x1d, 0x15}))),
       zm::k_der_missing},
      {"an Extension whose identifier is no OID",
       seq(seq(tlv(0x04, {0x55, 0x1d, 0x15}) + tlv(0x04, tlv(0x0a, {0x01})))), zm::k_der_missing},
      // Valid: critical given, and an empty NULL in the place of the DEFAULT critical flag.
      {"a critical Extension",
       seq(seq(tlv(0x06, {0x55, 0x1d, 0x15}) + tlv(0x01, {0xff}) + tlv(0x04, tlv(0x0a, {0x01})))),
       0},
      {"an empty NULL for critical",
       seq(seq(tlv(0x06, {0x55, 0x1d, 0x15}) + bytes{0x05, 0x00} + tlv(0x04, tlv(0x0a, {0x01})))),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes list = seq(entry({0x05}, c.extensions) + entry({0x07}, seq(reason(4))));
    const parsed p = parse_bytes(crl_with(k_this_update + k_next_update + list));
    ASSERT_EQ(low(p.status), c.parse);
    if (c.parse != 0) continue;
    EXPECT_TRUE(revoked(p.crl.get(), {0x05}));
    zm_der_node* e = nullptr;
    ASSERT_EQ(revoked_entry(p.crl.get(), {0x05}, &e), 0);
    ASSERT_NE(e, nullptr);
    zm_der_node* whole = nullptr;
    EXPECT_EQ(p->get_revoked_list(p.crl.get(), &whole), 0);
    EXPECT_NE(whole, nullptr);
    zm_der_node* other = nullptr;
    ASSERT_EQ(revoked_entry(p.crl.get(), {0x07}, &other), 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(node_value_hex(other->first_child->next->next->first_child->first_child->next->next),
              "0a0104");
  }
}

// What one reading of a list gives: the original serials that the lookup still revokes, and what
// the list's getters hand out (-1 where a getter refuses).
struct crl_reading {
  zm_status status = 0;
  std::size_t revoked = 0;
  int listed = -1;            // entries of get_revoked_list
  int entry_extensions = -1;  // the Extensions of those entries
  int extensions = -1;        // the crlExtensions' Extensions, after decode_extensions
};

int present_children(const zm_der_node* node) {
  if (zm::der_is_absent(node)) return 0;
  int n = 0;
  for (const zm_der_node* c = node->first_child; c != nullptr; c = c->next) {
    n += zm::der_is_present(c) ? 1 : 0;
  }
  return n;
}

crl_reading read_crl(const bytes& der, const std::vector<bytes>& serials) {
  const parsed p = parse_bytes(der);
  crl_reading r;
  r.status = p.status;
  if (p.status != 0) return r;
  for (const bytes& s : serials) {
    if (revoked(p.crl.get(), s)) ++r.revoked;
  }
  zm_der_node* list = nullptr;
  if (p->get_revoked_list(p.crl.get(), &list) == 0) {
    r.listed = present_children(list);
    r.entry_extensions = 0;
    for (const zm_der_node* e = list != nullptr ? list->first_child : nullptr; e != nullptr;
         e = e->next) {
      if (zm::der_is_present(e)) r.entry_extensions += present_children(e->first_child->next->next);
    }
  }
  zm_der_node* wrapper = p->parser->navigate(p->parser->root, 0x4286);
  if (p->decode_extensions(p.crl.get(), wrapper) == 0) {
    r.extensions = zm::der_is_absent(wrapper) ? 0 : present_children(wrapper->first_child);
  }
  return r;
}

bool reads_less(const crl_reading& original, const crl_reading& r) {
  if (r.status != 0) return false;
  return r.revoked < original.revoked ||
         (r.listed >= 0 && (r.listed < original.listed ||
                            r.entry_extensions < original.entry_extensions)) ||
         (r.extensions >= 0 && r.extensions < original.extensions);
}

// Every one-octet change of two small lists, beside OpenSSL on the same bytes: a change that
// OpenSSL refuses is refused here too, or reads with every serial, entry and extension it had; a
// change that reads with less is one OpenSSL accepts too (a serial or an extnID of another value).
TEST(Crl, EveryOneOctetChangeThatOpensslRefusesFailsClosed) {
  const struct {
    const char* what;
    std::vector<bytes> serials;
    int entry_extensions;
    int extensions;
    bytes der;
  } lists[] = {
      {"one entry", {{0x05}}, 0, 0, crl_of({{0x05}})},
      {"entries and extensions",
       {{0x03}, {0x05}, {0x07}},
       2,
       1,
       crl_with(k_this_update + k_next_update +
                seq(entry({0x03}) + entry({0x05}, seq(reason(1) + k_invalidity_date)) +
                    entry({0x07})) +
                crl_extensions(k_crl_number_extension))},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.what);
    ASSERT_NE(openssl_crl(list.der), nullptr);
    const crl_reading original = read_crl(list.der, list.serials);
    ASSERT_EQ(original.status, 0);
    ASSERT_EQ(original.revoked, list.serials.size());
    ASSERT_EQ(original.listed, static_cast<int>(list.serials.size()));
    ASSERT_EQ(original.entry_extensions, list.entry_extensions);
    ASSERT_EQ(original.extensions, list.extensions);
    std::vector<std::string> failing;
    bytes damaged = list.der;
    for (std::size_t at = 0; at < damaged.size(); ++at) {
      for (int octet = qv_sweep::first_value(at); octet < 256; octet += qv_sweep::k_stride) {
        if (octet == list.der[at]) continue;
        damaged[at] = static_cast<std::uint8_t>(octet);
        if (reads_less(original, read_crl(damaged, list.serials)) &&
            openssl_crl(damaged) == nullptr) {
          failing.push_back(std::to_string(at) + ":" + hex(bytes{damaged[at]}));
        }
      }
      damaged[at] = list.der[at];
    }
    EXPECT_TRUE(failing.empty()) << failing.size() << " changes, at:" << qv_sweep::listed(failing);
  }
}

TEST(Crl, VersionIsDecodedOnceUnderTheMutex) {
  const parsed p = parse_bytes(crl_of({{0x05}}));
  ASSERT_EQ(p.status, 0);
  // One slot per thread, so the threads write to separate elements and need no lock of their own.
  std::vector<zm_der_node*> nodes(8, nullptr);
  std::vector<const void*> values(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The index is captured by value because the loop changes it. The other captures are
    // references, which stay valid because the threads are joined before these variables go away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        zm_der_node* v = nullptr;
        // Leaving on the first round keeps this thread's slots null, which the checks after the
        // join report. The threads themselves make no assertions.
        if (p->get_version(p.crl.get(), &v) != 0 || v == nullptr) return;
        nodes[i] = v;
        values[i] = v->value;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after the join, when no thread can still be allocating.
  const std::uint64_t arena = arena_used(p.crl.get());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_NE(nodes[i], nullptr);
    EXPECT_EQ(nodes[i], nodes[0]);
    // Equal value pointers, not just equal numbers: a second decode would have put its value
    // elsewhere in the arena.
    EXPECT_EQ(values[i], values[0]);
  }
  EXPECT_EQ(*static_cast<const std::uint32_t*>(values[0]), 1u);
  zm_der_node* v = nullptr;
  ASSERT_EQ(p->get_version(p.crl.get(), &v), 0);
  EXPECT_EQ(arena_used(p.crl.get()), arena);  // nothing decoded again

  // A version INTEGER of five octets cannot be read as a number.
  const parsed wide = parse_bytes(
      crl_with(k_this_update + k_next_update, {0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}));
  // The parse accepts the list because the version's value is only read on request. 01 00 00 00 00
  // is 2^32, one more than a 32-bit number can hold.
  ASSERT_EQ(wide.status, 0);
  EXPECT_EQ(low(wide->get_version(wide.crl.get(), &v)), zm::k_der_wrong_type);
  // v held the node from the earlier call, so the failure must have cleared it.
  EXPECT_EQ(v, nullptr);
}

// Costs an attacker chooses before any signature is checked.
TEST(Crl, LargeListsStayLinearInTimeAndMemory) {
  constexpr std::uint32_t k_count = 20000;
  std::vector<bytes> consecutive;
  for (std::uint32_t v = 1; v <= k_count; ++v) {
    // Each serial is written in three octets, so small ones carry leading zeros: 1 is 00 00 01.
    consecutive.push_back({static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v)});
  }
  const bytes der = crl_of(consecutive);
  const parsed p = parse_bytes(der);
  ASSERT_EQ(p.status, 0);
  // The serials 1 to 20000 are one run: serial 0 alone lies before it, and everything from 20001
  // up lies after it.
  EXPECT_EQ(p->interval_count, 2u);
  EXPECT_EQ(p->intervals[1]->entry_count, k_count);
  // Each entry is about 25 octets of DER and a handful of nodes; every entry copied into its own
  // growing array would take gigabytes here.
  EXPECT_LT(arena_bytes(p.crl.get()), 32u * der.size());
  zm_der_node* e = nullptr;
  ASSERT_EQ(revoked_entry(p.crl.get(), {0x00, 0x27, 0x10}, &e), 0);  // 10000, in the middle
  ASSERT_NE(e, nullptr);
  // The leading zero octet is kept from the DER, as the value shows the serial as written.
  EXPECT_EQ(node_value_hex(e->first_child), "002710");

  // 100,000 equal serials: a quicksort with a middle pivot made 5e9 comparisons of them.
  const std::vector<bytes> equal(100000, bytes{0x42});
  const auto start = std::chrono::steady_clock::now();
  const parsed same = parse_bytes(crl_of(equal));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  // The repeats must be found by comparing serials, so the refusal itself shows that the sort or
  // its check reached them.
  EXPECT_EQ(low(same.status), zm::k_crl_duplicate_serial);
  // The measured time includes building the DER, so the limit is wide. It is there to tell
  // quadratic growth from the rest, not to measure speed.
  EXPECT_LT(seconds.count(), 20.0);
}

}  // namespace
