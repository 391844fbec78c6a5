// The random source's seeding and its failures. The system source is made to fail by interposing
// getrandom: this program's definition takes the place of the C library's for the library code
// linked into it. It is a program of its own because seeding happens once per process.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zm/core/secret.h"
#include "zm/der/der_encoder.h"
#include "zm/keys/random.h"
#include "zm/keys/rsa_privkey.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/keys/secret_share.h"

namespace {
std::atomic<int> g_fail_errno{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_short_reads{0};
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  ++g_calls;
  if (const int e = g_fail_errno.load(); e != 0) {
    errno = e;
    return -1;
  }
  // Hand out short reads and interruptions now and then, which the platform call must absorb.
  if (g_short_reads > 0) {
    --g_short_reads;
    if (g_short_reads % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    length = length > 1 ? 1 : length;
  }
  return syscall(SYS_getrandom, buffer, length, flags);
}

// The toolkit's generator, made to fail on demand the same way, and watched: while a test
// watches, every pass over a buffer is written down.
namespace {
std::atomic<bool> g_generator_fails{false};
struct pass {
  const void* at;
  std::size_t length;
  friend bool operator==(const pass&, const pass&) = default;
};
std::atomic<bool> g_watching{false};
std::vector<pass> g_passes;
}  // namespace

extern "C" int RAND_bytes_ex(OSSL_LIB_CTX* context, unsigned char* buffer, size_t length,
                             unsigned int strength) {
  using real_t = int (*)(OSSL_LIB_CTX*, unsigned char*, size_t, unsigned int);
  static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "RAND_bytes_ex"));
  if (g_watching) g_passes.push_back({buffer, length});
  if (g_generator_fails) {
    std::memset(buffer, 0x5A, length);  // what a failing method might leave behind
    return -1;
  }
  return real(context, buffer, length, strength);
}

namespace {

TEST(NoiseDevice, SeedsOnceAndASeedingFailureIsReportedAndRetried) {
  // Access denied (5) lands above the system-source code.
  g_fail_errno = EACCES;
  zm_noise_device* device = nullptr;
  EXPECT_EQ(ZM_new_noise_device(&device), 0x50421);
  EXPECT_EQ(device, nullptr);

  g_fail_errno = 0;
  g_short_reads = 9;
  ASSERT_EQ(ZM_new_noise_device(&device), zm::k_ok);
  zm::owned<zm_noise_device> first(device);
  EXPECT_EQ(first->seeded, 0xFFu);
  EXPECT_EQ(g_short_reads.load(), 0);

  // Seeded now: later devices never touch the system source.
  const int calls = g_calls;
  g_fail_errno = EACCES;
  ASSERT_EQ(ZM_new_noise_device(&device), zm::k_ok);
  zm::owned<zm_noise_device> second(device);
  EXPECT_EQ(g_calls.load(), calls);

  // The direct system call still fails and says why; the generator does not need it.
  std::uint8_t buf[16];
  EXPECT_EQ(second->system_random(buf, sizeof buf), 0x50421);
  EXPECT_EQ(second->random(buf, sizeof buf), zm::k_ok);
  g_fail_errno = 0;
}

TEST(NoiseDevice, OperationsAndZeroize) {
  zm_noise_device* raw = nullptr;
  ASSERT_EQ(ZM_new_noise_device(&raw), zm::k_ok);
  zm::owned<zm_noise_device> device(raw);
  EXPECT_EQ(device->random(nullptr, 16), zm::k_bad_argument);
  EXPECT_EQ(device->seed(nullptr, 16), zm::k_bad_argument);
  std::uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(device->seed(seed, sizeof seed), zm::k_ok);
  // RAND_seed takes an int: a longer seed is refused before a byte is read (masked to 31 bits,
  // this one would be taken as 8 bytes).
  EXPECT_EQ(device->seed(seed, 0x80000008u), zm::k_bad_argument);
  EXPECT_EQ(device->seed(seed, 0xFFFFFFFFu), zm::k_bad_argument);

  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_EQ(device->random(a.data(), 64), zm::k_ok);
  ASSERT_EQ(device->random(b.data(), 64), zm::k_ok);
  EXPECT_NE(a, b);
  ASSERT_EQ(device->system_random(a.data(), 64), zm::k_ok);

  device->zeroize(nullptr, 16);  // ignored
  std::vector<std::uint8_t> secret(32, 0xAB);
  ZM_safe_zeroize(secret.data(), 32);
  EXPECT_EQ(secret, std::vector<std::uint8_t>(32, 0));
  ZM_release_noise_device(nullptr);
}

TEST(NoiseDevice, AFailingGeneratorIsNeverSuccess) {
  std::uint8_t buf[16];
  g_generator_fails = true;
  EXPECT_EQ(zm::status_code(zm::zm_noise_random(buf, sizeof buf)), zm::k_random_toolkit);
  // Zeroize cannot fail: its last pass cleanses whatever the random passes left.
  std::vector<std::uint8_t> secret(32, 0xAB);
  ZM_safe_zeroize(secret.data(), 32);
  EXPECT_EQ(secret, std::vector<std::uint8_t>(32, 0));

  // A split whose coefficients the generator could not give makes no shares.
  zm_secret_share* raw = nullptr;
  ASSERT_EQ(ZM_new_secret_share(3, 16, &raw), zm::k_ok);
  zm::owned<zm_secret_share> object(raw);
  const std::uint8_t secret_bytes[16] = {1, 2, 3};
  EXPECT_EQ(zm::status_code(object->split(object.get(), secret_bytes, 16, 2, 3)),
            zm::k_random_toolkit);
  g_generator_fails = false;
  ASSERT_EQ(object->split(object.get(), secret_bytes, 16, 2, 3), zm::k_ok);
  g_generator_fails = true;
  EXPECT_EQ(zm::status_code(object->split(object.get(), secret_bytes, 16, 2, 3)),
            zm::k_random_toolkit);
  g_generator_fails = false;
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(object->shares[i]->number, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(object->shares[i]->data, object->shares[i]->data + 16),
              std::vector<std::uint8_t>(16, 0));
  }
}

// What the generator was asked for while the block ran.
template <class F>
std::vector<pass> passes_during(F&& block) {
  g_passes.clear();
  g_watching = true;
  block();
  g_watching = false;
  return g_passes;
}

std::vector<pass> three_passes(const void* at, std::size_t length) {
  return {{at, length}, {at, length}, {at, length}};
}

// The container gives every block back wiped by the system's rule: three passes of the generator
// over the whole block (the cleansing pass after them is the toolkit's, checked above through
// ZM_safe_zeroize, which shares the one wiping function), whether the block is left behind by
// growth or freed with the container.
TEST(Wiping, TheSecretContainerWipesEveryBlockByTheSystemRule) {
  const void* grown = nullptr;
  std::size_t grown_length = 0;
  std::vector<pass> when_freed;
  {
    zm::secret_bytes secret(16, 0xAB);
    const void* first = secret.data();
    const std::size_t first_length = secret.capacity();
    const std::vector<pass> when_grown = passes_during([&] { secret.resize(4096, 0xCD); });
    EXPECT_EQ(when_grown, three_passes(first, first_length));
    grown = secret.data();
    grown_length = secret.capacity();
    when_freed = passes_during([&] { zm::secret_bytes gone = std::move(secret); });
  }
  EXPECT_EQ(when_freed, three_passes(grown, grown_length));

  std::vector<std::uint8_t> key(24, 0x77);
  EXPECT_EQ(passes_during([&] { ZM_safe_zeroize(key.data(), 24); }), three_passes(key.data(), 24));
  EXPECT_EQ(key, std::vector<std::uint8_t>(24, 0));
}

// A wipe on the way out of a failing call must not take the reason that the call queued.
TEST(Wiping, AWipeKeepsTheToolkitErrorsOfItsCaller) {
  for (const bool generator_fails : {false, true}) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    g_generator_fails = generator_fails;
    { const zm::secret_bytes secret(32, 0x11); }
    std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ZM_safe_zeroize(key, sizeof key);
    g_generator_fails = false;
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), EVP_R_BAD_DECRYPT) << generator_fails;
    EXPECT_EQ(ERR_get_error(), 0u) << generator_fails;
    EXPECT_EQ(std::vector<std::uint8_t>(key, key + 8), std::vector<std::uint8_t>(8, 0));
  }
}

// A PKCS #8 export writes the key's parts (RFC 8017 A.1.2) into a scratch tree and buffers of its
// own: every one of them is wiped by the rule, each pass over the same bytes three times, the
// scratch tree's nine INTEGER values (the version among them, the only one-octet value) included.
TEST(Wiping, TheKeyExportWipesTheKeyPartsItHeld) {
  zm_rsa_pubkey_handler* pub = nullptr;
  zm_rsa_privkey_handler* priv = nullptr;
  ASSERT_EQ(ZM_generate_RSA_keys(2048, 65537, &pub, &priv), zm::k_ok);
  const zm::owned<zm_rsa_pubkey_handler> public_key(pub);
  const zm::owned<zm_rsa_privkey_handler> private_key(priv);
  zm_encoder* raw = nullptr;
  ASSERT_EQ(ZM_new_encoder(16, 4096, &raw), zm::k_ok);
  const zm::owned<zm_encoder> encoder(raw);
  static constexpr zm_der_item root_item[] = {
      {.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0}};
  zm_der_node* root = nullptr;
  ASSERT_EQ(encoder->build(encoder.get(), root_item, 1, &root), zm::k_ok);

  zm_status exported = zm::k_ok;
  const std::vector<pass> passes = passes_during(
      [&] { exported = private_key->export_pkcs8(private_key.get(), encoder.get(), 0); });
  ASSERT_EQ(exported, zm::k_ok);
  ASSERT_EQ(passes.size() % 3, 0u);
  std::size_t one_octet = 0;
  for (std::size_t i = 0; i < passes.size(); i += 3) {
    EXPECT_EQ(passes[i + 1], passes[i]);
    EXPECT_EQ(passes[i + 2], passes[i]);
    if (passes[i].length == 1) ++one_octet;
  }
  // Eight magnitudes put through a secret buffer, the PKCS #1 encoding, the tree's nine values.
  EXPECT_GE(passes.size() / 3, 18u);
  EXPECT_EQ(one_octet, 1u);
}

}  // namespace
