// zm_hash against OpenSSL's one-shot EVP_Digest, and the object's states.
#include "zm/keys/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zm/keys/mechanism.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;

// Hands the raw object to an owner at once, so it is released even when an assertion leaves the
// test early.
owned<zm_hash> new_hash() {
  zm_hash* h = nullptr;
  EXPECT_EQ(ZM_new_hash(&h), 0);
  return owned<zm_hash>(h);
}

// The reference digest. The buffer has room for the largest digest OpenSSL produces and is then
// cut to the length actually written, so whole vectors can be compared.
bytes one_shot(const EVP_MD* md, const bytes& data) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
  out.resize(len);
  return out;
}

// Takes two calls to final: with a null output it only reports the size, and with a buffer it
// writes the digest and ends it. The length is the capacity on the way in and the digest's size on
// the way out. Afterwards the object is idle and needs a new init.
bytes finish(zm_hash* h) {
  std::uint32_t len = 0;
  EXPECT_EQ(h->final(h, nullptr, &len), 0);
  bytes out(len);
  EXPECT_EQ(h->final(h, out.data(), &len), 0);
  out.resize(len);
  return out;
}

// An idle object: no mechanism, no method, and update, final and clone refused with 0x426.
void expect_idle(zm_hash* h) {
  EXPECT_EQ(h->mechanism, zm::k_no_mechanism);
  EXPECT_EQ(h->digest, nullptr);
  const std::uint8_t x = 1;
  std::uint32_t len = 64;
  // Starts null, so the last check shows that a refused clone hands out no object.
  zm_hash* copy = nullptr;
  EXPECT_EQ(h->update(h, &x, 1), k_bad_state);
  EXPECT_EQ(h->final(h, nullptr, &len), k_bad_state);
  EXPECT_EQ(h->clone(h, &copy), k_bad_state);
  EXPECT_EQ(copy, nullptr);
}

// The step of 7 is odd, so the values repeat only after 256 octets and no two octets within a
// block are equal. A shorter pattern is a prefix of a longer one.
bytes pattern(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// The method is kept as a getter function and called when the reference digest is made. The size,
// in octets, is checked separately from the contents.
struct digest_case {
  const char* name;
  std::uint32_t mechanism;
  const EVP_MD* (*md)();
  std::uint32_t size;
};
const digest_case k_digests[] = {
    {"MD5", zm::k_ckm_md5, EVP_md5, 16},           {"SHA-1", zm::k_ckm_sha_1, EVP_sha1, 20},
    {"SHA-224", zm::k_ckm_sha224, EVP_sha224, 28}, {"SHA-256", zm::k_ckm_sha256, EVP_sha256, 32},
    {"SHA-384", zm::k_ckm_sha384, EVP_sha384, 48}, {"SHA-512", zm::k_ckm_sha512, EVP_sha512, 64},
};

TEST(Hash, KnownAnswersMatchOpenSslOneShot) {
  // Lengths around the 64- and 128-octet block sizes, fed in uneven pieces.
  const std::size_t lengths[] = {0, 1, 55, 56, 64, 111, 112, 128, 1000};
  for (const digest_case& c : k_digests) {
    // 55 octets are the most that fit one 64-octet block together with the padding octet and the
    // 8-octet length; 56 spill into a second. 111 and 112 are the same edge for 128-octet blocks.
    // With 0 octets the update loop does not run, so final follows init directly.
    for (std::size_t n : lengths) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(n) + " octets");
      const bytes data = pattern(n);
      const owned<zm_hash> h = new_hash();
      ASSERT_EQ(h->init(h.get(), c.mechanism), 0);
      EXPECT_EQ(h->mechanism, c.mechanism);
      for (std::size_t at = 0; at < n;) {
        // The piece size depends on the offset: from 0 the pieces are 1, 2, 4, 8, 3 and 6 octets,
        // so they end at places unrelated to the block size. The minimum cuts the last piece to
        // what is left.
        const std::size_t piece = std::min<std::size_t>(n - at, 1 + at % 13);
        ASSERT_EQ(h->update(h.get(), data.data() + at, static_cast<std::uint32_t>(piece)), 0);
        at += piece;
      }
      const bytes got = finish(h.get());
      EXPECT_EQ(got.size(), c.size);
      EXPECT_EQ(got, one_shot(c.md(), data));
    }
  }
}

TEST(Hash, AbcVectorOfSha256) {
  const owned<zm_hash> h = new_hash();
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha256), 0);
  ASSERT_EQ(h->update(h.get(), reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
  const bytes got = finish(h.get());
  // A fixed expected value, so this test does not depend on OpenSSL's one-shot call for its
  // answer.
  const bytes want = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(got, want);
}

TEST(Hash, NewObjectIsIdle) {
  const owned<zm_hash> h = new_hash();
  // The context exists from creation on, before any init has chosen a digest.
  EXPECT_NE(h->context, nullptr);
  expect_idle(h.get());
}

TEST(Hash, InitRefusesMechanismsOutsideTheList) {
  const owned<zm_hash> h = new_hash();
  // A digest is already running, so the loop can show that a refused init leaves it in place.
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha_1), 0);
  // MD2 is in the OID table but has no digest object; a signature mechanism is not a digest.
  for (std::uint32_t m : {std::uint32_t{zm::k_ckm_md2}, std::uint32_t{zm::k_ckm_sha256_rsa_pkcs},
                          std::uint32_t{zm::k_no_mechanism}}) {
    EXPECT_EQ(h->init(h.get(), m), k_unsupported_mechanism);
    EXPECT_EQ(h->mechanism, zm::k_ckm_sha_1) << "the object is not changed";
  }
  // Three refusals later the SHA-1 started above still finishes, with no data fed to it.
  EXPECT_EQ(finish(h.get()), one_shot(EVP_sha1(), {}));
}

TEST(Hash, SizeQueryKeepsTheDigestRunning) {
  const bytes a = pattern(10), b = pattern(20);
  const owned<zm_hash> h = new_hash();
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha256), 0);
  ASSERT_EQ(h->update(h.get(), a.data(), 10), 0);
  // A capacity of 0 is fine for a size query, since nothing is written.
  std::uint32_t len = 0;
  ASSERT_EQ(h->final(h.get(), nullptr, &len), 0);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(h->update(h.get(), b.data(), 20), 0);
  // The expected digest covers all 30 octets, those before the query and those after it.
  bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(finish(h.get()), one_shot(EVP_sha256(), all));
}

TEST(Hash, ShortBufferLeavesTheDigestRunningAndFinalEndsIt) {
  const owned<zm_hash> h = new_hash();
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha256), 0);
  bytes out(32);
  // One octet short of SHA-256's 32. The refusal leaves this value as it was and does not report
  // the needed size; a size query does that.
  std::uint32_t len = 31;
  EXPECT_EQ(h->final(h.get(), out.data(), &len), k_buffer_too_small);
  EXPECT_EQ(len, 31u);
  EXPECT_EQ(h->mechanism, zm::k_ckm_sha256);
  len = 32;
  EXPECT_EQ(h->final(h.get(), out.data(), &len), 0);
  EXPECT_EQ(out, one_shot(EVP_sha256(), {}));
  EXPECT_EQ(h->mechanism, zm::k_no_mechanism);
  EXPECT_EQ(h->digest, nullptr);
  // The digest was ended by the successful call, so asking again is a state error and does not
  // repeat the result.
  EXPECT_EQ(h->final(h.get(), out.data(), &len), k_bad_state);
  // A new init starts again on the same object.
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_md5), 0);
  EXPECT_EQ(finish(h.get()), one_shot(EVP_md5(), {}));
}

TEST(Hash, InitRestartsARunningDigest) {
  const bytes a = pattern(5);
  const owned<zm_hash> h = new_hash();
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha512), 0);
  ASSERT_EQ(h->update(h.get(), a.data(), 5), 0);
  // No final came before this: the second init drops the five octets already fed and changes the
  // mechanism, so the result is SHA-384 over nothing.
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha384), 0);
  EXPECT_EQ(finish(h.get()), one_shot(EVP_sha384(), {}));
}

TEST(Hash, CloneGivesAnIndependentDigest) {
  // 100 octets are one full 64-octet SHA-1 block and 36 left over, so the clone must carry both
  // the running state and the buffered remainder.
  const bytes prefix = pattern(100), left = pattern(3), right = pattern(9);
  const owned<zm_hash> h = new_hash();
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha_1), 0);
  ASSERT_EQ(h->update(h.get(), prefix.data(), 100), 0);
  zm_hash* copy = nullptr;
  ASSERT_EQ(h->clone(h.get(), &copy), 0);
  ASSERT_NE(copy, nullptr);
  const owned<zm_hash> copy_owner(copy);
  EXPECT_EQ(copy->mechanism, zm::k_ckm_sha_1);
  // Both objects are fed before either is finished. If they shared a context, each digest would
  // include the other's octets.
  ASSERT_EQ(h->update(h.get(), left.data(), 3), 0);
  ASSERT_EQ(copy->update(copy, right.data(), 9), 0);
  bytes with_left = prefix, with_right = prefix;
  with_left.insert(with_left.end(), left.begin(), left.end());
  with_right.insert(with_right.end(), right.begin(), right.end());
  EXPECT_EQ(finish(h.get()), one_shot(EVP_sha1(), with_left));
  EXPECT_EQ(finish(copy), one_shot(EVP_sha1(), with_right));
}

// A context whose start the toolkit refused must not be fed. Default properties that no loaded
// provider satisfies make EVP_DigestInit_ex fail without touching the library.
TEST(Hash, FailedInitLeavesTheObjectIdle) {
  const owned<zm_hash> h = new_hash();
  // The null argument selects the default library context, which the whole process shares. The
  // status of init is therefore held and checked only after the properties have been set again.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  const zm_status s = h->init(h.get(), zm::k_ckm_sha256);
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  EXPECT_EQ(s, k_digest_failed);
  expect_idle(h.get());
  // The same object works once the toolkit can start the digest.
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_sha256), 0);
  EXPECT_EQ(finish(h.get()), one_shot(EVP_sha256(), {}));
}

TEST(Hash, NullArguments) {
  EXPECT_EQ(ZM_new_hash(nullptr), k_bad_argument);
  ZM_release_hash(nullptr);
  const owned<zm_hash> h = new_hash();
  // Started first, because an idle object refuses final and clone with k_bad_state, and that would
  // hide the argument check.
  ASSERT_EQ(h->init(h.get(), zm::k_ckm_md5), 0);
  // The length pointer is required even for a size query, as it is where the size is returned.
  EXPECT_EQ(h->final(h.get(), nullptr, nullptr), k_bad_argument);
  EXPECT_EQ(h->clone(h.get(), nullptr), k_bad_argument);
}

}  // namespace
