// The RSA public-key handler against OpenSSL: signatures made with OpenSSL's private key verify,
// ciphertexts decrypt with it, and the exported SubjectPublicKeyInfo is OpenSSL's public key.
#include "zm/keys/rsa_pubkey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/rsa_privkey.h"
#include "zm/core/ossl.h"
#include "rsa_test_util.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;
using zm::owned;

// A status carries two 16-bit halves: the handler's own code in the low half and the toolkit's
// reason in the high half. A failed verification with reason 0x68 thus has high() 0x68 and low()
// equal to zm::k_rsa_verify. Tests of toolkit failures compare the halves apart; tests of the
// handler's own refusals compare the whole value.
std::uint32_t low(zm_status s) { return static_cast<std::uint32_t>(s) & 0xFFFFu; }
std::uint32_t high(zm_status s) { return static_cast<std::uint32_t>(s) >> 16; }

// Reads one big number out of a key as big-endian octets. EVP_PKEY_get_bn_param allocates the
// BIGNUM because raw starts as null, so it is put under an owner at once. BN_bn2bin writes no
// leading zeros: a 2048-bit modulus gives 256 octets and 65537 gives 01 00 01.
bytes bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1);
  const owned<BIGNUM> bn(raw);
  bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// One 2048-bit key pair with exponent 65537 for the whole program: generating is slow.
EVP_PKEY* private_key() {
  // The pair is made on the first call and stays alive until the process ends. Callers borrow the
  // pointer and must not free it; whoever needs a key to give away takes an EVP_PKEY_dup.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

owned<zm_rsa_pubkey_handler> new_handler() {
  zm_rsa_pubkey_handler* h = nullptr;
  EXPECT_EQ(ZM_new_RSA_pubkey_handler(&h), 0);
  return owned<zm_rsa_pubkey_handler>(h);
}
// The blobs point into n and e, which may be temporaries of the caller, as they are in
// public_handler(). The handler is used long after they are gone, so set_public must not leave it
// depending on them.
owned<zm_rsa_pubkey_handler> new_handler(const bytes& n, const bytes& e) {
  owned<zm_rsa_pubkey_handler> h = new_handler();
  const zm_blob modulus{const_cast<std::uint8_t*>(n.data()), static_cast<std::uint32_t>(n.size())};
  const zm_blob exponent{const_cast<std::uint8_t*>(e.data()), static_cast<std::uint32_t>(e.size())};
  EXPECT_EQ(h->set_public(h.get(), &modulus, &exponent), 0);
  return h;
}

// A handler holding the public half of private_key(), kept for the whole program.
zm_rsa_pubkey_handler* public_handler() {
  // release() gives up ownership, so the shared handler lives as long as the program. The tests
  // that borrow it only verify, encrypt, export or duplicate. A test that sets a key or releases a
  // handler needs one of its own from new_handler().
  static zm_rsa_pubkey_handler* handler =
      new_handler(bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N),
                  bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_E))
          .release();
  return handler;
}

// The buffer starts at the largest digest size OpenSSL knows and is cut to the length EVP_Digest
// reports, for example 32 octets for SHA-256.
bytes digest_of(const EVP_MD* md, const std::string& text) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Signs a digest that is already computed. Naming the digest type makes OpenSSL wrap the octets in
// a DigestInfo before the PKCS #1 v1.5 padding, and that is what later ties the signature to one
// mechanism.
bytes openssl_sign(const EVP_MD* md, const bytes& digest) {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key(), nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 1);
  std::size_t len = 0;
  // With a null output the call only reports how large the signature can be. The second call takes
  // that as its capacity and puts back the length really written.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  return sig;
}

// Undoes an encryption with the private half of the key. The padding must match the mechanism that
// was used to encrypt.
bytes openssl_decrypt(int padding, const bytes& ciphertext) {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key(), nullptr));
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
  // Plaintext is never longer than the RSA block, so the ciphertext's size is enough room. len
  // goes in as that capacity and comes back as the plaintext length: 256 becomes 245 for the
  // longest PKCS #1 v1.5 input.
  bytes out(ciphertext.size());
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()), 1);
  out.resize(len);
  return out;
}

// Unpacks the vectors into pointers and lengths. An empty vector may give a null data(), so the
// case of a zero-length signature calls h->verify itself with a real pointer and length 0.
zm_status verify(zm_rsa_pubkey_handler* h, std::uint32_t mechanism, const bytes& digest,
                 const bytes& sig) {
  return h->verify(h, mechanism, digest.data(), static_cast<std::uint32_t>(digest.size()),
                   sig.data(), static_cast<std::uint32_t>(sig.size()));
}

TEST(RsaPubkey, EmptyHandlerRefusesKeyOperations) {
  const owned<zm_rsa_pubkey_handler> h = new_handler();
  EXPECT_EQ(h->rsa, nullptr);
  EXPECT_EQ(h->size, 0u);
  // The sizes fit SHA-256 and a 2048-bit key, so the refusal below comes from the missing key and
  // not from a bad length.
  const bytes digest(32), sig(256);
  EXPECT_EQ(verify(h.get(), zm::k_ckm_sha256_rsa_pkcs, digest, sig), k_bad_state);
  std::uint8_t out[256];
  std::uint32_t out_len = sizeof out;
  EXPECT_EQ(h->encrypt(h.get(), zm::k_ckm_rsa_pkcs, digest.data(), 32, out, &out_len), k_bad_state);
  zm_encoder* made = nullptr;
  ASSERT_EQ(ZM_new_encoder(8, 64, &made), 0);
  const owned<zm_encoder> encoder(made);
  // Nothing has been built in this encoder, yet the status speaks of the handler: a missing key is
  // reported ahead of a missing element.
  EXPECT_EQ(h->export_public(h.get(), encoder.get(), 0), k_bad_state);
  EXPECT_EQ(h->export_spki(h.get(), encoder.get(), 0), k_bad_state);
  zm_rsa_pubkey_handler* copy = nullptr;
  EXPECT_EQ(h->duplicate(h.get(), &copy), k_bad_state);
  EXPECT_EQ(copy, nullptr);
  // 40 is the fixed part of the size. A key adds the octets of its modulus and exponent, as
  // SetPublicHoldsTheKeyOnce shows.
  EXPECT_EQ(h->blob_size(h.get()), 40u);
}

// Either release ends either handler, key and all (the sanitizer build's leak check sees a key
// left behind), and each is a function of its own declared type: called through a pointer of that
// type, as a caller built with -fsanitize=function does, it draws no report.
TEST(RsaPubkey, ReleaseAcceptsNullAndServesBothHandlerTypes) {
  // volatile makes the compiler load the pointer for the call instead of calling the known
  // function directly, so the call stays indirect and a check of the function type really runs.
  zm_status (*volatile release_public)(zm_rsa_pubkey_handler*) noexcept =
      ZM_release_RSA_pubkey_handler;
  zm_status (*volatile release_private)(zm_rsa_privkey_handler*) noexcept =
      ZM_release_RSA_privkey_handler;
  EXPECT_EQ(release_public(nullptr), 0);
  EXPECT_EQ(release_private(nullptr), 0);
  EXPECT_EQ(ZM_new_RSA_pubkey_handler(nullptr), k_bad_argument);
  // Round 0 sends both handlers through the public release and round 1 sends both through the
  // private one. Each round builds a new pair, because the release ends them.
  for (int through_private = 0; through_private < 2; ++through_private) {
    SCOPED_TRACE(through_private);
    // The raw pointer is taken out of its owner here, otherwise the handler would be released a
    // second time at the end of the round.
    zm_rsa_pubkey_handler* pub = new_handler(bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N),
                                             {0x01, 0x00, 0x01}).release();
    ASSERT_NE(pub, nullptr);
    zm_rsa_privkey_handler* priv = nullptr;
    ASSERT_EQ(ZM_new_RSA_privkey_handler(&priv), 0);
    // The key goes straight into the handler, which then owns it and frees it on release. It has
    // to be a duplicate: with private_key() itself, the release would free the pair the other
    // tests still use.
    priv->rsa = EVP_PKEY_dup(private_key());
    ASSERT_NE(priv->rsa, nullptr);
    if (through_private != 0) {
      EXPECT_EQ(release_private(reinterpret_cast<zm_rsa_privkey_handler*>(pub)), 0);
      EXPECT_EQ(release_private(priv), 0);
    } else {
      EXPECT_EQ(release_public(pub), 0);
      EXPECT_EQ(release_public(reinterpret_cast<zm_rsa_pubkey_handler*>(priv)), 0);
    }
  }
}

TEST(RsaPubkey, SetPublicHoldsTheKeyOnce) {
  const bytes n = bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N);
  const bytes e = {0x01, 0x00, 0x01};
  const owned<zm_rsa_pubkey_handler> h = new_handler(n, e);
  EXPECT_EQ(h->size, 256u);
  // 40 fixed octets, 256 for the modulus and 3 for the exponent 01 00 01 make 299.
  EXPECT_EQ(h->blob_size(h.get()), 40u + 256u + 3u);
  // EVP_PKEY_eq compares the public parts, so a handler with just the public half equals the full
  // pair.
  EXPECT_EQ(EVP_PKEY_eq(h->rsa, private_key()), 1);
  EVP_PKEY* held = h->rsa;
  // The second key differs in size as well as value, so a replacement would show as a size of 2
  // instead of 256, and not just as another pointer.
  const bytes other = {0xC1, 0x01};
  const zm_blob modulus{const_cast<std::uint8_t*>(other.data()), 2};
  const zm_blob exponent{const_cast<std::uint8_t*>(e.data()), 3};
  EXPECT_EQ(h->set_public(h.get(), &modulus, &exponent), k_bad_state);
  EXPECT_EQ(h->rsa, held);
  EXPECT_EQ(h->size, 256u);
}

TEST(RsaPubkey, SetPublicArguments) {
  const owned<zm_rsa_pubkey_handler> h = new_handler();
  std::uint8_t octet = 3;
  // no_data claims one octet but has no pointer, so it is the null data that must be refused and
  // not an empty length.
  const zm_blob good{&octet, 1}, no_data{nullptr, 1};
  EXPECT_EQ(h->set_public(h.get(), nullptr, &good), k_bad_argument);
  EXPECT_EQ(h->set_public(h.get(), &good, nullptr), k_bad_argument);
  EXPECT_EQ(h->set_public(h.get(), &no_data, &good), k_bad_argument);
  EXPECT_EQ(h->set_public(h.get(), &good, &no_data), k_bad_argument);
  EXPECT_EQ(h->rsa, nullptr);
  // Leading zero octets are harmless.
  bytes n = bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N);
  // The modulus is now 258 octets long, yet size must come out as 256: it follows the value of the
  // modulus and not the length of the blob. The same handler is used as above, so the four
  // refusals must have left it able to take a key.
  n.insert(n.begin(), {0x00, 0x00});
  const zm_blob modulus{n.data(), static_cast<std::uint32_t>(n.size())};
  std::uint8_t e[] = {0x00, 0x01, 0x00, 0x01};
  const zm_blob exponent{e, 4};
  ASSERT_EQ(h->set_public(h.get(), &modulus, &exponent), 0);
  EXPECT_EQ(h->size, 256u);
  EXPECT_EQ(EVP_PKEY_eq(h->rsa, private_key()), 1);
}

// Default properties that no loaded provider meets make the toolkit refuse to build a key.
struct toolkit_refusal {
  // The default properties belong to the whole library context and affect later fetches everywhere
  // in the program. Tying them to a scope replaces them however the block is left, so keep this
  // object's life as short as possible.
  toolkit_refusal() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
  ~toolkit_refusal() { EXPECT_EQ(EVP_set_default_properties(nullptr, ""), 1); }
};

TEST(RsaPubkey, ToolkitRefusingTheKeyLeavesTheHandlerEmpty) {
  const bytes n = bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N);
  const bytes e = {0x01, 0x00, 0x01};
  const zm_blob modulus{const_cast<std::uint8_t*>(n.data()), 256};
  const zm_blob exponent{const_cast<std::uint8_t*>(e.data()), 3};
  const owned<zm_rsa_pubkey_handler> h = new_handler();
  // The shared handler has to exist before the refusal starts. It is built on first use, and a
  // first use inside the block would fail and leave a handler without a key in the static for the
  // rest of the program.
  zm_rsa_pubkey_handler* source = public_handler();
  zm_rsa_pubkey_handler* copy = nullptr;
  {
    toolkit_refusal refusal;
    EXPECT_EQ(low(h->set_public(h.get(), &modulus, &exponent)), zm::k_rsa_key_build);
    EXPECT_EQ(h->rsa, nullptr);
    EXPECT_EQ(h->size, 0u);
    EXPECT_EQ(low(source->duplicate(source, &copy)), zm::k_rsa_dup);
    EXPECT_EQ(copy, nullptr);
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "the status took the toolkit's code off the queue";
  // The handler that was just refused now takes the same key. A half-finished attempt that left a
  // key behind would give k_bad_state here.
  EXPECT_EQ(h->set_public(h.get(), &modulus, &exponent), 0);
}

// The table stores the function that returns the digest type and not its result, so building it
// calls nothing in OpenSSL.
struct signature_case {
  const char* name;
  std::uint32_t mechanism;
  const EVP_MD* (*md)();
};
// MD5 and SHA-1 stay accepted: certificates and messages signed with them are still verified.
const signature_case k_signatures[] = {
    {"MD5", zm::k_ckm_md5_rsa_pkcs, EVP_md5},
    {"SHA-1", zm::k_ckm_sha1_rsa_pkcs, EVP_sha1},
    {"SHA-256", zm::k_ckm_sha256_rsa_pkcs, EVP_sha256},
    {"SHA-384", zm::k_ckm_sha384_rsa_pkcs, EVP_sha384},
    {"SHA-512", zm::k_ckm_sha512_rsa_pkcs, EVP_sha512},
};

TEST(RsaPubkey, VerifiesOpenSslSignaturesOfEveryDigest) {
  zm_rsa_pubkey_handler* h = public_handler();
  for (const signature_case& c : k_signatures) {
    SCOPED_TRACE(c.name);
    const bytes digest = digest_of(c.md(), "signed text");
    bytes sig = openssl_sign(c.md(), digest);
    EXPECT_EQ(verify(h, c.mechanism, digest, sig), 0);
    // One changed digest bit leaves the signature itself well formed, so only the final comparison
    // fails and the toolkit's reason is predictable.
    bytes other_digest = digest;
    other_digest[0] ^= 1;
    const zm_status mismatch = verify(h, c.mechanism, other_digest, sig);
    EXPECT_EQ(low(mismatch), zm::k_rsa_verify);
    EXPECT_EQ(high(mismatch), static_cast<std::uint32_t>(RSA_R_BAD_SIGNATURE))
        << "the toolkit's reason, unshifted by its library code";
    // A changed signature scrambles the whole recovered block, so the toolkit may stop at an
    // earlier check with another reason. For that case just the handler's own code is compared.
    sig[sig.size() / 2] ^= 0x10;
    EXPECT_EQ(low(verify(h, c.mechanism, digest, sig)), zm::k_rsa_verify);
  }
}

TEST(RsaPubkey, VerifyChecksTheDigestTypeAndTheMechanism) {
  zm_rsa_pubkey_handler* h = public_handler();
  const bytes digest = digest_of(EVP_sha256(), "text");
  const bytes sig = openssl_sign(EVP_sha256(), digest);
  // The DigestInfo inside names SHA-256: the same octets under another digest type fail.
  EXPECT_EQ(low(verify(h, zm::k_ckm_sha384_rsa_pkcs, digest, sig)), zm::k_rsa_verify);
  EXPECT_EQ(low(verify(h, zm::k_ckm_sha1_rsa_pkcs, digest, sig)), zm::k_rsa_verify);
  // The whole status is compared, so the high half must be zero: the mechanism is refused by the
  // handler, with no toolkit reason mixed in.
  for (std::uint32_t m : {0x1u, 0x3u, 0x9u, 0x250u, 0x255u, 0xFFFFFFFFu}) {
    EXPECT_EQ(verify(h, m, digest, sig), k_unsupported_mechanism) << m;
  }
  EXPECT_EQ(h->verify(h, zm::k_ckm_sha256_rsa_pkcs, nullptr, 32, sig.data(), 256), k_bad_argument);
  EXPECT_EQ(h->verify(h, zm::k_ckm_sha256_rsa_pkcs, digest.data(), 32, nullptr, 256),
            k_bad_argument);
  // A short or empty signature is a failed verification, never a crash or a success.
  EXPECT_EQ(low(verify(h, zm::k_ckm_sha256_rsa_pkcs, digest, bytes(sig.begin(), sig.end() - 1))),
            zm::k_rsa_verify);
  EXPECT_EQ(low(h->verify(h, zm::k_ckm_sha256_rsa_pkcs, digest.data(), 32, sig.data(), 0)),
            zm::k_rsa_verify);
}

TEST(RsaPubkey, AStaleToolkitErrorNeverLandsInAStatus) {
  zm_rsa_pubkey_handler* h = public_handler();
  const bytes digest = digest_of(EVP_sha256(), "text");
  const bytes sig = openssl_sign(EVP_sha256(), digest);
  // An unrelated error is planted in the queue before a verification that should succeed. The
  // result must come from the call itself and not from whether the queue holds something.
  ERR_raise(ERR_LIB_USER, 0x7777);
  EXPECT_EQ(verify(h, zm::k_ckm_sha256_rsa_pkcs, digest, sig), 0);
  // The error is planted afresh, so the failing call also starts with a stale entry, whatever the
  // first call did with the queue.
  ERR_raise(ERR_LIB_USER, 0x7777);
  bytes bad = sig;
  bad[10] ^= 1;
  const zm_status s = verify(h, zm::k_ckm_sha256_rsa_pkcs, digest, bad);
  EXPECT_EQ(low(s), zm::k_rsa_verify);
  EXPECT_NE(high(s), 0x7777u);
  // Both the planted entry and those the failed verification raised must be gone, or they would
  // leak into the caller's next look at the queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(RsaPubkey, EncryptSizeQueryComesBeforeTheMechanism) {
  zm_rsa_pubkey_handler* h = public_handler();
  const std::uint8_t data[4] = {1, 2, 3, 4};
  std::uint32_t out_len = 0;
  // A null output asks for the size, and it is answered even for a mechanism the handler does not
  // support. The same number with a real buffer is refused below.
  EXPECT_EQ(h->encrypt(h, 0x1234, data, 4, nullptr, &out_len), 0);
  EXPECT_EQ(out_len, 256u);
  bytes out(256);
  EXPECT_EQ(h->encrypt(h, 0x1234, data, 4, out.data(), &out_len), k_unsupported_mechanism);
  // One octet short of the key size. The refusal leaves out_len at 255, so a caller learns the
  // needed size from the null-output query and not from this failure.
  out_len = 255;
  EXPECT_EQ(h->encrypt(h, zm::k_ckm_rsa_pkcs, data, 4, out.data(), &out_len), k_buffer_too_small);
  EXPECT_EQ(out_len, 255u);
  out_len = 256;
  EXPECT_EQ(h->encrypt(h, zm::k_ckm_rsa_pkcs, nullptr, 4, out.data(), &out_len), k_bad_argument);
}

TEST(RsaPubkey, EncryptLimitsAndOpenSslDecrypts) {
  struct limit_case {
    const char* name;
    std::uint32_t mechanism;
    int padding;
    // The longest input accepted for a 256-octet key. PKCS #1 v1.5 padding needs at least 11
    // octets, which leaves 256 - 11 = 245, while raw RSA adds nothing and takes the full 256.
    std::uint32_t longest;
  };
  // OAEP with SHA-1 leaves k - 2 * 20 - 2 = 214 octets of a 256-octet key (RFC 8017 7.1.1).
  const limit_case cases[] = {
      {"PKCS #1 v1.5", zm::k_ckm_rsa_pkcs, RSA_PKCS1_PADDING, 245},
      {"OAEP", zm::k_ckm_rsa_pkcs_oaep, RSA_PKCS1_OAEP_PADDING, 214},
      {"raw", zm::k_ckm_rsa_x_509, RSA_NO_PADDING, 256},
  };
  zm_rsa_pubkey_handler* h = public_handler();
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    // One octet more than the limit, so the same buffer serves the refused length (246, 215 or
    // 257) and then the longest accepted one.
    bytes data(c.longest + 1);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    data[0] = 0x00;  // keeps the raw block below the modulus
    // The buffer is larger than the ciphertext and filled with a marker, so a write past octet 255
    // would change out[256].
    bytes out(300, 0xEE);
    std::uint32_t out_len = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(h->encrypt(h, c.mechanism, data.data(), c.longest + 1, out.data(), &out_len),
              k_bad_argument);
    ASSERT_EQ(h->encrypt(h, c.mechanism, data.data(), c.longest, out.data(), &out_len), 0);
    EXPECT_EQ(out_len, 300u) << "the capacity is left as the caller set it";
    EXPECT_EQ(out[256], 0xEE) << "the ciphertext fills exactly the key size";
    const bytes ciphertext(out.begin(), out.begin() + 256);
    // PKCS #1 v1.5 and OAEP padding are random, so two encryptions of the same data differ. The
    // check has to decrypt and compare plaintexts instead of ciphertexts.
    const bytes plain = openssl_decrypt(c.padding, ciphertext);
    bytes want(data.begin(), data.begin() + c.longest);
    EXPECT_EQ(plain, want);
    // Shorter inputs round-trip too, except raw RSA, which takes exactly one block.
    if (c.padding != RSA_NO_PADDING) {
      ASSERT_EQ(h->encrypt(h, c.mechanism, data.data(), 1, out.data(), &out_len), 0);
      EXPECT_EQ(openssl_decrypt(c.padding, bytes(out.begin(), out.begin() + 256)),
                bytes(data.begin(), data.begin() + 1));
    }
  }
  // Raw RSA of a block that is not below the modulus is the toolkit's refusal.
  const bytes all_ones(256, 0xFF);
  bytes out(256);
  std::uint32_t out_len = 256;
  // The block has the right length and so passes the handler's own limit, but as a number it is
  // larger than every 2048-bit modulus. The status therefore carries the toolkit failure code and
  // not k_bad_argument.
  EXPECT_EQ(low(h->encrypt(h, zm::k_ckm_rsa_x_509, all_ones.data(), 256, out.data(), &out_len)),
            zm::k_rsa_encrypt);
}

// SubjectPublicKeyInfo export.

using rsa_test::write_tree;

// The SubjectPublicKeyInfo built at the root of a fresh encoder.
bytes export_spki(zm_rsa_pubkey_handler* h) { return rsa_test::export_spki_der(h); }

bytes openssl_rsa_public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null the toolkit allocates the output, which must go back through OPENSSL_free once
  // it has been copied.
  const int len = i2d_PublicKey(key, &der);  // PKCS #1 RSAPublicKey for an RSA key
  EXPECT_GT(len, 0);
  bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

TEST(RsaPubkey, SpkiExportIsOpenSslsPublicKeyWithoutNullParameters) {
  const bytes der = export_spki(public_handler());
  // 4 octets of outer header, 13 of algorithm, 5 of BIT STRING header and 270 of RSAPublicKey.
  // Those 270 are a 4-octet header, 261 for the modulus INTEGER and 5 for the exponent.
  ASSERT_EQ(der.size(), 292u);
  // The length 0x0120 is 288, the 292 octets less this header.
  const bytes head = {0x30, 0x82, 0x01, 0x20};
  const bytes algorithm = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48,
                           0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  // The length 0x010F is 271: one octet that counts the unused bits, here 00, and the 270 octets
  // of the key.
  const bytes bit_string_head = {0x03, 0x82, 0x01, 0x0F, 0x00};
  bytes want = head;
  want.insert(want.end(), algorithm.begin(), algorithm.end());
  want.insert(want.end(), bit_string_head.begin(), bit_string_head.end());
  const bytes key = openssl_rsa_public_key_der(private_key());
  want.insert(want.end(), key.begin(), key.end());
  EXPECT_EQ(der, want);
  EXPECT_EQ(bytes(der.begin() + 26, der.begin() + 31), (bytes{0x02, 0x82, 0x01, 0x01, 0x00}))
      << "the modulus INTEGER carries its lead octet";
  // OpenSSL reads it back as the same key...
  const unsigned char* p = der.data();
  // d2i_PUBKEY moves the pointer it is given past what it read, so it works on p and leaves der
  // alone.
  owned<EVP_PKEY> parsed(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(EVP_PKEY_eq(parsed.get(), private_key()), 1);
  // ...and its own SubjectPublicKeyInfo differs only by the NULL parameters (05 00).
  unsigned char* theirs = nullptr;
  const int their_len = i2d_PUBKEY(private_key(), &theirs);
  ASSERT_EQ(their_len, 294);
  bytes openssl_spki(theirs, theirs + their_len);
  OPENSSL_free(theirs);
  EXPECT_EQ(bytes(openssl_spki.begin() + 17, openssl_spki.begin() + 19), (bytes{0x05, 0x00}));
  // The NULL makes OpenSSL's outer and algorithm lengths two larger, so the heads cannot be
  // compared octet for octet. From the BIT STRING on, at 19 in theirs and 17 in ours, the two must
  // be identical.
  EXPECT_EQ(bytes(openssl_spki.begin() + 19, openssl_spki.end()),
            bytes(der.begin() + 17, der.end()));
}

// A DER INTEGER is signed, so a modulus whose first octet is 0x80 or more needs a 00 in front to
// stay positive. With top 0x7F the content is 256 octets (01 00); with 0x80 it is 257 (01 01) and
// starts with 00.
TEST(RsaPubkey, ModulusLeadOctetOnlyWhenTheTopBitIsSet) {
  struct lead_case {
    std::uint8_t top;
    bytes integer_head;
  };
  const lead_case cases[] = {
      {0x7F, {0x02, 0x82, 0x01, 0x00, 0x7F}},
      {0x80, {0x02, 0x82, 0x01, 0x01, 0x00, 0x80}},
      {0xFF, {0x02, 0x82, 0x01, 0x01, 0x00, 0xFF}},
  };
  for (const lead_case& c : cases) {
    // This is just a number of the right size, not the modulus of a real key pair. Export needs no
    // more than the two integers, and nothing is encrypted or verified with it.
    bytes n(256, 0x35);
    n[0] = c.top;
    const owned<zm_rsa_pubkey_handler> h = new_handler(n, {0x03});
    const bytes der = export_spki(h.get());
    // SEQUENCE, AlgorithmIdentifier (13), BIT STRING header (5), RSAPublicKey header (4).
    const std::size_t at = 4 + 13 + 5 + 4;
    ASSERT_GT(der.size(), at + c.integer_head.size());
    EXPECT_EQ(bytes(der.begin() + at, der.begin() + at + static_cast<long>(c.integer_head.size())),
              c.integer_head)
        << int{c.top};
    EXPECT_EQ(bytes(der.end() - 3, der.end()), (bytes{0x02, 0x01, 0x03})) << "exponent 3";
  }
}

TEST(RsaPubkey, SpkiExportNeedsItsElement) {
  zm_rsa_pubkey_handler* h = public_handler();
  const owned<zm_encoder> encoder = rsa_test::encoder_with_root();
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(h->export_spki(h, encoder.get(), 0x41), k_der_no_node) << "the root has no child";
  EXPECT_EQ(h->export_spki(h, nullptr, 0), k_bad_argument);
  EXPECT_EQ(h->export_public(h, encoder.get(), 0x41), k_der_no_node);
  // Here the root is found but lacks the version child that export_public needs, so the status
  // differs from the one for an element that does not exist.
  EXPECT_EQ(h->export_public(h, encoder.get(), 0), k_der_missing)
      << "the element has no version child";
}

// The own public-key form inside a caller's SEQUENCE { version, body }.
const zm_der_item k_outer_build[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_implicit0_sequence),
};
// Reading leaves the body to import_public: ANY takes it whole.
const zm_der_item k_outer_read[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_any),
};

// The order matters: the caller's SEQUENCE must be in the tree before export_public fills it in,
// and the tree must be written out before the encoder is released on return.
bytes export_own_form(zm_rsa_pubkey_handler* h) {
  zm_encoder* made = nullptr;
  EXPECT_EQ(ZM_new_encoder(8, 64, &made), 0);
  const owned<zm_encoder> encoder(made);
  zm_der_node* root = nullptr;
  EXPECT_EQ(encoder->build(encoder.get(), k_outer_build, 3, &root), 0);
  EXPECT_EQ(h->export_public(h, encoder.get(), 0), 0);
  return write_tree(encoder.get());
}

zm_status import_own_form(zm_rsa_pubkey_handler* h, const bytes& der) {
  zm_parser* made = nullptr;
  EXPECT_EQ(ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 8, 64, &made), 0);
  const owned<zm_parser> parser(made);
  // The first failure is returned. Because the outer template takes the body as ANY, a wrong body
  // still passes this step, and its status then comes from import_public.
  zm_status s = parser->decode(parser.get(), k_outer_read, 3);
  if (s == 0) s = h->import_public(h, parser.get(), 0);
  return s;
}

TEST(RsaPubkey, OwnFormRoundTrip) {
  const bytes der = export_own_form(public_handler());
  const bytes n = bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N);
  // SEQUENCE { INTEGER 0, [0] { INTEGER n (with its lead 00), INTEGER 65537 } }
  bytes want = {0x30, 0x82, 0x01, 0x11, 0x02, 0x01, 0x00, 0xA0,
                0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
  // n follows the 00 already in the head, which makes 257 octets of content. The lengths add up
  // from there: 261 for this INTEGER and 5 for the exponent give 0x010A, and 3 for the version and
  // 4 for the body's header bring the SEQUENCE to 0x0111.
  want.insert(want.end(), n.begin(), n.end());
  want.insert(want.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  EXPECT_EQ(der, want);
  const owned<zm_rsa_pubkey_handler> h = new_handler();
  ASSERT_EQ(import_own_form(h.get(), der), 0);
  EXPECT_EQ(EVP_PKEY_eq(h->rsa, private_key()), 1);
  EXPECT_EQ(h->size, 256u);
  EXPECT_EQ(import_own_form(h.get(), der), k_bad_state) << "a key already held";
}

// SEQUENCE { INTEGER version, [0] { contents } } by hand.
bytes own_form(std::uint8_t version, const bytes& body) {
  // Lengths are written as one octet, which holds up to 127 in DER, so the body may be at most 122
  // octets. The 8 octets of a small modulus and exponent give 30 0D 02 01 00 A0 08 and then the
  // body.
  bytes out = {0x02, 0x01, version, 0xA0, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  // The braced list is built before insert changes the vector, so the size written is that of the
  // contents without this two-octet header.
  out.insert(out.begin(), {0x30, static_cast<std::uint8_t>(out.size())});
  return out;
}

TEST(RsaPubkey, ImportEdgeCases) {
  // The value is 0xC107 behind a lead 00 that keeps it positive. That 00 does not count towards
  // the key, so a successful import gives size 2.
  const bytes modulus = {0x02, 0x03, 0x00, 0xC1, 0x07};
  const bytes exponent = {0x02, 0x01, 0x03};
  struct import_case {
    const char* name;
    std::uint8_t version;
    bytes body;
    std::uint32_t status;
  };
  auto cat = [](std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const import_case cases[] = {
      {"modulus and exponent", 0, cat({modulus, exponent}), 0},
      {"a spare third INTEGER is ignored", 0, cat({modulus, exponent, {0x02, 0x01, 0x09}}), 0},
      {"version 1", 1, cat({modulus, exponent}), k_bad_state},
      // An INTEGER with no content octets has no first octet to look at.
      {"empty modulus", 0, cat({{0x02, 0x00}, exponent}), k_der_wrong_type},
      {"empty exponent", 0, cat({modulus, {0x02, 0x00}}), k_der_wrong_type},
      {"exponent missing", 0, modulus, k_der_path_broken},
      {"empty key body", 0, {}, k_der_missing},
      {"modulus is an OCTET STRING", 0, cat({{0x04, 0x01, 0x05}, exponent}), k_der_missing},
  };
  for (const import_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes der = own_form(c.version, c.body);
    // Trimming the spare capacity lets the heap block end at the last octet, so a sanitizer build
    // can notice a read past the end of the input.
    der.shrink_to_fit();
    const owned<zm_rsa_pubkey_handler> h = new_handler();
    const zm_status s = import_own_form(h.get(), der);
    EXPECT_EQ(low(s), c.status);
    if (c.status == 0) {
      EXPECT_EQ(h->size, 2u);
      EXPECT_EQ(h->blob_size(h.get()), 40u + 2u + 1u);
    } else {
      EXPECT_EQ(h->rsa, nullptr) << "a failed import leaves the handler empty";
    }
  }
}

// One 00 is dropped and no more: 00 00 C1 gives 00 C1. The value zero, a lone 00, succeeds with an
// empty magnitude, while an INTEGER without content is refused.
TEST(RsaPubkey, ReadIntegerDropsOneLeadingZero) {
  struct integer_case {
    bytes der;
    bytes magnitude;
    std::uint32_t status;
  };
  const integer_case cases[] = {
      {{0x02, 0x02, 0x00, 0xC1}, {0xC1}, 0},
      {{0x02, 0x03, 0x00, 0x00, 0xC1}, {0x00, 0xC1}, 0},
      {{0x02, 0x02, 0x7F, 0x01}, {0x7F, 0x01}, 0},
      {{0x02, 0x01, 0x00}, {}, 0},
      {{0x02, 0x00}, {}, k_der_wrong_type},
  };
  const zm_der_item item[] = {der_item(k_path_here, k_tag_integer)};
  for (const integer_case& c : cases) {
    bytes der = c.der;
    der.shrink_to_fit();
    zm_parser* made = nullptr;
    ASSERT_EQ(ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 2, 16, &made), 0);
    const owned<zm_parser> parser(made);
    ASSERT_EQ(parser->decode(parser.get(), item, 1), 0);
    // The blob starts with a length no case expects. If the function reported success without
    // setting it, as could slip through for the empty magnitude, the comparison would not pass.
    zm_blob out{nullptr, 0xFFFF};
    EXPECT_EQ(zm_rsa_read_integer(parser.get(), parser->root, &out),
              static_cast<zm_status>(c.status));
    if (c.status == 0) {
      EXPECT_EQ(bytes(out.data, out.data + out.length), c.magnitude);
    }
  }
}

TEST(RsaPubkey, DuplicateIsIndependentOfItsSource) {
  zm_rsa_pubkey_handler* copy = nullptr;
  {
    const owned<zm_rsa_pubkey_handler> source =
        new_handler(bn_bytes(private_key(), OSSL_PKEY_PARAM_RSA_N), {0x01, 0x00, 0x01});
    ASSERT_EQ(source->duplicate(source.get(), &copy), 0);
    ASSERT_NE(copy, nullptr);
    // The copy must have a key object of its own. Otherwise releasing the source at the end of
    // this block could take the key away from the copy.
    EXPECT_NE(copy->rsa, source->rsa);
    EXPECT_EQ(copy->size, 256u);
    EXPECT_NE(source->rsa, nullptr) << "the source keeps its key";
  }
  const bytes digest = digest_of(EVP_sha512(), "after the source is gone");
  // By now the source and its key are released, so this verification works only if the copy stands
  // on its own.
  EXPECT_EQ(verify(copy, zm::k_ckm_sha512_rsa_pkcs, digest, openssl_sign(EVP_sha512(), digest)), 0);
  EXPECT_EQ(EVP_PKEY_eq(copy->rsa, private_key()), 1);
  // duplicate handed out a raw pointer that the test owns, so it has to be released by hand.
  EXPECT_EQ(ZM_release_RSA_pubkey_handler(copy), 0);
}

}  // namespace
