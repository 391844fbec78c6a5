// The trust command against a "Root" store of 10, 1000 and 5000 unrelated authorities, beside the
// toolkit's hashed-directory lookup over the same files. The store keeps an index of each folder,
// so a request should cost about the same whatever the folder holds: warm (the component loaded
// once, the command repeated) at 5000 authorities at most twice what it costs at 10, and cold (a
// fresh quorvex-host per request, which lists the folder and reads each file once) at 1000 at most
// twice its cost at 10.
//
// The authorities are made at start: self-signed, each with its own name and key identifier, over
// eight RSA-2048 keys that they share; one more, the issuer of the leaf, is in every folder, its
// file last in name order. Each is one PEM file. The folder of N holds N - 1 others and the issuer.
// "CA" is empty and the system bundle is off (QUORVEX_SYSTEM_ROOTS=0), so "Root" is the folder
// alone.
//
// The toolkit's side: a copy of each folder after `openssl rehash`, looked up through
// X509_LOOKUP_hash_dir. Warm: one X509_STORE reused, the issuer looked up and the signature
// verified (what the trust command does). Cold: a fresh `openssl verify -no-CAfile -no-CAstore
// -CApath DIR` process per request, the same whole-process cost as ours (without the bundle, as
// ours is here).
//
// Beside them, no goal: ours for a leaf whose issuer is in no folder, which passes over every
// candidate that either way of comparing names offers (reason 74).
//
// Every answer is checked once before it is timed: reason 0 (74 for that leaf) from ours, "OK" from
// openssl verify, the issuer found and its signature verified in the warm lookup. A run whose
// answer differs is an error, and the program then ends with status 1.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "bench_ratio.h"

namespace {

namespace fs = std::filesystem;
using qv_bench::lookup_outcome;
using qv_bench::owned;

constexpr int k_sizes[] = {10, 1000, 5000};
constexpr int k_largest = 5000;
constexpr int k_keys = 8;
constexpr int k_cold_runs = 21;  // each cold benchmark's median is of this many single requests

struct scale_fixture {
  qv_bench::temp_folder root{"qv-bench-store"};
  std::string leaf_pem;
  std::string stranger_pem;  // a leaf whose issuer is in no folder
  fs::path leaf_file;
  fs::path work;
  std::string failure;  // why the fixture could not be made; empty when it was

  scale_fixture() {
    std::vector<owned<EVP_PKEY>> keys;
    for (int i = 0; i < k_keys; ++i) keys.push_back(qv_bench::rsa_key());
    for (const auto& k : keys) {
      if (k == nullptr) failure = "no RSA key";
    }
    if (!failure.empty()) return;

    // The unrelated authorities, numbered from 0; the issuer has a name and identifier of its own.
    std::vector<std::string> authorities;
    for (int i = 0; i + 1 < k_largest && failure.empty(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Bench authority %05d", i);
      qv_bench::cert_spec spec;
      spec.subject = spec.issuer = name;
      spec.key = spec.signer = keys[static_cast<std::size_t>(i % k_keys)].get();
      spec.serial = static_cast<std::uint64_t>(i) + 1;
      spec.authority = true;
      spec.subject_key_id = qv_bench::key_id(static_cast<std::uint64_t>(i));
      authorities.push_back(qv_bench::pem_of(qv_bench::make_certificate(spec).get()));
      if (authorities.back().empty()) failure = "an authority was not made";
    }
    qv_bench::cert_spec issuer;
    issuer.subject = issuer.issuer = "Bench issuing authority";
    issuer.key = issuer.signer = keys[3].get();
    issuer.serial = 0x1550E2;
    issuer.authority = true;
    issuer.subject_key_id = qv_bench::key_id(0xFFFFFFFF);
    const std::string issuer_pem = qv_bench::pem_of(qv_bench::make_certificate(issuer).get());
    qv_bench::cert_spec leaf;
    leaf.subject = "Bench leaf";
    leaf.issuer = issuer.subject;
    leaf.key = keys[0].get();
    leaf.signer = issuer.key;
    leaf.serial = 0x1EAF;
    leaf.authority_key_id = issuer.subject_key_id;
    leaf_pem = qv_bench::pem_of(qv_bench::make_certificate(leaf).get());
    qv_bench::cert_spec stranger = leaf;
    stranger.subject = "Bench leaf of an absent authority";
    stranger.issuer = "Bench absent authority";
    stranger.authority_key_id = qv_bench::key_id(0xFFFFFFFE);
    stranger_pem = qv_bench::pem_of(qv_bench::make_certificate(stranger).get());
    if (issuer_pem.empty() || leaf_pem.empty() || stranger_pem.empty()) {
      failure = "the issuer or the leaves were not made";
    }
    if (!failure.empty()) return;

    leaf_file = root.path() / "leaf.pem";
    qv_bench::write_file(leaf_file, leaf_pem);
    work = root.path() / "work";
    fs::create_directories(work);
    const std::string openssl = qv_bench::openssl_program();
    for (const int n : k_sizes) {
      const fs::path folder = store(n) / "Root";
      fs::create_directories(folder);
      fs::create_directories(store(n) / "CA");
      for (int i = 0; i + 1 < n; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "ca-%05d.pem", i);
        qv_bench::write_file(folder / file, authorities[static_cast<std::size_t>(i)]);
      }
      qv_bench::write_file(folder / "ca-issuer.pem", issuer_pem);
      fs::copy(folder, hashed(n));
      qv_bench::command rehash;
      rehash.argv = {openssl, "rehash", hashed(n).string()};
      if (qv_bench::run(rehash, "").status != 0) failure = "openssl rehash failed";
    }
  }

  fs::path store(int n) const { return root.path() / ("store-" + std::to_string(n)); }
  fs::path hashed(int n) const { return root.path() / ("hashed-" + std::to_string(n)); }
};

scale_fixture& fixture() {
  static scale_fixture f;
  return f;
}

qv_bench::loaded_component& component() {
  static qv_bench::loaded_component c(QV_TOVICK_PATH);
  return c;
}

std::string key(const char* benchmark, const benchmark::State& state) {
  return std::string(benchmark) + "/" + std::to_string(state.range(0));
}

void use_store(const fs::path& certstore) {
  setenv("QUORVEX_CERTSTORE", certstore.c_str(), 1);
  setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
}

// Null, with the benchmark failed, when the fixture could not be made.
scale_fixture* ready(benchmark::State& state) {
  scale_fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return nullptr;
  }
  return &f;
}

// The trust command for `pem` in our process, the store of `state.range(0)` authorities.
void ours_warm(benchmark::State& state, const char* benchmark, const std::string& pem,
               long long expected) {
  scale_fixture* f = ready(state);
  if (f == nullptr) return;
  if (!component().loaded()) {
    state.SkipWithError("the component did not load");
    return;
  }
  use_store(f->store(static_cast<int>(state.range(0))));
  const std::string request = qv_bench::verify_request(qv_bench::k_trust_id, pem, false);
  // The first request also lists the folder and reads its files: the index that warm ones reuse.
  const std::string& wrong = qv_bench::check_once(key(benchmark, state), [&] {
    return qv_bench::expect_reason(component().command(request), expected);
  });
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(component().command(request));
}

void warm_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(1000)->Arg(5000)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
}
void cold_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  b->Repetitions(k_cold_runs)->ReportAggregatesOnly(true);
}

void BM_ours_warm(benchmark::State& state) { ours_warm(state, __func__, fixture().leaf_pem, 0); }
BENCHMARK(BM_ours_warm)->Apply(warm_sizes);

X509_STORE* hashed_store(const fs::path& folder) {
  static std::map<std::string, owned<X509_STORE>> stores;
  owned<X509_STORE>& s = stores[folder.string()];
  if (s == nullptr) {
    s.reset(X509_STORE_new());
    X509_LOOKUP* lookup =
        s == nullptr ? nullptr : X509_STORE_add_lookup(s.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) != 1)
      s.reset();
  }
  return s.get();
}

void BM_openssl_warm(benchmark::State& state) {
  scale_fixture* f = ready(state);
  if (f == nullptr) return;
  X509_STORE* store = hashed_store(f->hashed(static_cast<int>(state.range(0))));
  if (store == nullptr) {
    state.SkipWithError("no hashed-directory store");
    return;
  }
  const std::string& wrong = qv_bench::check_once(key(__func__, state), [&] {
    const lookup_outcome o = qv_bench::openssl_one_level(store, f->leaf_pem);
    return o == lookup_outcome::trusted ? std::string() : qv_bench::outcome_name(o);
  });
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv_bench::openssl_one_level(store, f->leaf_pem));
}
BENCHMARK(BM_openssl_warm)->Apply(warm_sizes);

// The trust command for `pem` through a fresh host, the store of `state.range(0)` authorities.
void ours_cold(benchmark::State& state, const char* benchmark, const std::string& pem,
               long long expected) {
  scale_fixture* f = ready(state);
  if (f == nullptr) return;
  const qv_bench::command host = qv_bench::host_command(
      QV_HOST_PROGRAM, QV_HOME_DIR, f->store(static_cast<int>(state.range(0))), false, f->work);
  const std::string request =
      qv_bench::frame(qv_bench::verify_request(qv_bench::k_trust_id, pem, true));
  const std::string& wrong = qv_bench::check_once(key(benchmark, state), [&] {
    return qv_bench::expect_reason(qv_bench::host_once(host, request), expected);
  });
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv_bench::run(host, request));
}

void BM_ours_cold(benchmark::State& state) { ours_cold(state, __func__, fixture().leaf_pem, 0); }
BENCHMARK(BM_ours_cold)->Apply(cold_sizes);

// A certificate whose issuer is in no folder: every candidate is passed over, both ways of
// comparing names are tried. No goal; printed to follow.
void BM_ours_warm_stranger(benchmark::State& state) {
  ours_warm(state, __func__, fixture().stranger_pem, qv_bench::k_untrusted);
}
BENCHMARK(BM_ours_warm_stranger)->Apply(warm_sizes);
void BM_ours_cold_stranger(benchmark::State& state) {
  ours_cold(state, __func__, fixture().stranger_pem, qv_bench::k_untrusted);
}
BENCHMARK(BM_ours_cold_stranger)->Apply(cold_sizes);

void BM_openssl_cold(benchmark::State& state) {
  scale_fixture* f = ready(state);
  if (f == nullptr) return;
  qv_bench::command verify;
  verify.argv = {qv_bench::openssl_program(),
                 "verify",
                 "-no-CAfile",
                 "-no-CAstore",
                 "-CApath",
                 f->hashed(static_cast<int>(state.range(0))).string(),
                 f->leaf_file.string()};
  const std::string& wrong = qv_bench::check_once(key(__func__, state), [&] {
    return qv_bench::expect_verify_ok(qv_bench::run(verify, "", true));
  });
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv_bench::run(verify, ""));
}
BENCHMARK(BM_openssl_cold)->Apply(cold_sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The warm runs are timed on the CPU clock in our process, the cold ones on the wall clock.
  qv_bench::ratio_reporter reporter(qv_bench::ratio_reporter::clock::per_run);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto warm = [](const char* side, int n) {
    return std::string(side) + "/" + std::to_string(n) + "/min_time:0.100/repeats:5";
  };
  const auto cold = [](const char* side, int n) {
    return std::string(side) + "/" + std::to_string(n) +
           "/iterations:1/repeats:" + std::to_string(k_cold_runs) + "/real_time";
  };
  reporter.print_ratio("ours warm, 5000 authorities / 10", warm("BM_ours_warm", 5000),
                       warm("BM_ours_warm", 10), 2, nullptr);
  reporter.print_ratio("ours cold, 1000 authorities / 10", cold("BM_ours_cold", 1000),
                       cold("BM_ours_cold", 10), 2, nullptr);
  reporter.print_ratio("ours cold, 5000 authorities / 10", cold("BM_ours_cold", 5000),
                       cold("BM_ours_cold", 10), 0, nullptr);
  reporter.print_ratio("OpenSSL warm, 5000 authorities / 10", warm("BM_openssl_warm", 5000),
                       warm("BM_openssl_warm", 10), 0, nullptr);
  reporter.print_ratio("OpenSSL cold, 1000 authorities / 10", cold("BM_openssl_cold", 1000),
                       cold("BM_openssl_cold", 10), 0, nullptr);
  reporter.print_ratio("ours warm, issuer in no folder, 5000 authorities / 10",
                       warm("BM_ours_warm_stranger", 5000), warm("BM_ours_warm_stranger", 10), 0,
                       nullptr);
  reporter.print_ratio("ours cold, issuer in no folder, 1000 authorities / 10",
                       cold("BM_ours_cold_stranger", 1000), cold("BM_ours_cold_stranger", 10), 0,
                       nullptr);
  reporter.print_ratio("ours cold, issuer in no folder, 5000 authorities / 10",
                       cold("BM_ours_cold_stranger", 5000), cold("BM_ours_cold_stranger", 10), 0,
                       nullptr);
  for (const int n : k_sizes) {
    const std::string what = "warm, " + std::to_string(n) +
                             " authorities: trust command / hash_dir lookup + X509_verify";
    reporter.print_ratio(what.c_str(), warm("BM_ours_warm", n), warm("BM_openssl_warm", n));
  }
  for (const int n : k_sizes) {
    const std::string what =
        "cold, " + std::to_string(n) +
        " authorities: fresh quorvex-host / fresh openssl verify -CApath process";
    reporter.print_ratio(what.c_str(), cold("BM_ours_cold", n), cold("BM_openssl_cold", n));
  }
  benchmark::Shutdown();
  return reporter.exit_status();
}
