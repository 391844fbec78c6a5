// One request as a whole process, as a browser that starts the host for a single message makes it:
// a fresh quorvex-host (the build's home folder, the system bundle on) against the openssl command
// that does the same check, both on the wall clock, each the median of single runs.
//
//   full check of an attached message ("83d9121c-..."), its signer's issuer in "Root",
//     beside `openssl cms -verify -binary -CAfile root.pem -in message.pem -inform PEM`: goal at
//     most 1.3;
//   trust of a root of the system bundle (empty folders), beside
//     `openssl verify -CApath /etc/ssl/certs root.pem`: goal at most 0.6;
//   trust of a certificate that no store issued (empty folders), beside the same openssl verify,
//     which fails with "unable to get local issuer certificate": goal at most 0.6.
//
// The message and the certificates are made with the toolkit at start. Every answer is checked
// once before it is timed (reason 0, 0 and 74 from ours; the command's exit status and its words
// from openssl), so that an error path cannot pass for a fast one; a run whose answer differs is an
// error, and the program then ends with status 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "bench_ratio.h"

namespace {

namespace fs = std::filesystem;
using qv_bench::owned;

constexpr char k_bundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char k_cert_dir[] = "/etc/ssl/certs";
constexpr int k_runs = 31;  // each benchmark's median is of this many single requests

struct cold_fixture {
  qv_bench::temp_folder root{"qv-bench-cold"};
  fs::path work;
  fs::path message_store;  // "Root" holds the message's root; "CA" is empty
  fs::path empty_store;    // both folders empty: "Root" is the system bundle alone
  fs::path root_file;
  fs::path message_file;
  fs::path bundle_root_file;
  fs::path unknown_leaf_file;
  std::string message_pem;
  std::string bundle_root_pem;
  std::string unknown_leaf_pem;
  std::string failure;  // why the fixture could not be made; empty when it was

  cold_fixture() {
    const owned<EVP_PKEY> root_key = qv_bench::rsa_key();
    const owned<EVP_PKEY> signer_key = qv_bench::rsa_key();
    if (root_key == nullptr || signer_key == nullptr) {
      failure = "no RSA key";
      return;
    }
    qv_bench::cert_spec root_spec;
    root_spec.subject = root_spec.issuer = "Bench message root";
    root_spec.key = root_spec.signer = root_key.get();
    root_spec.serial = 0x2001;
    root_spec.authority = true;
    root_spec.subject_key_id = qv_bench::key_id(1);
    const owned<X509> root_cert = qv_bench::make_certificate(root_spec);
    qv_bench::cert_spec signer_spec;
    signer_spec.subject = "Bench message signer";
    signer_spec.issuer = root_spec.subject;
    signer_spec.key = signer_key.get();
    signer_spec.signer = root_key.get();
    signer_spec.serial = 0x2002;
    signer_spec.subject_key_id = qv_bench::key_id(2);
    signer_spec.authority_key_id = root_spec.subject_key_id;
    const owned<X509> signer_cert = qv_bench::make_certificate(signer_spec);
    // A leaf of an authority that is in no store and not in the bundle.
    qv_bench::cert_spec unknown_spec;
    unknown_spec.subject = "Bench leaf of an absent authority";
    unknown_spec.issuer = "Bench absent authority";
    unknown_spec.key = signer_key.get();
    unknown_spec.signer = root_key.get();
    unknown_spec.serial = 0x2003;
    unknown_spec.authority_key_id = qv_bench::key_id(3);
    const owned<X509> unknown_cert = qv_bench::make_certificate(unknown_spec);

    const std::string root_pem = qv_bench::pem_of(root_cert.get());
    message_pem = qv_bench::signed_message(signer_cert.get(), signer_key.get(),
                                           "Pedido de verificação de uma mensagem assinada.\n");
    unknown_leaf_pem = qv_bench::pem_of(unknown_cert.get());
    bundle_root_pem = qv_bench::first_certificate_of(qv_bench::read_file(k_bundle));
    if (root_pem.empty() || message_pem.empty() || unknown_leaf_pem.empty()) {
      failure = "the certificates or the message were not made";
      return;
    }
    if (bundle_root_pem.empty()) {
      failure = "no certificate in the system bundle";
      return;
    }

    work = root.path() / "work";
    message_store = root.path() / "message-store";
    empty_store = root.path() / "empty-store";
    for (const fs::path& folder : {work, message_store / "CA", message_store / "Root",
                                   empty_store / "CA", empty_store / "Root"}) {
      fs::create_directories(folder);
    }
    root_file = root.path() / "root.pem";
    message_file = root.path() / "message.pem";
    bundle_root_file = root.path() / "bundle-root.pem";
    unknown_leaf_file = root.path() / "unknown-leaf.pem";
    qv_bench::write_file(root_file, root_pem);
    qv_bench::write_file(message_store / "Root" / "root.pem", root_pem);
    qv_bench::write_file(message_file, message_pem);
    qv_bench::write_file(bundle_root_file, bundle_root_pem);
    qv_bench::write_file(unknown_leaf_file, unknown_leaf_pem);
  }
};

cold_fixture* ready(benchmark::State& state) {
  static cold_fixture f;
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return nullptr;
  }
  return &f;
}

// Times fresh runs of `cmd` given `input`, once `check` (run once, before any timing) found the
// expected answer.
template <class Check>
void time_runs(benchmark::State& state, const char* benchmark, const qv_bench::command& cmd,
               const std::string& input, Check check) {
  const std::string& wrong = qv_bench::check_once(benchmark, check);
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv_bench::run(cmd, input));
}

void host_request(benchmark::State& state, const char* benchmark, const cold_fixture& f,
                  const fs::path& certstore, const char* command_id, const std::string& text,
                  long long expected) {
  const qv_bench::command host =
      qv_bench::host_command(QV_HOST_PROGRAM, QV_HOME_DIR, certstore, true, f.work);
  const std::string request = qv_bench::frame(qv_bench::verify_request(command_id, text, true));
  time_runs(state, benchmark, host, request,
            [&] { return qv_bench::expect_reason(qv_bench::host_once(host, request), expected); });
}

// openssl with these arguments; its merged output must hold `words` and its exit status be
// `status`.
void openssl_run(benchmark::State& state, const char* benchmark,
                 const std::vector<std::string>& args, int status, const char* words) {
  qv_bench::command cmd;
  cmd.argv = {qv_bench::openssl_program()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  time_runs(state, benchmark, cmd, "", [&] {
    const qv_bench::process_result r = qv_bench::run(cmd, "", true);
    if (r.status == status && r.output.find(words) != std::string::npos) return std::string();
    return "openssl ended with " + std::to_string(r.status) + " where " + std::to_string(status) +
           " and \"" + words + "\" were expected: " + r.output;
  });
}

void BM_host_full_check(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  host_request(state, __func__, *f, f->message_store, qv_bench::k_full_check_id, f->message_pem, 0);
}
void BM_openssl_cms_verify(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  openssl_run(state, __func__,
              {"cms", "-verify", "-binary", "-CAfile", f->root_file.string(), "-in",
               f->message_file.string(), "-inform", "PEM"},
              0, "Verification successful");
}
void BM_host_trust_bundle_root(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  host_request(state, __func__, *f, f->empty_store, qv_bench::k_trust_id, f->bundle_root_pem, 0);
}
void BM_openssl_verify_bundle_root(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  openssl_run(state, __func__, {"verify", "-CApath", k_cert_dir, f->bundle_root_file.string()}, 0,
              ": OK");
}
void BM_host_trust_unknown(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  host_request(state, __func__, *f, f->empty_store, qv_bench::k_trust_id, f->unknown_leaf_pem,
               qv_bench::k_untrusted);
}
void BM_openssl_verify_unknown(benchmark::State& state) {
  cold_fixture* f = ready(state);
  if (f == nullptr) return;
  openssl_run(state, __func__, {"verify", "-CApath", k_cert_dir, f->unknown_leaf_file.string()}, 2,
              "unable to get local issuer certificate");
}

void cold(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(k_runs)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_host_full_check)->Apply(cold);
BENCHMARK(BM_openssl_cms_verify)->Apply(cold);
BENCHMARK(BM_host_trust_bundle_root)->Apply(cold);
BENCHMARK(BM_openssl_verify_bundle_root)->Apply(cold);
BENCHMARK(BM_host_trust_unknown)->Apply(cold);
BENCHMARK(BM_openssl_verify_unknown)->Apply(cold);

std::string name(const char* benchmark) {
  return std::string(benchmark) + "/iterations:1/repeats:" + std::to_string(k_runs) + "/real_time";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv_bench::ratio_reporter reporter(qv_bench::ratio_reporter::clock::wall);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(
      "cold full check of an attached message: fresh quorvex-host / openssl cms -verify",
      name("BM_host_full_check"), name("BM_openssl_cms_verify"), 1.3);
  reporter.print_ratio(
      "cold trust of a root of the bundle: fresh quorvex-host / openssl verify -CApath",
      name("BM_host_trust_bundle_root"), name("BM_openssl_verify_bundle_root"), 0.6);
  reporter.print_ratio(
      "cold trust of a certificate no store issued: fresh quorvex-host / openssl verify -CApath",
      name("BM_host_trust_unknown"), name("BM_openssl_verify_unknown"), 0.6);
  benchmark::Shutdown();
  return reporter.exit_status();
}
