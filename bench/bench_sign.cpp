// A sign request through a running quorvex-host (framed request in, framed answer out, the signing
// component already loaded) against one raw RSA-2048 EVP_PKEY_sign of a SHA-256 digest with the
// same key. The goal: the whole request costs at most 1.2 times the raw signature, so that what
// the host, the store, the key acquisition and the CMS encoding add stays small beside the one
// private-key operation that a request must make. Both are timed on the wall clock, since the
// request's work happens in the host's process. The ratio is printed after the runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_ratio.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_enumerate_id[] = "a35bc7b0-9fca-4350-8f6f-b915bf23be85";
constexpr char k_sign_id[] = "e14f5034-b3a8-4400-bdae-715c0981df2a";
constexpr char k_content[] = "Pedido de assinatura de um texto curto.";

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value text of the first string member named key after position from, or "".
std::string member(const std::string& json, const std::string& key, std::size_t from = 0) {
  const std::string head = "\"" + key + "\":\"";
  std::size_t at = json.find(head, from);
  if (at == std::string::npos) return "";
  at += head.size();
  std::string value;
  for (; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) ++at;
    value += json[at];
  }
  return value;
}

// quorvex-host over two pipes, in a folder of its own: home (config.json and ambrel.so), a "MY"
// store with one RSA-2048 certificate and its CNG key, and the log files.
class running_host {
 public:
  running_host() {
    std::string templ = (fs::temp_directory_path() / "qv-bench-sign-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    const fs::path fixtures = root_ / "fixtures";
    const std::string make = "bash '" + std::string(QV_TEST_DATA_DIR) + "/sign/make_fixtures.sh' '" +
                             fixtures.string() + "' >/dev/null";
    if (std::system(make.c_str()) != 0) std::abort();
    fs::create_directories(root_ / "store" / "MY");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    fs::copy_file(fixtures / "alice.pem", root_ / "store" / "MY" / "alice.pem");
    fs::copy_file(fixtures / "rsa1.key", root_ / "store" / "MY" / "alice.key");
    key_path_ = fixtures / "rsa1.key";
    fs::create_symlink(QV_AMBREL_PATH, root_ / "home" / "ambrel.so");
    std::ofstream(root_ / "home" / "config.json")
        << R"({"components":{"sign":"ambrel"},"sign":{"signProfile":{"signAlg":64,"policy":"CAdES-BES"}}})";
    start();
  }
  running_host(const running_host&) = delete;
  running_host& operator=(const running_host&) = delete;
  ~running_host() {
    close(to_host_);
    close(from_host_);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(root_);
  }

  std::string exchange(const std::string& text) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    frame += text;
    if (!write_all(frame)) return "";
    unsigned char head[4];
    if (!read_all(head, 4)) return "";
    const std::uint32_t length = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 |
                                 std::uint32_t{head[2]} << 16 | std::uint32_t{head[3]} << 24;
    std::string answer(length, '\0');
    if (!read_all(answer.data(), length)) return "";
    return answer;
  }
  const fs::path& key_path() const { return key_path_; }

 private:
  void start() {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      if (chdir((root_ / "work").c_str()) != 0) _exit(120);
      setenv("QUORVEX_HOME", (root_ / "home").c_str(), 1);
      setenv("QUORVEX_CERTSTORE", (root_ / "store").c_str(), 1);
      setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
      execl(QV_HOST_PROGRAM, QV_HOST_PROGRAM, "chrome-extension://bench/", static_cast<char*>(nullptr));
      _exit(121);
    }
    close(in[0]);
    close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
  }
  bool write_all(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(to_host_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_all(void* buffer, std::size_t count) const {
    auto* bytes = static_cast<char*>(buffer);
    for (std::size_t at = 0; at < count;) {
      const ssize_t n = read(from_host_, bytes + at, count - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  fs::path root_;
  fs::path key_path_;
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
};

running_host& host() {
  static running_host h;
  return h;
}

// The sign request for the store's one certificate, as the page builds it from the list.
std::string sign_request() {
  const std::string list = host().exchange(std::string(R"({"component":"sign","payload":{"payload":{"commandID":")") +
                                           k_enumerate_id + R"("}}})");
  return std::string(R"({"component":"sign","payload":{"payload":{"commandID":")") + k_sign_id +
         R"(","payload":{"certificate":{"subject":)" + json_quote(member(list, "subject")) + R"(,"issuer":)" +
         json_quote(member(list, "issuer")) + R"(,"serial":)" + json_quote(member(list, "serial")) +
         R"(},"transaction":)" + json_quote(k_content) + R"(,"isBase64":false,"attach":true}}}})";
}

void BM_host_sign_request(benchmark::State& state) {
  const std::string request = sign_request();
  const std::string first = host().exchange(request);
  if (first.find("\"result\":0") == std::string::npos) {
    state.SkipWithError(("the host did not sign: " + first).c_str());
    return;
  }
  for (auto _ : state) {
    std::string answer = host().exchange(request);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_host_sign_request)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_openssl_rsa2048_sign(benchmark::State& state) {
  std::FILE* file = std::fopen(host().key_path().c_str(), "r");
  EVP_PKEY* key = file == nullptr ? nullptr : PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  if (file != nullptr) std::fclose(file);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(k_content, sizeof k_content - 1, digest, &digest_len, EVP_sha256(), nullptr);
  EVP_PKEY_CTX* ctx = key == nullptr ? nullptr : EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0) {
    state.SkipWithError("the key cannot sign");
  } else {
    unsigned char signature[512];
    for (auto _ : state) {
      std::size_t length = sizeof signature;
      if (EVP_PKEY_sign(ctx, signature, &length, digest, digest_len) <= 0) state.SkipWithError("EVP_PKEY_sign");
      benchmark::DoNotOptimize(signature);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_openssl_rsa2048_sign)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The request's work happens in the host's process: both sides are timed on the wall clock.
  qv_bench::ratio_reporter reporter(qv_bench::ratio_reporter::clock::wall);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("sign request through quorvex-host / raw RSA-2048 EVP_PKEY_sign",
                       "BM_host_sign_request/real_time", "BM_openssl_rsa2048_sign/real_time", 1.2);
  benchmark::Shutdown();
  return 0;
}
