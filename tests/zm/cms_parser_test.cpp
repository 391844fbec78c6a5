// The SignedData reader against messages the openssl command signed (tests/data/cms, made by
// make.sh there), with OpenSSL's own reading of the same bytes as the oracle for the signer
// identifiers, and against rewrites of those messages (a small TLV editor below) for the
// malformed and tampered cases. Every message is parsed from a heap buffer of exactly its size.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/sha.h>
#include <stringprep.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_files.h"
#include "zm/cms/sd_parser.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/certificate.h"
#include "zm/x509/crl.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::read_file;

// QV_TEST_DATA_DIR comes from the build. The messages sit in its cms directory, the certificates
// they are checked with in certs.
bytes cms_file(const std::string& name) {
  return read_file(std::string(QV_TEST_DATA_DIR) + "/cms/" + name);
}
bytes cert_file(const std::string& name) {
  return read_file(std::string(QV_TEST_DATA_DIR) + "/certs/" + name);
}
// The function-local static is filled once, and C++ makes that initialisation thread-safe, which
// matters because the threads of SeveralThreadsDecodeLazily call this at the same time. The
// returned reference stays valid for the rest of the run.
const bytes& content() {
  static const bytes c = cms_file("content.txt");
  return c;
}

// Keeps the low sixteen bits of a status, so 0x12340005 becomes 0x0005. The tests use it where a
// signature check fails: the comparison with k_rsa_verify then does not depend on what the upper
// half holds.
std::uint32_t low(zm_status s) { return static_cast<std::uint32_t>(s) & 0xFFFFu; }
std::uint32_t size32(const bytes& b) { return static_cast<std::uint32_t>(b.size()); }

// A parsed message together with the buffer (exactly its size) it points into.
struct message {
  // Declared before sd on purpose. Members are destroyed in reverse order, so the parser object is
  // released while the octets it points into still exist.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t size = 0;
  zm::owned<zm_cms_sd_parser> sd;
  zm_status status = -1;

  // An empty input still gets a one-octet allocation, so the parser sees a valid pointer with
  // length 0 and not a null one. The truncation loops in ParseRefusals reach this case with n = 0.
  explicit message(const bytes& der)
      : buffer(new std::uint8_t[der.empty() ? 1 : der.size()]), size(size32(der)) {
    // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero octets.
    if (!der.empty()) std::memcpy(buffer.get(), der.data(), der.size());
    // Starts as null so that a refused parse, which stores nothing, leaves sd null. Rewrites and
    // ParseRefusals check exactly that.
    zm_cms_sd_parser* raw = nullptr;
    status = ZM_cms_parse_signed_data(buffer.get(), size, &raw);
    sd.reset(raw);
  }
  // Gives a null pointer after a refused parse, so a test has to assert on status before it uses
  // the arrow. The operations are function pointers held in the object, which is why each call
  // passes m.sd.get() again as its first argument.
  zm_cms_sd_parser* operator->() const { return sd.get(); }
  // Copies the buffer as it is now, not as it was parsed. Comparing a copy from before a call with
  // one from after it shows whether the call left a changed octet behind.
  bytes octets() const { return bytes(buffer.get(), buffer.get() + size); }
};

// A certificate with its own buffer.
struct certificate {
  // Declared before object, so the buffer outlives the certificate that was parsed from it.
  bytes der;
  zm::owned<zm_certificate> object;
  explicit certificate(const std::string& name) : der(cert_file(name)) {
    zm_certificate* raw = nullptr;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and cannot
    // be used in a constructor. A failure is reported with the file's name, but the constructor
    // runs on.
    EXPECT_EQ(ZM_parse_certificate(der.data(), size32(der), &raw), 0) << name;
    object.reset(raw);
  }
  zm_der_node* spki() const { return object->spki; }
};

// The DER a certificate object was parsed from.
bytes der_of(const zm_certificate* c) {
  // Works on certificates the parser found inside a message as well as on those loaded from a
  // file, so the two can be compared octet for octet.
  return bytes(c->parser->data, c->parser->data + c->parser->length);
}

bytes value_of(const zm_der_node* n) {
  // A missing node and a node without a value both read as empty. Where the difference matters,
  // the caller checks the node for null first.
  if (n == nullptr || n->value == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(n->value);
  return bytes(p, p + n->value_size);
}

// A handler loaded with a certificate's RSA key (its RSAPublicKey's modulus and exponent).
zm::owned<zm_rsa_pubkey_handler> handler_for(const certificate& c) {
  zm_rsa_pubkey_handler* raw = nullptr;
  EXPECT_EQ(ZM_new_RSA_pubkey_handler(&raw), 0);
  zm::owned<zm_rsa_pubkey_handler> handler(raw);
  // Walks SubjectPublicKeyInfo: the first child is the AlgorithmIdentifier, its next sibling the
  // BIT STRING, and that one's first child the RSAPublicKey SEQUENCE. This relies on the decoder
  // having descended into the BIT STRING.
  const zm_der_node* rsa_key = c.spki()->first_child->next->first_child;
  const zm_der_node* n = rsa_key->first_child;
  const zm_der_node* e = n->next;
  zm_blob modulus{static_cast<std::uint8_t*>(n->value), n->value_size};
  // A DER INTEGER whose top bit is set carries a leading zero octet to stay positive. The handler
  // is given the bare magnitude, so a 2048-bit modulus stored in 257 octets is passed as 256. Only
  // the blob moves; the node keeps its value.
  if (modulus.data[0] == 0) {
    ++modulus.data;
    --modulus.length;
  }
  const zm_blob exponent{static_cast<std::uint8_t*>(e->value), e->value_size};
  EXPECT_EQ(handler->set_public(handler.get(), &modulus, &exponent), 0);
  return handler;
}

// --- a small TLV editor (definite lengths, one-octet identifiers) ---------------------------

struct tlv {
  std::uint8_t tag = 0;
  bytes content;            // primitive elements
  std::vector<tlv> children;  // constructed elements
  // Bit 0x20 of the identifier decides which of the two fields counts: 0x30 and 0xA0 have it, 0x04
  // and 0x80 do not. An edit that changes a tag must keep this bit in step with the field it
  // fills, because write_tlv ignores the other one.
  bool constructed() const { return (tag & 0x20) != 0; }
};

// Reads the element that starts at `at` and returns the offset just behind it, which the loop
// below uses as the start of the next sibling. Header octets are fetched with in.at(), so running
// off the end throws and fails the test.
std::size_t read_tlv(const bytes& in, std::size_t at, std::size_t end, tlv& out) {
  out.tag = in.at(at++);
  std::size_t length = in.at(at++);
  // With the top bit set, the low seven bits say how many length octets follow, most significant
  // first. 82 01 2C gives n = 2, then length 1, then (1 << 8) | 0x2C = 300.
  if (length & 0x80) {
    const std::size_t n = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in.at(at++);
  }
  const std::size_t stop = at + length;
  EXPECT_LE(stop, end);
  if (out.constructed()) {
    // The children must fill the content exactly: the loop ends when the offset returned for the
    // last child reaches stop.
    while (at < stop) {
      tlv child;
      at = read_tlv(in, at, stop, child);
      out.children.push_back(std::move(child));
    }
  } else {
    out.content.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(stop));
  }
  return stop;
}

tlv parse_tlv(const bytes& der) {
  tlv root;
  read_tlv(der, 0, der.size(), root);
  return root;
}

// Writes the body first and the header after it, so each length is worked out anew from what the
// element now holds. That is why an edit deep in the tree needs no repair of the lengths around
// it.
void write_tlv(const tlv& t, bytes& out) {
  bytes body = t.content;
  if (t.constructed()) {
    body.clear();
    for (const tlv& c : t.children) write_tlv(c, body);
  }
  out.push_back(t.tag);
  const std::size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    bytes len;
    // Puts the octets of the length in front of each other, lowest first, which leaves them in
    // big-endian order without leading zeros. For 300 it inserts 2C, then 01 before it, and the
    // header becomes 82 01 2C.
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), body.begin(), body.end());
}

bytes encode(const tlv& t) {
  bytes out;
  write_tlv(t, out);
  return out;
}

// Without children this encodes as the tag and a zero length, so element(0xA0) gives A0 00. Many
// of the rewrites use that to empty a field without removing it.
tlv element(std::uint8_t tag, std::vector<tlv> children = {}) {
  tlv t;
  t.tag = tag;
  t.children = std::move(children);
  return t;
}
tlv primitive(std::uint8_t tag, bytes content) {
  tlv t;
  t.tag = tag;
  t.content = std::move(content);
  return t;
}

// Places in a ContentInfo holding a SignedData that carries certificates.
tlv& signed_data(tlv& ci) { return ci.children.at(1).children.at(0); }
// SignedData begins with version, digestAlgorithms and encapContentInfo, hence index 2. Like its
// neighbours this returns a reference into the tree, which dangles once a vector above it is
// resized.
tlv& encap(tlv& ci) { return signed_data(ci).children.at(2); }
tlv& econtent(tlv& ci) { return encap(ci).children.at(1); }
// Index 3 holds the certificates only if the message carries them, since the field is optional.
tlv& certificates(tlv& ci) { return signed_data(ci).children.at(3); }
// signerInfos is the last field of SignedData, so taking it from the back works whether or not the
// optional certificates and CRLs stand before it.
tlv& signer_infos(tlv& ci) { return signed_data(ci).children.back(); }
tlv& signer(tlv& ci, std::size_t i = 0) { return signer_infos(ci).children.at(i); }
tlv& sid(tlv& ci) { return signer(ci).children.at(1); }
// The fields of a SignerInfo before this one are version, sid and digestAlgorithm. The attributes
// are optional, so the index holds for a signer that has them.
tlv& signed_attrs(tlv& ci, std::size_t i = 0) { return signer(ci, i).children.at(3); }

const bytes k_oid_content_type = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const bytes k_oid_message_digest = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const bytes k_oid_signed_data = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// The signed attribute of a type (its SEQUENCE).
tlv& attribute(tlv& ci, const bytes& type, std::size_t signer_index = 0) {
  // Compares the type's content octets, without tag and length, which is the form the k_oid
  // constants have.
  for (tlv& a : signed_attrs(ci, signer_index).children) {
    if (a.children.at(0).content == type) return a;
  }
  // The function has to return a reference, so a miss is recorded as a failure and an empty
  // element is handed out. Callers go on to children.at(1), which throws on it and ends the test
  // there.
  ADD_FAILURE() << "no such attribute";
  static tlv none;
  return none;
}

// Decodes a fresh tree on each call, so an edit in one case cannot leak into the next.
tlv attached() { return parse_tlv(cms_file("attached_sha256.der")); }

// --- OpenSSL's reading of the same message --------------------------------------------------

struct openssl_signer_id {
  bytes key_id;
  bytes serial;  // the INTEGER's content octets
  bool found = false;
};

openssl_signer_id openssl_id(const bytes& der, int index) {
  openssl_signer_id out;
  // d2i_CMS_ContentInfo moves the pointer it is given past what it has read, so it gets a copy of
  // its own.
  const unsigned char* p = der.data();
  const zm::owned<CMS_ContentInfo> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (cms == nullptr) return out;
  // The get0 calls hand out pointers that still belong to cms. Whatever the result keeps is
  // therefore copied into vectors before cms is released at the return.
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  CMS_SignerInfo* si = infos != nullptr ? sk_CMS_SignerInfo_value(infos, index) : nullptr;
  ASN1_OCTET_STRING* key_id = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // A signer is named either by key identifier or by issuer and serial number, and OpenSSL leaves
  // the pointers of the other form null. Each is tested before use, and the vector of the absent
  // form stays empty.
  if (si != nullptr && CMS_SignerInfo_get0_signer_id(si, &key_id, &issuer, &serial) == 1) {
    out.found = true;
    if (key_id != nullptr) out.key_id.assign(key_id->data, key_id->data + key_id->length);
    if (serial != nullptr) {
      // Given a null pointer, i2d_ASN1_INTEGER allocates the output itself, and the caller has to
      // free it. Encoding the serial again restores a leading sign octet, so the result compares
      // directly with the raw content octets of the parser's node.
      unsigned char* encoded = nullptr;
      const int n = i2d_ASN1_INTEGER(serial, &encoded);
      // Skip the INTEGER's two header octets: the serials here are short.
      if (n > 2) out.serial.assign(encoded + 2, encoded + n);
      OPENSSL_free(encoded);
    }
  }
  return out;
}

// --- ZM_cms_discover ------------------------------------------------------------------------

TEST(CmsDiscover, TellsTheContentTypes) {
  // The file is read twice, once for the pointer and once for the size. Both temporaries live
  // until the end of the full expression, so the pointer is still valid during the call.
  EXPECT_EQ(ZM_cms_discover(cms_file("data.der").data(), size32(cms_file("data.der"))), 0);
  const bytes signed_message = cms_file("attached_sha256.der");
  EXPECT_EQ(ZM_cms_discover(signed_message.data(), size32(signed_message)), 1);
  const bytes enveloped = cms_file("enveloped.der");
  EXPECT_EQ(ZM_cms_discover(enveloped.data(), size32(enveloped)), 2);

  // Hand-made ContentInfos: each type's OID with an empty [0] content.
  const bytes pkcs7 = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01};
  struct row {
    const char* name;
    bytes oid;
    int index;
  };
  // Each row gives the octets that follow the common prefix. The two rows next to data guard the
  // comparison: 07 01 01 only begins like data's 07 01, and a lone 07 is only its beginning, so a
  // match on the shorter length would wrongly answer 0.
  const row rows[] = {
      {"digestedData", {0x07, 0x05}, 3},
      {"encryptedData", {0x07, 0x06}, 4},
      {"authData", {0x09, 0x10, 0x01, 0x02}, 5},
      {"compressedData", {0x09, 0x10, 0x01, 0x09}, -1},
      {"longer than data", {0x07, 0x01, 0x01}, -1},
      {"shorter than data", {0x07}, -1},
  };
  for (const row& r : rows) {
    bytes oid = pkcs7;
    oid.insert(oid.end(), r.oid.begin(), r.oid.end());
    const bytes ci = encode(element(0x30, {primitive(0x06, oid), element(0xA0)}));
    EXPECT_EQ(ZM_cms_discover(ci.data(), size32(ci)), r.index) << r.name;
  }
  const bytes not_content_info = {0x04, 0x03, 0x01, 0x02, 0x03};
  EXPECT_EQ(ZM_cms_discover(not_content_info.data(), size32(not_content_info)), -1);
  // The right type alone is not enough: without the [0] content element the answer is -1, although
  // the same OID with content gives 1.
  const bytes no_content = encode(element(0x30, {primitive(0x06, k_oid_signed_data)}));
  EXPECT_EQ(ZM_cms_discover(no_content.data(), size32(no_content)), -1);
  EXPECT_EQ(ZM_cms_discover(nullptr, 10), -1);
  EXPECT_EQ(ZM_cms_discover(signed_message.data(), 0), -1);
}

// --- messages openssl signed ----------------------------------------------------------------

struct signed_case {
  const char* file;
  // Detached messages carry no content, so verify_embedded_content must answer k_cms_no_content,
  // while verify_content still succeeds with the content supplied from outside.
  bool detached;
  // Tells which form of signer identifier the message uses, and so which members of
  // zm_cms_signer_id are set and which are null.
  bool key_id;
  zm_status find_status;  // find_signer_cert
};

// The two rows with k_cms_no_certificate still go through the signature checks below: verification
// takes the key from the caller and does not need the signer's certificate in the message.
const signed_case k_signed_cases[] = {
    {"attached_sha1.der", false, false, 0},
    {"attached_sha256.der", false, false, 0},
    {"attached_sha384.der", false, false, 0},
    {"attached_sha512.der", false, false, 0},
    {"detached_sha256.der", true, false, 0},
    {"keyid_sha256.der", false, true, 0},
    {"keyid_othercerts.der", false, true, zm::k_cms_no_certificate},
    {"nocerts_sha256.der", false, false, zm::k_cms_no_certificate},
    {"stream_sha256.der", false, false, 0},
};

TEST(CmsParser, MessagesOpensslSigned) {
  const certificate signer_cert("leaf_sha256.der");
  const certificate other_cert("inter_ca.der");
  for (const signed_case& c : k_signed_cases) {
    SCOPED_TRACE(c.file);
    const bytes der = cms_file(c.file);
    message m(der);
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m->signer_count, 1u);
    ASSERT_NE(m->signers, nullptr);
    EXPECT_EQ(*m->signed_data->identifier, 0x30);

    zm_cms_signer_id* id = nullptr;
    ASSERT_EQ(m->get_signer_id(m.sd.get(), 0, &id), 0);
    const openssl_signer_id expected = openssl_id(der, 0);
    ASSERT_TRUE(expected.found);
    if (c.key_id) {
      EXPECT_EQ(id->issuer, nullptr);
      EXPECT_EQ(id->serial, nullptr);
      ASSERT_NE(id->subject_key_id, nullptr);
      EXPECT_EQ(value_of(id->subject_key_id), expected.key_id);
    } else {
      ASSERT_NE(id->issuer, nullptr);
      // Names are compared in their normalised form, so the identifier and the certificate must
      // both have passed through the same normalisation.
      EXPECT_STREQ(id->issuer->normalized, signer_cert.object->issuer->normalized);
      EXPECT_EQ(value_of(id->serial), expected.serial);
      EXPECT_EQ(id->subject_key_id, nullptr);
    }
    zm_certificate* found_raw = nullptr;
    EXPECT_EQ(m->find_signer_cert(m.sd.get(), id, &found_raw), c.find_status);
    // The caller owns the certificate that find_signer_cert stores. Wrapping it before the next
    // assertion means that an early return from a failed ASSERT cannot leak it.
    const zm::owned<zm_certificate> found(found_raw);
    if (c.find_status == 0) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(der_of(found.get()), signer_cert.der);
      EXPECT_EQ(m->verify_signer(m.sd.get(), 0, found->spki), 0);
    }

    // CMS signs the attributes encoded as a SET (31), while the message holds them under [0] (A0).
    // The check rewrites that one octet in the caller's buffer and must restore it, so the
    // snapshot is compared after successful and after failed checks, by key and by handler.
    const bytes before = m.octets();
    EXPECT_EQ(m->verify_signer(m.sd.get(), 0, signer_cert.spki()), 0);
    EXPECT_EQ(m.octets(), before) << "the identifier octet is put back";
    EXPECT_EQ(low(m->verify_signer(m.sd.get(), 0, other_cert.spki())), zm::k_rsa_verify);
    EXPECT_EQ(m.octets(), before);
    const auto handler = handler_for(signer_cert);
    EXPECT_EQ(m->verify_signer_with_handler(m.sd.get(), 0, handler.get()), 0);
    // The temporary handler lives until the end of the full expression and therefore through the
    // call.
    EXPECT_EQ(low(m->verify_signer_with_handler(m.sd.get(), 0, handler_for(other_cert).get())),
              zm::k_rsa_verify);
    EXPECT_EQ(m.octets(), before);

    EXPECT_EQ(m->verify_content(m.sd.get(), content().data(), size32(content())), 0);
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), c.detached ? zm::k_cms_no_content : 0);
    // A null pointer is refused even with length 0, whereas the valid pointer with length 0 below
    // stands for empty content, which is hashed and then does not match.
    EXPECT_EQ(m->verify_content(m.sd.get(), nullptr, 0), zm::k_bad_argument);
    const std::uint8_t none = 0;
    EXPECT_EQ(m->verify_content(m.sd.get(), &none, 0), zm::k_cms_digest_mismatch)
        << "the empty content's digest";

    // Each of these messages has one signer, so index 1 is the first one out of range.
    EXPECT_EQ(m->get_signer_id(m.sd.get(), 1, &id), zm::k_cms_signer_index);
    EXPECT_EQ(m->verify_signer(m.sd.get(), 1, signer_cert.spki()), zm::k_cms_signer_index);
    EXPECT_EQ(m->verify_signer_with_handler(m.sd.get(), 1, handler.get()), zm::k_cms_signer_index);
  }
}

TEST(CmsParser, EmptyContentIsContent) {
  // openssl writes the empty content as A0 02 04 00.
  const certificate signer_cert("leaf_sha256.der");
  message m(cms_file("attached_empty.der"));
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m->verify_signer(m.sd.get(), 0, signer_cert.spki()), 0);
  // An OCTET STRING of length zero counts as content and its digest is checked. The answer must
  // not be k_cms_no_content, which is kept for a missing one.
  EXPECT_EQ(m->verify_embedded_content(m.sd.get()), 0);
  const std::uint8_t none = 0;
  EXPECT_EQ(m->verify_content(m.sd.get(), &none, 0), 0);
}

TEST(CmsParser, TwoSignersAndAThird) {
  const certificate leaf("leaf_sha256.der");
  const certificate inter("inter_ca.der");
  const bytes der = cms_file("two_signers.der");
  {
    message m(der);
    ASSERT_EQ(m.status, 0);
    ASSERT_EQ(m->signer_count, 2u);
    // The test does not assume which signer comes first in the message. It identifies each by the
    // certificate found for it and counts the leaf.
    int leaf_signers = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
      zm_cms_signer_id* id = nullptr;
      ASSERT_EQ(m->get_signer_id(m.sd.get(), i, &id), 0);
      EXPECT_EQ(value_of(id->serial), openssl_id(der, static_cast<int>(i)).serial);
      zm_certificate* raw = nullptr;
      ASSERT_EQ(m->find_signer_cert(m.sd.get(), id, &raw), 0);
      const zm::owned<zm_certificate> found(raw);
      const bool is_leaf = der_of(found.get()) == leaf.der;
      leaf_signers += is_leaf ? 1 : 0;
      EXPECT_TRUE(is_leaf || der_of(found.get()) == inter.der);
      EXPECT_EQ(m->verify_signer(m.sd.get(), i, found->spki), 0);
      // Checks each signer with the other one's key as well, so a reader that mixed up the two
      // indexes would be noticed.
      EXPECT_EQ(low(m->verify_signer(m.sd.get(), i, (is_leaf ? inter : leaf).spki())),
                zm::k_rsa_verify);
    }
    // Exactly one leaf means that the other certificate was the intermediate, since each had to be
    // one of the two.
    EXPECT_EQ(leaf_signers, 1);
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), 0);
  }
  // A third signer with SHA-1 after the two with SHA-256: attached_sha1's SignerInfo, over the
  // same content. A wrong messageDigest in the third fails although the first two pass.
  tlv ci = parse_tlv(der);
  tlv sha1 = parse_tlv(cms_file("attached_sha1.der"));
  // Appends a copy at the end, so the new signer has index 2. The SignedData's digestAlgorithms
  // field is left unedited, and the content check is still expected to succeed.
  signer_infos(ci).children.push_back(signer(sha1));
  {
    message m(encode(ci));
    ASSERT_EQ(m.status, 0);
    ASSERT_EQ(m->signer_count, 3u);
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), 0);
    EXPECT_EQ(m->verify_signer(m.sd.get(), 2, leaf.spki()), 0);
  }
  // Goes from the attribute to its SET of values, then to the OCTET STRING, and flips the lowest
  // bit of the digest's first octet. The length stays the same, so only the digest comparison can
  // fail.
  attribute(ci, k_oid_message_digest, 2).children.at(1).children.at(0).content.at(0) ^= 1;
  message m(encode(ci));
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(m->verify_embedded_content(m.sd.get()), zm::k_cms_digest_mismatch);
  EXPECT_EQ(m->verify_content(m.sd.get(), content().data(), size32(content())),
            zm::k_cms_digest_mismatch);
}

TEST(CmsParser, TamperedMessages) {
  const certificate leaf("leaf_sha256.der");
  {  // one octet of the content
    tlv ci = attached();
    // XOR with a nonzero mask is certain to change the octet. The signature covers the signed
    // attributes and not the content itself, so verify_signer still succeeds and only the digest
    // check notices.
    econtent(ci).children.at(0).content.at(100) ^= 0x20;
    message m(encode(ci));
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m->verify_signer(m.sd.get(), 0, leaf.spki()), 0);
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), zm::k_cms_digest_mismatch);
  }
  {  // the eContentType, in its last octet: data becomes signedData
    tlv ci = attached();
    // Turns the OID's ending 07 01 into 07 02. The eContentType lies outside the signed
    // attributes, so the signature holds and the mismatch with the contentType attribute has to be
    // caught by the content check.
    encap(ci).children.at(0).content.back() = 0x02;
    message m(encode(ci));
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m->verify_signer(m.sd.get(), 0, leaf.spki()), 0);
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), zm::k_cms_content_type_mismatch);
  }
  {  // the contentType attribute: signed, so the signature fails first
    tlv ci = attached();
    attribute(ci, k_oid_content_type).children.at(1).children.at(0).content.back() = 0x02;
    message m(encode(ci));
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(low(m->verify_signer(m.sd.get(), 0, leaf.spki())), zm::k_rsa_verify);
    // The content check does not look at the signature: it reports the type mismatch by itself. A
    // caller needs both answers before relying on a message.
    EXPECT_EQ(m->verify_embedded_content(m.sd.get()), zm::k_cms_content_type_mismatch);
  }
}

// Rewrites of the attached SHA-256 message, parsed and asked once; each row checks one answer.
enum class ask { parse, signer_id, find_cert, verify_signer, verify_handler, embedded };

struct rewrite_case {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*edit)(tlv& ci);
  ask question;
  zm_status expected;
};

// The attribute is signed, so this also breaks the signature. The rows using it ask only
// verify_embedded_content, which compares attributes and content.
void set_oid_value(tlv& ci, bytes oid) {
  attribute(ci, k_oid_content_type).children.at(1).children.at(0).content = std::move(oid);
}

const rewrite_case k_rewrite_cases[] = {
    {"certificates A0 00: parses", [](tlv& ci) { certificates(ci) = element(0xA0); }, ask::parse,
     0},
    {"certificates A0 00: no certificate", [](tlv& ci) { certificates(ci) = element(0xA0); },
     ask::find_cert, zm::k_cms_no_certificate},
    {"an attribute certificate in the set",
     [](tlv& ci) { certificates(ci).children.at(0).tag = 0xA1; }, ask::parse, zm::k_der_missing},
    {"a member that does not parse before the signer's",
     [](tlv& ci) {
       auto& set = certificates(ci).children;
       // A SEQUENCE holding just the INTEGER 1 is well-formed DER but no certificate. The search
       // has to step over it and still find the signer's certificate behind it.
       set.insert(set.begin(), element(0x30, {primitive(0x02, {0x01})}));
     },
     ask::find_cert, 0},
    {"only a member that does not parse",
     [](tlv& ci) { certificates(ci).children.at(0).children.pop_back(); }, ask::find_cert,
     zm::k_cms_no_certificate},
    {"signedAttrs A0 00: parses", [](tlv& ci) { signed_attrs(ci) = element(0xA0); }, ask::parse, 0},
    {"signedAttrs A0 00: verify_signer", [](tlv& ci) { signed_attrs(ci) = element(0xA0); },
     ask::verify_signer, zm::k_cms_no_signed_attrs},
    {"signedAttrs A0 00: with a handler", [](tlv& ci) { signed_attrs(ci) = element(0xA0); },
     ask::verify_handler, zm::k_cms_no_signed_attrs},
    {"signedAttrs A0 00: content", [](tlv& ci) { signed_attrs(ci) = element(0xA0); }, ask::embedded,
     zm::k_cms_no_signed_attrs},
    {"no signedAttrs",
     [](tlv& ci) {
       auto& fields = signer(ci).children;
       // Removing index 3 moves the signature algorithm into the place of the attributes. The
       // parse itself refuses this, whereas an empty A0 00 parses and is refused only when used.
       fields.erase(fields.begin() + 3);
     },
     ask::parse, zm::k_der_path_broken},
    {"contentType attrValues 31 00",
     [](tlv& ci) { attribute(ci, k_oid_content_type).children.at(1) = element(0x31); },
     ask::embedded, zm::k_der_no_node},
    {"messageDigest attrValues 31 00",
     [](tlv& ci) { attribute(ci, k_oid_message_digest).children.at(1) = element(0x31); },
     ask::embedded, zm::k_der_no_node},
    {"contentType value not an OID",
     [](tlv& ci) {
       attribute(ci, k_oid_content_type).children.at(1).children.at(0) = primitive(0x04, {1});
     },
     ask::embedded, zm::k_der_missing},
    {"contentType signedData",
     [](tlv& ci) {
       // Same length as the OID for data and different only in the last octet, so the comparison
       // must reach the end.
       bytes oid = k_oid_signed_data;
       set_oid_value(ci, oid);
     },
     ask::embedded, zm::k_cms_content_type_mismatch},
    {"contentType longer than eContentType",
     [](tlv& ci) {
       // The OID for data with one more octet: a comparison limited to the eContentType's length
       // would accept it.
       set_oid_value(ci, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0x01});
     },
     ask::embedded, zm::k_cms_content_type_mismatch},
    {"no contentType attribute",
     [](tlv& ci) {
       auto& attrs = signed_attrs(ci).children;
       // The attribute has to be present, because erasing the end iterator is undefined.
       attrs.erase(std::find_if(attrs.begin(), attrs.end(), [](const tlv& a) {
         return a.children.at(0).content == k_oid_content_type;
       }));
     },
     ask::embedded, zm::k_cms_attr_missing},
    {"no messageDigest attribute",
     [](tlv& ci) {
       auto& attrs = signed_attrs(ci).children;
       attrs.erase(std::find_if(attrs.begin(), attrs.end(), [](const tlv& a) {
         return a.children.at(0).content == k_oid_message_digest;
       }));
     },
     ask::embedded, zm::k_cms_attr_missing},
    {"eContent A0 00: parses", [](tlv& ci) { econtent(ci) = element(0xA0); }, ask::parse, 0},
    {"eContent A0 00: no content", [](tlv& ci) { econtent(ci) = element(0xA0); }, ask::embedded,
     zm::k_cms_no_content},
    {"eContent holds no OCTET STRING",
     [](tlv& ci) { econtent(ci).children.at(0) = primitive(0x02, {1}); }, ask::parse,
     zm::k_der_missing},
    {"empty serial number", [](tlv& ci) { sid(ci).children.at(1) = primitive(0x02, {}); },
     ask::signer_id, zm::k_cms_signer_id},
    {"serial with one more leading zero",
     [](tlv& ci) {
       auto& serial = sid(ci).children.at(1).content;
       // The number is unchanged, but serials are matched by their content octets, so the padded
       // one finds no certificate.
       serial.insert(serial.begin(), 0x00);
     },
     ask::find_cert, zm::k_cms_no_certificate},
    {"empty key identifier", [](tlv& ci) { sid(ci) = primitive(0x80, {}); }, ask::signer_id,
     zm::k_cms_signer_id},
    {"key identifier of another key", [](tlv& ci) { sid(ci) = primitive(0x80, bytes(20, 0x5A)); },
     ask::find_cert, zm::k_cms_no_certificate},
    {"issuer that differs in case and spaces only",
     [](tlv& ci) {
       // The issuer's last RDN is its CN, "Quorvex Test Root CA".
       tlv& cn = sid(ci).children.at(0).children.back().children.at(0).children.at(1);
       // A UTF8String with two leading spaces, a doubled inner space and letters of swapped case.
       // The search succeeds because normalisation makes this equal to the certificate's own
       // issuer.
       cn = primitive(0x0C, {' ', ' ', 'q', 'U', 'O', 'R', 'V', 'E', 'X', ' ', ' ', 'T', 'e', 's',
                             't', ' ', 'r', 'o', 'o', 't', ' ', 'c', 'a'});
     },
     ask::find_cert, 0},
    {"issuer that normalisation refuses (BMPString of odd length)",
     [](tlv& ci) {
       tlv& cn = sid(ci).children.at(0).children.back().children.at(0).children.at(1);
       // A BMPString takes two octets per character, so 00 41 00 is one character and half of
       // another. The name is decoded on first use, so the message still parses and get_signer_id
       // returns the error: a base value plus the stringprep library's own code.
       cn = primitive(0x1E, {0x00, 0x41, 0x00});
     },
     ask::signer_id, zm::k_name_stringprep + STRINGPREP_ICONV_ERROR},
    {"issuer of another CA",
     [](tlv& ci) {
       tlv& cn = sid(ci).children.at(0).children.back().children.at(0).children.at(1);
       cn.content.back() = 'B';
     },
     ask::find_cert, zm::k_cms_no_certificate},
    {"no signers", [](tlv& ci) { signer_infos(ci).children.clear(); }, ask::signer_id,
     zm::k_cms_signer_index},
    {"no signers: verify_signer", [](tlv& ci) { signer_infos(ci).children.clear(); },
     ask::verify_signer, zm::k_cms_signer_index},
    {"no signers: content", [](tlv& ci) { signer_infos(ci).children.clear(); }, ask::embedded,
     zm::k_cms_no_signers},
    {"content of type data", [](tlv& ci) { ci.children.at(0).content.back() = 0x01; }, ask::parse,
     zm::k_cms_not_signed_data},
    {"content [0] A0 00", [](tlv& ci) { ci.children.at(1) = element(0xA0); }, ask::parse,
     zm::k_der_missing},
    // The template's path to the required signerInfos leads nowhere: the decoder's status.
    {"no signerInfos", [](tlv& ci) { signed_data(ci).children.pop_back(); }, ask::parse,
     zm::k_der_path_broken},
};

TEST(CmsParser, Rewrites) {
  const certificate leaf("leaf_sha256.der");
  const auto handler = handler_for(leaf);
  for (const rewrite_case& c : k_rewrite_cases) {
    SCOPED_TRACE(c.name);
    tlv ci = attached();
    c.edit(ci);
    message m(encode(ci));
    if (c.question == ask::parse) {
      EXPECT_EQ(m.status, c.expected);
      // A refused parse must leave no object, and an accepted one must deliver it.
      EXPECT_EQ(m.sd == nullptr, c.expected != 0);
      continue;
    }
    // The remaining rows hold messages that parse. Their defects show only when the affected field
    // is asked for.
    ASSERT_EQ(m.status, 0);
    zm_cms_signer_id* id = nullptr;
    zm_certificate* found = nullptr;
    // Starts with a value that no row expects, so a question that called nothing would fail.
    zm_status s = -1;
    switch (c.question) {
      case ask::signer_id:
        s = m->get_signer_id(m.sd.get(), 0, &id);
        break;
      case ask::find_cert: {
        ASSERT_EQ(m->get_signer_id(m.sd.get(), 0, &id), 0);
        s = m->find_signer_cert(m.sd.get(), id, &found);
        // Takes ownership inside the case's own braces, so the certificate is released before the
        // next row and also when an assertion fails.
        const zm::owned<zm_certificate> owner(found);
        if (s == 0) {
          EXPECT_EQ(der_of(found), leaf.der);
        }
        break;
      }
      case ask::verify_signer:
        s = m->verify_signer(m.sd.get(), 0, leaf.spki());
        break;
      case ask::verify_handler:
        s = m->verify_signer_with_handler(m.sd.get(), 0, handler.get());
        break;
      case ask::embedded:
        s = m->verify_embedded_content(m.sd.get());
        break;
      // Dealt with before the switch. It is listed so that the switch names each enumerator
      // without a default, which lets a compiler warn when a new one is added.
      case ask::parse:
        break;
    }
    EXPECT_EQ(s, c.expected);
  }
}

TEST(CmsParser, SignerIdArguments) {
  message m(cms_file("attached_sha256.der"));
  ASSERT_EQ(m.status, 0);
  zm_certificate* found = nullptr;
  EXPECT_EQ(m->find_signer_cert(m.sd.get(), nullptr, &found), zm::k_bad_argument);
  // With all three members null, neither form of identifier is present and there is nothing to
  // search by.
  zm_cms_signer_id empty{nullptr, nullptr, nullptr};
  EXPECT_EQ(m->find_signer_cert(m.sd.get(), &empty, &found), zm::k_bad_argument);
  zm_cms_signer_id* id = nullptr;
  ASSERT_EQ(m->get_signer_id(m.sd.get(), 0, &id), 0);
  // Copies the record, not what it points to, so clearing the copy's serial leaves the original
  // usable for the comparison at the end.
  zm_cms_signer_id no_serial = *id;
  no_serial.serial = nullptr;
  EXPECT_EQ(m->find_signer_cert(m.sd.get(), &no_serial, &found), zm::k_bad_argument);
  // None of the refusals above may have stored a certificate.
  EXPECT_EQ(found, nullptr);
  // Each call builds a record of its own.
  zm_cms_signer_id* again = nullptr;
  ASSERT_EQ(m->get_signer_id(m.sd.get(), 0, &again), 0);
  EXPECT_NE(again, id);
  EXPECT_STREQ(again->issuer->normalized, id->issuer->normalized);
}

TEST(CmsParser, VerifySignerPutsBackTheOctetItFound) {
  // A private-class [0] (E0) is read as signedAttrs too: after the check the octet must be E0
  // again, not A0.
  const certificate leaf("leaf_sha256.der");
  tlv ci = attached();
  // E0 and A0 differ only in the class bits, 11 against 10. The constructed bit stays set, so
  // write_tlv still writes the children.
  signed_attrs(ci).tag = 0xE0;
  message m(encode(ci));
  ASSERT_EQ(m.status, 0);
  const bytes before = m.octets();
  EXPECT_EQ(m->verify_signer(m.sd.get(), 0, leaf.spki()), 0);
  EXPECT_EQ(m.octets(), before);
  EXPECT_EQ(m->verify_signer_with_handler(m.sd.get(), 0, handler_for(leaf).get()), 0);
  EXPECT_EQ(m.octets(), before);
  EXPECT_EQ(m->verify_embedded_content(m.sd.get()), 0);
}

TEST(CmsParser, ParseRefusals) {
  // Shared by the refused calls below and checked at the end: still null means that none of them
  // stored an object.
  zm_cms_sd_parser* sd = nullptr;
  bytes der = cms_file("attached_sha256.der");
  EXPECT_EQ(ZM_cms_parse_signed_data(nullptr, 10, &sd), zm::k_bad_argument);
  EXPECT_EQ(ZM_cms_parse_signed_data(der.data(), size32(der), nullptr), zm::k_bad_argument);
  bytes data = cms_file("data.der");
  EXPECT_EQ(ZM_cms_parse_signed_data(data.data(), size32(data), &sd), zm::k_cms_not_signed_data);
  // Every truncation fails cleanly and stores nothing.
  for (std::size_t n = 0; n < der.size(); n += 97) {
    // Copying the prefix into a buffer of its own exact size lets an address sanitizer notice a
    // read past the cut, which it could not do within the full message. The step samples lengths
    // 0, 97, 194 and so on, and never the whole message.
    message m(bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_NE(m.status, 0) << n;
    EXPECT_EQ(m.sd, nullptr);
  }
  const bytes stream = cms_file("stream_sha256.der");
  for (std::size_t n = 0; n < stream.size(); n += 89) {
    message m(bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_NE(m.status, 0) << n;
  }
  EXPECT_EQ(sd, nullptr);
}

// Either release ends a message or a CRL, each called through a pointer of its own declared type:
// the sanitizer build checks at such a call that the function has that type, and sees a leak or a
// wrong destruction.
TEST(CmsParser, ReleasedThroughEitherName) {
  // Reading the pointer through volatile keeps the compiler from turning the call back into a
  // direct one, so the call really goes through the declared type.
  void (*volatile release_message)(zm_cms_sd_parser*) noexcept = ZM_cms_release_sd_parser;
  void (*volatile release_list)(zm_crl*) noexcept = ZM_release_crl;
  bytes der = cms_file("attached_sha256.der");
  bytes list = read_file(std::string(QV_TEST_DATA_DIR) + "/crl/crl_v1.der");
  for (int through_list = 0; through_list < 2; ++through_list) {
    SCOPED_TRACE(through_list);
    zm_cms_sd_parser* sd = nullptr;
    ASSERT_EQ(ZM_cms_parse_signed_data(der.data(), size32(der), &sd), 0);
    zm_cms_signer_id* id = nullptr;
    // Makes the message build a signer identifier first, so that the release also has to dispose
    // of something created after parsing.
    ASSERT_EQ(sd->get_signer_id(sd, 0, &id), 0);
    zm_crl* crl = nullptr;
    ASSERT_EQ(ZM_parse_crl(list.data(), size32(list), &crl), 0);
    // The first round ends both objects with the message's release, the second ends both with the
    // list's, so each function meets both kinds of object.
    if (through_list != 0) {
      release_list(reinterpret_cast<zm_crl*>(sd));
      release_list(crl);
    } else {
      release_message(sd);
      release_message(reinterpret_cast<zm_cms_sd_parser*>(crl));
    }
  }
  // Both functions must accept null and do nothing.
  release_message(nullptr);
  release_list(nullptr);
}

TEST(CmsParser, CertificateOutlivesTheMessage) {
  message m(cms_file("keyid_sha256.der"));
  ASSERT_EQ(m.status, 0);
  zm_cms_signer_id* id = nullptr;
  ASSERT_EQ(m->get_signer_id(m.sd.get(), 0, &id), 0);
  zm_certificate* raw = nullptr;
  ASSERT_EQ(m->find_signer_cert(m.sd.get(), id, &raw), 0);
  const zm::owned<zm_certificate> found(raw);
  // Releases the parser object only. The message's buffer lives until m goes out of scope, and
  // found, declared after m, is destroyed before it, so the certificate may go on pointing into
  // that buffer.
  m.sd.reset();
  EXPECT_EQ(der_of(found.get()), cert_file("leaf_sha256.der"));
}

// Signer identifiers and attribute values are decoded on first use under the object's lock; the
// identifiers' serials and the certificates found with them are read without it. Sixteen threads
// call every operation but the two that rewrite the signedAttrs octet in the caller's buffer
// (verify_signer and verify_signer_with_handler, which no other thread may overlap), on both sid
// forms; a build with -fsanitize=thread sees any write that races a read.
TEST(CmsParser, SeveralThreadsDecodeLazily) {
  for (const char* name : {"two_signers.der", "keyid_sha256.der"}) {
    SCOPED_TRACE(name);
    message m(cms_file(name));
    ASSERT_EQ(m.status, 0);
    constexpr std::size_t k_threads = 16;
    std::vector<std::thread> threads;
    // One counter per thread, sized before any thread starts, so the references stay valid and no
    // two threads write the same element. The threads count failures instead of asserting, and the
    // test compares the counters once they have ended.
    std::vector<int> failures(k_threads, 0);
    for (std::size_t t = 0; t < k_threads; ++t) {
      threads.emplace_back([&m, &failures, t]() {
        int& failed = failures[t];
        for (int round = 0; round < 20; ++round) {
          for (std::uint32_t i = 0; i < m->signer_count; ++i) {
            zm_cms_signer_id* id = nullptr;
            if (m->get_signer_id(m.sd.get(), i, &id) != 0) {
              ++failed;
              continue;
            }
            zm_certificate* raw = nullptr;
            if (m->find_signer_cert(m.sd.get(), id, &raw) != 0) ++failed;
            // raw is still null when the search failed, which is why the key identifier is asked
            // for only after a check.
            const zm::owned<zm_certificate> found(raw);
            zm_der_node* key_id = nullptr;
            if (found != nullptr && found->get_subject_key_id(found.get(), &key_id) != 0) ++failed;
          }
          if (m->verify_content(m.sd.get(), content().data(), size32(content())) != 0) ++failed;
          if (m->verify_embedded_content(m.sd.get()) != 0) ++failed;
        }
      });
    }
    // The threads must have ended before the counters are read and before m, which they hold by
    // reference, is destroyed at the end of the loop body.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(k_threads, 0));
  }
}

}  // namespace
