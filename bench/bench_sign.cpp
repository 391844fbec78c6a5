// The sign request, for time and for memory.
//
// Time: a sign request through a running quorvex-host (framed request in, framed answer out, the
// signing component already loaded) against one raw RSA-2048 EVP_PKEY_sign of a SHA-256 digest
// with the same key. The goal: the whole request costs at most 1.15 times the raw signature, so
// that what the host, the store, the key acquisition and the CMS encoding add stays small beside
// the one private-key operation that a request must make. Both are timed on the wall clock, since
// the request's work happens in the host's process, and their repetitions are interleaved (unless
// the command line says otherwise), so that both medians come from the same stretch of a machine
// whose speed drifts.
//
// Memory: a fresh host given one frame that signs 10 MiB detached, as text and as Base64; its
// resident peak (VmHWM, the libraries' pages included) over the content's size, beside the goal of
// three times the content.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "platform/ossl_owned.h"
#include "services/codec.h"

namespace {

namespace fs = std::filesystem;

constexpr char k_enumerate_id[] = "a35bc7b0-9fca-4350-8f6f-b915bf23be85";
constexpr char k_sign_id[] = "e14f5034-b3a8-4400-bdae-715c0981df2a";
constexpr char k_content[] = "Pedido de assinatura de um texto curto.";
constexpr std::size_t k_large_content = std::size_t{10} << 20;
constexpr double k_time_goal = 1.15;
constexpr int k_repetitions = 61;
constexpr double k_repetition_time = 0.05;  // seconds
constexpr double k_memory_goal = 3.0;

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

std::string frame(const std::string& text) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

// The folder the hosts run in: home (config.json and ambrel.so), a "MY" store with one RSA-2048
// certificate and its CNG key, and the work folder for the log files.
class bench_folder {
 public:
  bench_folder() {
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
  }
  bench_folder(const bench_folder&) = delete;
  bench_folder& operator=(const bench_folder&) = delete;
  ~bench_folder() { fs::remove_all(root_); }

  const fs::path& root() const { return root_; }
  const fs::path& key_path() const { return key_path_; }

 private:
  fs::path root_;
  fs::path key_path_;
};

bench_folder& folder() {
  static bench_folder f;
  return f;
}

// quorvex-host over two pipes, in the bench folder.
class host_process {
 public:
  host_process() {
    // Close-on-exec, so that a host started later does not hold this one's pipes open.
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    const fs::path& root = folder().root();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      if (chdir((root / "work").c_str()) != 0) _exit(120);
      setenv("QUORVEX_HOME", (root / "home").c_str(), 1);
      setenv("QUORVEX_CERTSTORE", (root / "store").c_str(), 1);
      setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
      execl(QV_HOST_PROGRAM, QV_HOST_PROGRAM, "chrome-extension://bench/", static_cast<char*>(nullptr));
      _exit(121);
    }
    close(in[0]);
    close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
  }
  host_process(const host_process&) = delete;
  host_process& operator=(const host_process&) = delete;
  ~host_process() {
    close(to_host_);
    close(from_host_);
    waitpid(pid_, nullptr, 0);
  }

  // Sends a framed request and reads the framed answer into answer (its text alone); false when
  // the host is gone.
  bool exchange(const std::string& framed, std::string& answer) {
    if (!write_all(framed)) return false;
    // The host writes the answer's frame in one piece; read it in as few calls as it arrives in.
    answer.clear();
    std::size_t want = 4;
    while (answer.size() < want) {
      char buffer[65536];
      const ssize_t n = read(from_host_, buffer, sizeof buffer);
      if (n <= 0) return false;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (want == 4 && answer.size() >= 4) {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
          length |= std::uint32_t{static_cast<unsigned char>(answer[i])} << (8 * i);
        want = 4 + std::size_t{length};
      }
    }
    answer.erase(0, 4);
    return true;
  }
  std::string exchange(const std::string& text) {
    std::string answer;
    return exchange(frame(text), answer) ? answer : "";
  }

  // The host's resident peak so far, in bytes (0 when it cannot be read).
  std::uint64_t peak_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
  }

 private:
  bool write_all(const std::string& bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(to_host_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
};

host_process& running_host() {
  static host_process h;
  return h;
}

// The sign request for the store's one certificate, as the page builds it from the list.
std::string sign_request(const std::string& transaction, bool is_base64, bool attach) {
  static const std::string list = running_host().exchange(
      std::string(R"({"component":"sign","payload":{"payload":{"commandID":")") + k_enumerate_id +
      R"("}}})");
  return std::string(R"({"component":"sign","payload":{"payload":{"commandID":")") + k_sign_id +
         R"(","payload":{"certificate":{"subject":)" + json_quote(member(list, "subject")) +
         R"(,"issuer":)" + json_quote(member(list, "issuer")) + R"(,"serial":)" +
         json_quote(member(list, "serial")) + R"(},"transaction":)" + json_quote(transaction) +
         R"(,"isBase64":)" + (is_base64 ? "true" : "false") + R"(,"attach":)" +
         (attach ? "true" : "false") + "}}}}";
}

void BM_host_sign_request(benchmark::State& state) {
  const std::string framed = frame(sign_request(k_content, false, true));
  std::string answer;
  if (!running_host().exchange(framed, answer) ||
      answer.find("\"result\":0") == std::string::npos) {
    state.SkipWithError(("the host did not sign: " + answer).c_str());
    return;
  }
  for (auto _ : state) {
    if (!running_host().exchange(framed, answer)) state.SkipWithError("the host is gone");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_host_sign_request)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(k_repetition_time)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true);

void BM_openssl_rsa2048_sign(benchmark::State& state) {
  std::FILE* file = std::fopen(folder().key_path().c_str(), "r");
  const qv::owned<EVP_PKEY> owner(
      file == nullptr ? nullptr : PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  EVP_PKEY* key = owner.get();
  if (file != nullptr) std::fclose(file);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(k_content, sizeof k_content - 1, digest, &digest_len, EVP_sha256(), nullptr);
  const qv::owned<EVP_PKEY_CTX> context(key == nullptr ? nullptr : EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_CTX* ctx = context.get();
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
}
BENCHMARK(BM_openssl_rsa2048_sign)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(k_repetition_time)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true);

// A fresh host per iteration, given one frame: 10 MiB signed detached, as text (argument 0) or as
// Base64 (1). The counters: the host's peak after it answered (the largest of the iterations) and
// the content's size.
void BM_fresh_host_sign_10MiB_detached(benchmark::State& state) {
  const bool base64 = state.range(0) != 0;
  std::string content(k_large_content, 'x');
  for (std::size_t i = 0; i < content.size(); i += 61) content[i] = static_cast<char>('a' + i % 26);
  std::string transaction = content;
  if (base64) {
    char* text = nullptr;
    if (qv_base64_encode(reinterpret_cast<const unsigned char*>(content.data()),
                         static_cast<int>(content.size()), &text) != 0) {
      state.SkipWithError("no Base64");
      return;
    }
    const qv::owned<char> owner(text);
    transaction = text;
  }
  const std::string framed = frame(sign_request(transaction, base64, false));
  std::uint64_t peak = 0;
  std::string answer;
  for (auto _ : state) {
    host_process host;
    if (!host.exchange(framed, answer) || answer.find("\"result\":0") == std::string::npos) {
      state.SkipWithError(("the host did not sign: " + answer.substr(0, 200)).c_str());
      break;
    }
    peak = std::max(peak, host.peak_bytes());
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["content_bytes"] = static_cast<double>(content.size());
}
BENCHMARK(BM_fresh_host_sign_10MiB_detached)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved unless the command line says otherwise (a later flag wins).
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The request's work happens in the host's process: both sides are timed on the wall clock.
  qv_bench::ratio_reporter reporter(qv_bench::ratio_reporter::clock::wall);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names the library gives the aggregates of the two runs.
  char repeats[64];
  std::snprintf(repeats, sizeof repeats, "/min_time:%0.3f/repeats:%d/real_time", k_repetition_time,
                k_repetitions);
  reporter.print_ratio("sign request through quorvex-host / raw RSA-2048 EVP_PKEY_sign",
                       std::string("BM_host_sign_request") + repeats,
                       std::string("BM_openssl_rsa2048_sign") + repeats, k_time_goal);
  for (const char* form : {"0", "1"}) {
    const std::string run =
        std::string("BM_fresh_host_sign_10MiB_detached/") + form + "/iterations:3/real_time";
    const std::string what = std::string("fresh host signing 10 MiB detached (") +
                             (form[0] == '0' ? "text" : "Base64") + "), peak / content";
    reporter.print_run_counter_ratio(what.c_str(), run, "peak_bytes", "content_bytes",
                                     k_memory_goal);
  }
  benchmark::Shutdown();
  return 0;
}
