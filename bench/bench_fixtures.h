// What the store and trust benchmarks share: temporary folders, certificates and messages made
// with the toolkit at start, the requests of the verification component, a child process run to its
// end (a fresh quorvex-host per request, or an openssl command), and the toolkit's own one-level
// issuer lookup that the trust command is measured beside.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ossl_owned.h"
#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"

extern char** environ;

namespace qv_bench {

namespace fs = std::filesystem;
using qv::owned;

inline constexpr char k_trust_id[] = "2e420e7e-be8e-403a-9ced-674e0467b12f";
inline constexpr char k_full_check_id[] = "83d9121c-7913-414e-a590-6794c5be2ff3";
inline constexpr int k_untrusted = 74;  // the component's reason for a certificate no store issued

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class temp_folder {
 public:
  explicit temp_folder(const char* prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path_ = templ;
  }
  ~temp_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A JSON string of a PEM or Base64 text (the only characters to escape there are the line ends).
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The request of a verification command with a text parameter, as the component reads it; with
// `host`, the member "component" that the host routes it by.
inline std::string verify_request(const char* command, const std::string& text, bool host) {
  return std::string(host ? R"({"component":"verify",)" : "{") +
         R"("payload":{"payload":{"commandID":")" + command + R"(","payload":)" +
         json_string(text) + "}}}";
}

// One native-messaging frame: the length, 4 bytes little-endian, then the text.
inline std::string frame(const std::string& text) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + text;
}

// The "reason" of a response text, or -1 when it has none.
inline long long reason_of(const std::string& response) {
  const std::size_t at = response.find("\"reason\":");
  return at == std::string::npos ? -1 : std::atoll(response.c_str() + at + 9);
}

// The first frame's text of a host's output, or "" when there is no whole frame.
inline std::string first_frame(const std::string& output) {
  if (output.size() < 4) return "";
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i)
    n |= std::uint32_t{static_cast<unsigned char>(output[i])} << (8 * i);
  return output.size() - 4 < n ? "" : output.substr(4, n);
}

// ---- The component in our process

// A component library loaded as the host loads it, its entry given a services object whose logger
// writes nothing (no log file is opened). The library stays loaded to the end of the process: its
// stores' index is what a warm request reuses.
class loaded_component {
 public:
  explicit loaded_component(const char* library) {
    qv_logger_new(&host_.logger);
    qv_config_new(&host_.config);
    host_.codec = const_cast<qv_codec*>(&qv_codec_table);
    if (void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL); handle != nullptr) {
      entry_ = reinterpret_cast<qv_execute_command_fn>(dlsym(handle, "QV_execute_command"));
    }
  }
  ~loaded_component() {
    qv_logger_free(host_.logger);
    qv_config_free(host_.config);
  }
  loaded_component(const loaded_component&) = delete;
  loaded_component& operator=(const loaded_component&) = delete;

  bool loaded() const { return entry_ != nullptr; }

  // The response's reason, or -1 when the entry produced no response.
  long long command(const std::string& request_text) {
    qv_json_document* raw = nullptr;
    if (qv_json_document_new(&raw) != 0) return -1;
    const owned<qv_json_document> request(raw);
    request->set_text(request.get(), "%s", request_text.c_str());
    request->parse(request.get());
    qv_json_writer* writer = nullptr;
    if (entry_(&host_, request.get(), &writer) != 0) return -1;
    const owned<qv_json_writer> response(writer);
    return reason_of(response->text);
  }

 private:
  qv_host host_ = qv_host_template;
  qv_execute_command_fn entry_ = nullptr;
};

// ---- Checks before timing

// The outcome of a benchmark's check, made once per key (the benchmark and its argument) rather
// than at each of its repetitions: empty when the answer was the expected one, else what it was.
template <class Check>
const std::string& check_once(const std::string& key, Check check) {
  static std::map<std::string, std::string> results;
  auto it = results.find(key);
  if (it == results.end()) it = results.emplace(key, check()).first;
  return it->second;
}

inline std::string expect_reason(long long reason, long long expected) {
  return reason == expected ? std::string()
                            : "reason " + std::to_string(reason) + " where " +
                                  std::to_string(expected) + " was expected";
}

// ---- Child processes

struct process_result {
  int status = -1;  // the exit status; -1 when the child did not start or did not exit
  std::string output;
};

// A program (its path) and its arguments, the variables set in its environment over ours, and its
// working folder (ours when empty).
struct command {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  fs::path cwd;
};

// Runs the command to its end with `input` on its standard input and its standard output (and,
// with `merge_errors`, its standard error) read into the result; what it does not read goes to
// /dev/null. Spawned without copying our address space, so that a parent holding thousands of
// certificates starts a child as cheaply as a small one.
inline process_result run(const command& cmd, const std::string& input, bool merge_errors = false) {
  // A child that ends before it has read its input must fail its check, not end the benchmark.
  static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  process_result result;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : cmd.env)
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : cmd.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (merge_errors) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return result;
  }
  // The inputs here are a few kilobytes, well inside a pipe's buffer: written whole before the
  // output is read, they cannot block against a child that writes before it has read them.
  for (std::size_t at = 0; at < input.size();) {
    const ssize_t n = write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(in[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
    result.status = WEXITSTATUS(wait_status);
  return result;
}

// Empty when `openssl verify` said the certificate is fine (exit 0 and ": OK"), else what it said.
inline std::string expect_verify_ok(const process_result& r) {
  if (r.status == 0 && r.output.find(": OK") != std::string::npos) return "";
  return "openssl verify ended with " + std::to_string(r.status) + ": " + r.output;
}

// The openssl program on the path, as a person runs it.
inline std::string openssl_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return "openssl";
}

// quorvex-host (the program at `program`) as the browser starts it: the home folder `home`
// ("config.json" and the components), the given stores, the log in its own working folder.
inline command host_command(const char* program, const char* home, const fs::path& certstore,
                            bool system_roots, const fs::path& work) {
  command cmd;
  cmd.argv = {program, "chrome-extension://bench/"};
  cmd.env = {{"QUORVEX_HOME", home},
             {"QUORVEX_CERTSTORE", certstore.string()},
             {"QUORVEX_SYSTEM_ROOTS", system_roots ? "1" : "0"}};
  cmd.cwd = work;
  return cmd;
}

// The reason of the one answer of a fresh host given one request, or -1 when it gave none or did
// not end cleanly.
inline long long host_once(const command& host, const std::string& request_frame) {
  const process_result r = run(host, request_frame);
  if (r.status != 0) return -1;
  return reason_of(first_frame(r.output));
}

// ---- Certificates and messages

inline owned<EVP_PKEY> rsa_key(unsigned bits = 2048) {
  return owned<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline owned<X509_NAME> common_name(const std::string& cn) {
  owned<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("quorvex bench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return name;
}

inline owned<ASN1_STRING> octets(const std::vector<std::uint8_t>& bytes) {
  owned<ASN1_STRING> s(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size()));
  return s;
}

// A key identifier of 20 octets drawn from `seed`: authorities that share a key still carry
// distinct identifiers, as unrelated authorities do.
inline std::vector<std::uint8_t> key_id(std::uint64_t seed) {
  std::vector<std::uint8_t> id(20);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint8_t& b : id) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return id;
}

struct cert_spec {
  std::string subject;
  std::string issuer;          // equal to subject for a self-signed authority
  EVP_PKEY* key = nullptr;     // the subject's
  EVP_PKEY* signer = nullptr;  // the issuer's
  std::uint64_t serial = 1;
  bool authority = false;  // basicConstraints cA and keyUsage keyCertSign, cRLSign
  std::vector<std::uint8_t> subject_key_id;    // none when empty
  std::vector<std::uint8_t> authority_key_id;  // none when empty
};

// A version 3 certificate valid from an hour ago for ten years, signed with SHA-256; null when the
// toolkit refused a step.
inline owned<X509> make_certificate(const cert_spec& spec) {
  owned<X509> x(X509_new());
  if (x == nullptr) return x;
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), spec.serial);
  X509_set_subject_name(x.get(), common_name(spec.subject).get());
  X509_set_issuer_name(x.get(), common_name(spec.issuer).get());
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, 0, &now);
  X509_set_pubkey(x.get(), spec.key);
  if (spec.authority) {
    owned<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
    bc->ca = 1;
    X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT);
    owned<ASN1_STRING> usage(ASN1_BIT_STRING_new());
    ASN1_BIT_STRING_set_bit(usage.get(), 5, 1);  // keyCertSign
    ASN1_BIT_STRING_set_bit(usage.get(), 6, 1);  // cRLSign
    X509_add1_ext_i2d(x.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT);
  }
  if (!spec.subject_key_id.empty()) {
    X509_add1_ext_i2d(x.get(), NID_subject_key_identifier, octets(spec.subject_key_id).get(), 0,
                      X509V3_ADD_DEFAULT);
  }
  if (!spec.authority_key_id.empty()) {
    owned<AUTHORITY_KEYID> aki(AUTHORITY_KEYID_new());
    aki->keyid = octets(spec.authority_key_id).release();
    X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_DEFAULT);
  }
  if (X509_sign(x.get(), spec.signer, EVP_sha256()) <= 0) x.reset();
  return x;
}

// The certificate as the toolkit writes PEM ("-----BEGIN CERTIFICATE-----").
inline std::string pem_of(X509* cert) {
  owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (cert == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

// An attached SignedData of `content` (binary, SHA-256, the signer's certificate inside, signed
// attributes), as PEM; "" when the toolkit refused.
inline std::string signed_message(X509* signer, EVP_PKEY* key, const std::string& content) {
  owned<BIO> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  owned<CMS_ContentInfo> cms(CMS_sign(signer, key, nullptr, in.get(), CMS_BINARY));
  owned<BIO> out(BIO_new(BIO_s_mem()));
  if (cms == nullptr || PEM_write_bio_CMS_stream(out.get(), cms.get(), nullptr, 0) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The first certificate of a PEM bundle, as its PEM text.
inline std::string first_certificate_of(const std::string& bundle) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  const std::size_t from = bundle.find(begin);
  const std::size_t to = from == std::string::npos ? std::string::npos : bundle.find(end, from);
  return to == std::string::npos ? "" : bundle.substr(from, to + end.size() - from) + "\n";
}

// ---- The toolkit's one-level check

// What the toolkit's check of one certificate came to. Only `trusted` and `no_issuer` come from
// a search; the others mean that the peer did not do the work it is timed for.
enum class lookup_outcome { unreadable, store_error, no_issuer, refused, trusted };

inline const char* outcome_name(lookup_outcome o) {
  switch (o) {
    case lookup_outcome::unreadable:
      return "the certificate did not parse";
    case lookup_outcome::store_error:
      return "the lookup failed";
    case lookup_outcome::no_issuer:
      return "no issuer found";
    case lookup_outcome::refused:
      return "the issuer's key refused the signature";
    case lookup_outcome::trusted:
      return "trusted";
  }
  return "?";
}

// The issuer that the store offers for the certificate (PEM), and whether its key verifies the
// certificate's signature: the same one level that the trust command looks at.
inline lookup_outcome openssl_one_level(X509_STORE* store, const std::string& pem) {
  owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return lookup_outcome::unreadable;
  owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) {
    return lookup_outcome::store_error;
  }
  X509* found = nullptr;
  const int got = X509_STORE_CTX_get1_issuer(&found, ctx.get(), cert.get());
  if (got < 0) return lookup_outcome::store_error;
  if (got == 0) return lookup_outcome::no_issuer;
  const owned<X509> issuer(found);
  return X509_verify(cert.get(), X509_get0_pubkey(issuer.get())) == 1 ? lookup_outcome::trusted
                                                                      : lookup_outcome::refused;
}

}  // namespace qv_bench
