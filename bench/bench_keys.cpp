// The key handlers beside the calls they wrap, on the same inputs: CBC ciphers over 16 KiB against
// EVP_CipherUpdate/Final, RSA-2048 sign and decrypt against EVP_PKEY_sign/decrypt, key generation
// against EVP_PKEY_keygen (median of repetitions), and a 3-of-5 split of 1 MiB against libgfshare
// called directly. Goal for each: within 1.1 of the direct call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libgfshare.h>
}

#include "bench_ratio.h"
#include "zm/core/ossl.h"
#include "zm/keys/random.h"
#include "zm/keys/rsa_privkey.h"
#include "zm/keys/secret_share.h"
#include "zm/keys/symkey.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// RAND_bytes takes its length as an int, so n must fit one; the largest request here is the 1 MiB
// secret.
bytes random_bytes(std::size_t n) {
  bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A whole number of blocks for both ciphers: 1024 of 16 bytes for AES, 2048 of 8 bytes for
// DES-EDE3.
constexpr std::size_t k_cipher_input = 16 * 1024;

// The handler, its key and the buffers are made before the loop, so an iteration times
// encrypt_init and encrypt alone.
void BM_zm_aes256_cbc(benchmark::State& state) {
  zm_symkey_handler* h = nullptr;
  ZM_new_symkey_handler(0x1080, &h);
  h->generate_key(h, 32);
  const bytes iv = random_bytes(16), in = random_bytes(k_cipher_input);
  bytes out(k_cipher_input + 16);
  // The blob points into iv rather than owning a copy, so iv has to outlive the loop; the cast is
  // there because the blob's pointer is not const.
  zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), 16};
  for (auto _ : state) {
    h->encrypt_init(h, 0x1082, &iv_blob);
    // Passed by address, so it is set back to the full capacity of out before each call.
    std::uint32_t len = static_cast<std::uint32_t>(out.size());
    h->encrypt(h, in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  ZM_release_symkey_handler(h);
}
// main looks the result up by this function's name, so a rename here must be repeated in its
// print_ratio call; the same holds for the other benchmarks.
BENCHMARK(BM_zm_aes256_cbc);

void BM_openssl_aes256_cbc(benchmark::State& state) {
  const bytes key = random_bytes(32), iv = random_bytes(16), in = random_bytes(k_cipher_input);
  // EVP pads by default, and an input of whole blocks gains one more: 16384 bytes become 16400,
  // which fills out exactly.
  bytes out(k_cipher_input + 16);
  zm::owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    // Cipher, key and IV are given anew in each iteration, so the key setup is part of the direct
    // time while the context's allocation is not.
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), 1);
    int a = 0, b = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size()));
    // The last block goes after what the update wrote: here a is 16384 and b becomes 16.
    EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_openssl_aes256_cbc);

void BM_zm_des3_cbc(benchmark::State& state) {
  zm_symkey_handler* h = nullptr;
  ZM_new_symkey_handler(0x131, &h);
  h->generate_key(h, 24);
  const bytes iv = random_bytes(8), in = random_bytes(k_cipher_input);
  bytes out(k_cipher_input + 8);
  zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), 8};
  for (auto _ : state) {
    h->encrypt_init(h, 0x133, &iv_blob);
    std::uint32_t len = static_cast<std::uint32_t>(out.size());
    h->encrypt(h, in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  ZM_release_symkey_handler(h);
}
BENCHMARK(BM_zm_des3_cbc);

void BM_openssl_des3_cbc(benchmark::State& state) {
  const bytes key = random_bytes(24), iv = random_bytes(8), in = random_bytes(k_cipher_input);
  // With 8-byte blocks the padding adds 8 bytes, so the output is 16392 bytes.
  bytes out(k_cipher_input + 8);
  zm::owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  for (auto _ : state) {
    EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv.data(), 1);
    int a = 0, b = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_openssl_des3_cbc);

// One RSA-2048 key shared by both sides.
struct rsa_pair {
  zm_rsa_pubkey_handler* pub = nullptr;
  // The direct benchmarks take the EVP_PKEY out of this handler's rsa member, so both sides work
  // with the same private key.
  zm_rsa_privkey_handler* priv = nullptr;
  rsa_pair() { ZM_generate_RSA_keys(2048, 65537, &pub, &priv); }
};
// The static is built on the first call, which therefore pays for a whole key generation; later
// calls return the same pair.
const rsa_pair& pair() {
  static const rsa_pair p;
  return p;
}

void BM_zm_rsa2048_sign(benchmark::State& state) {
  pair();  // the shared key is made here, before the timing starts, not in the first iteration
  const bytes digest = random_bytes(32);
  // A 2048-bit modulus gives signatures and ciphertexts of 2048 / 8 = 256 bytes.
  bytes sig(256);
  for (auto _ : state) {
    std::uint32_t len = 256;
    pair().priv->sign(pair().priv, 0x40, digest.data(), 32, sig.data(), &len);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_zm_rsa2048_sign);

void BM_openssl_rsa2048_sign(benchmark::State& state) {
  const bytes digest = random_bytes(32);
  bytes sig(256);
  for (auto _ : state) {
    // The context is made and freed inside the loop, so its cost counts in the direct time. It
    // takes its own reference to the key, and freeing it leaves the shared pair intact.
    zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pair().priv->rsa, nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // With the digest named, the input must be exactly 32 bytes, and the toolkit wraps it in a
    // DigestInfo before padding.
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    std::size_t len = 256;
    EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), 32);
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_openssl_rsa2048_sign);

// Makes the input for both decrypt benchmarks. Called ahead of their loops, it also causes the
// shared key to be generated outside the timing.
bytes encrypted_block() {
  const bytes message = random_bytes(32);
  bytes out(256);
  std::uint32_t len = 256;
  pair().pub->encrypt(pair().pub, 0x1, message.data(), 32, out.data(), &len);
  return out;
}

void BM_zm_rsa2048_decrypt(benchmark::State& state) {
  const bytes in = encrypted_block();
  bytes out(256);
  for (auto _ : state) {
    std::uint32_t len = 256;
    pair().priv->decrypt(pair().priv, 0x1, in.data(), 256, out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_zm_rsa2048_decrypt);

void BM_openssl_rsa2048_decrypt(benchmark::State& state) {
  const bytes in = encrypted_block();
  bytes out(256);
  for (auto _ : state) {
    zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pair().priv->rsa, nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // Capacity on the way in, length of the message on the way out (32 here), hence set again in
    // each iteration.
    std::size_t len = 256;
    EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), 256);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_openssl_rsa2048_decrypt);

// Key generation time varies with the primes found: the median of many repetitions.
void BM_zm_rsa2048_keygen(benchmark::State& state) {
  for (auto _ : state) {
    zm_rsa_pubkey_handler* pub = nullptr;
    zm_rsa_privkey_handler* priv = nullptr;
    ZM_generate_RSA_keys(2048, 65537, &pub, &priv);
    // The owners free both handlers at the end of the iteration, so release is timed along with
    // generation, as on the direct side.
    const zm::owned<zm_rsa_pubkey_handler> public_key(pub);
    const zm::owned<zm_rsa_privkey_handler> private_key(priv);
  }
}
// Each repetition times one key, and the median of 41 is the 21st in order. Both counts become
// part of the reported name, "/iterations:1/repeats:41", which main spells out: change them
// together.
BENCHMARK(BM_zm_rsa2048_keygen)->Iterations(1)->Repetitions(41)->ReportAggregatesOnly(true);

void BM_openssl_rsa2048_keygen(benchmark::State& state) {
  for (auto _ : state) {
    zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048);
    // Null on entry makes EVP_PKEY_keygen allocate the key. The public exponent is left at the
    // toolkit's default, 65537, the value the handler is given.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx.get(), &key);
    const zm::owned<EVP_PKEY> made(key);
  }
}
BENCHMARK(BM_openssl_rsa2048_keygen)->Iterations(1)->Repetitions(41)->ReportAggregatesOnly(true);

constexpr std::uint32_t k_share_size = 1024 * 1024;

void BM_zm_share_split_3_of_5(benchmark::State& state) {
  const bytes secret = random_bytes(k_share_size);
  zm_secret_share* object = nullptr;
  ZM_new_secret_share(5, k_share_size, &object);
  const zm::owned<zm_secret_share> owner(object);
  for (auto _ : state) {
    // The threshold comes before the share count here, while gfshare_ctx_init_enc takes the count
    // first. The one object is split again in each iteration.
    object->split(object, secret.data(), k_share_size, 3, 5);
    benchmark::DoNotOptimize(object->shares[0]->data);
  }
}
BENCHMARK(BM_zm_share_split_3_of_5)->Unit(benchmark::kMillisecond);

void direct_fill(unsigned char* buf, unsigned int len) { RAND_bytes(buf, static_cast<int>(len)); }

void BM_gfshare_split_3_of_5(benchmark::State& state) {
  // The library draws its random coefficients through this global pointer, so it is set before a
  // secret is given; with a threshold of 3 that is two random bytes per secret byte.
  gfshare_fill_rand = direct_fill;
  bytes secret = random_bytes(k_share_size);
  std::vector<bytes> shares(5, bytes(k_share_size));
  for (auto _ : state) {
    unsigned char numbers[5];
    RAND_bytes(numbers, 5);
    // Gives 7, 47, 87, 127 and 167: distinct, as share numbers must be, and never 0, where the
    // share would be the secret itself.
    for (int i = 0; i < 5; ++i) numbers[i] = static_cast<unsigned char>(i * 40 + 7);
    gfshare_ctx* ctx = gfshare_ctx_init_enc(numbers, 5, 3, k_share_size);
    gfshare_ctx_enc_setsecret(ctx, secret.data());
    // i is the position in numbers, not the share number, and the secret must already be set.
    for (unsigned char i = 0; i < 5; ++i) gfshare_ctx_enc_getshare(ctx, i, shares[i].data());
    gfshare_ctx_free(ctx);
    benchmark::DoNotOptimize(shares[0].data());
  }
}
BENCHMARK(BM_gfshare_split_3_of_5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever is left for the next check is unknown
  // and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv_bench::ratio_reporter reporter;
  // The ratios are printed from what the reporter gathered, so they have to come after this run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("AES-256-CBC 16 KiB", "BM_zm_aes256_cbc", "BM_openssl_aes256_cbc", 1.1);
  reporter.print_ratio("DES-EDE3-CBC 16 KiB", "BM_zm_des3_cbc", "BM_openssl_des3_cbc", 1.1);
  reporter.print_ratio("RSA-2048 sign", "BM_zm_rsa2048_sign", "BM_openssl_rsa2048_sign", 1.1);
  reporter.print_ratio("RSA-2048 decrypt", "BM_zm_rsa2048_decrypt", "BM_openssl_rsa2048_decrypt", 1.1);
  reporter.print_ratio("RSA-2048 key generation (median)", "BM_zm_rsa2048_keygen/iterations:1/repeats:41",
                       "BM_openssl_rsa2048_keygen/iterations:1/repeats:41", 1.1);
  reporter.print_ratio("3-of-5 split of 1 MiB", "BM_zm_share_split_3_of_5",
                       "BM_gfshare_split_3_of_5", 1.1, "libgfshare");
  benchmark::Shutdown();
  return 0;
}
