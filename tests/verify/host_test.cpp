// The verification component through quorvex-host, from the build's own home folder: framed
// requests in, framed responses out, each the same as the entry gives in-process.
#include <sys/wait.h>

#include "tests/verify/verify_test_util.h"
#include "tests/host_frames.h"

namespace {

using namespace qv::test;

using qv_frames::frame;
using qv_frames::unframe;

class VerifyHost : public VerifyTest {
 protected:
  // Runs the host over the build's home folder in the work folder; its exit status and frames. The
  // host of the build's host folder is told the home folder by QUORVEX_HOME; the copy in the home
  // folder is started as a browser starts it, with no such variable.
  std::pair<int, std::vector<std::string>> run_host(const std::string& input, bool from_home = false) {
    const std::string program = from_home ? QV_HOME_DIR "/quorvex-host" : QV_HOST_PROGRAM;
    int to_host[2];
    int from_host[2];
    EXPECT_EQ(pipe(to_host), 0);
    EXPECT_EQ(pipe(from_host), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(to_host[0], 0);
      dup2(from_host[1], 1);
      for (const int fd : {to_host[0], to_host[1], from_host[0], from_host[1]}) close(fd);
      if (from_home) {
        unsetenv("QUORVEX_HOME");
      } else {
        setenv("QUORVEX_HOME", QV_HOME_DIR, 1);
      }
      setenv("QUORVEX_LOG_LEVEL", "4", 1);
      execl(program.c_str(), program.c_str(), "chrome-extension://verify-test/", static_cast<char*>(nullptr));
      _exit(121);
    }
    close(to_host[0]);
    close(from_host[1]);
    // The input may exceed a pipe's buffer: write it from a child while this side reads.
    const pid_t writer = fork();
    if (writer == 0) {
      close(from_host[0]);
      const char* p = input.data();
      std::size_t left = input.size();
      while (left > 0) {
        const ssize_t n = write(to_host[1], p, left);
        if (n <= 0) _exit(1);
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(to_host[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(from_host[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(from_host[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, unframe(out)};
  }
};

TEST_F(VerifyHost, SixCommandsOfAnOpensslMessageThroughTheHost) {
  trust_root();
  const std::string cms = read_text(verify_data("attached_sha256.cms.pem"));
  // This is the bare Base64 form of an attached message. It goes to the detached check, which is
  // handed the content separately.
  const std::string detached = read_text(verify_data("attached_sha256.b64"));
  const std::string content = read_text(verify_data("content.txt"));
  const std::string leaf = pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")));
  const std::string requests[] = {
      request(k_identification, cms),
      request(k_certificate, cms),
      request(k_content, cms),
      request(k_trust, leaf),
      document_request(detached, content, "false", leaf),
      request(k_attributes, cms),
      // Failures are responses too.
      request(k_trust, pem("CERTIFICATE", read_file(cert_data("leaf_other_ca.der")))),
      request(k_content, pem("CMS", read_file(verify_data("detached_sha256.der")))),
      request(k_certificate, pem("PKCS7", read_file(verify_data("nocerts_sha256.der")))),
      request("00000000-0000-0000-0000-000000000000", cms),
  };
  std::string input;
  for (const std::string& r : requests) input += frame(r);
  const auto [exit_status, responses] = run_host(input);
  EXPECT_EQ(exit_status, 0);
  // ASSERT, because the checks below index the responses by the position of their request.
  ASSERT_EQ(responses.size(), std::size(requests));
  for (std::size_t i = 0; i < responses.size(); ++i) {
    // The same request run in-process is the reference, so the host may neither alter nor reorder
    // the answers.
    EXPECT_EQ(responses[i], execute(requests[i]).text) << i;
  }
  EXPECT_NE(responses[0].find(R"({"payload":{"signer-certificate":{"issuer":)"), std::string::npos) << responses[0];
  // Positions 3, 4 and 5 are the trust, document and attributes requests, whose success carries no
  // payload.
  for (const std::size_t i : {3u, 4u, 5u}) EXPECT_EQ(responses[i], R"({"result":0,"reason":0})") << i;
  EXPECT_EQ(responses[6], R"({"result":1,"reason":74})");
  EXPECT_EQ(responses[7], R"({"result":1,"reason":198})");
  EXPECT_EQ(responses[8], R"({"result":1,"reason":1156})");
  EXPECT_EQ(responses[9], R"({"result":1,"reason":1})");
}

TEST_F(VerifyHost, EveryMessageAnswersThroughTheHostAsThroughTheEntry) {
  trust_root();
  store("CA", cert_data("inter_ca.der"));
  const std::string content = read_text(verify_data("content.txt"));
  std::vector<std::string> requests;
  for (const message_case& c : k_messages) {
    const std::string cms = pem("CMS", read_file(verify_data(c.file)));
    const std::string signer = pem("CERTIFICATE", read_file(cert_data(c.signer)));
    // Four commands here and two after the loop make six requests per message. The failure text
    // below depends on that: index 14 is message 14 / 6 = 2, request 14 % 6 = 2, the content
    // command.
    for (const char* command : {k_identification, k_certificate, k_content, k_attributes}) {
      requests.push_back(request(command, cms));
    }
    requests.push_back(request(k_trust, signer));
    requests.push_back(document_request(cms, content, "false", signer));
  }
  std::string input;
  for (const std::string& r : requests) input += frame(r);
  const auto [exit_status, responses] = run_host(input);
  EXPECT_EQ(exit_status, 0);
  ASSERT_EQ(responses.size(), requests.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i], execute(requests[i]).text) << k_messages[i / 6].file << " request " << i % 6;
  }
}

// A host manifest names the executable alone: the host laid into the home folder finds
// "config.json" and the components beside itself.
TEST_F(VerifyHost, TheHostInTheHomeFolderRunsAsBuilt) {
  trust_root();
  const std::string requests[] = {
      request(k_identification, read_text(verify_data("attached_sha256.cms.pem"))),
      request(k_trust, pem("CERTIFICATE", read_file(cert_data("leaf_sha256.der")))),
  };
  const auto [exit_status, responses] = run_host(frame(requests[0]) + frame(requests[1]), true);
  EXPECT_EQ(exit_status, 0);
  ASSERT_EQ(responses.size(), std::size(requests));
  for (std::size_t i = 0; i < responses.size(); ++i) EXPECT_EQ(responses[i], execute(requests[i]).text) << i;
  EXPECT_EQ(responses[1], R"({"result":0,"reason":0})");
}

TEST_F(VerifyHost, RequestWithoutCommandIdentifierIsAnsweredByTheHost) {
  const auto [exit_status, responses] =
      run_host(frame(R"({"component":"verify","payload":{"payload":{"payload":"x"}}})"));
  EXPECT_EQ(exit_status, 0);
  ASSERT_EQ(responses.size(), 1u);
  // In-process this request yields status 1 and no response. The host still owes its caller a
  // frame, so it answers with the failure itself.
  EXPECT_EQ(responses[0], R"({"result":1,"reason":1})");
}

}  // namespace
