// Certificates, keys and store folders for the platform tests, made with libcrypto.
#pragma once
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "platform/ossl_owned.h"

namespace qv_test {

using qv::owned;
using bytes = std::vector<std::uint8_t>;
// A store closed and a context freed at the end of a test, however it ends.
using store_owner = owned<qv::platform::cert_store>;
using context_owner = owned<const qv::platform::cert_context>;

// Keys are costly to make; each test program makes a few and shares them.
inline EVP_PKEY* rsa_key(int index) {
  // Each slot is filled at the first request for its index, which must be 0 to 3. The check and
  // the fill take no lock, so keys are to be requested from one thread at a time.
  static owned<EVP_PKEY> keys[4];
  owned<EVP_PKEY>& k = keys[index];
  // The bit count travels through a variadic argument that OpenSSL reads as size_t. Without the
  // cast an int would be passed, which is undefined.
  if (k == nullptr) k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  // The array keeps ownership, so callers must not free the key.
  return k.get();
}

inline EVP_PKEY* ec_key() {
  static owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return key.get();
}

// One attribute of a name, its value given as UTF-8. tag 0 lets OpenSSL choose the string type;
// otherwise the value is converted into that type (V_ASN1_BMPSTRING, V_ASN1_PRINTABLESTRING, ...),
// or with `raw` stored as the content octets unchanged. `same_rdn` joins the RDN before it.
struct attribute {
  std::string type;  // short name or dotted number
  std::string value;
  int tag = 0;
  bool raw = false;
  bool same_rdn = false;
};

// Builds the entry in one of three ways: OpenSSL picks the type, the octets go in as they are, or
// the UTF-8 is converted to the requested type first.
inline owned<X509_NAME_ENTRY> make_entry(const attribute& a) {
  owned<ASN1_OBJECT> obj(OBJ_txt2obj(a.type.c_str(), 0));
  EXPECT_NE(obj, nullptr) << a.type;
  const auto* value = reinterpret_cast<const unsigned char*>(a.value.data());
  // The length is passed explicitly, so a NUL inside the value is kept.
  const int len = static_cast<int>(a.value.size());
  if (a.tag == 0) {
    return owned<X509_NAME_ENTRY>(X509_NAME_ENTRY_create_by_OBJ(nullptr, obj.get(), MBSTRING_UTF8, value, len));
  }
  // A plain type tag, unlike MBSTRING_UTF8, makes OpenSSL copy the octets without checking them.
  // That is how a lone E9 gets into a TeletexString.
  if (a.raw) {
    return owned<X509_NAME_ENTRY>(X509_NAME_ENTRY_create_by_OBJ(nullptr, obj.get(), a.tag, value, len));
  }
  ASN1_STRING* converted = nullptr;
  // The mask allows just the requested type, so a value that does not fit it fails instead of
  // landing in another type. "Conceição" as a BMPString becomes 9 characters of two octets, 18 in
  // all.
  EXPECT_GT(ASN1_mbstring_copy(&converted, value, len, MBSTRING_UTF8, ASN1_tag2bit(a.tag)), 0) << a.value;
  // Frees the converted string on return, which is fine because the entry takes its own copy of
  // the data.
  owned<ASN1_STRING> holder(converted);
  return owned<X509_NAME_ENTRY>(X509_NAME_ENTRY_create_by_OBJ(
      nullptr, obj.get(), a.tag, ASN1_STRING_get0_data(converted), ASN1_STRING_length(converted)));
}

inline owned<X509_NAME> make_name(const std::vector<attribute>& attributes) {
  owned<X509_NAME> name(X509_NAME_new());
  for (const attribute& a : attributes) {
    owned<X509_NAME_ENTRY> entry = make_entry(a);
    EXPECT_NE(entry, nullptr) << a.type;
    // Position -1 appends. A set argument of 0 starts a new RDN and -1 joins the last one, so O,
    // CN and OU with same_rdn give two RDNs. The name stores a copy, and the local entry is freed
    // on each pass.
    EXPECT_EQ(X509_NAME_add_entry(name.get(), entry.get(), -1, a.same_rdn ? -1 : 0), 1);
  }
  return name;
}

// Tests fill this with designated initializers, which must follow declaration order, so moving a
// field breaks callers. The key pointers are borrowed.
struct cert_spec {
  std::vector<attribute> subject = {{"CN", "Test"}};
  std::optional<std::vector<attribute>> issuer = std::nullopt;  // none: self-issued
  EVP_PKEY* key = nullptr;                       // the subject's key; none: rsa_key(0)
  EVP_PKEY* signer = nullptr;                    // none: the subject's own key
  std::int64_t serial = 1;
  bytes serial_content = {};                     // when set: the serial's content octets
  long not_before = -3600;                       // seconds from now
  long not_after = 365L * 24 * 3600;
  std::optional<bytes> subject_key_id = std::nullopt;
  std::optional<bytes> authority_key_id = std::nullopt;
};

inline owned<ASN1_STRING> octets(const bytes& b) {
  owned<ASN1_STRING> s(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(s.get(), b.data(), static_cast<int>(b.size()));
  return s;
}

// The issuer name and the signing key are chosen independently and not checked against each other,
// so a test can make a certificate whose named issuer did not sign it.
inline bytes make_cert(const cert_spec& spec) {
  owned<X509> x(X509_new());
  // Version numbers are encoded from zero, so 2 means v3, which extensions require.
  X509_set_version(x.get(), 2);
  if (spec.serial_content.empty()) {
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), spec.serial);
  } else {
    // Through the content octets, so a test picks the exact DER (sign octet included).
    bytes der = {0x02, static_cast<std::uint8_t>(spec.serial_content.size())};
    // The content 00 FF 0A becomes 02 03 00 FF 0A. The length is a single octet, so the content
    // must stay under 128 octets.
    der.insert(der.end(), spec.serial_content.begin(), spec.serial_content.end());
    // Parsing advances this pointer, so it is kept apart from the vector's own.
    const unsigned char* p = der.data();
    owned<ASN1_STRING> serial(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(serial, nullptr);
    X509_set_serialNumber(x.get(), serial.get());
  }
  owned<X509_NAME> subject = make_name(spec.subject);
  owned<X509_NAME> issuer = make_name(spec.issuer ? *spec.issuer : spec.subject);
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), issuer.get());
  // Both ends are counted from one reading of the clock, so offsets of -100 and 100 lie exactly
  // 200 seconds apart.
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, spec.not_before, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, spec.not_after, &now);
  EVP_PKEY* key = spec.key != nullptr ? spec.key : rsa_key(0);
  X509_set_pubkey(x.get(), key);
  if (spec.subject_key_id) {
    owned<ASN1_STRING> ski = octets(*spec.subject_key_id);
    X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT);
  }
  if (spec.authority_key_id) {
    owned<AUTHORITY_KEYID> aki(AUTHORITY_KEYID_new());
    // The AUTHORITY_KEYID frees its keyid itself, so ownership is released to it. Keeping it here
    // too would free the string twice.
    aki->keyid = octets(*spec.authority_key_id).release();
    X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_DEFAULT);
  }
  EVP_PKEY* signer = spec.signer != nullptr ? spec.signer : key;
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  EXPECT_GT(X509_sign(x.get(), signer, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is why OPENSSL_free
  // follows. A failed encoding gives an empty vector.
  const int n = i2d_X509(x.get(), &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The label is written as given and the bytes are not checked against it, so a test can produce a
// key block that holds no key.
inline std::string pem_of(const bytes& der, const char* label = "CERTIFICATE") {
  owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied before the BIO goes.
  return std::string(data, static_cast<std::size_t>(n));
}

enum class key_form { pkcs8_pem, pkcs8_der, pkcs1_pem, pkcs1_der, pkcs8_encrypted_pem,
                      pkcs8_encrypted_der, legacy_encrypted_pem };

// The result is PEM text or binary DER depending on the form, held in a string either way so that
// write_file takes both.
inline std::string key_file(EVP_PKEY* key, key_form form) {
  owned<BIO> bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* aes = EVP_aes_256_cbc();
  // A writable array because the PKCS #8 writers take a non-const char pointer. The length 6
  // passed below leaves out the NUL.
  char pass[] = "secret";
  switch (form) {
    case key_form::pkcs8_pem:
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case key_form::pkcs8_der:
      i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case key_form::pkcs1_pem:
      // The traditional form depends on the key type: it is PKCS #1 for an RSA key, but not for an
      // EC key.
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case key_form::pkcs1_der:
      i2d_PrivateKey_bio(bio.get(), key);
      break;
    case key_form::pkcs8_encrypted_pem:
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, aes, pass, 6, nullptr, nullptr);
      break;
    case key_form::pkcs8_encrypted_der:
      i2d_PKCS8PrivateKey_bio(bio.get(), key, aes, pass, 6, nullptr, nullptr);
      break;
    case key_form::legacy_encrypted_pem:
      // Here the encryption is described in the PEM headers around the traditional key, not inside
      // a PKCS #8 structure.
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, aes, reinterpret_cast<unsigned char*>(pass), 6,
                                           nullptr, nullptr);
      break;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Truncating keeps an existing file's inode, so this rewrites in place. Tests that need another
  // inode write a second file and rename it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
inline void write_file(const std::filesystem::path& path, const bytes& b) {
  write_file(path, std::string(b.begin(), b.end()));
}

// Copies the octets, so the result stays usable after the context is freed.
inline bytes encoded_of(const qv::platform::cert_context* c) {
  return bytes(c->encoded, c->encoded + c->encoded_len);
}

// A temporary QUORVEX_CERTSTORE with QUORVEX_SYSTEM_ROOTS=0, removed at the end of the test.
class store_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in this very string, which then holds the folder's
    // real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-certstore-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("QUORVEX_CERTSTORE", root_.c_str(), 1);
    setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(root_, ignored);
    unsetenv("QUORVEX_CERTSTORE");
    // Set by some tests rather than by SetUp, and cleared here so that their bundle does not reach
    // the next test.
    unsetenv("SSL_CERT_FILE");
  }

  std::filesystem::path folder(const char* store) {
    const std::filesystem::path p = root_ / store;
    // Succeeds when the folder is already there, so a test may ask for the same store repeatedly.
    std::filesystem::create_directories(p);
    return p;
  }

  // The encodings of every certificate of the store, in its order.
  std::vector<bytes> list(const char* store_name, std::vector<std::string>* files = nullptr) {
    std::vector<bytes> out;
    qv::platform::store_handle store = qv::platform::open_system_store(store_name);
    EXPECT_NE(store, nullptr);
    const qv::platform::cert_context* c = nullptr;
    // Passing the previous context back frees it, so its octets and file name are copied inside
    // the loop. At the end c is null and nothing is left to free.
    while ((c = qv::platform::find_certificate_in_store(store, qv::platform::k_cert_find_any, nullptr, c))) {
      out.push_back(encoded_of(c));
      // Added in step with the encodings, so both lists share their indexes. A file holding two
      // certificates appears twice.
      if (files != nullptr) files->emplace_back(c->file_name);
    }
    qv::platform::close_store(store, 0);
    return out;
  }

  std::filesystem::path root_;
};

}  // namespace qv_test
