// Helpers of the signing component's tests: a temporary "MY" store filled from the fixtures that
// tests/data/sign/make_fixtures.sh made at build time, the component loaded with dlopen behind a
// services object as the host builds it, request texts, a strict JSON check, and openssl as the
// oracle for the CMS answers.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "tests/test_files.h"
#include "zm/zm.h"

namespace qvt {

namespace fs = std::filesystem;

inline constexpr char k_enumerate_id[] = "a35bc7b0-9fca-4350-8f6f-b915bf23be85";
inline constexpr char k_sign_id[] = "e14f5034-b3a8-4400-bdae-715c0981df2a";

inline fs::path fixtures() { return fs::path(QV_TEST_BINARY_DIR) / "sign_fixtures"; }

using qv_test::read_text;

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command with its output to a file; the exit status.
inline int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A JSON string literal of text (quotes, backslashes and control bytes escaped).
inline std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Strict RFC 8259 JSON in UTF-8 (RFC 3629): what a browser accepts from a native messaging host.
class strict_json {
 public:
  static bool valid(const std::string& text) {
    strict_json p(text);
    p.blank();
    if (!p.value(0)) return false;
    p.blank();
    return p.at_ == p.text_.size();
  }

 private:
  explicit strict_json(const std::string& text) : text_(text) {}
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  void blank() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }
  bool literal(const char* word) {
    for (; *word != '\0'; ++word, ++at_) {
      if (peek() != static_cast<unsigned char>(*word)) return false;
    }
    return true;
  }
  bool utf8() {
    const int b = peek();
    int n = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
    if (n < 0) return false;
    int low = 0x80;
    int high = 0xBF;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    ++at_;
    for (int i = 0; i < n; ++i, ++at_) {
      const int c = peek();
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) return false;
    }
    return true;
  }
  bool string() {
    if (peek() != '"') return false;
    ++at_;
    for (;;) {
      const int c = peek();
      if (c < 0x20) return false;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        const int e = peek();
        ++at_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (!std::isxdigit(peek())) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(static_cast<char>(e)) == std::string::npos || e < 0) {
          return false;
        }
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
  }
  bool number() {
    const std::size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (std::isdigit(peek())) {
      while (std::isdigit(peek())) ++at_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!std::isdigit(peek())) return false;
      while (std::isdigit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!std::isdigit(peek())) return false;
      while (std::isdigit(peek())) ++at_;
    }
    return at_ > start;
  }
  bool value(int depth) {
    if (depth > 64) return false;
    const int c = peek();
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      blank();
      if (peek() == close) {
        ++at_;
        return true;
      }
      for (;;) {
        blank();
        if (c == '{') {
          if (!string()) return false;
          blank();
          if (peek() != ':') return false;
          ++at_;
          blank();
        }
        if (!value(depth + 1)) return false;
        blank();
        if (peek() == ',') {
          ++at_;
          continue;
        }
        if (peek() != close) return false;
        ++at_;
        return true;
      }
    }
    return number();
  }
  const std::string& text_;
  std::size_t at_ = 0;
};

// A folder removed with everything in it.
class temp_dir {
 public:
  explicit temp_dir(const char* prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The user's stores in a temporary folder: QUORVEX_CERTSTORE points at it for this process and
// the programs it starts, and the system's trust bundle stays out.
class cert_stores {
 public:
  cert_stores() : root_("qv-sign-store") {
    fs::create_directory(root_.path() / "MY");
    fs::create_directory(root_.path() / "Root");
    setenv("QUORVEX_CERTSTORE", root_.path().c_str(), 1);
    setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
  }
  // Copies the fixture certificate `cert` (a name without ".pem") into "MY" as name + ".pem" and,
  // when key is not empty, the fixture file `key` as name + key_suffix.
  void add(const std::string& name, const std::string& cert, const std::string& key = "",
           const std::string& key_suffix = ".key") const {
    fs::copy_file(fixtures() / (cert + ".pem"), my() / (name + ".pem"));
    if (!key.empty()) fs::copy_file(fixtures() / key, my() / (name + key_suffix));
  }
  fs::path my() const { return root_.path() / "MY"; }
  const fs::path& root() const { return root_.path(); }

 private:
  temp_dir root_;
};

// What a listed certificate carries, members in the order of the list.
struct listed_certificate {
  std::vector<std::pair<std::string, std::string>> members;
  std::string get(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return v;
    }
    return "<missing>";
  }
};

// A response parsed with the services' parser.
class response {
 public:
  explicit response(const std::string& text) : text_(text) {
    qv_json_document* doc = nullptr;
    qv_json_document_new(&doc);
    doc_.reset(doc);
    if (doc->set_text(doc, "%s", text.c_str()) != 0 || doc->parse(doc) != 0) parsed_ = false;
  }

  bool parsed() const { return parsed_; }
  const std::string& text() const { return text_; }
  std::string scalar(const char* key) const {
    const qv_json_node* node = parsed_ ? doc_->get_path(doc_.get(), 1, key) : nullptr;
    return node == nullptr || qv::json_is_container(*node) ? "<missing>" : node->value.text;
  }
  std::uint64_t reason() const { return std::stoull(scalar("reason")); }
  std::vector<listed_certificate> certificates() const {
    std::vector<listed_certificate> list;
    const qv_json_node* array =
        parsed_ ? doc_->get_path(doc_.get(), 2, "payload", "certificates") : nullptr;
    if (array == nullptr) return list;
    for (int i = 0; const qv_json_node* element = doc_->get_index(array, i); ++i) {
      listed_certificate c;
      for (std::uint64_t j = 0; j < qv::json_count(*element); ++j) {
        const qv_json_node* member = element->value.children[j];
        c.members.emplace_back(member->key, qv::json_is_container(*member) ? "<container>" : member->value.text);
      }
      list.push_back(std::move(c));
    }
    return list;
  }

 private:
  std::string text_;
  qv::owned<qv_json_document> doc_;
  bool parsed_ = true;
};

inline std::string enumerate_request() {
  return std::string(R"({"payload":{"payload":{"commandID":")") + k_enumerate_id + R"("}}})";
}

// A sign request; the booleans are written as given (bare or quoted texts).
inline std::string sign_request(const listed_certificate& certificate, const std::string& transaction,
                                const std::string& is_base64, const std::string& attach) {
  std::string parameters = R"({"certificate":{"subject":)" + json_quote(certificate.get("subject")) +
                           R"(,"issuer":)" + json_quote(certificate.get("issuer")) + R"(,"serial":)" +
                           json_quote(certificate.get("serial")) + R"(},"transaction":)" + json_quote(transaction);
  if (!is_base64.empty()) parameters += R"(,"isBase64":)" + is_base64;
  if (!attach.empty()) parameters += R"(,"attach":)" + attach;
  parameters += "}";
  return std::string(R"({"payload":{"payload":{"commandID":")") + k_sign_id + R"(","payload":)" + parameters +
         "}}}";
}

// The component behind a services object built as the host builds it: ambrel.so loaded as the
// host loads it, or the entry of a program that links the component's sources. The log goes to
// the current directory, which the tests point at a temporary folder.
class component {
 public:
  component() {
    handle_ = dlopen(QV_AMBREL_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    start(reinterpret_cast<qv_execute_command_fn>(dlsym(handle_, "QV_execute_command")));
  }
  explicit component(qv_execute_command_fn entry) { start(entry); }
  component(const component&) = delete;
  component& operator=(const component&) = delete;
  ~component() {
    qv_config_free(host_.config);
    qv_logger_free(host_.logger);
    if (handle_ != nullptr) dlclose(handle_);
  }

  void configure(int mechanism, const std::string& policy) {
    configure_text(R"({"sign":{"signProfile":{"signAlg":)" + std::to_string(mechanism) + R"(,"policy":)" +
                   json_quote(policy) + "}}}");
  }
  void configure_text(const std::string& text) {
    ASSERT_EQ(host_.config->set_text(host_.config, text.c_str()), 0u);
  }
  void set_log_level(int level) { host_.logger->set_level(host_.logger, level); }

  // The entry's status; *text the response when it is 0. The request is parsed as the host parses
  // it, long values left where they lie.
  qv_status execute(const std::string& request, std::string* text) {
    qv_json_document* raw = nullptr;
    qv_json_document_new(&raw);
    const qv::owned<qv_json_document> doc(raw);
    qv_status status = doc->set_text(doc.get(), "%s", request.c_str());
    if (status == 0) status = qv::json_parse_in_place(doc.get());
    EXPECT_EQ(status, 0u) << request;
    qv_json_writer* writer = nullptr;
    status = entry_(&host_, doc.get(), &writer);
    if (status == 0) {
      const qv::owned<qv_json_writer> response(writer);
      *text = response->text;
    }
    return status;
  }
  // The response of a request that must produce one.
  std::string answer(const std::string& request) {
    std::string text;
    EXPECT_EQ(execute(request, &text), 0u) << request;
    return text;
  }
  std::vector<listed_certificate> list() {
    const response r(answer(enumerate_request()));
    EXPECT_EQ(r.reason(), 0u) << r.text();
    return r.certificates();
  }
  void* handle() const { return handle_; }

 private:
  void start(qv_execute_command_fn entry) {
    entry_ = entry;
    host_ = qv_host_template;
    qv_logger_new(&host_.logger);
    host_.logger->set_level(host_.logger, 0);
    host_.logger->open(host_.logger);
    qv_config_new(&host_.config);
    host_.codec = const_cast<qv_codec*>(&qv_codec_table);
    configure(0x40, "CAdES-BES");
  }

  void* handle_ = nullptr;
  qv_execute_command_fn entry_ = nullptr;
  qv_host host_{};
};

// The "payload" text of a successful sign response.
inline std::string signed_pem(const std::string& response_text) {
  const response r(response_text);
  EXPECT_EQ(r.reason(), 0u) << response_text;
  return r.scalar("payload");
}

// openssl cms -verify of a PEM answer against the test authority; content is the signed content
// (given with -content when detached). True when openssl verifies and hands back that content.
inline bool openssl_verifies(const fs::path& work, const std::string& pem, const std::string& content, bool detached,
                             bool cades, std::string* diagnostics = nullptr) {
  write_file(work / "answer.pem", pem);
  write_file(work / "content.bin", content);
  std::string command = "openssl cms -verify -binary -inform PEM -in '" + (work / "answer.pem").string() +
                        "' -CAfile '" + (fixtures() / "ca.pem").string() + "' -out '" + (work / "out.bin").string() + "'";
  if (detached) command += " -content '" + (work / "content.bin").string() + "'";
  if (cades) command += " -cades";
  command += " 2>'" + (work / "openssl.err").string() + "'";
  const int status = run_command(command);
  if (diagnostics != nullptr) *diagnostics = read_text(work / "openssl.err");
  return status == 0 && read_text(work / "out.bin") == content;
}

// The DER of a PEM answer, through openssl.
inline std::string der_of(const fs::path& work, const std::string& pem) {
  write_file(work / "der.pem", pem);
  run_command("openssl cms -cmsout -inform PEM -in '" + (work / "der.pem").string() + "' -outform DER -out '" +
              (work / "der.bin").string() + "' 2>/dev/null");
  return read_text(work / "der.bin");
}

}  // namespace qvt
