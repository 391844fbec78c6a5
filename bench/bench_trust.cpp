// The trust command with the system's trust bundle in "Root", through QV_execute_command of the
// component library loaded as the host loads it, beside OpenSSL doing the same one-level check: an
// X509_STORE of the bundle (loaded once, as the platform keeps the decoded bundle for the process),
// the issuer looked up in it and the signature verified with its key. Both take the certificate as
// PEM text. Two certificates: a root of the bundle (found: itself) and a leaf whose authority is in
// no store (every candidate refused, both stores searched). No goal is set for this ratio; it is
// printed to follow.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "bench_ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_bundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char k_trust[] = "2e420e7e-be8e-403a-9ced-674e0467b12f";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first certificate of the bundle, as its PEM text.
std::string first_bundle_certificate() {
  const std::string bundle = read_text(k_bundle);
  const std::string end = "-----END CERTIFICATE-----";
  const std::size_t from = bundle.find("-----BEGIN CERTIFICATE-----");
  const std::size_t to = bundle.find(end, from);
  return from == std::string::npos || to == std::string::npos ? "" : bundle.substr(from, to + end.size() - from) + "\n";
}

std::string leaf_of_unknown_authority() {
  const std::string der = read_text(std::string(QV_TEST_DATA_DIR) + "/certs/leaf_other_ca.der");
  char* text = nullptr;
  if (qv_pem_encode_certificate(reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()), &text) != 0)
    return "";
  std::string pem(text);
  std::free(text);
  return pem;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The component and a services object whose logger writes nothing (no file is opened), with empty
// "CA" and "Root" folders, so that "Root" offers the system bundle alone.
struct component_fixture {
  qv_host host = qv_host_template;
  qv_execute_command_fn entry = nullptr;
  fs::path stores;

  component_fixture() {
    std::string templ = (fs::temp_directory_path() / "qv-bench-trust-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return;
    stores = templ;
    setenv("QUORVEX_CERTSTORE", stores.c_str(), 1);
    unsetenv("QUORVEX_SYSTEM_ROOTS");
    qv_logger_new(&host.logger);
    qv_config_new(&host.config);
    host.codec = const_cast<qv_codec*>(&qv_codec_table);
    void* handle = dlopen(QV_TOVICK_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) entry = reinterpret_cast<qv_execute_command_fn>(dlsym(handle, "QV_execute_command"));
  }
  ~component_fixture() {
    qv_logger_free(host.logger);
    qv_config_free(host.config);
    if (!stores.empty()) fs::remove_all(stores);
  }
};

component_fixture& fixture() {
  static component_fixture f;
  return f;
}

// The response's reason, or -1 when the entry produced none.
long long trust_command(const std::string& request_text) {
  component_fixture& f = fixture();
  qv_json_document* request = nullptr;
  qv_json_document_new(&request);
  request->set_text(request, "%s", request_text.c_str());
  request->parse(request);
  qv_json_writer* writer = nullptr;
  long long reason = -1;
  if (f.entry(&f.host, request, &writer) == 0) {
    const char* at = std::strstr(writer->text, "\"reason\":");
    reason = at == nullptr ? -1 : std::atoll(at + 9);
    qv_json_writer_free(writer);
  }
  qv_json_document_free(request);
  return reason;
}

void run_ours(benchmark::State& state, const std::string& pem, long long expected) {
  if (fixture().entry == nullptr || pem.empty()) {
    state.SkipWithError("no component or no certificate");
    return;
  }
  const std::string request = R"({"payload":{"payload":{"commandID":")" + std::string(k_trust) + R"(","payload":)" +
                              json_string(pem) + "}}}";
  if (trust_command(request) != expected) state.SkipWithError("unexpected reason");
  for (auto _ : state) benchmark::DoNotOptimize(trust_command(request));
}

X509_STORE* bundle_store() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_load_file(s, k_bundle) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

// One level: the issuer that the store offers, and whether its key verifies the signature.
bool openssl_trusts(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool trusted = false;
  X509* issuer = nullptr;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
      X509_STORE_CTX_get1_issuer(&issuer, ctx, cert) == 1) {
    trusted = X509_verify(cert, X509_get0_pubkey(issuer)) == 1;
    X509_free(issuer);
  }
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return trusted;
}

void run_openssl(benchmark::State& state, const std::string& pem, bool expected) {
  X509_STORE* store = bundle_store();
  if (store == nullptr || pem.empty()) {
    state.SkipWithError("no bundle or no certificate");
    return;
  }
  if (openssl_trusts(store, pem) != expected) state.SkipWithError("unexpected outcome");
  for (auto _ : state) benchmark::DoNotOptimize(openssl_trusts(store, pem));
}

void BM_trust_command_bundle_root(benchmark::State& state) { run_ours(state, first_bundle_certificate(), 0); }
BENCHMARK(BM_trust_command_bundle_root);
void BM_openssl_issuer_bundle_root(benchmark::State& state) { run_openssl(state, first_bundle_certificate(), true); }
BENCHMARK(BM_openssl_issuer_bundle_root);
void BM_trust_command_unknown_authority(benchmark::State& state) { run_ours(state, leaf_of_unknown_authority(), 74); }
BENCHMARK(BM_trust_command_unknown_authority);
void BM_openssl_issuer_unknown_authority(benchmark::State& state) { run_openssl(state, leaf_of_unknown_authority(), false); }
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
  return 0;
}
