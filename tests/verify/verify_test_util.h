// Shared by the verification component's tests: the component loaded as a host loads it, a
// services object for its entry, temporary certificate stores, request texts and response
// parsing, and the fixture files.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ossl_owned.h"
#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "zm/core/status.h"
#include "tests/test_files.h"
#include "zm/zm.h"

namespace qv::test {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// The six command identifiers.
inline constexpr char k_identification[] = "cf18e965-ddec-4a15-beb4-567744052cd7";
inline constexpr char k_certificate[] = "9fe3492a-5a85-45b9-b586-6ca535249fd5";
inline constexpr char k_content[] = "f2112590-0868-4872-b112-c0c00f339f78";
inline constexpr char k_trust[] = "2e420e7e-be8e-403a-9ced-674e0467b12f";
inline constexpr char k_document[] = "308e30e3-cf68-48a1-9476-47319ca72560";
inline constexpr char k_attributes[] = "83d9121c-7913-414e-a590-6794c5be2ff3";

using qv_test::read_file;
using qv_test::read_text;
inline fs::path verify_data(const std::string& name) { return fs::path(QV_TEST_DATA_DIR) / "verify" / name; }
inline fs::path cert_data(const std::string& name) { return fs::path(QV_TEST_DATA_DIR) / "certs" / name; }

// The messages that `openssl cms -sign -binary` made (tests/data/verify/make.sh).
struct message_case {
  const char* file;    // under tests/data/verify
  const char* signer;  // signer 0's certificate, under tests/data/certs
  bool attached;
  bool carries_certificates;
  std::uint64_t embedded;  // the embedded verification's reason, the issuer of every signer trusted
};

inline const message_case k_messages[] = {
    {"attached_sha1.der", "leaf_sha256.der", true, true, 0},
    {"attached_sha256.der", "leaf_sha256.der", true, true, 0},
    {"attached_sha384.der", "leaf_sha256.der", true, true, 0},
    {"attached_sha512.der", "leaf_sha256.der", true, true, 0},
    {"stream_sha256.der", "leaf_sha256.der", true, true, 0},
    {"keyid_sha256.der", "leaf_sha256.der", true, true, 0},
    {"serial_long.der", "leaf_serial_long.der", true, true, 0},
    {"two_signers.der", "inter_ca.der", true, true, 0},
    {"via_inter.der", "leaf_via_inter.der", true, true, 0},
    {"detached_sha256.der", "leaf_sha256.der", false, true, zm::k_cms_no_content},
    {"nocerts_sha256.der", "leaf_sha256.der", true, false, zm::k_cms_no_certificate},
    // The signer's authority is in no store.
    {"untrusted.der", "leaf_other_ca.der", true, true, 74},
    // A self-signed signer, in no store, whose name holds a quotation mark, a backslash and "%s%n".
    {"quoted_issuer.der", "../verify/quote_signer.der", true, true, 74},
};

// Base64 in lines of 64, as openssl writes it.
inline std::string base64_lines(const bytes& der) {
  std::string out;
  for (std::size_t at = 0; at < der.size(); at += 48) {
    const std::size_t n = std::min<std::size_t>(48, der.size() - at);
    std::string line(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), der.data() + at, static_cast<int>(n));
    line.resize(static_cast<std::size_t>(written));
    out += line + "\n";
  }
  return out;
}
inline std::string pem(const std::string& label, const bytes& der) {
  return "-----BEGIN " + label + "-----\n" + base64_lines(der) + "-----END " + label + "-----\n";
}
inline bytes base64_decode(const std::string& text) {
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_EQ(qv_base64_decode(text.c_str(), &out, &length), 0u);
  const qv::owned<unsigned char> owner(out);
  return bytes(out, out + length);
}

// The DER inside an armour "-----BEGIN <label>-----\n" ... "-----END <label>-----", read with
// openssl's decoder; empty when the armour lines are not exactly those.
inline bytes armour_to_der(const std::string& text, const std::string& label) {
  const std::string header = "-----BEGIN " + label + "-----\n";
  const std::string footer = "-----END " + label + "-----";
  if (text.size() < header.size() + footer.size() || text.compare(0, header.size(), header) != 0 ||
      text.compare(text.size() - footer.size(), footer.size(), footer) != 0) {
    ADD_FAILURE() << "armour lines of " << text;
    return {};
  }
  const std::string body = text.substr(header.size(), text.size() - header.size() - footer.size());
  bytes out(body.size());
  const qv::owned<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  EVP_DecodeInit(ctx.get());
  int n = 0;
  int last = 0;
  EXPECT_GE(EVP_DecodeUpdate(ctx.get(), out.data(), &n,
                             reinterpret_cast<const unsigned char*>(body.data()),
                             static_cast<int>(body.size())),
            0);
  EXPECT_EQ(EVP_DecodeFinal(ctx.get(), out.data() + n, &last), 1);
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

// A JSON string literal of text: quotes, backslashes and control bytes escaped.
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A request whose command parameter is the JSON value given (already written as JSON).
inline std::string request_json(const std::string& command, const std::string& parameter_json) {
  return R"({"component":"verify","payload":{"payload":{"commandID":")" + command + R"(","payload":)" +
         parameter_json + "}}}";
}
inline std::string request(const std::string& command, const std::string& parameter) {
  return request_json(command, json_string(parameter));
}
inline std::string document_request(const std::string& cms, const std::string& content, const std::string& is_base64_json,
                                    const std::string& certificate) {
  return request_json(k_document, R"({"cms":)" + json_string(cms) + R"(,"content":)" + json_string(content) +
                                      R"(,"isBase64":)" + is_base64_json + R"(,"certificate":)" +
                                      json_string(certificate) + "}");
}

using document_ptr = qv::owned<qv_json_document>;

inline document_ptr parse_json(const std::string& text) {
  qv_json_document* doc = nullptr;
  if (qv_json_document_new(&doc) != 0) std::abort();
  document_ptr owner(doc);
  EXPECT_EQ(doc->set_text(doc, "%s", text.c_str()), 0u);
  EXPECT_EQ(doc->parse(doc), 0u) << text;
  return owner;
}

// A parsed response: its "result", "reason" and "payload".
struct response {
  std::string text;
  document_ptr doc;

  const qv_json_node* member(const char* key) const {
    return doc->tree == nullptr ? nullptr : doc->get_key(&doc->tree->nodes[0], key);
  }
  std::uint64_t reason() const {
    const qv_json_node* n = member("reason");
    return n == nullptr ? ~0ull : std::strtoull(n->value.text, nullptr, 10);
  }
  std::string result() const {
    const qv_json_node* n = member("result");
    return n == nullptr ? "" : n->value.text;
  }
  // The string payload, "" when there is none.
  std::string payload_text() const {
    const qv_json_node* n = member("payload");
    return n == nullptr || json_is_container(*n) ? "" : n->value.text;
  }
};

// True when one line of the log holds every part, in this order.
inline bool has_line(const std::string& log, std::initializer_list<std::string> parts) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = line.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all) return true;
  }
  return false;
}

// The verification component, loaded once per test program as the host loads it.
class component {
 public:
  static component& get() {
    static component instance;
    return instance;
  }
  void* handle() const { return handle_; }
  qv_execute_command_fn entry() const { return entry_; }

 private:
  component() {
    handle_ = dlopen(QV_TOVICK_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    entry_ = reinterpret_cast<qv_execute_command_fn>(dlsym(handle_, "QV_execute_command"));
  }
  void* handle_ = nullptr;
  qv_execute_command_fn entry_ = nullptr;
};

// Each test runs in a temporary folder of its own: the log files are written to "work", and the
// certificate stores are "store/CA" and "store/Root", without the system's trust bundle.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qv-verify-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "store" / "CA");
    fs::create_directories(root_ / "store" / "Root");
    previous_dir_ = fs::current_path();
    fs::current_path(root_ / "work");
    setenv("QUORVEX_CERTSTORE", (root_ / "store").c_str(), 1);
    setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
    ASSERT_EQ(qv_logger_new(&host_.logger), 0u);
    ASSERT_EQ(host_.logger->set_level(host_.logger, qv_log_debug), 0u);
    ASSERT_EQ(host_.logger->open(host_.logger), 0u);
    ASSERT_EQ(qv_config_new(&host_.config), 0u);
    host_.codec = const_cast<qv_codec*>(&qv_codec_table);
    ASSERT_NE(component::get().entry(), nullptr);
  }
  void TearDown() override {
    qv_logger_free(host_.logger);
    qv_config_free(host_.config);
    fs::current_path(previous_dir_);
    fs::remove_all(root_);
  }

  // Puts a certificate file into "CA" or "Root" under the given name.
  void store(const char* store_name, const fs::path& from, const std::string& as = "") const {
    fs::copy_file(from, root_ / "store" / store_name / (as.empty() ? from.filename().string() : as));
  }
  void trust_root() const { store("Root", cert_data("root_ca.der")); }

  // Runs a request through QV_execute_command; the entry's result must be 0 (a response exists).
  response execute(const std::string& text) {
    qv_json_writer* writer = nullptr;
    const qv_status status = execute_status(text, &writer);
    EXPECT_EQ(status, 0u) << text;
    response r;
    if (status != 0 || writer == nullptr) return r;
    const qv::owned<qv_json_writer> owner(writer);
    r.text = writer->text;
    r.doc = parse_json(r.text);
    return r;
  }
  // The entry's own result; *writer receives the response when there is one.
  qv_status execute_status(const std::string& text, qv_json_writer** writer) {
    qv_json_document* request = nullptr;
    if (qv_json_document_new(&request) != 0) std::abort();
    const document_ptr owner(request);
    EXPECT_EQ(request->set_text(request, "%s", text.c_str()), 0u);
    EXPECT_EQ(request->parse(request), 0u) << text;
    return component::get().entry()(&host_, request, writer);
  }
  std::uint64_t reason_of(const std::string& text) { return execute(text).reason(); }

  std::string log_text() const {
    std::ifstream in(root_ / "work" / "quorvex-0.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qv_host host_ = qv_host_template;
  fs::path root_;
  fs::path previous_dir_;
};

}  // namespace qv::test
