// quorvex-host end to end: framed requests through the program to the test component, framed
// responses back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host_frames.h"

namespace {

namespace fs = std::filesystem;

using qv_frames::frame;
using qv_frames::unframe;

std::string request(const char* command, const std::string& payload = "") {
  return R"({"component":"test","payload":{"payload":{"commandID":")" + std::string(command) +
         R"(","payload":")" + payload + R"("}}})";
}

struct run_result {
  int exit_status = -1;
  std::vector<std::string> responses;
};

// How the host's standard streams are set up besides the two pipes.
struct run_options {
  std::vector<int> closed;      // descriptors closed when the host starts
  const char* output = nullptr;  // a file for standard output in place of the pipe
  bool reader_gone = false;     // the output pipe has no reader left
  const char* log_level = "0";  // QUORVEX_LOG_LEVEL
  // The arguments after the program's name: what Chromium passes by default.
  std::vector<std::string> arguments = {"chrome-extension://test-origin/"};
};

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qv-hostprog-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directory(root_ / "home");
    fs::create_directory(root_ / "work");
    fs::create_symlink(fs::path(QV_TEST_COMPONENT_DIR) / "qv_test_component.so",
                       root_ / "home" / "qv_test_component.so");
    write_config(R"({"maxResponseSize":200,"components":{"test":"qv_test_component"}})");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write_config(const std::string& text) const { std::ofstream(root_ / "home" / "config.json") << text; }
  std::string log_text() const {
    std::ifstream in(root_ / "work" / "quorvex-0.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs the host in the work folder with the given standard input and collects its output.
  run_result run(const std::string& input, const run_options& options = {}) {
    int to_host[2];
    int from_host[2];
    EXPECT_EQ(pipe(to_host), 0);
    EXPECT_EQ(pipe(from_host), 0);
    const std::string home = (root_ / "home").string();
    const std::string work = (root_ / "work").string();
    // A host that ends before it has read its input must not end the test with it.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv = {const_cast<char*>(QV_HOST_PROGRAM)};
    for (const std::string& a : options.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(to_host[0], 0);
      dup2(from_host[1], 1);
      close(to_host[0]);
      close(to_host[1]);
      close(from_host[0]);
      close(from_host[1]);
      if (options.output != nullptr) {
        const int out = open(options.output, O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0) _exit(122);
        close(out);
      }
      for (const int fd : options.closed) close(fd);
      if (chdir(work.c_str()) != 0) _exit(120);
      setenv("QUORVEX_HOME", home.c_str(), 1);
      setenv("QUORVEX_LOG_LEVEL", options.log_level, 1);
      execv(QV_HOST_PROGRAM, argv.data());
      _exit(121);
    }
    close(to_host[0]);
    close(from_host[1]);
    if (options.reader_gone) close(from_host[0]);
    if (!input.empty()) {
      // A host that ends at once (no configuration, say) may be gone before its input is written.
      const ssize_t written = write(to_host[1], input.data(), input.size());
      EXPECT_TRUE(written == static_cast<ssize_t>(input.size()) || (written < 0 && errno == EPIPE))
          << "written " << written;
    }
    close(to_host[1]);
    std::string out;
    char buffer[4096];
    if (!options.reader_gone) {
      for (ssize_t n; (n = read(from_host[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
      close(from_host[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::signal(SIGPIPE, previous);
    run_result result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.responses = unframe(out);
    return result;
  }
  fs::path root_;
};

TEST_F(HostProgram, FramedRequestComesBackFramed) {
  const run_result r = run(frame(request("echo", "ol\\u00e1 <b>")));
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_EQ(r.responses[0], "{\"payload\":\"ol\xc3\xa1 <b>\",\"result\":0,\"reason\":0}");
  const std::string log = log_text();
  const std::string pid_free = "O aplicativo foi iniciado com o argumento [chrome-extension://test-origin/]\n";
  EXPECT_NE(log.find(pid_free), std::string::npos) << log;
  EXPECT_NE(log.find("Inicializa\xc3\xa7\xc3\xa3o finalizada com sucesso\n"), std::string::npos);
  EXPECT_NE(log.find("Enviada a resposta [{\"payload\""), std::string::npos);
  EXPECT_NE(log.find("O aplicativo est\xc3\xa1 sendo finalizado\n"), std::string::npos);
}

TEST_F(HostProgram, FailuresAreAnsweredAndTheHostGoesOn) {
  struct row {
    const char* name;
    std::string request;
    const char* response;
  } rows[] = {
      {"does not parse", "[:1]", R"({"result":1,"reason":8})"},
      {"no component member", R"({"payload":{}})", R"({"result":1,"reason":1})"},
      {"component is an object", R"({"component":{}})", R"({"result":1,"reason":1})"},
      {"unknown component", R"({"component":"other"})", R"({"result":1,"reason":13})"},
      {"entry fails", request("fail"), R"({"result":1,"reason":4660})"},
      {"entry hands over no writer", request("lost"), R"({"result":1,"reason":10})"},
      // An empty frame is no message a browser accepts: the error answer goes in its place.
      {"entry hands over an empty text", request("empty"), R"({"result":1,"reason":5})"},
      {"response too long", request("big", "300"), R"({"result":1,"reason":5})"},
      {"unknown command", request("none"), R"({"result":1,"reason":1})"},
      {"empty frame", "", R"({"result":1,"reason":8})"},
      {"still answers", request("echo", "x"), R"({"payload":"x","result":0,"reason":0})"},
  };
  std::string input;
  for (const row& r : rows) input += frame(r.request);
  const run_result result = run(input);
  EXPECT_EQ(result.exit_status, 0);
  ASSERT_EQ(result.responses.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(result.responses[i], rows[i].response) << rows[i].name;
  EXPECT_NE(log_text().find("Falha na obten\xc3\xa7\xc3\xa3o do componente de processamento: 13\n"), std::string::npos);
}

// The log names the caller: Chromium passes the origin, Firefox the manifest's path and then the
// extension's id.
TEST_F(HostProgram, TheLogNamesTheCaller) {
  struct row {
    const char* browser;
    std::vector<std::string> arguments;
    const char* caller;
  } const rows[] = {
      {"Chromium", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"Chromium on Windows", {"chrome-extension://abc/", "--parent-window=0"}, "chrome-extension://abc/"},
      {"Firefox", {"/usr/lib/mozilla/native-messaging-hosts/quorvex.json", "quorvex@example.org"}, "quorvex@example.org"},
      {"no argument", {}, ""},
  };
  for (const row& r : rows) {
    fs::remove(root_ / "work" / "quorvex-0.log");
    run_options options;
    options.arguments = r.arguments;
    EXPECT_EQ(run("", options).exit_status, 0) << r.browser;
    const std::string expected = std::string("O aplicativo foi iniciado com o argumento [") + r.caller + "]\n";
    EXPECT_NE(log_text().find(expected), std::string::npos) << r.browser << "\n" << log_text();
  }
}

// A failed request's error line names its component, command and frame length, never its text: a
// document sent for signing stays out of the log unless the level is 0 (everything).
TEST_F(HostProgram, ErrorLinesLeaveTheRequestTextOut) {
  const std::string secret = "documento-confidencial";
  const std::string long_name(200, 'x');
  // One byte and 40 two-byte characters: byte 64 is the second half of one, so the cut keeps 63.
  std::string accented = "a";
  for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";
  struct row {
    const char* name;
    std::string request;
    std::string summary;
  } const rows[] = {
      {"entry fails", request("fail", secret), "componente test, comando fail"},
      {"response too long", R"({"component":"test","x":")" + secret + R"(","payload":{"payload":{"commandID":"big","payload":"300"}}})", "componente test, comando big"},
      // A quoted text of kilobytes stays where the frame holds it, its end marked there by a NUL.
      {"long text parsed in place", R"({"component":"test","x":")" + std::string(5000, 'v') +
       R"(","payload":{"payload":{"commandID":"big","payload":"300"}}})", "componente test, comando big"},
      {"does not parse", "[" + secret, ""},
      {"unknown component", R"({"component":"other","payload":{"payload":{"commandID":"c","payload":")" + secret + R"("}}})",
       "componente other, comando c"},
      {"long component name", R"({"component":")" + long_name + secret + R"("})",
       "componente " + long_name.substr(0, 64) + "..."},
      {"cut on a character", R"({"component":")" + accented + R"(","x":")" + secret + R"("})",
       "componente " + accented.substr(0, 63) + "..."},
  };
  std::string input;
  for (const row& r : rows) input += frame(r.request);
  for (const char* level : {"4", "1", "0"}) {
    SCOPED_TRACE(level);
    fs::remove(root_ / "work" / "quorvex-0.log");
    run_options options;
    options.log_level = level;
    ASSERT_EQ(run(input, options).responses.size(), std::size(rows));
    const std::string log = log_text();
    // At level 0 the text is there, in the line of the message as it was received.
    EXPECT_EQ(log.find(secret) != std::string::npos, std::string(level) == "0") << log;
    for (const row& r : rows) {
      const std::string length = std::to_string(r.request.size()) + " bytes]";
      const std::string line = "O processamento da requisi\xc3\xa7\xc3\xa3o [" +
                               (r.summary.empty() ? length : r.summary + ", " + length) + " falhou com o erro ";
      EXPECT_NE(log.find(line), std::string::npos) << r.name << ": " << line << "\n" << log;
    }
  }
}

TEST_F(HostProgram, ResponseAtTheLimitIsSent) {
  // {"payload":"...","result":0,"reason":0} is 36 characters around the payload.
  const run_result r = run(frame(request("big", "164")) + frame(request("big", "165")));
  ASSERT_EQ(r.responses.size(), 2u);
  EXPECT_EQ(r.responses[0].size(), 200u);
  EXPECT_EQ(r.responses[1], R"({"result":1,"reason":5})");
}

TEST_F(HostProgram, InputEndingInsideAFrameEndsWithAnError) {
  const run_result r = run(frame(request("echo", "a")) + frame("{}").substr(0, 5));
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_NE(log_text().find("Aplicativo finalizado em vista do erro 3\n"), std::string::npos) << log_text();
}

TEST_F(HostProgram, FrameTooLargeToHoldIsAnsweredThenEnds) {
  // The refused frame's body is skipped, and the input ends inside it.
  const run_result r = run(std::string("\xff\xff\xff\xff") + "{}" + frame(request("echo", "a")));
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_EQ(r.responses[0], R"({"result":1,"reason":4})");
}

TEST_F(HostProgram, FrameAboveTheRequestLimitIsSkippedAndTheHostGoesOn) {
  // One byte over 64 MiB of brackets, which the parser would have turned into gigabytes of nodes.
  const std::string huge(64u * 1024 * 1024 + 1, '[');
  const std::string input = frame(huge) + frame(request("echo", "after"));
  const run_result r = run(input);
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.responses.size(), 2u);
  EXPECT_EQ(r.responses[0], R"({"result":1,"reason":4})");
  EXPECT_EQ(r.responses[1], R"({"payload":"after","result":0,"reason":0})");
  EXPECT_NE(log_text().find("requisi\xc3\xa7\xc3\xa3o [67108865 bytes] falhou com o erro 4\n"), std::string::npos);
}

TEST_F(HostProgram, LogFilesStayBoundedWhileTheHostServes) {
  // Each failing request logs its text at level 0 (received): about 4 KiB per request here, 4 MiB
  // in all, which the three rotating files must hold to about 1 MiB each.
  const std::string failing = frame("[" + std::string(4000, 'a'));
  std::string input;
  for (int i = 0; i < 1000; ++i) input += failing;
  const run_result r = run(input + frame(request("echo", "last")));
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.responses.size(), 1001u);
  EXPECT_EQ(r.responses.back(), R"({"payload":"last","result":0,"reason":0})");
  std::uintmax_t total = 0;
  for (const char* name : {"quorvex-0.log", "quorvex-1.log", "quorvex-2.log"}) {
    ASSERT_TRUE(fs::exists(root_ / "work" / name)) << name;
    const std::uintmax_t size = fs::file_size(root_ / "work" / name);
    EXPECT_LT(size, 1048576u + 16384u) << name;
    total += size;
  }
  EXPECT_LT(total, 3u * (1048576u + 16384u));
}

// An answer that cannot leave, for the browser is gone (EPIPE) or the output is full (ENOSPC), is
// no answer sent: the host logs the failure and ends with 1, since nobody reads its answers.
TEST_F(HostProgram, AnswerThatCannotLeaveEndsTheHost) {
  run_options gone;
  gone.reader_gone = true;
  run_options full;
  full.output = "/dev/full";
  for (const run_options& options : {gone, full}) {
    fs::remove(root_ / "work" / "quorvex-0.log");
    const run_result r = run(frame(request("echo", "a")) + frame(request("echo", "b")), options);
    EXPECT_EQ(r.exit_status, 1);
    const std::string log = log_text();
    EXPECT_EQ(log.find("Enviada a resposta"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"payload\":\"b\""), std::string::npos) << log;  // the second is never served
    EXPECT_NE(log.find("falhou com o erro 7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Aplicativo finalizado em vista do erro 7\n"), std::string::npos) << log;
  }
}

// A standard stream closed at start gets /dev/null before anything else is opened, so the log file
// never takes its number: answer frames never land in the log, nor does the host read its log.
TEST_F(HostProgram, ClosedStandardStreamsAreNotTakenByTheLog) {
  const std::vector<int> closed_sets[] = {{1}, {2}, {1, 2}, {0}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    SCOPED_TRACE(closed.size() == 1 ? std::to_string(closed[0]) : "several");
    fs::remove(root_ / "work" / "quorvex-0.log");
    run_options options;
    options.closed = closed;
    const bool reads = closed[0] != 0;
    const run_result r = run(reads ? frame(request("echo", "x")) : "", options);
    EXPECT_EQ(r.exit_status, 0);
    const bool writes = std::find(closed.begin(), closed.end(), 1) == closed.end();
    EXPECT_EQ(r.responses.size(), reads && writes ? 1u : 0u);
    const std::string log = log_text();
    EXPECT_EQ(log.find('\0'), std::string::npos);  // no frame length in the log
    EXPECT_NE(log.find("O aplicativo est\xc3\xa1 sendo finalizado\n"), std::string::npos) << log;
    if (reads) {
      EXPECT_NE(log.find("Enviada a resposta [{\"payload\":\"x\""), std::string::npos) << log;
    }
  }
}

TEST_F(HostProgram, EmptyInputIsACleanEnd) {
  const run_result r = run("");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.responses.empty());
}

TEST_F(HostProgram, MissingConfigurationEndsWithoutOutput) {
  fs::remove(root_ / "home" / "config.json");
  const run_result r = run(frame(request("echo", "a")));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.responses.empty());
  EXPECT_NE(log_text().find("Aplicativo finalizado em vista do erro 518\n"), std::string::npos) << log_text();
}

}  // namespace
