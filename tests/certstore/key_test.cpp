// The "MY" store's key files, their acquisition, and the two signing interfaces, with libcrypto's
// verification of every signature made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pki_util.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

// The toolkit's generator, watched: this program's definition takes the place of libcrypto's for
// the code linked into it, and while a test watches, it counts the passes of each length.
namespace {
// The flag is atomic but the vector beside it has no lock, so watching must be on only while a
// single thread calls the generator. The wipe test turns it on around one acquisition; the test
// that signs from several threads leaves it off.
std::atomic<bool> g_watching{false};
std::vector<std::size_t> g_pass_lengths;
}  // namespace

// The C linkage and the exact signature let this definition stand in for the library's own. It
// must still pass every call on, since keys and signatures made elsewhere in the program need real
// random octets.
extern "C" int RAND_bytes_ex(OSSL_LIB_CTX* context, unsigned char* buffer, size_t length,
                             unsigned int strength) {
  using real_t = int (*)(OSSL_LIB_CTX*, unsigned char*, size_t, unsigned int);
  // RTLD_NEXT asks for the next definition after this one in the search order; a lookup by plain
  // name could find this function again and recurse without end. As a static local it is resolved
  // once, on the first call, even with several threads calling.
  static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "RAND_bytes_ex"));
  if (g_watching) g_pass_lengths.push_back(length);
  return real(context, buffer, length, strength);
}

namespace {

using namespace qv::platform;
using namespace qv_test;

constexpr std::uint32_t k_list_flags =
    k_crypt_acquire_prefer_ncrypt_key_flag | k_crypt_acquire_compare_key_flag;  // 0x20004

// Releases a key the way its spec asks for.
void release_key(key_handle key, std::uint32_t spec) {
  // The spec that came with the handle tells which interface owns it, and the two release calls
  // report differently: a status that is 0 on success here, a boolean in the other branch. Handing
  // a handle to the wrong interface is refused and releases nothing, as the signing tests check.
  if (spec == k_cert_ncrypt_key_spec) {
    EXPECT_EQ(ncrypt_free_object(key), 0u);
  } else {
    EXPECT_TRUE(crypt_release_context(key, 0));
  }
}

bytes digest_of(const EVP_MD* md, const std::string& text) {
  bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
  return out;
}

// libcrypto's verdict on an RSASSA-PKCS1-v1_5 signature (most significant octet first).
bool rsa_verifies(EVP_PKEY* key, const EVP_MD* md, const bytes& digest, const bytes& signature) {
  // The digest is verified as it stands, without hashing again. Naming the digest algorithm makes
  // the check cover the algorithm identifier inside the PKCS #1 block as well as the octets.
  // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for an error, hence
  // the comparisons with 1.
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

class key_test : public store_fixture {
 protected:
  std::filesystem::path my() { return folder("MY"); }

  // B.pem with the certificate of `key`, and the key file `key_name` in `form`.
  void add(const std::string& base, EVP_PKEY* key, const char* key_suffix, key_form form,
           EVP_PKEY* file_key = nullptr, cert_spec spec = {}) {
    // The key and subject of the caller's spec are overwritten, so it serves just for the other
    // certificate fields. The common name and the file stem are both `base`, which is what lets
    // find() look a certificate up by the name under which its files were written.
    spec.key = key;
    spec.subject = {{"CN", base}};
    write_file(my() / (base + ".pem"), pem_of(make_cert(spec)));
    // A null suffix leaves the certificate without a key file. A file_key puts a key beside a
    // certificate it does not belong to: the "mismatch" entry has the certificate of rsa_key(0)
    // and the file of rsa_key(1).
    if (key_suffix != nullptr) write_file(my() / (base + key_suffix), key_file(file_key ? file_key : key, form));
  }

  // The certificate named CN=base in MY, kept after the store is closed.
  const cert_context* find(const std::string& base, std::uint32_t type = k_cert_find_any) {
    // The store closes when this function returns, while the context found goes on living and
    // belongs to the caller, so the tests wrap it in a context_owner at once.
    store_owner store{open_system_store("MY")};
    const std::uint32_t x500 = k_cert_x500_name_str;
    const cert_context* c = nullptr;
    // Passing the last context back in continues the search after it; with null it starts from the
    // beginning. When the search runs out, c is null and the function returns null.
    while ((c = find_certificate_in_store(store.get(), type, nullptr, c))) {
      char name[256];
      get_name_string(c, k_cert_name_rdn_type, 0, &x500, name, sizeof name);
      if (name == "CN=" + base) return c;
    }
    return nullptr;
  }

  // Returns 0 when the key could be acquired, releasing it again at once, and otherwise the last
  // error of the failed call. Tests can therefore compare one number for both outcomes.
  std::uint32_t acquire_error(const std::string& base, std::uint32_t flags = k_list_flags) {
    context_owner c{find(base)};
    EXPECT_NE(c.get(), nullptr) << base;
    key_handle key = nullptr;
    std::uint32_t spec = 0;
    bool must_free = false;
    // Cleared first so that a code left by an earlier call cannot be taken for the result of this
    // one.
    set_last_error(0);
    if (acquire_certificate_private_key(c.get(), flags, nullptr, &key, &spec, &must_free)) {
      EXPECT_TRUE(must_free);
      release_key(key, spec);
      return 0;
    }
    return get_last_error();
  }
};

TEST_F(key_test, has_private_key_offers_certificates_with_a_key_file) {
  add("with key", rsa_key(0), ".key", key_form::pkcs8_pem);
  add("with capi key", rsa_key(1), ".capi.key", key_form::pkcs8_pem);
  add("with capi signature key", rsa_key(2), ".capi-signature.key", key_form::pkcs8_pem);
  add("without key", rsa_key(3), nullptr, key_form::pkcs8_pem);
  // A key file with no certificate of the same stem must not produce an entry, because the search
  // runs over certificates and not over keys.
  write_file(my() / "orphan.key", key_file(rsa_key(3), key_form::pkcs8_pem));
  std::vector<std::string> found;
  store_owner store{open_system_store("MY")};
  const cert_context* c = nullptr;
  while ((c = find_certificate_in_store(store.get(), k_cert_find_has_private_key, nullptr, c))) {
    found.emplace_back(c->file_name);
  }
  // The expected order is that of the file names, not of creation: "with key.pem" was written
  // first and comes last, since "c" sorts before "k".
  EXPECT_EQ(found, (std::vector<std::string>{"with capi key.pem", "with capi signature key.pem", "with key.pem"}));
  EXPECT_EQ(acquire_error("without key"), k_nte_bad_keyset);
}

TEST_F(key_test, key_files_and_their_specs) {
  struct spec_case {
    const char* suffix;
    std::uint32_t spec;
  };
  for (const spec_case& k : {spec_case{".key", k_cert_ncrypt_key_spec}, {".capi.key", k_at_keyexchange},
                             {".capi-signature.key", k_at_signature}}) {
    // The suffix becomes part of the stem, so the cases cannot pick up one another's key files.
    // For ".capi.key" the certificate is "spec.capi.key.pem" and its key "spec.capi.key.capi.key".
    const std::string base = std::string("spec") + k.suffix;
    add(base, rsa_key(0), k.suffix, key_form::pkcs8_pem);
    context_owner c{find(base)};
    key_handle key = nullptr;
    std::uint32_t spec = 0;
    ASSERT_TRUE(
        acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr))
        << base;
    EXPECT_EQ(spec, k.spec) << base;
    release_key(key, spec);
  }
  // The first present wins: the CNG key before the CryptoAPI ones.
  add("both", rsa_key(0), ".capi.key", key_form::pkcs8_pem);
  // Written after the CryptoAPI file, so the result below shows that the suffix decides and not
  // which file came first.
  write_file(my() / "both.key", key_file(rsa_key(0), key_form::pkcs8_pem));
  context_owner c{find("both")};
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr));
  EXPECT_EQ(spec, k_cert_ncrypt_key_spec);
  release_key(key, spec);
}

// The bytes of a key file are a secret: once decoded they are wiped by the system's rule (three
// passes of the generator over the whole buffer, then a cleansing pass) before they are freed.
TEST_F(key_test, a_key_file_is_wiped_by_the_system_rule_once_decoded) {
  add("wiped", rsa_key(0), ".key", key_form::pkcs8_pem);
  // The length of the file is the mark by which its wiping is recognised: the generator may be
  // called for other purposes during the acquisition, and counting just the requests of this
  // length leaves those out.
  const auto file_len = static_cast<std::size_t>(std::filesystem::file_size(my() / "wiped.key"));
  context_owner c{find("wiped")};
  ASSERT_NE(c.get(), nullptr);
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  // The certificate has been found already, so nothing from the search is recorded. The list is
  // emptied before the flag goes up, which keeps the count to this one acquisition.
  g_pass_lengths.clear();
  g_watching = true;
  const bool acquired =
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr);
  // Lowered before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the watch on for the tests that follow.
  g_watching = false;
  ASSERT_TRUE(acquired);
  release_key(key, spec);
  EXPECT_EQ(std::count(g_pass_lengths.begin(), g_pass_lengths.end(), file_len), 3) << file_len;
}

TEST_F(key_test, key_forms) {
  struct form_case {
    const char* name;
    EVP_PKEY* key;
    key_form form;
    std::uint32_t error;
  };
  // The same acquisition has to recognise each encoding from the contents, since all these files
  // end in ".key". For the elliptic curve key the traditional form is SEC1 rather than PKCS #1,
  // although the enumerator is the same.
  const form_case cases[] = {
      {"pkcs8 pem", rsa_key(0), key_form::pkcs8_pem, 0},
      {"pkcs8 der", rsa_key(0), key_form::pkcs8_der, 0},
      {"pkcs1 pem", rsa_key(0), key_form::pkcs1_pem, 0},
      {"pkcs1 der", rsa_key(0), key_form::pkcs1_der, 0},
      {"ec pkcs8 pem", ec_key(), key_form::pkcs8_pem, 0},
      {"ec sec1 der", ec_key(), key_form::pkcs1_der, 0},
      // Refused through the declining passphrase callback, never a prompt.
      {"encrypted pkcs8 pem", rsa_key(0), key_form::pkcs8_encrypted_pem, k_nte_bad_keyset},
      {"encrypted pkcs8 der", rsa_key(0), key_form::pkcs8_encrypted_der, k_nte_bad_keyset},
      {"encrypted legacy pem", rsa_key(0), key_form::legacy_encrypted_pem, k_nte_bad_keyset},
  };
  for (const form_case& k : cases) add(k.name, k.key, ".key", k.form);
  write_file(my() / "garbage.pem", pem_of(make_cert({.subject = {{"CN", "garbage"}}})));
  write_file(my() / "garbage.key", std::string("not a key"));
  // A passphrase waiting on standard input must not be read.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "secret\n", 7), 7);
  // Standard input is duplicated first so that it can be put back after the loop. Between the two
  // dup2 calls the checks are EXPECT and not ASSERT: an early return there would leave the pipe as
  // standard input for the rest of the program.
  const int saved_stdin = dup(0);
  dup2(pipe_fds[0], 0);
  for (const form_case& k : cases) EXPECT_EQ(acquire_error(k.name), k.error) << k.name;
  EXPECT_EQ(acquire_error("garbage"), k_nte_bad_keyset);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(key_test, flags_decide_which_keys_are_given) {
  add("cng", rsa_key(0), ".key", key_form::pkcs8_pem);
  add("capi", rsa_key(0), ".capi.key", key_form::pkcs8_pem);
  // The certificate carries the first key and the file the second. With the comparison flag that
  // is a bad public key; without it the acquisition succeeds, so the flag alone makes the
  // difference.
  add("mismatch", rsa_key(0), ".key", key_form::pkcs8_pem, rsa_key(1));
  EXPECT_EQ(acquire_error("mismatch"), k_nte_bad_public_key);
  EXPECT_EQ(acquire_error("mismatch", k_crypt_acquire_prefer_ncrypt_key_flag), 0u);  // not compared
  EXPECT_EQ(acquire_error("cng", 0), k_nte_bad_keyset);  // a CNG key needs an ncrypt flag
  EXPECT_EQ(acquire_error("cng", k_crypt_acquire_allow_ncrypt_key_flag), 0u);
  EXPECT_EQ(acquire_error("cng", k_crypt_acquire_only_ncrypt_key_flag), 0u);
  // A CryptoAPI key is given without any flag, while the "only ncrypt" flag refuses it. This is
  // the reverse of the CNG key above, which is refused with no flag and given with any of the
  // ncrypt ones.
  EXPECT_EQ(acquire_error("capi", 0), 0u);
  EXPECT_EQ(acquire_error("capi", k_crypt_acquire_only_ncrypt_key_flag), k_nte_bad_keyset);

  context_owner c{find("cng")};
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  // Three argument rules follow: the parameter after the flags must be null, the place for the key
  // must not be, and the certificate must not be. The error code read afterwards is that of the
  // last call, with the null certificate.
  int parameter = 0;
  EXPECT_FALSE(
      acquire_certificate_private_key(c.get(), k_list_flags, &parameter, &key, &spec, nullptr));
  EXPECT_FALSE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, nullptr, &spec, nullptr));
  EXPECT_FALSE(acquire_certificate_private_key(nullptr, k_list_flags, nullptr, &key, &spec, nullptr));
  EXPECT_EQ(get_last_error(), k_error_invalid_parameter);
}

// One digest as three interfaces know it: the name that CNG padding takes, the algorithm number
// for a CryptoAPI hash, and libcrypto's method. The method is held as a function so that the table
// can be a plain constant.
struct hash_case {
  const char* cng_name;
  std::uint32_t calg;
  const EVP_MD* (*md)();
};
// Positions matter: the signing context test picks entries by index, with 1 for SHA256, 0 for SHA1
// and 3 for SHA512.
const hash_case k_hashes[] = {
    {"SHA1", k_calg_sha1, EVP_sha1},
    {"SHA256", k_calg_sha_256, EVP_sha256},
    {"SHA384", k_calg_sha_384, EVP_sha384},
    {"SHA512", k_calg_sha_512, EVP_sha512},
};

TEST_F(key_test, cng_rsa_signatures_verify) {
  add("rsa", rsa_key(0), ".key", key_form::pkcs8_pem);
  context_owner c{find("rsa")};
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr));
  for (const hash_case& h : k_hashes) {
    const bytes digest = digest_of(h.md(), "content");
    const bcrypt_pkcs1_padding_info padding{h.cng_name};
    const auto len = static_cast<std::uint32_t>(digest.size());
    std::uint32_t size = 0;
    // A null buffer asks for the size without signing. An RSA signature is as long as the modulus,
    // so the 256 octets expected below mean a key of 2048 bits.
    ASSERT_EQ(ncrypt_sign_hash(key, &padding, digest.data(), len, nullptr, 0, &size, k_bcrypt_pad_pkcs1), 0u);
    EXPECT_EQ(size, 256u);
    bytes signature(size);
    std::uint32_t written = 0;
    // One octet short, 255 for 256, must be refused with its own code; the same call with the full
    // size then succeeds, so a refusal does not spoil the key handle.
    EXPECT_EQ(ncrypt_sign_hash(key, &padding, digest.data(), len, signature.data(), size - 1, &written,
                               k_bcrypt_pad_pkcs1), k_nte_buffer_too_small);
    ASSERT_EQ(ncrypt_sign_hash(key, &padding, digest.data(), len, signature.data(), size, &written,
                               k_bcrypt_pad_pkcs1), 0u) << h.cng_name;
    EXPECT_EQ(written, size);
    EXPECT_TRUE(rsa_verifies(rsa_key(0), h.md(), digest, signature)) << h.cng_name;
  }
  const bytes digest = digest_of(EVP_sha256(), "content");
  const auto len = static_cast<std::uint32_t>(digest.size());
  std::uint32_t size = 0;
  const bcrypt_pkcs1_padding_info sha256{"SHA256"};
  const bcrypt_pkcs1_padding_info unknown{"SHA3-256"};
  // The digest length must fit the named algorithm: 31 octets are passed here where SHA256 has 32.
  // The size query is enough to trigger this check, so the refusals below need no signature
  // buffer.
  EXPECT_EQ(ncrypt_sign_hash(key, &sha256, digest.data(), len - 1, nullptr, 0, &size, k_bcrypt_pad_pkcs1),
            k_nte_invalid_parameter);  // not a SHA-256 digest
  EXPECT_EQ(ncrypt_sign_hash(key, &unknown, digest.data(), len, nullptr, 0, &size, k_bcrypt_pad_pkcs1),
            k_nte_invalid_parameter);
  EXPECT_EQ(ncrypt_sign_hash(key, nullptr, digest.data(), len, nullptr, 0, &size, k_bcrypt_pad_pkcs1),
            k_nte_invalid_parameter);
  EXPECT_EQ(ncrypt_sign_hash(key, &sha256, digest.data(), len, nullptr, 0, &size, 0), k_nte_invalid_parameter);
  // PSS is a padding known but not offered and gets a different code from the unknown flag bits in
  // the next check, so a caller can tell the two apart.
  EXPECT_EQ(ncrypt_sign_hash(key, &sha256, digest.data(), len, nullptr, 0, &size, k_bcrypt_pad_pss),
            k_nte_not_supported);
  EXPECT_EQ(ncrypt_sign_hash(key, &sha256, digest.data(), len, nullptr, 0, &size, 0x1000), k_nte_bad_flags);
  // A CNG key is no CryptoAPI provider.
  hash_handle hash = nullptr;
  EXPECT_FALSE(crypt_create_hash(key, k_calg_sha_256, 0, 0, &hash));
  EXPECT_EQ(get_last_error(), k_error_invalid_handle);
  // The refused release must leave the key alive, because the proper one on the next line is
  // expected to succeed.
  EXPECT_FALSE(crypt_release_context(key, 0));
  EXPECT_EQ(ncrypt_free_object(key), 0u);
  EXPECT_EQ(ncrypt_free_object(nullptr), k_nte_invalid_handle);
}

TEST_F(key_test, an_ec_key_is_acquired_but_refuses_pkcs1) {
  add("ec", ec_key(), ".key", key_form::pkcs8_pem);
  context_owner c{find("ec")};
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr));
  const bytes digest = digest_of(EVP_sha256(), "content");
  const auto len = static_cast<std::uint32_t>(digest.size());
  const bcrypt_pkcs1_padding_info sha256{"SHA256"};
  std::uint32_t size = 0;
  EXPECT_EQ(ncrypt_sign_hash(key, &sha256, digest.data(), len, nullptr, 0, &size, k_bcrypt_pad_pkcs1),
            k_nte_not_supported);
  // Without padding: ECDSA, r and s of 32 octets each.
  ASSERT_EQ(ncrypt_sign_hash(key, nullptr, digest.data(), len, nullptr, 0, &size, 0), 0u);
  // Asserted rather than expected, since the code below reads 32 octets from offset 0 and 32 from
  // offset 32.
  ASSERT_EQ(size, 64u);
  bytes rs(size);
  ASSERT_EQ(ncrypt_sign_hash(key, nullptr, digest.data(), len, rs.data(), size, &size, 0), 0u);
  owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // libcrypto verifies ECDSA signatures in DER, while the signing call gives r and s side by side,
  // so the pair is rebuilt here. ECDSA_SIG_set0 takes ownership of both numbers; freeing sig frees
  // them too.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself and returns its length, which is why
  // the test ends with OPENSSL_free.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ec_key(), nullptr));
  EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(), digest.size()), 1);
  OPENSSL_free(der);
  release_key(key, spec);
}

TEST_F(key_test, cryptoapi_keys_sign_under_their_own_spec_least_significant_octet_first) {
  // Both entries hold the same key pair in different encodings, so the differing specs can come
  // only from the suffixes.
  add("exchange", rsa_key(1), ".capi.key", key_form::pkcs1_pem);
  add("signature", rsa_key(1), ".capi-signature.key", key_form::pkcs8_der);
  struct spec_case {
    const char* name;
    std::uint32_t own;
    std::uint32_t other;
  };
  for (const spec_case& k : {spec_case{"exchange", k_at_keyexchange, k_at_signature},
                             {"signature", k_at_signature, k_at_keyexchange}}) {
    context_owner c{find(k.name)};
    key_handle provider = nullptr;
    std::uint32_t spec = 0;
    ASSERT_TRUE(
        acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &provider, &spec, nullptr));
    ASSERT_EQ(spec, k.own);
    for (const hash_case& h : k_hashes) {
      const bytes digest = digest_of(h.md(), "content");
      hash_handle hash = nullptr;
      ASSERT_TRUE(crypt_create_hash(provider, h.calg, 0, 0, &hash));
      // The hash object is given a finished digest instead of data to hash, so this signature and
      // libcrypto's verification work on the same octets.
      ASSERT_TRUE(crypt_set_hash_param(hash, k_hp_hashval, digest.data(), static_cast<std::uint32_t>(digest.size()), 0));
      std::uint32_t size = 0;
      ASSERT_TRUE(crypt_sign_hash(hash, spec, nullptr, 0, nullptr, &size));
      EXPECT_EQ(size, 256u);
      // The provider holds a key for one spec alone. Asking for the other finds no key, though the
      // hash and the provider are both valid.
      EXPECT_FALSE(crypt_sign_hash(hash, k.other, nullptr, 0, nullptr, &size));
      EXPECT_EQ(get_last_error(), k_nte_no_key);
      bytes signature(size);
      // Here the size argument is both input and output: it goes in as 255, the call fails with
      // "more data", and it comes back as the 256 needed. It is a separate variable so that size
      // keeps the right value for the real call.
      std::uint32_t small = size - 1;
      EXPECT_FALSE(crypt_sign_hash(hash, spec, nullptr, 0, signature.data(), &small));
      EXPECT_EQ(get_last_error(), k_error_more_data);
      EXPECT_EQ(small, size);
      ASSERT_TRUE(crypt_sign_hash(hash, spec, nullptr, 0, signature.data(), &size)) << h.cng_name;
      EXPECT_FALSE(rsa_verifies(rsa_key(1), h.md(), digest, signature));  // as written: reversed
      // CryptoAPI gives the signature least significant octet first, while libcrypto expects the
      // most significant first. The same octets fail before this reversal and verify after it.
      std::reverse(signature.begin(), signature.end());
      EXPECT_TRUE(rsa_verifies(rsa_key(1), h.md(), digest, signature)) << k.name << " " << h.cng_name;
      EXPECT_TRUE(crypt_destroy_hash(hash));
    }
    const bcrypt_pkcs1_padding_info sha256{"SHA256"};
    std::uint32_t size = 0;
    const bytes digest = digest_of(EVP_sha256(), "content");
    EXPECT_EQ(ncrypt_sign_hash(provider, &sha256, digest.data(), 32, nullptr, 0, &size, k_bcrypt_pad_pkcs1),
              k_nte_invalid_handle);
    // An ncrypt free of a CryptoAPI provider is refused and must not release it, as the correct
    // release on the next line still has to work.
    EXPECT_EQ(ncrypt_free_object(provider), k_nte_invalid_handle);
    EXPECT_TRUE(crypt_release_context(provider, 0));
  }
}

TEST_F(key_test, cryptoapi_hash_refusals_and_lifetimes) {
  add("capi", rsa_key(1), ".capi.key", key_form::pkcs8_pem);
  context_owner c{find("capi")};
  key_handle provider = nullptr;
  std::uint32_t spec = 0;
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &provider, &spec, nullptr));
  hash_handle hash = nullptr;
  EXPECT_FALSE(crypt_create_hash(provider, 0x8001, 0, 0, &hash));
  EXPECT_EQ(get_last_error(), k_nte_bad_algid);
  EXPECT_FALSE(crypt_create_hash(provider, k_calg_sha_256, 0, 1, &hash));
  EXPECT_EQ(get_last_error(), k_nte_bad_flags);
  ASSERT_TRUE(crypt_create_hash(provider, k_calg_sha_256, 0, 0, &hash));
  // The digest of no data is what the hash stands for at the end of this test. It also serves as
  // the input of the refused calls, first with 20 octets where SHA-256 needs 32, then with a
  // parameter number other than the hash value's.
  const bytes digest = digest_of(EVP_sha256(), "");
  EXPECT_FALSE(crypt_set_hash_param(hash, k_hp_hashval, digest.data(), 20, 0));
  EXPECT_EQ(get_last_error(), k_nte_bad_len);
  EXPECT_FALSE(crypt_set_hash_param(hash, 1, digest.data(), 32, 0));
  EXPECT_EQ(get_last_error(), k_nte_bad_type);
  EXPECT_FALSE(crypt_release_context(provider, 1));
  EXPECT_EQ(get_last_error(), k_nte_bad_flags);
  // The hash keeps its provider: released first, the hash still signs.
  EXPECT_TRUE(crypt_release_context(provider, 0));
  // The buffer size is given directly, without a query first, so the signing call is the first use
  // of the hash after its provider handle was released.
  std::uint32_t size = 256;
  bytes signature(size);
  ASSERT_TRUE(crypt_sign_hash(hash, spec, nullptr, 0, signature.data(), &size));  // no value: of no data
  std::reverse(signature.begin(), signature.end());
  EXPECT_TRUE(rsa_verifies(rsa_key(1), EVP_sha256(), digest, signature));
  EXPECT_TRUE(crypt_destroy_hash(hash));
  EXPECT_FALSE(crypt_destroy_hash(nullptr));
  EXPECT_EQ(get_last_error(), k_error_invalid_handle);
}

TEST_F(key_test, a_key_file_rewritten_in_place_is_seen_even_with_its_time_put_back) {
  add("cached", rsa_key(0), ".key", key_form::pkcs8_pem);
  const auto key_path = my() / "cached.key";
  EXPECT_EQ(acquire_error("cached"), 0u);  // decoded, and kept for the file as it is
  struct stat before {};
  ASSERT_EQ(stat(key_path.c_str(), &before), 0);

  // Found before the file changes but not used to acquire a key yet. The acquisition on the next
  // line goes through a context of its own, so this one still has nothing decoded when the changed
  // file is met.
  context_owner kept{find("cached")};
  EXPECT_EQ(acquire_error("cached"), 0u);

  // Same file, same size, same modification time, other octets: its status-change time tells.
  std::string text = key_file(rsa_key(0), key_form::pkcs8_pem);
  // The first and last 40 characters stay, which covers the PEM header line of 28 characters and
  // the footer of 26 with their line ends. What lies between no longer decodes as a key, while the
  // length stays the same.
  std::fill(text.begin() + 40, text.end() - 40, 'A');
  // Opened without truncation and written from offset 0, the file keeps its identity and size;
  // replacing it by a new one would show in more than its times.
  const int fd = open(key_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // futimens takes the access time first and the modification time second. Setting them updates
  // the status-change time, which a program cannot put back this way, so it is the trace that
  // remains.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  EXPECT_EQ(acquire_error("cached"), k_nte_bad_keyset);

  // A context found earlier that never decoded its key meets the changed file as well.
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  ASSERT_NE(kept.get(), nullptr);
  EXPECT_FALSE(
      acquire_certificate_private_key(kept.get(), k_list_flags, nullptr, &key, &spec, nullptr));
}

TEST_F(key_test, a_context_that_decoded_its_key_keeps_it) {
  add("kept", rsa_key(0), ".key", key_form::pkcs8_pem);
  context_owner c{find("kept")};
  key_handle key = nullptr;
  std::uint32_t spec = 0;
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr));
  release_key(key, spec);
  // With the file gone, the second acquisition can succeed only from what the context kept from
  // the first. Releasing the first handle did not discard it.
  std::filesystem::remove(my() / "kept.key");
  ASSERT_TRUE(
      acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr));
  release_key(key, spec);
}

// One CNG signature of "content" under the digest named name, verified with key_pair.
bool signs_as(key_handle key, const hash_case& h, EVP_PKEY* key_pair) {
  const bytes digest = digest_of(h.md(), "content");
  const bcrypt_pkcs1_padding_info padding{h.cng_name};
  // Sized for the 2048-bit RSA keys of these tests. A failed signing call ends the expression
  // before the verification, so the result is false for either failure.
  bytes signature(256);
  std::uint32_t n = 0;
  return ncrypt_sign_hash(key, &padding, digest.data(), static_cast<std::uint32_t>(digest.size()),
                          signature.data(), 256, &n, k_bcrypt_pad_pkcs1) == 0 &&
         rsa_verifies(key_pair, h.md(), digest, signature);
}

// The signing contexts made for a key are reused by later handles of the same key, each for its
// own digest, and never by a handle of another key of the same file: a context that kept the key
// it decoded before the file was given another key still signs with the key it kept.
TEST_F(key_test, signing_contexts_serve_their_own_key_and_digest) {
  add("renewed", rsa_key(0), ".key", key_form::pkcs8_pem);
  context_owner first{find("renewed")};
  for (int round = 0; round < 2; ++round) {
    // SHA256 comes back after two other digests, and the whole series runs twice, each time with a
    // fresh handle. A reused signing context still set for the previous digest would make a
    // verification fail.
    for (const hash_case& h : {k_hashes[1], k_hashes[0], k_hashes[3], k_hashes[1]}) {
      key_handle key = nullptr;
      std::uint32_t spec = 0;
      ASSERT_TRUE(acquire_certificate_private_key(first.get(), k_list_flags, nullptr, &key, &spec,
                                                  nullptr));
      EXPECT_TRUE(signs_as(key, h, rsa_key(0))) << h.cng_name << " round " << round;
      release_key(key, spec);
    }
  }
  // Another key in the file: a context found now signs with it (without the comparison, which
  // the certificate of the first key would refuse); the first context keeps its own.
  write_file(my() / "renewed.key", key_file(rsa_key(1), key_form::pkcs8_pem));
  context_owner second{find("renewed")};
  // The two contexts take turns on one file name, so a signing context looked up by file rather
  // than by key would sign with the wrong key in the second or third pass.
  for (const context_owner* c : {&second, &first, &second}) {
    key_handle key = nullptr;
    std::uint32_t spec = 0;
    ASSERT_TRUE(acquire_certificate_private_key(c->get(), k_crypt_acquire_prefer_ncrypt_key_flag,
                                                nullptr, &key, &spec, nullptr));
    EXPECT_TRUE(signs_as(key, k_hashes[1], c == &first ? rsa_key(0) : rsa_key(1)));
    release_key(key, spec);
  }
}

TEST_F(key_test, threads_share_a_context_and_its_key) {
  add("shared", rsa_key(0), ".key", key_form::pkcs8_pem);
  context_owner c{find("shared")};
  const bytes digest = digest_of(EVP_sha256(), "content");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The threads share the certificate context and the digest by reference, but each pass
    // acquires and frees its own key handle. A failure is not reported here; it just leaves the
    // counter short.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        key_handle key = nullptr;
        std::uint32_t spec = 0;
        if (!acquire_certificate_private_key(c.get(), k_list_flags, nullptr, &key, &spec, nullptr))
          continue;
        const bcrypt_pkcs1_padding_info sha256{"SHA256"};
        bytes signature(256);
        std::uint32_t n = 0;
        if (ncrypt_sign_hash(key, &sha256, digest.data(), 32, signature.data(), 256, &n, k_bcrypt_pad_pkcs1) == 0 &&
            rsa_verifies(rsa_key(0), EVP_sha256(), digest, signature)) {
          ++good;
        }
        ncrypt_free_object(key);
      }
    });
  }
  // All threads must end before the counter is read and before the context and digest they refer
  // to go out of scope. Four threads with five passes each give the 20 expected.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
