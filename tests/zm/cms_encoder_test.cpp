// The SignedData encoder against openssl: messages signed through a callback over EVP_PKEY_sign
// with the test leaf key verify with "openssl cms -verify", and their DER is checked element by
// element against the layout peers and stored files rely on, with the identifiers, names, serials
// and digests that libcrypto computes. OpenSSL refuses the MD5 signature OID, so MD5 messages are
// checked by decoding and verifying the signature with libcrypto directly.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_files.h"
#include "zm/core/ossl.h"
#include "zm/cms/sd_encoder.h"
#include "zm/x509/certificate.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::read_file;

std::string certs_dir() { return std::string(QV_TEST_DATA_DIR) + "/certs/"; }
std::string fixtures_dir() { return std::string(QV_TEST_DATA_DIR) + "/cmsenc/"; }

void write_file(const std::string& path, const bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The length comes from strlen, so the terminating NUL is left out and a text with an embedded NUL
// would be cut there.
bytes bytes_of(const char* text) {
  return bytes(reinterpret_cast<const std::uint8_t*>(text),
               reinterpret_cast<const std::uint8_t*>(text) + std::strlen(text));
}

// ---------------------------------------------------------------------------------------------
// A minimal DER reader for the checks: definite lengths only, every read bounded.

struct tlv {
  // Holds the first identifier octet alone, which is enough here because the tags compared in the
  // tests are all one octet long, such as 30, 31, A0 and 80.
  std::uint8_t tag = 0;
  // Copied out of the input, so an element stays valid after the buffer or the parent it was read
  // from is gone. The tests rely on this when they chain children() calls on temporaries.
  bytes whole;    // identifier, length field and contents
  bytes content;  // the contents alone

  // Parses content afresh on each call and returns the elements by value. It makes sense for
  // constructed elements; called on a primitive one it would read the value octets as if they were
  // elements.
  std::vector<tlv> children() const;
};

// Reads one element from the first n octets at p. On success *used is the size of the element, so
// the caller can step to the next one; on failure neither output is written.
bool read_tlv(const std::uint8_t* p, std::size_t n, tlv* out, std::size_t* used) {
  if (n < 2) return false;
  // Below 0x80 this octet is the length itself. With the top bit set, the low seven bits count the
  // length octets that follow.
  std::size_t length = p[1];
  std::size_t header = 2;
  if ((length & 0x80) != 0) {
    const std::size_t k = length & 0x7F;
    // A count of 0 is the indefinite form, which DER forbids. More than four octets is refused so
    // that the value stays within 32 bits, and the last test keeps the loop below inside the
    // buffer.
    if (k == 0 || k > 4 || n < 2 + k) return false;
    length = 0;
    // Big-endian: for 30 82 01 00 the count is 2, the length becomes 0x0100 = 256 and the header
    // grows to 4 octets.
    for (std::size_t i = 0; i < k; ++i) length = (length << 8) | p[2 + i];
    header += k;
  }
  // The header is known to fit in n at this point, so the subtraction cannot wrap, whereas adding
  // header and length first might on a narrow size type.
  if (length > n - header) return false;
  out->tag = p[0];
  out->whole.assign(p, p + header + length);
  out->content.assign(p + header, p + header + length);
  *used = header + length;
  return true;
}

// Expects the buffer to be exactly one element: octets left over after it fail the test as surely
// as a malformed header. After a failed read the returned element is empty, with tag 0.
tlv parse_tlv(const bytes& b) {
  tlv t;
  std::size_t used = 0;
  EXPECT_TRUE(read_tlv(b.data(), b.size(), &t, &used));
  EXPECT_EQ(used, b.size());
  return t;
}

std::vector<tlv> tlv::children() const {
  std::vector<tlv> out;
  std::size_t at = 0;
  // Each successful read consumes at least the two header octets, so the loop ends. For content 02
  // 01 01 31 00 the first child takes 3 octets, the second starts at 3 and takes 2, and the loop
  // stops at 5. Empty content gives an empty list.
  while (at < content.size()) {
    tlv child;
    std::size_t used = 0;
    if (!read_tlv(content.data() + at, content.size() - at, &child, &used)) {
      // Marks the running test as failed but does not leave it; the caller gets the children read
      // so far, and its own count checks decide whether to go on.
      ADD_FAILURE() << "bad child element";
      break;
    }
    out.push_back(child);
    at += used;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Oracles from libcrypto.

// The whole DER of the OBJECT IDENTIFIER that libcrypto writes for a dotted text.
bytes oid_der(const char* dotted) {
  // The flag 1 makes libcrypto accept the dotted form alone, so a short or long object name passed
  // by mistake is not looked up.
  const zm::owned<ASN1_OBJECT> object(OBJ_txt2obj(dotted, 1));
  EXPECT_NE(object, nullptr);
  unsigned char* out = nullptr;
  // With a null output pointer libcrypto allocates the buffer itself, so it has to go back through
  // OPENSSL_free once its octets are copied.
  const int n = i2d_ASN1_OBJECT(object.get(), &out);
  bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

bytes md(const EVP_MD* digest, const bytes& data) {
  // Sized for the largest digest libcrypto can produce, then cut to the length it reports, for
  // example 20 octets for SHA-1.
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, digest, nullptr), 1);
  out.resize(n);
  return out;
}

struct cert_facts {
  bytes issuer;  // the issuer Name's DER
  bytes serial;  // the serialNumber INTEGER's DER
  bytes skid;    // subjectKeyIdentifier octets
};

cert_facts facts_of(const bytes& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and not the
  // vector's own pointer.
  const unsigned char* p = der.data();
  const zm::owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(x, nullptr);
  cert_facts f;
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(X509_get_issuer_name(x.get()), &out);
  f.issuer.assign(out, out + n);
  OPENSSL_free(out);
  // Must be null again before the next call: with a non-null pointer i2d writes into that memory
  // instead of allocating, and it was just freed.
  out = nullptr;
  n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &out);
  f.serial.assign(out, out + n);
  OPENSSL_free(out);
  // Borrowed from x and null when the certificate has no such extension. The octets are copied
  // before x is released, and skid stays empty if there are none.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x.get());
  if (skid != nullptr) f.skid.assign(skid->data, skid->data + skid->length);
  return f;
}

// One row of the expected values for a mechanism. The checks compare rows by address, as in
// x.mechanism == &k_sha1, so pass pointers to the constants below and not to copies of them.
struct mechanism_info {
  std::uint32_t mechanism;
  const char* name;
  const EVP_MD* (*digest)();
  const char* digest_oid;
  const char* signature_oid;
};

// The signature identifier lies in the OIW arc 1.3.14.3.2, not in the PKCS #1 arc the other rows
// use for theirs. A message with the PKCS #1 identifier for MD5 would fail check_layout.
const mechanism_info k_md5{0x05, "MD5", EVP_md5, "1.2.840.113549.2.5", "1.3.14.3.2.3"};
const mechanism_info k_sha1{0x06, "SHA1", EVP_sha1, "1.3.14.3.2.26", "1.2.840.113549.1.1.5"};
const mechanism_info k_sha256{0x40, "SHA256", EVP_sha256, "2.16.840.1.101.3.4.2.1",
                              "1.2.840.113549.1.1.11"};
const mechanism_info k_sha384{0x41, "SHA384", EVP_sha384, "2.16.840.1.101.3.4.2.2",
                              "1.2.840.113549.1.1.12"};
const mechanism_info k_sha512{0x42, "SHA512", EVP_sha512, "2.16.840.1.101.3.4.2.3",
                              "1.2.840.113549.1.1.13"};

const mechanism_info& info_of(std::uint32_t mechanism) {
  for (const mechanism_info* m : {&k_md5, &k_sha1, &k_sha256, &k_sha384, &k_sha512}) {
    if (m->mechanism == mechanism) return *m;
  }
  ADD_FAILURE() << "no mechanism " << mechanism;
  // Reached after the failure is recorded; it only gives the caller a valid reference, so the test
  // ends as failed and does not crash.
  return k_sha256;
}

// ---------------------------------------------------------------------------------------------
// The signing callback: RSASSA-PKCS1-v1_5 over the digest with the test leaf key.

zm::owned<EVP_PKEY> load_key(const std::string& path) {
  const bytes pem = read_file(path);
  // The BIO reads straight from pem without copying, so pem has to live until the key is parsed.
  // It is declared first and therefore destroyed last.
  zm::owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Gives a null owner when the file holds no readable private key, so callers assert on the
  // result before using it.
  return zm::owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// State the callback reaches through its context pointer. The key is borrowed, so its owner must
// outlive the signer. calls is not reset between signatures: two signatures through one object
// leave it at 4.
struct test_signer {
  EVP_PKEY* key = nullptr;
  int calls = 0;
  int fail_on_call = 0;     // 1 or 2: that call returns fail_value
  int fail_value = 0;
  std::uint32_t claim_more = 0;  // added to the length the second call reports
  // Taken on both calls of a signature, while last_signature is set just by the call that has a
  // buffer.
  bytes last_digest;
  bytes last_signature;
};

// Works in two steps, as the encoder drives it: with a null signature it reports the length
// needed, then with a buffer it signs. Zero means success and other values are errors, which sign
// hands back to its caller unchanged.
int sign_callback(const zm_blob* digest, uint32_t mechanism, void* context, uint8_t* signature,
                  uint32_t* signature_length) noexcept {
  auto* s = static_cast<test_signer*>(context);
  ++s->calls;
  // Checked before anything is recorded, so a forced failure leaves the digest, the signature and
  // the caller's length as they were.
  if (s->calls == s->fail_on_call) return s->fail_value;
  s->last_digest.assign(digest->data, digest->data + digest->length);
  zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(s->key, nullptr));
  // Naming the digest makes EVP_PKEY_sign wrap the octets in a DigestInfo before padding, as PKCS
  // #1 v1.5 signatures require. Without it the raw digest would be padded and verification would
  // fail.
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), info_of(mechanism).digest()) != 1) {
    // Differs from the -8 below, so a failing test shows whether the set-up of the context or the
    // signing itself went wrong.
    return -7;
  }
  // When signing, n goes in as the capacity of the buffer and comes out as the octets written.
  // libcrypto refuses a buffer shorter than the modulus, 256 octets for a 2048-bit key.
  std::size_t n = signature == nullptr ? 0 : *signature_length;
  if (EVP_PKEY_sign(ctx.get(), signature, &n, digest->data, digest->length) != 1) return -8;
  // Keeps the octets really written. The length reported next may be larger through claim_more:
  // 256 + 1 = 257 lets a test claim more than the buffer holds.
  if (signature != nullptr) s->last_signature.assign(signature, signature + n);
  *signature_length = static_cast<std::uint32_t>(n) + (signature != nullptr ? s->claim_more : 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Building messages.

struct certificate_file {
  // Declared before certificate, so the parsed object is released while these octets still exist.
  // The tests also use them as the expected encoding.
  bytes der;
  zm::owned<zm_certificate> certificate;
};

std::unique_ptr<certificate_file> load_certificate(const std::string& path) {
  auto c = std::make_unique<certificate_file>();
  c->der = read_file(path);
  zm_certificate* raw = nullptr;
  EXPECT_EQ(ZM_parse_certificate(c->der.data(), static_cast<std::uint32_t>(c->der.size()), &raw), 0);
  // Takes ownership of the parsed object; if parsing failed the expectation above has already
  // marked the test as failed.
  c->certificate.reset(raw);
  return c;
}

// The exported constructor copies the content; the library's own one over the caller's content
// (over) leaves it where it is.
zm::owned<zm_cms_sd_encoder> new_encoder(const bytes* content, bool over = false) {
  // The cast drops const only because the blob's data pointer is not const. A null content and an
  // empty vector stay distinct: the first passes a null blob, the second a blob of length 0, and
  // the encoder treats them differently.
  zm_blob blob{content == nullptr ? nullptr : const_cast<std::uint8_t*>(content->data()),
               content == nullptr ? 0u : static_cast<std::uint32_t>(content->size())};
  zm_cms_sd_encoder* raw = nullptr;
  const zm_blob* given = content == nullptr ? nullptr : &blob;
  // With over set, the encoder keeps pointing into *content, so the vector must outlive the
  // returned object and must not be reallocated meanwhile.
  EXPECT_EQ(over ? zm::zm_cms_encode_signed_data_over(given, &raw)
                 : ZM_cms_encode_signed_data(given, &raw),
            0);
  return zm::owned<zm_cms_sd_encoder>(raw);
}

bytes write_message(zm_cms_sd_encoder* sd) {
  zm_encoder* e = sd->encoder;
  // The length pass comes first because it sizes the buffer that write fills; write gets no
  // capacity of its own. Both passes start from the root, so the function can be called again
  // after signers are added.
  const std::uint32_t size = e->compute_length(e, e->root);
  EXPECT_NE(size, 0u);
  bytes der(size);
  EXPECT_EQ(e->write(e, e->root, der.data()), 0);
  return der;
}

zm_cms_signer_id issuer_serial_of(const zm_certificate* c) {
  // Copies the node pointers and not the nodes, so the identifier is usable as long as the
  // certificate lives.
  return zm_cms_signer_id{.issuer = c->issuer, .serial = c->serial, .subject_key_id = nullptr};
}

// ---------------------------------------------------------------------------------------------
// The openssl command.

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = std::string(QV_TEST_BINARY_DIR) + "/cmsenc-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern must be a writable string and
    // holds the real directory name afterwards. On failure the path stays empty and the
    // expectation below reports it.
    path_ = mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
    EXPECT_FALSE(path_.empty());
  }
  ~temp_dir() {
    std::error_code ignored;
    // The overload with an error code reports trouble through it, so a failed removal neither
    // throws from the destructor nor fails the test.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs openssl cms -verify on a DER message; "" on success, else openssl's output.
std::string openssl_verify(const bytes& message, const bytes& content, bool detached, bool cades) {
  // Lives to the end of the function, so the message, log and output files are removed on each
  // return path, after they have been read.
  temp_dir dir;
  write_file(dir.file("msg.der"), message);
  write_file(dir.file("content.bin"), content);
  // The -binary option keeps openssl from translating line endings, which would change the digest
  // of content with mixed CR LF and LF. The root certificate is the trust anchor; the leaf has to
  // come from the message itself.
  std::string command = "openssl cms -verify -binary -inform DER -in '" + dir.file("msg.der") +
                        "' -CAfile '" + fixtures_dir() + "root_ca.pem' -out '" +
                        dir.file("out.bin") + "'";
  // A detached message does not carry its content, so openssl needs the file to compute the
  // message digest.
  if (detached) command += " -content '" + dir.file("content.bin") + "'";
  // Makes openssl also require and check the signing-certificate attribute, which a plain message
  // does not have.
  if (cades) command += " -cades";
  command += " > '" + dir.file("log.txt") + "' 2>&1";
  const int rc = std::system(command.c_str());
  const bytes log = read_file(dir.file("log.txt"));
  if (rc != 0) return std::string(log.begin(), log.end());
  // The content openssl hands back is the one signed.
  if (read_file(dir.file("out.bin")) != content) return "openssl gave back other content";
  return "";
}

// ---------------------------------------------------------------------------------------------
// The layout of a message of one signer, element by element.

struct expectation {
  // Must point at one of the k_ constants, since check_signed_attrs picks the expected attribute
  // form by comparing addresses.
  const mechanism_info* mechanism;
  bytes content;
  bool attached;
  bool cades;
  // Compared with the octets the message carries, while signer_certificate supplies the issuer,
  // serial and hash. Both are expected encodings, which may differ from the file that was loaded,
  // as in the test with the long-form certificate.
  const bytes* certificate;  // the one certificate of the message, or NULL for none
  const bytes* signer_certificate;
};

void check_signed_attrs(const tlv& attrs, const expectation& x, std::time_t before,
                        std::time_t after) {
  const std::vector<tlv> list = attrs.children();
  // The ASSERT macros return from this function alone. The caller goes on, but the test is already
  // marked as failed.
  ASSERT_EQ(list.size(), x.cades ? 4u : 3u);
  // Expected order: content type, signing time, message digest and, for CAdES, the signing
  // certificate. SHA-1 uses the older attribute ending in 12, the SHA-2 digests the V2 one ending
  // in 47.
  const char* types[] = {"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                         x.mechanism == &k_sha1 ? "1.2.840.113549.1.9.16.2.12"
                                                : "1.2.840.113549.1.9.16.2.47"};
  std::vector<tlv> values;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(list[i].tag, 0x30);
    const std::vector<tlv> parts = list[i].children();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].whole, oid_der(types[i]));
    EXPECT_EQ(parts[1].tag, 0x31);
    const std::vector<tlv> set = parts[1].children();
    // Exactly one value per attribute keeps values[i] in step with types[i], which the indexed
    // checks after the loop depend on.
    ASSERT_EQ(set.size(), 1u);
    values.push_back(set[0]);
    // DER orders a SET OF by the encodings; the fixed order already is that order.
    if (i > 0) {
      // The vectors compare octet by octet, so the length octet decides here. With SHA-256 the
      // attributes begin 30 18, 30 1E, 30 2F and 30 37, which ascend. Strictly less also rules out
      // a repeated attribute.
      EXPECT_LT(list[i - 1].whole, list[i].whole);
    }
  }
  EXPECT_EQ(values[0].whole, oid_der("1.2.840.113549.1.7.1"));

  // signingTime: GeneralizedTime of 15 characters, within the test's clock.
  EXPECT_EQ(values[1].tag, 0x18);
  // Has to stop the function on a mismatch, because the next line reads index 14.
  ASSERT_EQ(values[1].content.size(), 15u);
  EXPECT_EQ(values[1].content[14], 'Z');
  const std::string text(values[1].content.begin(), values[1].content.end());
  // Fifteen characters plus the terminating NUL.
  char low[16] = {};
  char high[16] = {};
  ASSERT_TRUE(zm::zm_cms_signing_time_text(before, low));
  ASSERT_TRUE(zm::zm_cms_signing_time_text(after, high));
  // The fixed-width text runs from year to second, so string order is time order. The bounds are
  // inclusive because signing often falls within the same second as before or after.
  EXPECT_GE(text, std::string(low));
  EXPECT_LE(text, std::string(high));

  EXPECT_EQ(values[2].tag, 0x04);
  // The digest covers the content octets alone, without the tag and length of the OCTET STRING,
  // and is therefore the same for attached and detached messages.
  EXPECT_EQ(values[2].content, md(x.mechanism->digest(), x.content));

  if (!x.cades) return;
  // SigningCertificate(V2) { certs { ESSCertID(v2) { [hashAlgorithm,] certHash } } }, without
  // issuerSerial or policies.
  const tlv& signing_certificate = values[3];
  EXPECT_EQ(signing_certificate.tag, 0x30);
  const std::vector<tlv> outer = signing_certificate.children();
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].tag, 0x30);
  const std::vector<tlv> certs = outer[0].children();
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].tag, 0x30);
  const std::vector<tlv> id = certs[0].children();
  // ESSCertIDv2 has SHA-256 as the default hash algorithm and DER leaves out a default value, so
  // the field appears for SHA-384 and SHA-512. The older ESSCertID used with SHA-1 has no such
  // field.
  const bool with_algorithm = x.mechanism == &k_sha384 || x.mechanism == &k_sha512;
  ASSERT_EQ(id.size(), with_algorithm ? 2u : 1u);
  if (with_algorithm) {
    const std::vector<tlv> algorithm = id[0].children();
    EXPECT_EQ(id[0].tag, 0x30);
    ASSERT_EQ(algorithm.size(), 1u);  // no NULL parameters
    EXPECT_EQ(algorithm[0].whole, oid_der(x.mechanism->digest_oid));
  }
  // The hash is the last element in both forms: index 1 after an algorithm, index 0 without one.
  EXPECT_EQ(id.back().tag, 0x04);
  EXPECT_EQ(id.back().content, md(x.mechanism->digest(), *x.signer_certificate));
}

// Checks the whole message and returns the SignerInfo's signed attributes as the signature
// input (re-tagged 31) and the signature octets.
void check_layout(const bytes& der, const expectation& x, std::time_t before, std::time_t after,
                  bytes* signature_input = nullptr, bytes* signature = nullptr) {
  const tlv content_info = parse_tlv(der);
  EXPECT_EQ(content_info.tag, 0x30);
  const std::vector<tlv> ci = content_info.children();
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_EQ(ci[0].whole, oid_der("1.2.840.113549.1.7.2"));
  EXPECT_EQ(ci[1].tag, 0xA0);
  const std::vector<tlv> wrapped = ci[1].children();
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].tag, 0x30);
  const std::vector<tlv> sd = wrapped[0].children();
  const std::size_t with_certificates = x.certificate != nullptr ? 1 : 0;
  // Version, digestAlgorithms, encapContentInfo and signerInfos make four; certificates add a
  // fifth between the last two. A CRL field would break the count.
  ASSERT_EQ(sd.size(), 4u + with_certificates);
  EXPECT_EQ(sd[0].whole, (bytes{0x02, 0x01, 0x01}));

  // digestAlgorithms: one AlgorithmIdentifier holding only the OID.
  EXPECT_EQ(sd[1].tag, 0x31);
  const std::vector<tlv> algorithms = sd[1].children();
  ASSERT_EQ(algorithms.size(), 1u);
  EXPECT_EQ(algorithms[0].content, oid_der(x.mechanism->digest_oid));

  // encapContentInfo: id-data, and eContent [0] { OCTET STRING } when attached.
  EXPECT_EQ(sd[2].tag, 0x30);
  const std::vector<tlv> encap = sd[2].children();
  ASSERT_EQ(encap.size(), x.attached ? 2u : 1u);
  EXPECT_EQ(encap[0].whole, oid_der("1.2.840.113549.1.7.1"));
  if (x.attached) {
    EXPECT_EQ(encap[1].tag, 0xA0);
    const std::vector<tlv> inside = encap[1].children();
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].tag, 0x04);
    EXPECT_EQ(inside[0].content, x.content);
  }

  if (x.certificate != nullptr) {
    EXPECT_EQ(sd[3].tag, 0xA0);
    // The [0] tag is implicit and replaces the SET header, so with one certificate the contents
    // are exactly its DER.
    EXPECT_EQ(sd[3].content, *x.certificate);
  }

  // Index 3 without certificates, 4 with them.
  const tlv& signer_infos = sd[3 + with_certificates];
  EXPECT_EQ(signer_infos.tag, 0x31);
  const std::vector<tlv> signers = signer_infos.children();
  ASSERT_EQ(signers.size(), 1u);
  const std::vector<tlv> si = signers[0].children();
  // Version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm and signature, in that order,
  // which the indexes below follow.
  ASSERT_EQ(si.size(), 6u);  // no unsignedAttrs
  EXPECT_EQ(si[0].whole, (bytes{0x02, 0x01, 0x01}));
  const cert_facts facts = facts_of(*x.signer_certificate);
  EXPECT_EQ(si[1].tag, 0x30);
  const std::vector<tlv> sid = si[1].children();
  ASSERT_EQ(sid.size(), 2u);
  EXPECT_EQ(sid[0].whole, facts.issuer);
  EXPECT_EQ(sid[1].whole, facts.serial);
  // Comparing the whole contents with the OID shows that no parameters follow it, not even a NULL.
  // The same holds for the signature algorithm below.
  EXPECT_EQ(si[2].content, oid_der(x.mechanism->digest_oid));
  EXPECT_EQ(si[3].tag, 0xA0);
  check_signed_attrs(si[3], x, before, after);
  EXPECT_EQ(si[4].content, oid_der(x.mechanism->signature_oid));
  EXPECT_EQ(si[5].tag, 0x04);
  EXPECT_EQ(si[5].content.size(), 256u);  // RSA-2048
  // In the message the attributes carry the implicit tag A0, but the signature is computed over
  // them as a SET OF, tag 31. The length and contents are the same, so changing the first octet is
  // enough. If an assertion above fails, the outputs stay as the caller passed them.
  if (signature_input != nullptr) {
    *signature_input = si[3].whole;
    (*signature_input)[0] = 0x31;
  }
  if (signature != nullptr) *signature = si[5].content;
}

// libcrypto reads the message and writes it back octet for octet: the encoding is DER as
// libcrypto understands it.
void check_openssl_round_trip(const bytes& der) {
  const unsigned char* p = der.data();
  const zm::owned<CMS_ContentInfo> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(cms, nullptr);
  // Null so that libcrypto allocates the output; it is compared before being freed.
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &out);
  EXPECT_EQ(bytes(out, out + n), der);
  OPENSSL_free(out);
}

// ---------------------------------------------------------------------------------------------
// Mechanisms x attached/detached x plain/CAdES-BES, each against openssl.

struct sign_case {
  const mechanism_info* mechanism;
  bool attached;
  bool cades;
  bool over;  // made over the caller's content instead of a copy
};

class SignMatrix : public ::testing::TestWithParam<sign_case> {};

TEST_P(SignMatrix, VerifiesWithOpensslAndMatchesTheLayout) {
  const sign_case c = GetParam();
  const zm::owned<EVP_PKEY> key = load_key(certs_dir() + "leaf.key");
  ASSERT_NE(key, nullptr);
  const auto cert = load_certificate(certs_dir() + "leaf_sha256.der");
  // Mixes CR LF with a bare LF, so a step that normalised line endings would change the digest or
  // the returned content.
  const bytes content = bytes_of("Quorvex signs this text.\r\nSecond line, kept as it is.\n");

  // content is declared earlier and so destroyed later than the encoder, which the cases made over
  // the caller's buffer need.
  const auto sd = new_encoder(&content, c.over);
  ASSERT_NE(sd, nullptr);
  // Comes before signing, since the encoder refuses a signer while no content type is set, as
  // StateAndArgumentErrors shows.
  ASSERT_EQ(sd->set_content(sd.get(), c.attached ? 1 : 0), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert->certificate.get()), 0);
  test_signer signer;
  signer.key = key.get();
  // Taken immediately around the signing call, so that before and after bracket the signingTime
  // the encoder reads from the clock.
  const std::time_t before = std::time(nullptr);
  if (c.cades) {
    ASSERT_EQ(sd->sign_cades_bes(sd.get(), cert->certificate.get(), c.mechanism->mechanism,
                                 sign_callback, &signer),
              0);
  } else {
    const zm_cms_signer_id id = issuer_serial_of(cert->certificate.get());
    ASSERT_EQ(sd->sign(sd.get(), &id, c.mechanism->mechanism, sign_callback, &signer), 0);
  }
  const std::time_t after = std::time(nullptr);
  // One call asks for the length and one signs; a third would mean a needless use of the key.
  EXPECT_EQ(signer.calls, 2);
  const bytes der = write_message(sd.get());

  bytes signature_input;
  bytes signature;
  check_layout(der,
               {.mechanism = c.mechanism, .content = content, .attached = c.attached,
                .cades = c.cades, .certificate = &cert->der, .signer_certificate = &cert->der},
               before, after, &signature_input, &signature);
  // The callback got the digest of the attributes' SET OF encoding, and its octets are the
  // signature value as they are.
  EXPECT_EQ(signer.last_digest, md(c.mechanism->digest(), signature_input));
  EXPECT_EQ(signer.last_signature, signature);
  check_openssl_round_trip(der);
  EXPECT_EQ(openssl_verify(der, content, !c.attached, c.cades), "");
  if (!c.attached) {
    // The oracle is not blind: other content does not verify.
    EXPECT_NE(openssl_verify(der, bytes_of("other content"), true, c.cades), "");
  }
}

// GoogleTest wants names that are unique within the suite and made of letters, digits and
// underscores. SHA-256, detached, CAdES, over the caller's content gives
// SHA256_detached_cades_over.
std::string case_name(const ::testing::TestParamInfo<sign_case>& info) {
  return std::string(info.param.mechanism->name) +
         (info.param.attached ? "_attached" : "_detached") +
         (info.param.cades ? "_cades" : "_plain") + (info.param.over ? "_over" : "");
}

std::vector<sign_case> all_cases() {
  std::vector<sign_case> out;
  // Four mechanisms times three two-way choices give 32 cases. MD5 is left out because openssl
  // would refuse the messages.
  for (const mechanism_info* m : {&k_sha1, &k_sha256, &k_sha384, &k_sha512}) {
    for (bool attached : {true, false}) {
      for (bool cades : {false, true}) {
        for (bool over : {false, true}) out.push_back({m, attached, cades, over});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SignMatrix, ::testing::ValuesIn(all_cases()), case_name);

// ---------------------------------------------------------------------------------------------

class CmsEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use key_ without
    // checking it.
    key_ = load_key(certs_dir() + "leaf.key");
    ASSERT_NE(key_, nullptr);
    cert_ = load_certificate(certs_dir() + "leaf_sha256.der");
    signer_.key = key_.get();
  }

  zm::owned<EVP_PKEY> key_;
  std::unique_ptr<certificate_file> cert_;
  // Borrows key_, which is declared first and so outlives it. A test that signs several times
  // through it sees calls add up.
  test_signer signer_;
};

TEST_F(CmsEncoderTest, Md5SignsWithTheOiwOidAndRefusesCadesBes) {
  const bytes content = bytes_of("abc");
  const auto sd = new_encoder(&content);
  ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  const std::time_t before = std::time(nullptr);
  // Mechanism 5 is the k_md5 row.
  ASSERT_EQ(sd->sign(sd.get(), &id, 5, sign_callback, &signer_), 0);
  const std::time_t after = std::time(nullptr);
  const bytes der = write_message(sd.get());
  bytes signature_input;
  bytes signature;
  check_layout(der,
               {.mechanism = &k_md5, .content = content, .attached = true, .cades = false,
                .certificate = &cert_->der, .signer_certificate = &cert_->der},
               before, after, &signature_input, &signature);

  // The signature verifies over the MD5 of the attributes' SET OF encoding.
  const unsigned char* p = cert_->der.data();
  const zm::owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert_->der.size())));
  // The public key is borrowed from x, the certificate parsed anew by libcrypto, so the check does
  // not depend on the library under test.
  const zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(x.get()), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()), 1);
  // signature_input already has the SET OF tag from check_layout; digesting the attributes with
  // their A0 tag would not verify.
  const bytes digest = md(EVP_md5(), signature_input);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                            digest.size()),
            1);

  // CAdES-BES has no MD5 signing-certificate attribute; the signer was appended before that.
  const int calls = signer_.calls;
  EXPECT_EQ(sd->sign_cades_bes(sd.get(), cert_->certificate.get(), 5, sign_callback, &signer_),
            zm::k_unsupported_mechanism);
  // An unchanged count shows that the refusal came before the callback was asked for anything.
  EXPECT_EQ(signer_.calls, calls);
}

TEST_F(CmsEncoderTest, AbcWithSha256AndEmptyContent) {
  const struct {
    bytes content;
    // The expected [0] element in full. For "abc" the OCTET STRING is 04 03 plus three octets, 5
    // in all, hence A0 05. Empty content still gives an OCTET STRING, 04 00, inside A0 02, which
    // sets it apart from a detached message.
    bytes econtent;
  } cases[] = {
      {bytes_of("abc"), {0xA0, 0x05, 0x04, 0x03, 0x61, 0x62, 0x63}},
      {bytes{}, {0xA0, 0x02, 0x04, 0x00}},
  };
  for (const auto& c : cases) {
    const auto sd = new_encoder(&c.content);
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
    const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &signer_), 0);
    const std::time_t after = std::time(nullptr);
    const bytes der = write_message(sd.get());
    check_layout(der,
                 {.mechanism = &k_sha256, .content = c.content, .attached = true, .cades = false,
                  .certificate = &cert_->der, .signer_certificate = &cert_->der},
                 before, after);
    // Walks from ContentInfo to its [0] wrapper, then to SignedData, whose field 2 is
    // encapContentInfo.
    const tlv encap = parse_tlv(der).children()[1].children()[0].children()[2];
    EXPECT_EQ(encap.children()[1].whole, c.econtent);
    EXPECT_EQ(openssl_verify(der, c.content, false, false), "");
  }
}

TEST_F(CmsEncoderTest, SignersInOrderAndDigestAlgorithmsByFirstUse) {
  const bytes content = bytes_of("three signers");
  const auto sd = new_encoder(&content);
  ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  // The three signers use SHA-256, SHA-256 and SHA-1, so the second must reuse the digest entry of
  // the first and the third must add one.
  ASSERT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &signer_), 0);
  ASSERT_EQ(sd->sign_cades_bes(sd.get(), cert_->certificate.get(), 0x40, sign_callback, &signer_),
            0);
  ASSERT_EQ(sd->sign(sd.get(), &id, 0x06, sign_callback, &signer_), 0);
  const bytes der = write_message(sd.get());
  const std::vector<tlv> sd_fields = parse_tlv(der).children()[1].children()[0].children();
  const std::vector<tlv> algorithms = sd_fields[1].children();
  ASSERT_EQ(algorithms.size(), 2u);
  EXPECT_EQ(algorithms[0].content, oid_der(k_sha256.digest_oid));
  EXPECT_EQ(algorithms[1].content, oid_der(k_sha1.digest_oid));
  // Index 4 because the certificate added above takes index 3.
  const std::vector<tlv> signers = sd_fields[4].children();
  ASSERT_EQ(signers.size(), 3u);
  EXPECT_EQ(signers[0].children()[2].content, oid_der(k_sha256.digest_oid));
  // Field 3 holds the signed attributes; four of them instead of three identify the CAdES signer,
  // so this also proves its place in the middle.
  EXPECT_EQ(signers[1].children()[3].children().size(), 4u);  // the CAdES-BES one
  EXPECT_EQ(signers[2].children()[2].content, oid_der(k_sha1.digest_oid));
  // No round trip through libcrypto here: it writes a SET OF sorted by encoding (SHA-1's shorter
  // AlgorithmIdentifier first), while the message keeps the order of first use.
  EXPECT_EQ(openssl_verify(der, content, false, false), "");
}

TEST_F(CmsEncoderTest, KeyIdentifierSid) {
  const bytes content = bytes_of("by key identifier");
  const auto sd = new_encoder(&content);
  ASSERT_EQ(sd->set_content(sd.get(), 0), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
  zm_der_node* skid = nullptr;
  ASSERT_EQ(cert_->certificate->get_subject_key_id(cert_->certificate.get(), &skid), 0);
  ASSERT_NE(skid, nullptr);
  const zm_cms_signer_id id{.issuer = nullptr, .serial = nullptr, .subject_key_id = skid};
  ASSERT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &signer_), 0);
  const bytes der = write_message(sd.get());
  const tlv signer = parse_tlv(der).children()[1].children()[0].children()[4].children()[0];
  EXPECT_EQ(signer.children()[0].whole, (bytes{0x02, 0x01, 0x01}));
  const tlv sid = signer.children()[1];
  // An implicit [0] on a primitive OCTET STRING gives 80 in place of 04, so the contents are the
  // bare key identifier without an inner header.
  EXPECT_EQ(sid.tag, 0x80);
  EXPECT_EQ(sid.content, facts_of(cert_->der).skid);
  EXPECT_EQ(openssl_verify(der, content, true, false), "");
}

TEST_F(CmsEncoderTest, CertificateHashIsOverTheEncodingTheMessageCarries) {
  // The certificate read with a long-form outer length (83 00 HH LL): the message carries it in
  // the shortest form, and the ESS certHash is over that form.
  const auto long_form = load_certificate(fixtures_dir() + "leaf_sha256_long.der");
  ASSERT_NE(long_form->certificate, nullptr);
  // Guards the test itself: if the fixture equalled the ordinary file, the checks below would
  // prove nothing about re-encoding.
  ASSERT_NE(long_form->der, cert_->der);
  const bytes content = bytes_of("hash what is carried");
  // These three cover the forms of the attribute: the older one with SHA-1, V2 with the algorithm
  // left out, and V2 with it written.
  for (const mechanism_info* m : {&k_sha1, &k_sha256, &k_sha512}) {
    SCOPED_TRACE(m->name);
    const auto sd = new_encoder(&content);
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    ASSERT_EQ(sd->add_certificate(sd.get(), long_form->certificate.get()), 0);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(sd->sign_cades_bes(sd.get(), long_form->certificate.get(), m->mechanism,
                                 sign_callback, &signer_),
              0);
    const std::time_t after = std::time(nullptr);
    const bytes der = write_message(sd.get());
    // Both certificate pointers name the short-form file although the long-form one was loaded, so
    // the carried octets and the hash must both match the shortest encoding.
    check_layout(der,
                 {.mechanism = m, .content = content, .attached = true, .cades = true,
                  .certificate = &cert_->der, .signer_certificate = &cert_->der},
                 before, after);
    EXPECT_EQ(openssl_verify(der, content, false, true), "");
  }
}

TEST_F(CmsEncoderTest, MessageWithoutSignersOrCertificates) {
  const bytes content = bytes_of("x");
  const auto sd = new_encoder(&content);
  ASSERT_EQ(sd->set_content(sd.get(), 0), 0);
  const bytes der = write_message(sd.get());
  const std::vector<tlv> fields = parse_tlv(der).children()[1].children()[0].children();
  // Without certificates the field is absent altogether, while the two sets, which are not
  // optional, are written empty as 31 00.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].whole, (bytes{0x31, 0x00}));
  EXPECT_EQ(fields[2].children().size(), 1u);
  EXPECT_EQ(fields[3].whole, (bytes{0x31, 0x00}));
  check_openssl_round_trip(der);
}

TEST_F(CmsEncoderTest, StateAndArgumentErrors) {
  const bytes content = bytes_of("x");
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  zm_der_node* attrs = nullptr;
  {
    // A signer before set_content; set_content twice.
    const auto sd = new_encoder(&content);
    // The identifier is a good one, so the missing set_content is what gets the call refused.
    EXPECT_EQ(sd->add_signer(sd.get(), &id, 0x40, &attrs), zm::k_cms_no_content);
    EXPECT_EQ(sd->set_content(sd.get(), 0), 0);
    EXPECT_EQ(sd->set_content(sd.get(), 1), zm::k_cms_content_type_set);
    EXPECT_EQ(sd->add_certificate(sd.get(), nullptr), zm::k_bad_argument);
    EXPECT_EQ(sd->add_signer(sd.get(), nullptr, 0x40, &attrs), zm::k_bad_argument);
    // An issuer without a serial does not identify a certificate, so the pair is needed in full.
    const zm_cms_signer_id half{.issuer = cert_->certificate->issuer, .serial = nullptr,
                                .subject_key_id = nullptr};
    EXPECT_EQ(sd->add_signer(sd.get(), &half, 0x40, &attrs), zm::k_bad_argument);
    // An identifier without octets names no signer (the reader refuses such a sid with 0x483):
    // an empty serial, or an empty key identifier, with or without a value pointer.
    static const std::uint8_t k_octet = 0x01;
    // Zero-initialised, so it has no length. One node gets a value pointer and the other keeps
    // null, to show that the length decides and not the pointer.
    zm_der_node empty_at{};
    empty_at.value = const_cast<std::uint8_t*>(&k_octet);
    zm_der_node empty_null{};
    for (zm_der_node* empty : {&empty_at, &empty_null}) {
      const zm_cms_signer_id no_serial{.issuer = cert_->certificate->issuer, .serial = empty,
                                       .subject_key_id = nullptr};
      EXPECT_EQ(sd->add_signer(sd.get(), &no_serial, 0x40, &attrs), zm::k_bad_argument);
      const zm_cms_signer_id no_key_id{.issuer = nullptr, .serial = nullptr,
                                       .subject_key_id = empty};
      EXPECT_EQ(sd->add_signer(sd.get(), &no_key_id, 0x40, &attrs), zm::k_bad_argument);
      EXPECT_EQ(sd->sign(sd.get(), &no_key_id, 0x40, sign_callback, &signer_),
                zm::k_bad_argument);
    }
    EXPECT_EQ(sd->add_signer(sd.get(), &id, 0x255, &attrs),
              zm::k_unsupported_mechanism);  // SHA-224: no signature
    EXPECT_EQ(sd->sign(sd.get(), &id, 0x40, nullptr, &signer_), zm::k_bad_argument);
    EXPECT_EQ(sd->sign_cades_bes(sd.get(), nullptr, 0x40, sign_callback, &signer_),
              zm::k_bad_argument);
    EXPECT_EQ(sd->sign_cades_bes(sd.get(), cert_->certificate.get(), 0x40, nullptr, &signer_),
              zm::k_bad_argument);
    EXPECT_EQ(sd->sign_signer(sd.get(), 0x40, nullptr, sign_callback, &signer_),
              zm::k_bad_argument);
    // Confirms that none of the refused calls above got as far as the callback.
    EXPECT_EQ(signer_.calls, 0);
  }
  {
    // No content: detached set_content succeeds, attached fails, every signer fails.
    const auto none = new_encoder(nullptr);
    EXPECT_EQ(none->content, nullptr);
    EXPECT_EQ(none->set_content(none.get(), 0x100), 0);  // only the low octet counts
    const auto none2 = new_encoder(nullptr);
    EXPECT_EQ(none2->set_content(none2.get(), 1), zm::k_cms_no_content);
    EXPECT_EQ(none2->set_content(none2.get(), 0),
              zm::k_cms_content_type_set);  // the type was set before the check
    // This object has its content type set, so the refusal comes from the missing content and not
    // from the order of the calls.
    EXPECT_EQ(none->sign(none.get(), &id, 0x40, sign_callback, &signer_), zm::k_bad_argument);
    EXPECT_EQ(
        none->sign_cades_bes(none.get(), cert_->certificate.get(), 0x40, sign_callback, &signer_),
        zm::k_bad_argument);
  }
  zm_cms_sd_encoder* out = nullptr;
  // Claims three octets at a null address, unlike a null blob (no content) or a null pointer with
  // length 0 (empty content), which are both accepted.
  zm_blob bad{nullptr, 3};
  EXPECT_EQ(ZM_cms_encode_signed_data(&bad, &out), zm::k_bad_argument);
  EXPECT_EQ(out, nullptr);
  ZM_cms_release_sd_encoder(nullptr);
}

// Made over the caller's content, the object holds no copy of it: it digests the content where it
// lies, and an attached message is written from it there (bytes changed after signing show in the
// DER), and its release leaves the caller's buffer alone. Empty content without bytes is content
// all the same.
TEST_F(CmsEncoderTest, OverTheCallersContentNothingIsCopied) {
  // Not const, because the test edits it while the encoder points into it.
  bytes content = bytes_of("where the caller holds it");
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  {
    const auto sd = new_encoder(&content, true);
    EXPECT_EQ(sd->content, content.data());
    EXPECT_EQ(sd->content_length, content.size());
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
    ASSERT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &signer_), 0);
    // Written and verified before the edit; afterwards the message digest in the signed attributes
    // no longer matches the content.
    const bytes der = write_message(sd.get());
    EXPECT_EQ(openssl_verify(der, content, false, false), "");
    // Changes one octet in place, so neither the length nor the address of the buffer moves.
    content[0] = 'W';
    const bytes changed = write_message(sd.get());
    const tlv encap = parse_tlv(changed).children()[1].children()[0].children()[2];
    EXPECT_EQ(encap.children()[1].children()[0].content, content);
  }
  EXPECT_EQ(content[0], 'W');  // released without touching it

  // A blob with length 0 and no pointer counts as present content, so attaching and signing it
  // work, whereas the null blob at the end of the test is refused when attached.
  zm_blob empty{nullptr, 0};
  zm_cms_sd_encoder* raw = nullptr;
  ASSERT_EQ(zm::zm_cms_encode_signed_data_over(&empty, &raw), 0);
  const zm::owned<zm_cms_sd_encoder> sd(raw);
  ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
  ASSERT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &signer_), 0);
  const bytes der = write_message(sd.get());
  const tlv encap = parse_tlv(der).children()[1].children()[0].children()[2];
  EXPECT_EQ(encap.children()[1].whole, (bytes{0xA0, 0x02, 0x04, 0x00}));
  EXPECT_EQ(openssl_verify(der, bytes{}, false, false), "");
  // The earlier object now belongs to sd; clearing raw keeps a failed call below from handing the
  // same pointer to a second owner.
  raw = nullptr;
  EXPECT_EQ(zm::zm_cms_encode_signed_data_over(nullptr, &raw), 0);
  const zm::owned<zm_cms_sd_encoder> none(raw);
  EXPECT_EQ(none->set_content(none.get(), 1), zm::k_cms_no_content);
}

TEST_F(CmsEncoderTest, CallbackFailuresAndLengths) {
  const bytes content = bytes_of("callback");
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  {
    // The size query fails: its value comes back; the SignerInfo stays unsigned.
    test_signer failing;
    failing.key = key_.get();
    failing.fail_on_call = 1;
    failing.fail_value = 0x1234;
    const auto sd = new_encoder(&content);
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    EXPECT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &failing), 0x1234);
    EXPECT_EQ(failing.calls, 1);
    // The failed sign leaves its SignerInfo in the tree, so the node is found; the null values
    // checked below show that neither the signature algorithm nor the signature was filled in.
    zm_der_node* signer_info = sd->encoder->navigate(sd->signed_data, 0x418541);
    ASSERT_NE(signer_info, nullptr);
    zm_der_node* signature_algorithm = sd->encoder->navigate(signer_info, 0x418441);
    ASSERT_NE(signature_algorithm, nullptr);
    EXPECT_EQ(signature_algorithm->value, nullptr);
    EXPECT_EQ(sd->encoder->navigate(signer_info, 0x4185)->value, nullptr);
  }
  {
    test_signer failing;
    failing.key = key_.get();
    failing.fail_on_call = 2;
    failing.fail_value = -1;
    const auto sd = new_encoder(&content);
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    // Negative values come back unchanged as well, this time after the size query has succeeded.
    EXPECT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &failing), -1);
    EXPECT_EQ(failing.calls, 2);
  }
  {
    // A callback that reports more octets than the buffer it was given holds is refused.
    test_signer lying;
    lying.key = key_.get();
    // Leaves the size query honest at 256 octets; the signing call then reports 257 for a buffer
    // of 256.
    lying.claim_more = 1;
    const auto sd = new_encoder(&content);
    ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
    EXPECT_EQ(sd->sign(sd.get(), &id, 0x40, sign_callback, &lying), zm::k_buffer_too_small);
  }
}

TEST_F(CmsEncoderTest, AddSignerThenFurtherAttributesThenSignSigner) {
  // The caller may add its own attribute between add_signer and sign_signer; the signature
  // covers it, and the identifier of signedAttrs is back to A0 afterwards.
  const bytes content = bytes_of("own attribute");
  const auto sd = new_encoder(&content);
  ASSERT_EQ(sd->set_content(sd.get(), 1), 0);
  ASSERT_EQ(sd->add_certificate(sd.get(), cert_->certificate.get()), 0);
  const zm_cms_signer_id id = issuer_serial_of(cert_->certificate.get());
  zm_der_node* attrs = nullptr;
  ASSERT_EQ(sd->add_signer(sd.get(), &id, 0x41, &attrs), 0);
  ASSERT_NE(attrs, nullptr);
  // Identifier of the [0] form the message carries. sign_signer needs the SET OF form for the
  // digest, so the same check after signing shows that the tag was put back; a leftover 31 would
  // give a SignerInfo that readers cannot parse.
  EXPECT_EQ(*attrs->identifier, 0xA0);
  ASSERT_EQ(sd->sign_signer(sd.get(), 0x41, attrs, sign_callback, &signer_), 0);
  EXPECT_EQ(*attrs->identifier, 0xA0);
  const bytes der = write_message(sd.get());
  EXPECT_EQ(openssl_verify(der, content, false, false), "");
  // Written again after more is added: still a good message.
  ASSERT_EQ(sd->sign(sd.get(), &id, 0x42, sign_callback, &signer_), 0);
  // The tree has grown by a signer with another digest, so the message is measured and written
  // from scratch, and the first signature must still verify beside the second.
  EXPECT_EQ(openssl_verify(write_message(sd.get()), content, false, false), "");
}

TEST(CmsSigningTime, CalendarEdges) {
  // Picks the values where calendar arithmetic tends to slip: a zero-based month, the last second
  // of a year, the epoch itself and the year from which UTCTime can no longer be used.
  const struct {
    std::time_t t;
    const char* text;
  } cases[] = {
      {1767225600, "20260101000000Z"},  // 1 January: month 01
      {1798761599, "20261231235959Z"},  // 31 December
      {0, "19700101000000Z"},
      {2524608000, "20500101000000Z"},  // GeneralizedTime from 2050 on as well
  };
  for (const auto& c : cases) {
    char text[16] = {};
    ASSERT_TRUE(zm::zm_cms_signing_time_text(c.t, text));
    EXPECT_STREQ(text, c.text);
  }
  char text[16] = {};
  // The first second of the year 10000. A five-digit year would need 16 characters plus the NUL,
  // more than the buffer holds, so the conversion reports failure.
  EXPECT_FALSE(zm::zm_cms_signing_time_text(253402300800, text));  // year 10000
}

}  // namespace
