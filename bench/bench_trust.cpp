// The trust command with the system's trust bundle in "Root", through QV_execute_command of the
// component library loaded as the host loads it, beside OpenSSL doing the same one-level check: an
// X509_STORE of the bundle (loaded once, as the platform keeps the decoded bundle for the process),
// the issuer looked up in it and the signature verified with its key. Both take the same PEM text,
// as the toolkit writes it. Two certificates: a root of the bundle (found: itself) and a leaf whose
// authority is in no store (every candidate refused, both stores searched). Each side's outcome is
// checked before it is timed: trusted for the root, and for the leaf reason 74 from ours and "no
// issuer found" from the toolkit's lookup, so that neither can be timed on a certificate it did not
// read. No goal is set for these ratios; they are printed to follow.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>

#include "bench_fixtures.h"
#include "bench_ratio.h"

namespace {

using qv_bench::lookup_outcome;
using qv_bench::owned;

constexpr char k_bundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string first_bundle_certificate() {
  return qv_bench::first_certificate_of(qv_bench::read_file(k_bundle));
}

// The test leaf whose authority no store holds, as the toolkit writes PEM: the component reads any
// armour label, the toolkit's PEM reader only its own.
std::string leaf_of_unknown_authority() {
  const std::string der =
      qv_bench::read_file(std::string(QV_TEST_DATA_DIR) + "/certs/leaf_other_ca.der");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return qv_bench::pem_of(cert.get());
}

// The component, with empty "CA" and "Root" folders, so that "Root" offers the system bundle alone.
struct component_fixture {
  qv_bench::temp_folder stores{"qv-bench-trust"};
  qv_bench::loaded_component component{QV_TOVICK_PATH};

  component_fixture() {
    setenv("QUORVEX_CERTSTORE", stores.path().c_str(), 1);
    unsetenv("QUORVEX_SYSTEM_ROOTS");
  }
};

component_fixture& fixture() {
  static component_fixture f;
  return f;
}

long long trust_command(const std::string& request_text) {
  return fixture().component.command(request_text);
}

void run_ours(benchmark::State& state, const std::string& pem, long long expected) {
  if (!fixture().component.loaded() || pem.empty()) {
    state.SkipWithError("no component or no certificate");
    return;
  }
  const std::string request = qv_bench::verify_request(qv_bench::k_trust_id, pem, false);
  const long long reason = trust_command(request);
  if (reason != expected) {
    state.SkipWithError(
        ("reason " + std::to_string(reason) + ", not " + std::to_string(expected)).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(trust_command(request));
}

X509_STORE* bundle_store() {
  static const owned<X509_STORE> store = [] {
    owned<X509_STORE> s(X509_STORE_new());
    if (s != nullptr && X509_STORE_load_file(s.get(), k_bundle) != 1) s.reset();
    return s;
  }();
  return store.get();
}

void run_openssl(benchmark::State& state, const std::string& pem, lookup_outcome expected) {
  X509_STORE* store = bundle_store();
  if (store == nullptr || pem.empty()) {
    state.SkipWithError("no bundle or no certificate");
    return;
  }
  const lookup_outcome outcome = qv_bench::openssl_one_level(store, pem);
  if (outcome != expected) {
    state.SkipWithError(
        (std::string(qv_bench::outcome_name(outcome)) + ", not " + qv_bench::outcome_name(expected))
            .c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv_bench::openssl_one_level(store, pem));
}

void BM_trust_command_bundle_root(benchmark::State& state) { run_ours(state, first_bundle_certificate(), 0); }
BENCHMARK(BM_trust_command_bundle_root);
void BM_openssl_issuer_bundle_root(benchmark::State& state) {
  run_openssl(state, first_bundle_certificate(), lookup_outcome::trusted);
}
BENCHMARK(BM_openssl_issuer_bundle_root);
void BM_trust_command_unknown_authority(benchmark::State& state) { run_ours(state, leaf_of_unknown_authority(), 74); }
BENCHMARK(BM_trust_command_unknown_authority);
void BM_openssl_issuer_unknown_authority(benchmark::State& state) {
  run_openssl(state, leaf_of_unknown_authority(), lookup_outcome::no_issuer);
}
BENCHMARK(BM_openssl_issuer_unknown_authority);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv_bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("trust, root of the bundle (command / issuer lookup + X509_verify)",
                       "BM_trust_command_bundle_root", "BM_openssl_issuer_bundle_root");
  reporter.print_ratio("trust, unknown authority (command / issuer lookup)", "BM_trust_command_unknown_authority",
                       "BM_openssl_issuer_unknown_authority");
  benchmark::Shutdown();
  return reporter.exit_status();
}
