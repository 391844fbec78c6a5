// The certificate object beside OpenSSL on the same bytes: ZM_parse_certificate against d2i_X509,
// and verify_signature against X509_verify with the same issuer key. The parse decodes less than
// d2i does (no extensions until asked), so it should take at most half the time; the verification
// should stay within 10% of OpenSSL's. The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zm/x509/certificate.h"
#include "bench_ratio.h"

namespace {

using bytes = std::vector<unsigned char>;

// A file that can't be opened gives an empty vector and no error here; the failure surfaces later,
// when the parsers are handed zero octets.
bytes read_certificate(const char* name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/certs/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The static local is filled on the first call, which each benchmark makes before its loop, so no
// file reading is timed and the buffer stays put for the whole run.
const bytes& leaf() {
  static const bytes b = read_certificate("leaf_allext.der");
  return b;
}
const bytes& issuer() {
  static const bytes b = read_certificate("root_ca.der");
  return b;
}

std::uint32_t size_of(const bytes& b) { return static_cast<std::uint32_t>(b.size()); }

void BM_zm_parse_certificate(benchmark::State& state) {
  const bytes& der = leaf();
  for (auto _ : state) {
    zm_certificate* c = nullptr;
    if (ZM_parse_certificate(der.data(), size_of(der), &c) != 0) state.SkipWithError("parse");
    // The owner goes out of scope at the end of each pass, so the time includes releasing the
    // object, just as the X509 owner does on the OpenSSL side.
    const zm::owned<zm_certificate> parsed(c);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_zm_parse_certificate);

void BM_openssl_d2i_X509(benchmark::State& state) {
  const bytes& der = leaf();
  for (auto _ : state) {
    // d2i_X509 moves the pointer past what it read, so each pass needs a fresh copy; a shared one
    // would start the second pass at the end of the buffer.
    const unsigned char* p = der.data();
    const zm::owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x == nullptr) state.SkipWithError("d2i");
    benchmark::DoNotOptimize(x.get());
  }
}
BENCHMARK(BM_openssl_d2i_X509);

void BM_zm_verify_signature(benchmark::State& state) {
  zm_certificate* c = nullptr;
  zm_certificate* ca = nullptr;
  if (ZM_parse_certificate(leaf().data(), size_of(leaf()), &c) != 0 ||
      ZM_parse_certificate(issuer().data(), size_of(issuer()), &ca) != 0) {
    state.SkipWithError("parse");
  }
  // Both owners outlive the loop, which reads the issuer's key from ca in each pass; parsing stays
  // outside the timing.
  const zm::owned<zm_certificate> leaf_owner(c);
  const zm::owned<zm_certificate> issuer_owner(ca);
  for (auto _ : state) {
    if (c->verify_signature(c, ca->spki) != 0) state.SkipWithError("verify");
  }
}
BENCHMARK(BM_zm_verify_signature);

void BM_openssl_X509_verify(benchmark::State& state) {
  const unsigned char* p = leaf().data();
  const zm::owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(leaf().size())));
  p = issuer().data();
  const zm::owned<X509> ca(d2i_X509(nullptr, &p, static_cast<long>(issuer().size())));
  // The key is borrowed from ca and must not be freed here; it is valid only while ca lives.
  EVP_PKEY* key = ca != nullptr ? X509_get0_pubkey(ca.get()) : nullptr;
  if (x == nullptr || key == nullptr) state.SkipWithError("d2i");
  for (auto _ : state) {
    // X509_verify returns 1 for a good signature and 0 or a negative value otherwise, while
    // verify_signature returns 0 on success.
    if (X509_verify(x.get(), key) != 1) state.SkipWithError("verify");
  }
}
BENCHMARK(BM_openssl_X509_verify);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever remains is a mistyped option and ends
  // the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv_bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The strings repeat the names BENCHMARK registers, so renaming a function means changing them
  // here too. With a goal of 0.5, 3 us against 8 us gives 0.375 and meets it.
  reporter.print_ratio("parse (ZM_parse_certificate / d2i_X509)", "BM_zm_parse_certificate",
                       "BM_openssl_d2i_X509", 0.5);
  reporter.print_ratio("verify (verify_signature / X509_verify)", "BM_zm_verify_signature",
                       "BM_openssl_X509_verify", 1.10);
  benchmark::Shutdown();
  return 0;
}
