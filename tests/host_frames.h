// The native-messaging frame of the host's tests: a 4-byte little-endian length, then the text.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv_frames {

inline std::string frame(const std::string& text) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

// Splits the host's standard output into its frames; a partial frame fails the test.
inline std::vector<std::string> unframe(const std::string& out) {
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (out.size() - at >= 4) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(out[at + i])) << (8 * i);
    }
    at += 4;
    if (n > out.size() - at) break;
    texts.push_back(out.substr(at, n));
    at += n;
  }
  EXPECT_EQ(at, out.size()) << "a partial frame";
  return texts;
}

}  // namespace qv_frames

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace qv_frames {

// In a child before its exec: core files of any size (as `ulimit -c unlimited` allows), and none
// kept from the sanitizers' runtime, which turns them off at its start unless told not to.
inline void allow_core_files() {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string more = std::string(options != nullptr ? options : "") + ":disable_coredump=0";
  setenv("ASAN_OPTIONS", more.c_str(), 1);
}

// How a live_host is started beyond its program and home folder.
struct host_start {
  const char* caller = "chrome-extension://test/";  // its first argument
  const char* work = nullptr;  // its current directory (where its log and a core file go)
  bool core_files = false;     // allow_core_files
};

// A quorvex-host that keeps running between requests, as a page's open port keeps one: each
// ask() writes one frame and reads the one answer back.
class live_host {
 public:
  // The host program and its home folder; the environment is the test's.
  live_host(const char* program, const char* home, const host_start& start = {}) {
    int to_host[2];
    int from_host[2];
    if (pipe(to_host) != 0 || pipe(from_host) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_host[0], 0);
      dup2(from_host[1], 1);
      for (const int fd : {to_host[0], to_host[1], from_host[0], from_host[1]}) close(fd);
      if (start.work != nullptr && chdir(start.work) != 0) _exit(120);
      setenv("QUORVEX_HOME", home, 1);
      if (start.core_files) allow_core_files();
      execl(program, program, start.caller, static_cast<char*>(nullptr));
      _exit(121);
    }
    close(to_host[0]);
    close(from_host[1]);
    to_ = to_host[1];
    from_ = from_host[0];
  }
  live_host(const live_host&) = delete;
  live_host& operator=(const live_host&) = delete;
  ~live_host() { finish(); }

  // The answer to one request, or "" when the host gave none (it ended).
  std::string ask(const std::string& request) {
    const std::string f = frame(request);
    if (!write_all(f.data(), f.size())) return "";
    unsigned char length[4];
    if (!read_all(length, 4)) return "";
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | length[i];
    std::string text(n, '\0');
    if (!read_all(text.data(), n)) return "";
    return text;
  }

  // Closes the host's input and waits for it: its exit status, -1 when it did not exit.
  int finish() {
    const int status = end(0);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the host, with the signal given or (0) by closing its input; its wait status, -1 when it
  // was ended already.
  int end(int signal) {
    if (pid_ <= 0) return -1;
    if (signal != 0) kill(pid_, signal);
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  bool write_all(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = write(to_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_all(void* buffer, std::size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
      const ssize_t r = read(from_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace qv_frames
