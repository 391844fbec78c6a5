// RSASSA-PKCS1-v1_5 verification vectors from a public test-vector suite, read at test time from
// the shared test data: every "valid" signature must verify through the public-key handler and
// every "invalid" one must fail.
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
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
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

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;

// Just enough JSON for the vector files: objects, arrays, strings, and bare scalars (numbers,
// true, false, null) kept as text.
struct json {
  // The kind decides which field is filled: text for scalars and strings, items for arrays,
  // members for objects. The others stay empty.
  enum kind { k_scalar, k_string, k_array, k_object } type = k_scalar;
  std::string text;
  std::vector<json> items;
  std::map<std::string, json> members;

  // An absent key yields a shared empty scalar instead of failing, so lookups can be chained and
  // an optional field such as "label" reads as "". A misspelt or missing required field also reads
  // as empty, which is why callers assert on what they get.
  const json& operator[](const std::string& key) const {
    static const json k_missing;
    const auto it = members.find(key);
    return it == members.end() ? k_missing : it->second;
  }
};

class json_reader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the reader. A temporary string is fine
  // when read() is called in the same expression.
  explicit json_reader(const std::string& text) : text_(text) {}

  // Succeeds only if one value takes up the whole text, apart from blanks, so trailing content
  // counts as an error.
  bool read(json* out) {
    const bool ok = value(out, 0);
    skip_blanks();
    return ok && at_ == text_.size();
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks, then consumes c only if it comes next. On false nothing but blanks has been
  // passed, so the caller can try another character.
  bool take(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool string(std::string* out) {
    if (!take('"')) return false;
    // Characters are read directly here, not through take(), so blanks inside the string are kept.
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        c = text_[at_++];
        if (c == 'u') {  // the vectors' texts are ASCII; keep the escape's code unit as '?'
          if (at_ + 4 > text_.size()) return false;
          at_ += 4;
          c = '?';
        } else if (c == 'n') {
          c = '\n';
        } else if (c == 't') {
          c = '\t';
        }
      }
      out->push_back(c);
    }
    // The loop stops at a quote or at the end of the text; in the second case this fails, so an
    // unterminated string is rejected.
    return take('"');
  }
  // The first character that isn't blank decides the kind. Text and items are appended to, so out
  // should be a fresh json.
  bool value(json* out, int depth) {
    // Limits the recursion, so deeply nested input fails instead of exhausting the stack. The root
    // is at depth 0.
    if (depth > 32) return false;
    skip_blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      out->type = json::k_string;
      return string(&out->text);
    }
    if (c == '[') {
      ++at_;
      out->type = json::k_array;
      // An empty array has to be caught before the loop, where value() would find an empty scalar
      // at the bracket and fail. For the same reason a trailing comma, as in [1,], is rejected.
      if (take(']')) return true;
      do {
        out->items.emplace_back();
        if (!value(&out->items.back(), depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == '{') {
      ++at_;
      out->type = json::k_object;
      if (take('}')) return true;
      do {
        std::string key;
        // The short-circuit order matters: the key is complete and the colon consumed before
        // members[key] creates the entry that value() fills.
        if (!string(&key) || !take(':') || !value(&out->members[key], depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    out->type = json::k_scalar;
    // A scalar runs up to a comma, closing bracket or blank and isn't checked further: 2048 and
    // true are both kept as text. An empty run means there was no value.
    while (at_ < text_.size() && std::string(",]} \t\r\n").find(text_[at_]) == std::string::npos) {
      out->text.push_back(text_[at_++]);
    }
    return !out->text.empty();
  }

  const std::string& text_;
  std::size_t at_ = 0;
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

// A failed ASSERT leaves this function only, so the caller still goes on to the next file. The
// scoped traces put the file name and tcId into each failure message.
void run_file(const std::filesystem::path& file, tally* counts) {
  SCOPED_TRACE(file.filename().string());
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  json root;
  ASSERT_TRUE(json_reader(text).read(&root)) << "the vector file is not JSON";
  ASSERT_EQ(root["algorithm"].text, "RSASSA-PKCS1-v1_5");
  ASSERT_FALSE(root["testGroups"].items.empty());
  for (const json& group : root["testGroups"].items) {
    const std::uint32_t digest = digest_mechanism(group["sha"].text);
    ASSERT_NE(digest, zm::k_no_mechanism) << group["sha"].text;
    // The group names only the digest; the signature mechanism that verify needs is derived from
    // it.
    const std::uint32_t mechanism = zm_digest_to_signature_mechanism(digest);
    zm_rsa_pubkey_handler* handler = nullptr;
    ASSERT_EQ(ZM_new_RSA_pubkey_handler(&handler), 0);
    const owned<zm_rsa_pubkey_handler> handler_owner(handler);
    const bytes spki = from_hex(group["publicKeyDer"].text);
    ASSERT_EQ(handler_from_spki(spki, handler), 0);
    expect_same_key_exported(handler, spki);
    // The handler's size is in bytes and keySize in bits: 256 x 8 = 2048.
    EXPECT_EQ(handler->size * 8, static_cast<std::uint32_t>(std::stoul(group["keySize"].text)));
    for (const json& test : group["tests"].items) {
      const std::string& result = test["result"].text;
      SCOPED_TRACE("tcId " + test["tcId"].text + " (" + result + "): " + test["comment"].text);
      // verify takes the digest of the message, not the message, so hashing is done here with the
      // group's digest.
      const bytes message_digest = digest_of(digest, from_hex(test["msg"].text));
      // A heap copy of exactly the signature's octets, so that the sanitizer sees any overread.
      std::unique_ptr<std::uint8_t[]> sig;
      const bytes sig_bytes = from_hex(test["sig"].text);
      // An empty signature gets one octet of storage, so its pointer still refers to a real byte;
      // the length passed on stays 0.
      sig.reset(new std::uint8_t[sig_bytes.size() + (sig_bytes.empty() ? 1 : 0)]);
      std::copy(sig_bytes.begin(), sig_bytes.end(), sig.get());
      const zm_status s = handler->verify(handler, mechanism, message_digest.data(),
                                          static_cast<std::uint32_t>(message_digest.size()),
                                          sig.get(), static_cast<std::uint32_t>(sig_bytes.size()));
      if (result == "valid") {
        EXPECT_EQ(s, 0);
        ++counts->valid;
      } else if (result == "invalid") {
        // Only the low 16 bits are compared, so anything the status carries above them doesn't
        // affect the result.
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_verify);
        ++counts->invalid;
      } else {
        // Any other result word fails here. An "acceptable" vector must carry exactly the one flag
        // MissingNull, so a new sort of leniency in the data stops the test instead of being
        // counted unnoticed.
        ASSERT_EQ(result, "acceptable");
        ASSERT_EQ(test["flags"].items.size(), 1u);
        ASSERT_EQ(test["flags"].items[0].text, "MissingNull") << "decide this leniency first";
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_verify);
        ++counts->acceptable;
      }
    }
  }
}

TEST(Wycheproof, RsaPkcs1SignatureVectors) {
  const std::filesystem::path folder = std::filesystem::path(QV_SHARED_TESTDATA_DIR) / "wycheproof";
  // Missing vectors skip the test rather than fail it, so the suite can run without the shared
  // data.
  if (!std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "no RSA test vectors at " << folder.string();
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("rsa_signature_") && name.ends_with("_test.json")) {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no rsa_signature_*_test.json in " << folder.string();
  // directory_iterator promises no order; sorting makes the runs and their output repeatable.
  std::sort(files.begin(), files.end());
  tally counts;
  for (const auto& file : files) run_file(file, &counts);
  // Without these two checks, files whose groups hold no tests would pass without verifying
  // anything.
  EXPECT_GT(counts.valid, 0);
  EXPECT_GT(counts.invalid, 0);
  std::printf("%zu files: %d valid, %d invalid, %d acceptable (MissingNull, refused)\n",
              files.size(), counts.valid, counts.invalid, counts.acceptable);
}

// RSAES-PKCS1-v1_5 and RSAES-OAEP (SHA-1, MGF1 with SHA-1) decryption vectors: every "valid"
// ciphertext decrypts to its message through the private-key handler, loaded from the vector's
// PKCS #8 key, and every "invalid" one fails. OAEP vectors with a label fail too: the handler
// takes no label.
json load_vectors(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  json root;
  // The temporary string lives until read() returns, and the json keeps copies. The check is an
  // EXPECT because the function returns a value; after a failure the caller goes on with whatever
  // was parsed, and its own counts must still be above zero.
  EXPECT_TRUE(json_reader(buffer.str()).read(&root)) << file.string();
  return root;
}

void run_decryption_file(const std::string& name, std::uint32_t mechanism) {
  const std::filesystem::path file =
      std::filesystem::path(QV_SHARED_TESTDATA_DIR) / "wycheproof" / name;
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no " << name;
  SCOPED_TRACE(name);
  const json root = load_vectors(file);
  int valid = 0, invalid = 0;
  for (const json& group : root["testGroups"].items) {
    // Each group has its own key, so each gets a new handler, freed at the end of the iteration.
    zm::owned<zm_rsa_privkey_handler> handler;
    {
      zm_rsa_privkey_handler* raw = nullptr;
      ASSERT_EQ(ZM_new_RSA_privkey_handler(&raw), 0);
      handler.reset(raw);
    }
    const bytes pkcs8 = from_hex(group["privateKeyPkcs8"].text);
    ASSERT_EQ(handler->import_pkcs8(handler.get(), pkcs8.data(), static_cast<std::uint32_t>(pkcs8.size())), 0);
    for (const json& test : group["tests"].items) {
      const std::string& result = test["result"].text;
      SCOPED_TRACE("tcId " + test["tcId"].text + " (" + result + "): " + test["comment"].text);
      const bytes ct = from_hex(test["ct"].text);
      // The extra byte keeps the pointer on real storage when the ciphertext is empty; the length
      // passed on doesn't include it.
      std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[ct.size() + 1]);
      std::copy(ct.begin(), ct.end(), data.get());
      std::uint32_t size = 0;
      // The size query must succeed for "invalid" ciphertexts too, so a bad one shows itself only
      // in the second call, whose status is judged below.
      ASSERT_EQ(handler->decrypt(handler.get(), mechanism, data.get(),
                                 static_cast<std::uint32_t>(ct.size()), nullptr, &size), 0);
      bytes out(size);
      const zm_status s = handler->decrypt(handler.get(), mechanism, data.get(),
                                           static_cast<std::uint32_t>(ct.size()), out.data(), &size);
      // Files without a "label" member read as an empty label here. A labelled vector must fail
      // even if marked "valid", and it is then counted among the refused.
      const bool labelled = !test["label"].text.empty();
      if (result == "valid" && !labelled) {
        ASSERT_EQ(s, 0);
        // The query gave the room needed, not the message length; the second call set size to the
        // real length, so the excess must go before comparing.
        out.resize(size);
        EXPECT_EQ(out, from_hex(test["msg"].text));
        ++valid;
      } else {
        EXPECT_EQ(static_cast<std::uint32_t>(s) & 0xFFFF, zm::k_rsa_decrypt);
        ++invalid;
      }
    }
  }
  // A wrong file layout would leave both loops empty; requiring one of each outcome keeps that
  // from passing.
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
