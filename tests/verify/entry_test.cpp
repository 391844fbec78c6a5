// The verification component as a library and as a command entry: what tovick.so exports, and how
// QV_execute_command dispatches its six commands and reads their parameters.
#include <link.h>

#include <set>

#include "tests/dynamic_symbols.h"
#include "tests/verify/verify_test_util.h"

namespace {

using namespace qv::test;
using qv_symbols::defined_dynamic_symbols;

// Everything tovick.so lets a host bind, written out by family: the command entry and the
// cryptographic message library's interface, less the national-PKI parser, which the signing
// component alone carries. libidn's stringprep interface is reached through libidn itself (below).
const std::set<std::string> k_tovick_exports = {
    "QV_execute_command",
    // status words, mutex and arena
    "ZM_create_mutex", "ZM_release_mutex", "ZM_freight_container", "ZM_release_container", "ZM_swap", "ROUNDUP",
    // DER codec
    "ZM_asn_get_tag", "ZM_new_parser", "ZM_release_parser", "ZM_new_encoder", "ZM_release_encoder",
    // digests and DigestInfo
    "ZM_new_hash", "ZM_release_hash", "ZM_parse_digest_info", "ZM_release_digest_parser", "ZM_encode_digest_info",
    "ZM_release_digest_encoder",
    // RSA public keys and SubjectPublicKeyInfo
    "ZM_new_RSA_pubkey_handler", "ZM_release_RSA_pubkey_handler", "ZMIX_pubkey_parser", "ZMIX_release_pubkey",
    // certificates and CRLs
    "ZM_parse_certificate", "ZM_release_certificate", "ZM_parse_crl", "ZM_release_crl",
    // CMS SignedData, read and written
    "ZM_cms_discover", "ZM_cms_parse_signed_data", "ZM_cms_release_sd_parser", "ZM_cms_encode_signed_data",
    "ZM_cms_release_sd_encoder",
    // random source
    "ZM_new_noise_device", "ZM_release_noise_device", "ZM_safe_zeroize",
    // symmetric keys, RSA private keys and key generation
    "ZM_new_symkey_handler", "ZM_release_symkey_handler", "ZM_new_RSA_privkey_handler",
    "ZM_release_RSA_privkey_handler", "ZM_generate_RSA_keys",
    // secret sharing
    "ZM_new_share", "ZM_release_share", "ZM_new_secret_share", "ZM_release_secret_share",
};

TEST(VerifyLibrary, ExportsTheEntryAndTheLibraryInterfaceOnly) {
  EXPECT_EQ(qv_symbols::difference_from_list(defined_dynamic_symbols(QV_TOVICK_PATH), k_tovick_exports), "");
}

TEST(VerifyLibrary, StringprepComesFromTheSharedLibidnThroughTheComponentHandle) {
  void* handle = component::get().handle();
  ASSERT_NE(handle, nullptr);
  // dlsym on a library handle also searches the libraries it depends on, so the symbol can be
  // found here although the component doesn't define it. The steps below tell the two cases apart.
  void* stringprep = dlsym(handle, "stringprep");
  ASSERT_NE(stringprep, nullptr) << dlerror();
  Dl_info info{};
  // dladdr reports failure with 0, the reverse of most calls in these tests. On success dli_fname
  // names the library file that holds the address.
  ASSERT_NE(dladdr(stringprep, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libidn.so"), std::string::npos) << info.dli_fname;
  // A copy linked into the component would appear among its own defined symbols.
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
  // The label in this armour ends with a blank before the dashes, unlike the armour that pem()
  // makes for the requests.
  EXPECT_EQ(execute(request(k_certificate, cms)).payload_text().rfind("-----BEGIN CERTIFICATE -----\n", 0), 0u);
  // The content travels as Base64 text, so it's decoded before the comparison with the octets of
  // the fixture.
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
  // The first rows are near misses: another letter case, a trailing blank, an identifier cut to 35
  // characters. The identifier must match exactly, and one given as an object or an array counts
  // as unknown.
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
    // Comparing the whole text also proves that no payload member comes with the failure.
    EXPECT_EQ(resp.text, R"({"result":1,"reason":1})") << r;
  }
}

TEST_F(VerifyEntry, RequestWithoutCommandIdentifierHasNoResponse) {
  for (const char* text : {R"({"payload":{"payload":{"payload":"x"}}})", R"({"payload":{}})",
                           R"([1,2])"}) {
    // The pointer starts out null, so null after the call shows that no response was handed back.
    // Contrast the test above, where an identifier that is present but unknown still gets a
    // response with reason 1.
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
  // The bare value true and the string "true" both switch decoding on. These four leave it off,
  // including the upper-case word and the number 1.
  for (const char* flag : {"false", "\"false\"", "\"TRUE\"", "1"}) {
    // Without decoding, the Base64 characters themselves are digested as the content, which can't
    // give the signed digest. The plain content under the same flag verifies, so the flag alone
    // makes the difference.
    EXPECT_EQ(reason_of(document_request(cms_text, content_b64, flag, cert)),
              zm::k_cms_digest_mismatch)
        << flag;
    EXPECT_EQ(reason_of(document_request(cms_text, content, flag, cert)), 0u) << flag;
  }
}

TEST_F(VerifyEntry, FrameAndOperationsLogInTheirCategories) {
  trust_root();
  const std::string cms = read_text(verify_data("attached_sha256.cms.pem"));
  // One operation that succeeds and one that fails, so that the log holds both kinds of closing
  // line.
  execute(request(k_attributes, cms));
  execute(request(k_content, pem("CMS", read_file(verify_data("detached_sha256.der")))));
  const std::string log = log_text();
  const std::string frame = "Assinatura digital[";
  const std::string checks = "Valida\xc3\xa7\xc3\xa3o de assinatura[";
  // The literal is split after \xad because a hexadecimal escape takes in every hexadecimal digit
  // that follows: with "cio" attached, the c would become part of the escape. The splits before
  // "da" and "do" further down have the same reason.
  EXPECT_TRUE(has_line(log, {"<debug>", frame, "]: In\xc3\xad" "cio de opera\xc3\xa7\xc3\xa3o executar comando de assinatura. "
                                               "Par\xc3\xa2metros recebidos: [{\"component\":\"verify\""}))
      << log;
  EXPECT_TRUE(has_line(log, {"<debug>", checks, "verificar assinatura e validar atributos. Par\xc3\xa2metros recebidos: [-----BEGIN CMS-----"}));
  EXPECT_TRUE(has_line(log, {"<info>", checks, "]: Opera\xc3\xa7\xc3\xa3o verificar assinatura e validar atributos realizada com sucesso"}));
  EXPECT_TRUE(has_line(log, {"<info>", frame, "]: Opera\xc3\xa7\xc3\xa3o executar comando de assinatura realizada com sucesso"}));
  // The frame logs the response text itself, so this line and the one for the failure below must
  // show exactly what the caller receives.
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
  // From here on debug lines are below the logger's threshold. ASSERT is used because the
  // remaining checks mean nothing if the level didn't change.
  ASSERT_EQ(host_.logger->set_level(host_.logger, qv_log_information), 0u);
  // The log already holds the parameter line of the first request. Remembering its length lets the
  // checks below look at the text added afterwards.
  const std::size_t before = log_text().size();
  EXPECT_EQ(reason_of(document_request(cms, base64_lines(bytes(content.begin(), content.end())), "true", cert)), 0u);
  const std::string after = log_text().substr(before);
  EXPECT_EQ(after.find("szCMS="), std::string::npos) << after;
  // The closing line at the information level proves that the logger still writes, so the missing
  // parameter line is due to the level and not to a silent log.
  EXPECT_TRUE(has_line(after, {"<info>", "Opera\xc3\xa7\xc3\xa3o verificar a assinatura do documento realizada com sucesso"})) << after;
}

}  // namespace
