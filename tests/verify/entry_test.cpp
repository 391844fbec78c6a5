// The verification component as a library and as a command entry: what tovick.so exports, and how
// QV_execute_command dispatches its six commands and reads their parameters.
#include <link.h>

#include <regex>
#include <set>

#include "tests/verify/verify_test_util.h"

namespace {

using namespace qv::test;

std::set<std::string> defined_dynamic_symbols(const std::string& library) {
  const std::string command = std::string(QV_NM) + " -D --defined-only --format=just-symbols " + library;
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

// Every function that the library's sources mark ZM_EXPORT: the interface the component re-exports.
std::set<std::string> library_exports() {
  const std::regex declaration(R"(ZM_EXPORT[^;{(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(QV_ZM_SOURCE_DIR)) {
    if (entry.path().extension() != ".h" && entry.path().extension() != ".cpp") continue;
    std::istringstream in(read_text(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("#define") != std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, declaration)) names.insert(m[1]);
    }
  }
  return names;
}

bool instrumentation(const std::string& name) {
  // Names the sanitizer and coverage instrumentation may define in an instrumented build.
  return name.rfind("__", 0) == 0 || name.rfind("___", 0) == 0;
}

TEST(VerifyLibrary, ExportsTheEntryAndTheLibraryInterfaceOnly) {
  std::set<std::string> exported;
  for (const std::string& name : defined_dynamic_symbols(QV_TOVICK_PATH)) {
    if (!instrumentation(name)) exported.insert(name);
  }
  std::set<std::string> expected = library_exports();
  // Not part of this component's interface.
  expected.erase("ZM_parse_civreg_extension");
  expected.erase("ZM_release_civreg_extension");
  expected.insert("QV_execute_command");
  EXPECT_EQ(exported, expected);
  for (const char* name : {"QV_execute_command", "ZM_cms_parse_signed_data", "ZM_cms_discover", "ZM_cms_release_sd_parser",
                           "ZM_release_crl", "ZM_parse_certificate", "ZM_release_certificate"}) {
    EXPECT_EQ(exported.count(name), 1u) << name;
  }
  EXPECT_EQ(exported.count("ZM_parse_civreg_extension"), 0u);
  EXPECT_EQ(exported.count("ZM_release_civreg_extension"), 0u);
}

TEST(VerifyLibrary, StringprepComesFromTheSharedLibidnThroughTheComponentHandle) {
  void* handle = component::get().handle();
  ASSERT_NE(handle, nullptr);
  void* stringprep = dlsym(handle, "stringprep");
  ASSERT_NE(stringprep, nullptr) << dlerror();
  Dl_info info{};
  ASSERT_NE(dladdr(stringprep, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libidn.so"), std::string::npos) << info.dli_fname;
  EXPECT_EQ(defined_dynamic_symbols(QV_TOVICK_PATH).count("stringprep"), 0u);
}

// The component's message release and CRL release each end a message it parsed, called through a
// pointer of the release's own declared type.
TEST(VerifyLibrary, EitherReleaseEndsAMessage) {
  void* handle = component::get().handle();
  const auto parse = reinterpret_cast<decltype(&ZM_cms_parse_signed_data)>(
      dlsym(handle, "ZM_cms_parse_signed_data"));
  const auto release_message = reinterpret_cast<decltype(&ZM_cms_release_sd_parser)>(
      dlsym(handle, "ZM_cms_release_sd_parser"));
  const auto release_list =
      reinterpret_cast<decltype(&ZM_release_crl)>(dlsym(handle, "ZM_release_crl"));
  ASSERT_NE(parse, nullptr);
  ASSERT_NE(release_message, nullptr);
  ASSERT_NE(release_list, nullptr);
  bytes der = read_file(verify_data("attached_sha256.der"));
  zm_cms_sd_parser* sd = nullptr;
  ASSERT_EQ(parse(der.data(), static_cast<std::uint32_t>(der.size()), &sd), 0);
  release_message(sd);
  sd = nullptr;
  ASSERT_EQ(parse(der.data(), static_cast<std::uint32_t>(der.size()), &sd), 0);
  release_list(reinterpret_cast<zm_crl*>(sd));
}

using VerifyEntry = VerifyTest;

TEST_F(VerifyEntry, EachIdentifierReachesItsOwnCommand) {
  trust_root();
  const std::string cms = read_text(verify_data("attached_sha256.cms.pem"));
  const std::string cert = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  const std::string content = read_text(verify_data("content.txt"));
  // Each command answers in its own way to the same message.
  const response id = execute(request(k_identification, cms));
  EXPECT_NE(id.text.find(R"({"payload":{"signer-certificate":{"issuer":)"), std::string::npos) << id.text;
  EXPECT_EQ(execute(request(k_certificate, cms)).payload_text().rfind("-----BEGIN CERTIFICATE -----\n", 0), 0u);
  EXPECT_EQ(base64_decode(execute(request(k_content, cms)).payload_text()), bytes(content.begin(), content.end()));
  EXPECT_EQ(execute(request(k_trust, cert)).text, R"({"result":0,"reason":0})");
  EXPECT_EQ(execute(document_request(cms, content, "false", cert)).text, R"({"result":0,"reason":0})");
  EXPECT_EQ(execute(request(k_attributes, cms)).text, R"({"result":0,"reason":0})");
  // The trust command on a message: its text is no certificate.
  EXPECT_NE(execute(request(k_trust, cms)).reason(), 0u);
}

TEST_F(VerifyEntry, UnknownIdentifiersAndMissingParametersGiveReasonOne) {
  const std::string cms = read_text(verify_data("attached_sha256.cms.pem"));
  const std::string upper = "CF18E965-DDEC-4A15-BEB4-567744052CD7";
  const std::string rows[] = {
      request(upper, cms),
      request(std::string(k_identification) + " ", cms),
      request(std::string(k_identification).substr(0, 35), cms),
      R"({"payload":{"payload":{"commandID":{"id":1},"payload":"x"}}})",
      R"({"payload":{"payload":{"commandID":[1],"payload":"x"}}})",
      // The parameter missing, or an array or an object.
      R"({"payload":{"payload":{"commandID":")" + std::string(k_trust) + R"("}}})",
      request_json(k_trust, "[\"x\"]"),
      request_json(k_content, "{\"cms\":\"x\"}"),
      // The detached check: its parameters as a string, a member missing or an array.
      request(k_document, cms),
      request_json(k_document, R"({"cms":"a","content":"b","certificate":"c"})"),
      request_json(k_document, R"({"cms":["a"],"content":"b","isBase64":true,"certificate":"c"})"),
      request_json(k_document, R"({"cms":"a","content":{},"isBase64":true,"certificate":"c"})"),
  };
  for (const std::string& r : rows) {
    const response resp = execute(r);
    EXPECT_EQ(resp.text, R"({"result":1,"reason":1})") << r;
  }
}

TEST_F(VerifyEntry, RequestWithoutCommandIdentifierHasNoResponse) {
  for (const char* text : {R"({"payload":{"payload":{"payload":"x"}}})", R"({"payload":{}})",
                           R"([1,2])"}) {
    qv_json_writer* writer = nullptr;
    EXPECT_EQ(execute_status(text, &writer), 1u) << text;
    EXPECT_EQ(writer, nullptr);
  }
  EXPECT_NE(log_text().find("Ocorreu o erro 1 na execu\xc3\xa7\xc3\xa3o da opera\xc3\xa7\xc3\xa3o executar comando de assinatura"),
            std::string::npos);
}

TEST_F(VerifyEntry, IsBase64IsTrueOnlyForTheExactText) {
  const bytes der = read_file(verify_data("detached_sha256.der"));
  const std::string cms_text = pem("CMS", der);
  const std::string cert = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  const std::string content = read_text(verify_data("content.txt"));
  const bytes content_bytes(content.begin(), content.end());
  const std::string content_b64 = base64_lines(content_bytes);
  // Base64 of the content is the content only when isBase64 says "true".
  EXPECT_EQ(reason_of(document_request(cms_text, content_b64, "true", cert)), 0u);
  EXPECT_EQ(reason_of(document_request(cms_text, content_b64, "\"true\"", cert)), 0u);
  for (const char* flag : {"false", "\"false\"", "\"TRUE\"", "1"}) {
    EXPECT_EQ(reason_of(document_request(cms_text, content_b64, flag, cert)),
              zm::k_cms_digest_mismatch)
        << flag;
    EXPECT_EQ(reason_of(document_request(cms_text, content, flag, cert)), 0u) << flag;
  }
}

TEST_F(VerifyEntry, FrameAndOperationsLogInTheirCategories) {
  trust_root();
  const std::string cms = read_text(verify_data("attached_sha256.cms.pem"));
  execute(request(k_attributes, cms));
  execute(request(k_content, pem("CMS", read_file(verify_data("detached_sha256.der")))));
  const std::string log = log_text();
  const std::string frame = "Assinatura digital[";
  const std::string checks = "Valida\xc3\xa7\xc3\xa3o de assinatura[";
  EXPECT_TRUE(has_line(log, {"<debug>", frame, "]: In\xc3\xad" "cio de opera\xc3\xa7\xc3\xa3o executar comando de assinatura. "
                                               "Par\xc3\xa2metros recebidos: [{\"component\":\"verify\""}))
      << log;
  EXPECT_TRUE(has_line(log, {"<debug>", checks, "verificar assinatura e validar atributos. Par\xc3\xa2metros recebidos: [-----BEGIN CMS-----"}));
  EXPECT_TRUE(has_line(log, {"<info>", checks, "]: Opera\xc3\xa7\xc3\xa3o verificar assinatura e validar atributos realizada com sucesso"}));
  EXPECT_TRUE(has_line(log, {"<info>", frame, "]: Opera\xc3\xa7\xc3\xa3o executar comando de assinatura realizada com sucesso"}));
  EXPECT_TRUE(has_line(log, {"<debug>", frame, "]: Comando executado com a sa\xc3\xad" "da [{\"result\":0,\"reason\":0}]"}));
  // The content of a detached message: kind 198 in the operation's line, and still a response.
  EXPECT_TRUE(has_line(log, {"<error>", checks, "]: Ocorreu o erro 198 na execu\xc3\xa7\xc3\xa3o da opera\xc3\xa7\xc3\xa3o obter conte\xc3\xba" "do assinado"}));
  EXPECT_TRUE(has_line(log, {"<debug>", frame, "]: Comando executado com a sa\xc3\xad" "da [{\"result\":1,\"reason\":198}]"}));
}

TEST_F(VerifyEntry, DetachedCheckLogsItsParameterLineOnlyAtTheDebugLevel) {
  // A short message, so that the whole line fits in one log line.
  const std::string cms = pem("CMS", read_file(verify_data("nocerts_sha256.der")));
  const std::string cert = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  const std::string content = read_text(verify_data("content.txt"));
  EXPECT_EQ(reason_of(document_request(cms, content, "false", cert)), 0u);
  // The parameter line's own line feeds (and those of the texts) are blanks in the log.
  EXPECT_TRUE(has_line(log_text(), {"<debug>", "verificar a assinatura do documento. Par\xc3\xa2metros recebidos: [szCMS=-----BEGIN CMS----- ",
                                    ", isBase64=0, szCert=-----BEGIN CERTIFICATE----- ", "-----END CERTIFICATE-----  ]"}))
      << log_text();
  ASSERT_EQ(host_.logger->set_level(host_.logger, qv_log_information), 0u);
  const std::size_t before = log_text().size();
  EXPECT_EQ(reason_of(document_request(cms, base64_lines(bytes(content.begin(), content.end())), "true", cert)), 0u);
  const std::string after = log_text().substr(before);
  EXPECT_EQ(after.find("szCMS="), std::string::npos) << after;
  EXPECT_TRUE(has_line(after, {"<info>", "Opera\xc3\xa7\xc3\xa3o verificar a assinatura do documento realizada com sucesso"})) << after;
}

}  // namespace
