// The signing component as the browser reaches it: framed requests to quorvex-host, which loads
// ambrel.so by the name "sign", and framed answers back; openssl verifies what comes back.
#include <gmock/gmock.h>

#include <csignal>
#include <random>

#include "sign_test_util.h"
#include "tests/asan.h"
#include "tests/host_frames.h"
#include "zm/core/status.h"

namespace {

using qvt::cert_stores;
using qvt::listed_certificate;
using qvt::response;

using qv_frames::frame;
using qv_frames::unframe;

// A request for the component "sign": the component's request with the host's member in front.
std::string for_sign(const std::string& request) { return R"({"component":"sign",)" + request.substr(1); }

class SignHost : public ::testing::Test {
 protected:
  void SetUp() override {
    qvt::fs::create_directory(root_.path() / "home");
    qvt::fs::create_directory(root_.path() / "work");
    qvt::fs::create_symlink(QV_AMBREL_PATH, root_.path() / "home" / "ambrel.so");
    qvt::fs::create_symlink(QV_TOVICK_PATH, root_.path() / "home" / "tovick.so");
    stores_.add("alice", "alice", "rsa1.key");
    stores_.add("bob", "bob", "rsa2.key", ".capi.key");
  }
  void configure(int mechanism, const std::string& policy, const std::string& more = "") const {
    qvt::write_file(
        root_.path() / "home" / "config.json",
        R"({)" + more +
            R"("components":{"sign":"ambrel","verify":"tovick"},"sign":{"signProfile":{"signAlg":)" +
            std::to_string(mechanism) + R"(,"policy":)" + qvt::json_quote(policy) + "}}}");
  }
  // Runs the host over the framed requests; its framed answers.
  std::vector<std::string> run(const std::vector<std::string>& requests) const {
    std::string input;
    for (const auto& r : requests) input += frame(r);
    const qvt::fs::path in = root_.path() / "in.bin";
    const qvt::fs::path out = root_.path() / "out.bin";
    qvt::write_file(in, input);
    const std::string command = "cd '" + (root_.path() / "work").string() + "' && QUORVEX_HOME='" +
                                (root_.path() / "home").string() + "' '" + QV_HOST_PROGRAM + "' chrome-extension://test/ <'" +
                                in.string() + "' >'" + out.string() + "'";
    EXPECT_EQ(qvt::run_command(command), 0);
    return unframe(qvt::read_text(out));
  }

  listed_certificate alice() const {
    const std::vector<std::string> listing = run({for_sign(qvt::enumerate_request())});
    EXPECT_EQ(listing.size(), 1u);
    const std::vector<listed_certificate> list =
        listing.empty() ? std::vector<listed_certificate>{} : response(listing[0]).certificates();
    return list.empty() ? listed_certificate{} : list[0];
  }

  cert_stores stores_;
  qvt::temp_dir root_{"qv-sign-host"};
};

// Content of megabytes, as text (with bytes that JSON escapes, and multibyte characters) and as
// Base64 (in lines, their line feeds escaped as well), detached and attached: the host signs it
// where the request holds it, and openssl verifies every answer.
TEST_F(SignHost, LargeContentSignsAndVerifies) {
  configure(0x40, "CAdES-BES", R"("maxResponseSize":64000000,)");
  const char* const pieces[] = {"a",  "b",  "c",    " ", "\"",       "\\",
                                "\n", "\t", "\x01", "/", "\xc3\xa7", "\xe2\x82\xac"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < (std::size_t{10} << 20)) text += pieces[random() % std::size(pieces)];
  std::string binary(std::size_t{10} << 20 | 5, '\0');
  for (char& b : binary) b = static_cast<char>(random());
  char* base64 = nullptr;
  ASSERT_EQ(qv_base64_encode(reinterpret_cast<const unsigned char*>(binary.data()),
                             static_cast<int>(binary.size()), &base64),
            0u);
  const qv::owned<char> owner(base64);
  const std::string encoded(base64);

  const listed_certificate signer = alice();
  const struct {
    const std::string* content;
    const std::string* transaction;
    const char* is_base64;
  } contents[] = {{&text, &text, "false"}, {&binary, &encoded, "true"}};
  std::vector<std::string> requests;
  for (const auto& c : contents) {
    for (const char* attach : {"false", "true"})
      requests.push_back(for_sign(qvt::sign_request(signer, *c.transaction, c.is_base64, attach)));
  }
  const std::vector<std::string> answers = run(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool detached = i % 2 == 0;
    const std::string pem = qvt::signed_pem(answers[i]);
    std::string diagnostics;
    EXPECT_TRUE(qvt::openssl_verifies(root_.path(), pem, *contents[i / 2].content, detached, true,
                                      &diagnostics))
        << "request " << i << ": " << diagnostics << answers[i].substr(0, 200);
  }
}

// A host holds the keys it signs with and the documents it signs: when it crashes, nothing of
// them is left on disk. A core file is what the kernel would write, and this machine writes one
// for a process that allows it (the shell beside the host shows it), so the check can fail.
TEST_F(SignHost, ACrashAfterSigningLeavesNoCoreFile) {
  configure(0x40, "CAdES-BES");
  const listed_certificate signer = alice();
  const qvt::fs::path work = root_.path() / "work";
  const auto core_files = [&work] {
    std::vector<std::string> found;
    for (const auto& entry : qvt::fs::directory_iterator(work)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("core", 0) == 0) found.push_back(name);
    }
    return found;
  };

  const pid_t shell = fork();
  if (shell == 0) {
    if (chdir(work.c_str()) != 0) _exit(120);
    qv_frames::allow_core_files();
    execl("/bin/sh", "sh", "-c", "kill -ABRT $$", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(WIFSIGNALED(status) && WCOREDUMP(status))
      << "this machine writes no core file of a process that allows one";
  for (const std::string& name : core_files()) qvt::fs::remove(work / name);

  const std::string home = (root_.path() / "home").string();
  qv_frames::live_host host(QV_HOST_PROGRAM, home.c_str(),
                            {.work = work.c_str(), .core_files = true});
  const std::string answer =
      host.ask(for_sign(qvt::sign_request(signer, "documento-confidencial", "false", "true")));
  EXPECT_EQ(response(answer).reason(), 0u) << answer;
  status = host.end(SIGABRT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_THAT(core_files(), ::testing::IsEmpty());
}

#ifndef QV_TEST_ASAN
// The host's resident peak (VmHWM) after it answered one frame, in bytes, asked while it waits for
// the next frame. Read from /proc rather than from the child's rusage, which starts from what this
// process held when it forked.
std::uint64_t host_peak_after(const qvt::fs::path& home, const qvt::fs::path& work,
                              const std::string& request, std::string* answer) {
  qv_frames::live_host host(QV_HOST_PROGRAM, home.c_str(), {.work = work.c_str()});
  *answer = host.ask(request);
  std::uint64_t peak = 0;
  std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
  }
  return answer->empty() ? 0 : peak;
}

// A fresh host signing 10 MiB detached peaks at no more than three times the content, the
// process's libraries included: the frame is held once, and nothing else holds the content.
TEST_F(SignHost, DetachedContentOfTenMebibytesPeaksWithinThreeTimesIt) {
  configure(0x40, "CAdES-BES");
  const listed_certificate signer = alice();
  const std::string content(std::size_t{10} << 20, 'x');
  char* base64 = nullptr;
  ASSERT_EQ(qv_base64_encode(reinterpret_cast<const unsigned char*>(content.data()),
                             static_cast<int>(content.size()), &base64),
            0u);
  const qv::owned<char> owner(base64);
  const std::string encoded(base64);
  for (const auto& [transaction, is_base64] :
       {std::pair{&content, "false"}, std::pair{&encoded, "true"}}) {
    std::string answer;
    const std::uint64_t peak = host_peak_after(
        root_.path() / "home", root_.path() / "work",
        for_sign(qvt::sign_request(signer, *transaction, is_base64, "false")), &answer);
    EXPECT_EQ(response(answer).reason(), 0u) << answer;
    EXPECT_GT(peak, content.size());
    EXPECT_LE(peak, 3 * content.size())
        << "isBase64 " << is_base64 << ": " << peak / 1024 << " KiB";
  }
}
#endif

// List, then sign with each listed certificate, attached and detached, under each mechanism and
// both policies: every answer verifies with openssl cms -verify.
TEST_F(SignHost, ListAndSignThroughTheHost) {
  const std::string content = "texto para assinar";
  for (const bool cades : {true, false}) {
    for (const int mechanism : {0x06, 0x40, 0x41, 0x42}) {
      configure(mechanism, cades ? "CAdES-BES" : "plain");
      const std::vector<std::string> listing = run({for_sign(qvt::enumerate_request())});
      ASSERT_EQ(listing.size(), 1u);
      EXPECT_TRUE(qvt::strict_json::valid(listing[0])) << listing[0];
      const std::vector<listed_certificate> list = response(listing[0]).certificates();
      ASSERT_EQ(list.size(), 2u) << listing[0];
      std::vector<std::string> requests;
      for (const auto& c : list) {
        for (const char* attach : {"true", "false"}) requests.push_back(for_sign(qvt::sign_request(c, content, "false", attach)));
      }
      const std::vector<std::string> answers = run(requests);
      ASSERT_EQ(answers.size(), requests.size());
      for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_TRUE(qvt::strict_json::valid(answers[i])) << answers[i];
        const std::string pem = qvt::signed_pem(answers[i]);
        std::string diagnostics;
        EXPECT_TRUE(qvt::openssl_verifies(root_.path(), pem, content, i % 2 == 1, cades, &diagnostics))
            << "mechanism " << mechanism << " request " << i << ": " << diagnostics;
      }
    }
  }
}

// Contents of every length from 1 to 120 bytes give signed messages of about as many lengths, some
// of them a multiple of 54 bytes, whose Base64 fills its last line: each answer reads with
// openssl cms, which refuses an empty line before the footer, and holds the DER that the
// services' decoder finds in it.
TEST_F(SignHost, AnswersOfEveryLengthReadWithOpenssl) {
  configure(0x40, "CAdES-BES");
  const std::vector<std::string> listing = run({for_sign(qvt::enumerate_request())});
  ASSERT_EQ(listing.size(), 1u);
  const listed_certificate alice = response(listing[0]).certificates().at(0);
  std::vector<std::string> requests;
  for (std::size_t n = 1; n <= 120; ++n) {
    requests.push_back(for_sign(qvt::sign_request(alice, std::string(n, 'a'), "false", "true")));
  }
  const std::vector<std::string> answers = run(requests);
  ASSERT_EQ(answers.size(), requests.size());
  const qvt::fs::path pem_file = root_.path() / "answer.pem";
  const qvt::fs::path der_file = root_.path() / "answer.der";
  int full_last_lines = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string pem = qvt::signed_pem(answers[i]);
    unsigned char* der = nullptr;
    int der_length = 0;
    ASSERT_EQ(qv_pem_decode(pem.c_str(), &der, &der_length), 0u);
    const qv::owned<unsigned char> owner(der);
    const std::string decoded(reinterpret_cast<const char*>(der),
                              static_cast<std::size_t>(der_length));
    if (der_length % 54 == 0) ++full_last_lines;
    qvt::write_file(pem_file, pem);
    qvt::fs::remove(der_file);
    const int status = qvt::run_command("openssl cms -cmsout -inform PEM -in '" + pem_file.string() +
                                        "' -outform DER -out '" + der_file.string() + "' 2>/dev/null");
    EXPECT_EQ(status, 0) << "content of " << i + 1 << " bytes, DER of " << der_length << ":\n" << pem;
    EXPECT_EQ(qvt::read_text(der_file), decoded) << "content of " << i + 1 << " bytes";
  }
  EXPECT_GE(full_last_lines, 2);  // the lengths at which the last line is full were met
}

// A failure inside the sign command is an answer with its reason, and the host goes on.
TEST_F(SignHost, MechanismFiveIsAnsweredWithItsReason) {
  configure(5, "CAdES-BES");
  const std::vector<std::string> listing = run({for_sign(qvt::enumerate_request())});
  ASSERT_EQ(listing.size(), 1u);
  const std::vector<listed_certificate> list = response(listing[0]).certificates();
  ASSERT_FALSE(list.empty());
  const std::vector<std::string> answers =
      run({for_sign(qvt::sign_request(list[0], "x", "false", "true")), for_sign(qvt::enumerate_request())});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(
      answers[0],
      R"({"result":1,"reason":)" +
          std::to_string((static_cast<std::uint32_t>(zm::k_unsupported_mechanism) << 8) | 197u) +
          "}");
  EXPECT_EQ(answers[1], listing[0]);
}

// The verification component accepts what the signing component wrote: the attached answer with
// its attributes and its certificate trusted through the "Root" store, and the detached one for
// its content and certificate.
TEST_F(SignHost, TheVerificationComponentAcceptsTheAnswers) {
  qvt::fs::copy_file(qvt::fixtures() / "ca.pem", stores_.root() / "Root" / "ca.pem");
  configure(0x40, "CAdES-BES");
  const std::vector<std::string> listing = run({for_sign(qvt::enumerate_request())});
  ASSERT_EQ(listing.size(), 1u);
  const listed_certificate alice = response(listing[0]).certificates().at(0);
  const std::string content = "conteúdo";
  const std::vector<std::string> signed_answers = run({for_sign(qvt::sign_request(alice, content, "false", "true")),
                                                       for_sign(qvt::sign_request(alice, content, "false", "false"))});
  ASSERT_EQ(signed_answers.size(), 2u);
  const std::string attached = qvt::signed_pem(signed_answers[0]);
  const std::string detached = qvt::signed_pem(signed_answers[1]);
  const std::string certificate = qvt::read_text(qvt::fixtures() / "alice.pem");
  const std::vector<std::string> verdicts = run({
      R"({"component":"verify","payload":{"payload":{"commandID":"83d9121c-7913-414e-a590-6794c5be2ff3",)"
      R"("payload":)" + qvt::json_quote(attached) + "}}}",
      R"({"component":"verify","payload":{"payload":{"commandID":"308e30e3-cf68-48a1-9476-47319ca72560",)"
      R"("payload":{"cms":)" + qvt::json_quote(detached) + R"(,"content":)" + qvt::json_quote(content) +
          R"(,"isBase64":false,"certificate":)" + qvt::json_quote(certificate) + "}}}}",
  });
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0], R"({"result":0,"reason":0})");
  EXPECT_EQ(verdicts[1], R"({"result":0,"reason":0})");
}

}  // namespace
