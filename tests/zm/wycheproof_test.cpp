// RSA vectors of Project Wycheproof, kept in tests/data/wycheproof and read with the services' own
// JSON document; a vector file that is missing or does not parse fails the test. First the
// RSASSA-PKCS1-v1_5 verification vectors: every "valid" signature must verify through the
// public-key handler and every "invalid" one must fail.
//
// "acceptable" vectors: in these files they are all flagged MissingNull, a DigestInfo whose
// AlgorithmIdentifier has no NULL parameters. The handler leaves the encoding check to the
// toolkit and adds no leniency of its own: the signature must hold the DER DigestInfo of the
// digest type with its NULL parameters, so these are refused, and the test holds the handler to
// that.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/keys/hash.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/core/ossl.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/keys/rsa_privkey.h"
#include "rsa_test_util.h"
#include "services/json_document.h"
#include "tests/services/json_test_util.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;

// One vector file, loaded and parsed by the services' JSON document and read through its own
// lookups. The vectors' numbers, like every scalar, are kept as their text.
class vector_file {
 public:
  explicit vector_file(const std::string& name)
      : path_(std::string(QV_TEST_DATA_DIR) + "/wycheproof/" + name), doc_(qv::test::new_document()) {
    loaded_ = doc_->load_file(doc_.get(), path_.c_str()) == 0 && doc_->parse(doc_.get()) == 0;
  }
  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }

  const qv_json_node* root() const { return doc_->get_path(doc_.get(), 0); }
  // The elements of an array member of node, in order; none when it is missing.
  std::vector<const qv_json_node*> items(const qv_json_node* node, const char* key) const {
    std::vector<const qv_json_node*> out;
    const qv_json_node* array = doc_->get_key(node, key);
    for (int i = 0; const qv_json_node* item = doc_->get_index(array, i); ++i) out.push_back(item);
    return out;
  }
  // The text of a scalar member of node; "" when it is missing or a container.
  std::string text(const qv_json_node* node, const char* key) const { return scalar(doc_->get_key(node, key)); }
  static std::string scalar(const qv_json_node* node) {
    return node != nullptr && !qv::json_is_container(*node) ? node->value.text : "";
  }

 private:
  std::string path_;
  qv::test::document_ptr doc_;
  bool loaded_ = false;
};

bytes from_hex(const std::string& hex) {
  bytes out;
  // Writing the test as i + 1 < size makes sure both digits exist and keeps an empty string from
  // underflowing, so "" gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::uint32_t digest_mechanism(const std::string& sha) {
  if (sha == "SHA-1") return zm::k_ckm_sha_1;
  if (sha == "SHA-256") return zm::k_ckm_sha256;
  if (sha == "SHA-384") return zm::k_ckm_sha384;
  if (sha == "SHA-512") return zm::k_ckm_sha512;
  // An unknown name isn't an error here; run_file asserts against this value and prints the name.
  return zm::k_no_mechanism;
}

bytes digest_of(std::uint32_t mechanism, const bytes& message) {
  zm_hash* made = nullptr;
  EXPECT_EQ(ZM_new_hash(&made), 0);
  const owned<zm_hash> owner(made);
  zm_hash* h = owner.get();
  EXPECT_EQ(h->init(h, mechanism), 0);
  EXPECT_EQ(h->update(h, message.data(), static_cast<std::uint32_t>(message.size())), 0);
  std::uint32_t len = 0;
  // With a null buffer, final only reports the digest's length and leaves the hash open, so the
  // second call can still produce the digest.
  EXPECT_EQ(h->final(h, nullptr, &len), 0);
  bytes out(len);
  EXPECT_EQ(h->final(h, out.data(), &len), 0);
  return out;
}

using parser_ptr = owned<zm_parser>;

// The handler for a group's SubjectPublicKeyInfo, read with the library's own templates: the
// SPKI, then the RSAPublicKey inside its BIT STRING.
zm_status handler_from_spki(const bytes& spki, zm_rsa_pubkey_handler* handler) {
  zm_parser* raw = nullptr;
  if (zm_status s =
          ZM_new_parser(spki.data(), static_cast<std::uint32_t>(spki.size()), 12, 1024, &raw);
      s != 0) {
    return s;
  }
  parser_ptr outer(raw);
  if (zm_status s = raw->decode(raw, zm_spki_items, 3); s != 0) return s;
  zm_der_node* oid = raw->navigate(raw->root, 0x42);
  zm_der_node* bit_string = raw->navigate(raw->root, 0x4181);
  if (oid == nullptr || bit_string == nullptr) return k_der_no_node;
  // The node's value is used only after get_oid has succeeded. The algorithm is checked before the
  // key bits are touched, so a key of another type is reported as an unsupported mechanism, not as
  // a parse error.
  if (zm_status s = raw->get_oid(raw, oid); s != 0) return s;
  if (zm_oid_to_mechanism(static_cast<const std::uint32_t*>(oid->value), oid->value_size) !=
      zm::k_ckm_rsa_pkcs_key_pair_gen) {
    return k_unsupported_mechanism;
  }
  if (zm_status s = raw->get_bit_string(raw, bit_string); s != 0) return s;
  const auto* bits = static_cast<const zm_bit_string*>(bit_string->value);
  if (bits->data == nullptr) return k_der_missing;
  zm_parser* inner_raw = nullptr;
  // The inner parser reads bytes reached through the outer parser's node. The outer one is
  // declared first and so destroyed last, and it must stay alive until the numbers have been
  // handed over.
  if (zm_status s = ZM_new_parser(bits->data, bits->length, 4, 64, &inner_raw); s != 0) return s;
  parser_ptr inner(inner_raw);
  if (zm_status s = inner_raw->decode(inner_raw, zm_rsa_public_key_items, 3); s != 0) return s;
  // The modulus is the first child of the RSAPublicKey sequence and the exponent is its next
  // sibling. The one null check below covers both being absent.
  zm_der_node* modulus_node = inner_raw->root->first_child;
  zm_der_node* exponent_node = modulus_node != nullptr ? modulus_node->next : nullptr;
  if (exponent_node == nullptr) return k_der_missing;
  zm_blob modulus{}, exponent{};
  if (zm_status s = zm_rsa_read_integer(inner_raw, modulus_node, &modulus); s != 0) return s;
  if (zm_status s = zm_rsa_read_integer(inner_raw, exponent_node, &exponent); s != 0) return s;
  // set_public copies the numbers, so the parsers may go.
  return handler->set_public(handler, &modulus, &exponent);
}

// The handler's key written out again as a SubjectPublicKeyInfo is the group's key to OpenSSL
// (the vector's DER carries NULL parameters, ours none, so the keys are compared, not octets).
void expect_same_key_exported(zm_rsa_pubkey_handler* handler, const bytes& spki) {
  const bytes ours = rsa_test::export_spki_der(handler);
  ASSERT_FALSE(ours.empty());
  const unsigned char* p = ours.data();
  zm::owned<EVP_PKEY> exported(d2i_PUBKEY(nullptr, &p, static_cast<long>(ours.size())));
  // d2i_PUBKEY moves p past what it has read, so p must be set anew for the second key.
  p = spki.data();
  zm::owned<EVP_PKEY> given(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  ASSERT_TRUE(exported && given);
  EXPECT_EQ(EVP_PKEY_eq(exported.get(), given.get()), 1);
  // A DER NULL is the two octets 05 00. Leaving it out lowers the enclosing lengths but not the
  // number of octets they take for these keys: a 2048-bit key with exponent 65537 goes from 294
  // octets to 292.
  EXPECT_EQ(ours.size() + 2, spki.size()) << "the same DER less the NULL parameters";
}

// Shared by all the files, so the test can prove at the end that vectors of both main kinds were
// really run.
struct tally {
  int valid = 0, invalid = 0, acceptable = 0;
};

void run_signature_file(const std::string& name, tally* counts) {
  SCOPED_TRACE(name);
  const vector_file file(name);
  ASSERT_TRUE(file.loaded()) << "missing, or not JSON: " << file.path();
  ASSERT_EQ(file.text(file.root(), "algorithm"), "RSASSA-PKCS1-v1_5");
  const std::vector<const qv_json_node*> groups = file.items(file.root(), "testGroups");
  ASSERT_FALSE(groups.empty());
  for (const qv_json_node* group : groups) {
    const std::uint32_t digest = digest_mechanism(file.text(group, "sha"));
    ASSERT_NE(digest, zm::k_no_mechanism) << file.text(group, "sha");
    const std::uint32_t mechanism = zm_digest_to_signature_mechanism(digest);
    zm_rsa_pubkey_handler* handler = nullptr;
    ASSERT_EQ(ZM_new_RSA_pubkey_handler(&handler), 0);
    const owned<zm_rsa_pubkey_handler> handler_owner(handler);
    const bytes spki = from_hex(file.text(group, "publicKeyDer"));
    ASSERT_EQ(handler_from_spki(spki, handler), 0);
    expect_same_key_exported(handler, spki);
    EXPECT_EQ(handler->size * 8, static_cast<std::uint32_t>(std::stoul(file.text(group, "keySize"))));
    for (const qv_json_node* test : file.items(group, "tests")) {
      const std::string result = file.text(test, "result");
      SCOPED_TRACE("tcId " + file.text(test, "tcId") + " (" + result + "): " + file.text(test, "comment"));
      const bytes message_digest = digest_of(digest, from_hex(file.text(test, "msg")));
      // A heap copy of exactly the signature's octets, so that the sanitizer sees any overread.
      std::unique_ptr<std::uint8_t[]> sig;
      const bytes sig_bytes = from_hex(file.text(test, "sig"));
      sig.reset(new std::uint8_t[sig_bytes.size() + (sig_bytes.empty() ? 1 : 0)]);
      std::copy(sig_bytes.begin(), sig_bytes.end(), sig.get());
      const zm_status s = handler->verify(handler, mechanism, message_digest.data(),
                                          static_cast<std::uint32_t>(message_digest.size()),
                                          sig.get(), static_cast<std::uint32_t>(sig_bytes.size()));
      if (result == "valid") {
        EXPECT_EQ(s, 0);
        ++counts->valid;
      } else if (result == "invalid") {
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_verify);
        ++counts->invalid;
      } else {
        ASSERT_EQ(result, "acceptable");
        const std::vector<const qv_json_node*> flags = file.items(test, "flags");
        ASSERT_EQ(flags.size(), 1u);
        ASSERT_EQ(vector_file::scalar(flags[0]), "MissingNull") << "decide this leniency first";
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_verify);
        ++counts->acceptable;
      }
    }
  }
}

TEST(Wycheproof, RsaPkcs1SignatureVectors) {
  tally counts;
  const char* const files[] = {"rsa_signature_2048_sha256_test.json", "rsa_signature_2048_sha384_test.json",
                               "rsa_signature_2048_sha512_test.json", "rsa_signature_3072_sha256_test.json",
                               "rsa_signature_4096_sha512_test.json"};
  for (const char* name : files) run_signature_file(name, &counts);
  EXPECT_GT(counts.valid, 0);
  EXPECT_GT(counts.invalid, 0);
  std::printf("%zu files: %d valid, %d invalid, %d acceptable (MissingNull, refused)\n", std::size(files),
              counts.valid, counts.invalid, counts.acceptable);
}

// RSAES-PKCS1-v1_5 and RSAES-OAEP (SHA-1, MGF1 with SHA-1) decryption vectors: every "valid"
// ciphertext decrypts to its message through the private-key handler, loaded from the vector's
// PKCS #8 key, and every "invalid" one fails. OAEP vectors with a label fail too: the handler
// takes no label.
void run_decryption_file(const std::string& name, std::uint32_t mechanism) {
  SCOPED_TRACE(name);
  const vector_file file(name);
  ASSERT_TRUE(file.loaded()) << "missing, or not JSON: " << file.path();
  int valid = 0, invalid = 0;
  for (const qv_json_node* group : file.items(file.root(), "testGroups")) {
    zm::owned<zm_rsa_privkey_handler> handler;
    {
      zm_rsa_privkey_handler* raw = nullptr;
      ASSERT_EQ(ZM_new_RSA_privkey_handler(&raw), 0);
      handler.reset(raw);
    }
    const bytes pkcs8 = from_hex(file.text(group, "privateKeyPkcs8"));
    ASSERT_EQ(handler->import_pkcs8(handler.get(), pkcs8.data(), static_cast<std::uint32_t>(pkcs8.size())), 0);
    for (const qv_json_node* test : file.items(group, "tests")) {
      const std::string result = file.text(test, "result");
      SCOPED_TRACE("tcId " + file.text(test, "tcId") + " (" + result + "): " + file.text(test, "comment"));
      const bytes ct = from_hex(file.text(test, "ct"));
      std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[ct.size() + 1]);
      std::copy(ct.begin(), ct.end(), data.get());
      std::uint32_t size = 0;
      ASSERT_EQ(handler->decrypt(handler.get(), mechanism, data.get(),
                                 static_cast<std::uint32_t>(ct.size()), nullptr, &size), 0);
      bytes out(size);
      const zm_status s = handler->decrypt(handler.get(), mechanism, data.get(),
                                           static_cast<std::uint32_t>(ct.size()), out.data(), &size);
      const bool labelled = !file.text(test, "label").empty();
      if (result == "valid" && !labelled) {
        ASSERT_EQ(s, 0);
        out.resize(size);
        EXPECT_EQ(out, from_hex(file.text(test, "msg")));
        ++valid;
      } else {
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_decrypt);
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
  std::printf("%s: %d decrypt, %d refused\n", name.c_str(), valid, invalid);
}

TEST(Wycheproof, RsaPkcs1DecryptionVectors) {
  run_decryption_file("rsa_pkcs1_2048_test.json", zm::k_ckm_rsa_pkcs);
}

// Follows the same path as the PKCS #1 test; the mechanism selects OAEP, and SHA-1 for both the
// hash and MGF1 has to match the vectors in this file.
TEST(Wycheproof, RsaOaepDecryptionVectors) {
  run_decryption_file("rsa_oaep_2048_sha1_mgf1sha1_test.json", zm::k_ckm_rsa_pkcs_oaep);
}

}  // namespace
