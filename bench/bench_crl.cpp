// The CRL object beside OpenSSL on the same bytes: two lists of 100,000 revoked serials built and
// signed here with libcrypto, one of random 20-octet serials in random order and one of
// consecutive serials in ascending order.
//   parse:      ZM_parse_crl against d2i_X509_CRL plus OpenSSL's first lookup, which sorts the
//               entries (our parse sorts too): goal at most 1.0 of OpenSSL's time;
//   lookup:     is_revoked against X509_CRL_get0_by_serial on one set of serials, half of them
//               listed: goal at most 2.0;
//   consecutive against random, our parse: at most 2x in time and in memory (a run of consecutive
//               serials once took memory quadratic in its length).
// Memory is what the C heap holds after the parse (glibc's mallinfo2, the same measure for both
// libraries). The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zm/x509/crl.h"
#include "bench_ratio.h"

namespace {

using bytes = std::vector<unsigned char>;

// Sets of serials are keyed by text: g++ 12 at -O3 sees a memcmp of unbounded length in the
// comparison of two byte vectors and refuses it (-Wstringop-overread).
std::string key(const bytes& b) { return std::string(b.begin(), b.end()); }

constexpr int k_entries = 100000;
constexpr std::size_t k_queries = 4096;

struct crl_case {
  bytes der;
  std::vector<bytes> queries;  // half listed, half not
  std::vector<ASN1_INTEGER*> openssl_queries;
};

EVP_PKEY* signing_key() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

bytes bn_octets(const BIGNUM* bn) {
  bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out.empty() ? bytes{0x00} : out;
}

// A signed list of the serials, in the order given.
bytes build_crl(const std::vector<bytes>& serials) {
  const zm::owned<X509_CRL> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  const zm::owned<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench issuer"), -1, -1, 0);
  X509_CRL_set_issuer_name(crl.get(), name.get());
  const zm::owned<ASN1_TIME> t(ASN1_TIME_set(nullptr, 1700000000));
  X509_CRL_set1_lastUpdate(crl.get(), t.get());
  X509_CRL_set1_nextUpdate(crl.get(), t.get());
  for (const bytes& s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    const zm::owned<BIGNUM> bn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    const zm::owned<ASN1_INTEGER> integer(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    X509_REVOKED_set_serialNumber(r, integer.get());
    X509_REVOKED_set_revocationDate(r, t.get());
    X509_CRL_add0_revoked(crl.get(), r);
  }
  X509_CRL_sign(crl.get(), signing_key(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Listed serials and their successors (not listed in the random list; in the consecutive one
// only the last run's successor is not), interleaved.
void add_queries(crl_case& c, const std::vector<bytes>& serials, std::mt19937& rng) {
  std::set<std::string> listed;
  for (const bytes& s : serials) listed.insert(key(s));
  while (c.queries.size() < k_queries) {
    const bytes& s = serials[rng() % serials.size()];
    c.queries.push_back(s);
    const zm::owned<BIGNUM> bn(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    do {
      BN_add_word(bn.get(), 1 + rng() % 1000);
    } while (listed.count(key(bn_octets(bn.get()))) != 0);
    c.queries.push_back(bn_octets(bn.get()));
  }
  for (const bytes& q : c.queries) {
    const zm::owned<BIGNUM> bn(BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr));
    c.openssl_queries.push_back(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  }
}

const crl_case& random_crl() {
  static const crl_case c = [] {
    crl_case r;
    std::mt19937 rng(7);
    std::set<std::string> seen;
    std::vector<bytes> serials;
    while (serials.size() < static_cast<std::size_t>(k_entries)) {
      bytes s(20);
      for (auto& o : s) o = static_cast<unsigned char>(rng());
      s[0] = static_cast<unsigned char>((s[0] & 0x7F) | 0x01);  // positive, 20 octets, as CAs do
      if (seen.insert(key(s)).second) serials.push_back(s);
    }
    r.der = build_crl(serials);
    add_queries(r, serials, rng);
    return r;
  }();
  return c;
}

const crl_case& consecutive_crl() {
  static const crl_case c = [] {
    crl_case r;
    std::mt19937 rng(11);
    std::vector<bytes> serials;
    for (std::uint32_t v = 0x100000; serials.size() < static_cast<std::size_t>(k_entries); ++v) {
      serials.push_back({static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                         static_cast<unsigned char>(v)});
    }
    r.der = build_crl(serials);
    add_queries(r, serials, rng);
    return r;
  }();
  return c;
}

const crl_case& case_of(const benchmark::State& state) {
  return state.range(0) == 0 ? random_crl() : consecutive_crl();
}

std::uint32_t size_of(const bytes& b) { return static_cast<std::uint32_t>(b.size()); }

double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_zm_parse(benchmark::State& state) {
  const crl_case& c = case_of(state);
  double memory = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    zm_crl* crl = nullptr;
    if (ZM_parse_crl(c.der.data(), size_of(c.der), &crl) != 0) state.SkipWithError("parse");
    const zm::owned<zm_crl> parsed(crl);
    memory = heap_in_use() - before;
    benchmark::DoNotOptimize(crl);
  }
  state.counters["heap_bytes"] = memory;
}
BENCHMARK(BM_zm_parse)->Arg(0)->Arg(1)->ArgName("consecutive")->Unit(benchmark::kMillisecond);

void BM_openssl_parse(benchmark::State& state) {
  const crl_case& c = case_of(state);
  double memory = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    const unsigned char* p = c.der.data();
    const zm::owned<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(c.der.size())));
    if (crl == nullptr) state.SkipWithError("d2i");
    X509_REVOKED* entry = nullptr;
    benchmark::DoNotOptimize(X509_CRL_get0_by_serial(crl.get(), &entry, c.openssl_queries[0]));
    memory = heap_in_use() - before;
  }
  state.counters["heap_bytes"] = memory;
}
BENCHMARK(BM_openssl_parse)->Arg(0)->Arg(1)->ArgName("consecutive")->Unit(benchmark::kMillisecond);

void BM_zm_is_revoked(benchmark::State& state) {
  const crl_case& c = case_of(state);
  zm_crl* crl = nullptr;
  if (ZM_parse_crl(c.der.data(), size_of(c.der), &crl) != 0) state.SkipWithError("parse");
  const zm::owned<zm_crl> parsed(crl);
  std::vector<zm_blob> queries;
  for (const bytes& q : c.queries) {
    queries.push_back({const_cast<unsigned char*>(q.data()), size_of(q)});
  }
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits += crl->is_revoked(crl, &queries[i]) ? 1u : 0u;
    i = (i + 1) % queries.size();
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_zm_is_revoked)->Arg(0)->Arg(1)->ArgName("consecutive");

void BM_openssl_get0_by_serial(benchmark::State& state) {
  const crl_case& c = case_of(state);
  const unsigned char* p = c.der.data();
  const zm::owned<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(c.der.size())));
  if (crl == nullptr) state.SkipWithError("d2i");
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    X509_REVOKED* entry = nullptr;
    hits += X509_CRL_get0_by_serial(crl.get(), &entry, c.openssl_queries[i]) != 0 ? 1u : 0u;
    i = (i + 1) % c.openssl_queries.size();
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_openssl_get0_by_serial)->Arg(0)->Arg(1)->ArgName("consecutive");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("random list: %zu octets; consecutive list: %zu octets; %d entries each\n",
              random_crl().der.size(), consecutive_crl().der.size(), k_entries);
  qv_bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string r = "/consecutive:0";
  const std::string s = "/consecutive:1";
  reporter.print_ratio("parse, random (ZM_parse_crl / d2i_X509_CRL + first lookup)",
                       "BM_zm_parse" + r, "BM_openssl_parse" + r, 1.0);
  reporter.print_ratio("parse, consecutive (ZM_parse_crl / d2i_X509_CRL + first lookup)",
                       "BM_zm_parse" + s, "BM_openssl_parse" + s, 1.0);
  reporter.print_ratio("lookup, random (is_revoked / X509_CRL_get0_by_serial)",
                       "BM_zm_is_revoked" + r, "BM_openssl_get0_by_serial" + r, 2.0);
  reporter.print_ratio("lookup, consecutive (is_revoked / X509_CRL_get0_by_serial)",
                       "BM_zm_is_revoked" + s, "BM_openssl_get0_by_serial" + s, 2.0);
  reporter.print_ratio("our parse, consecutive / random, time", "BM_zm_parse" + s,
                       "BM_zm_parse" + r, 2.0, nullptr);
  reporter.print_counter_ratio("our parse, consecutive / random, memory", "BM_zm_parse" + s,
                               "BM_zm_parse" + r, "heap_bytes", 2.0);
  reporter.print_counter_ratio("our parse / OpenSSL's, random, memory", "BM_zm_parse" + r,
                               "BM_openssl_parse" + r, "heap_bytes");
  for (const char* name : {"BM_zm_parse", "BM_openssl_parse"}) {
    reporter.print_counter(name + r, "heap_bytes", 1e6, "MB");
    reporter.print_counter(name + s, "heap_bytes", 1e6, "MB");
  }
  benchmark::Shutdown();
  return 0;
}
