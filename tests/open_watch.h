// Counts the opens of chosen files by any process, through an inotify watch on each file: a test
// shows that a file was, or was not, read without a hook in the code under test.
#pragma once
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

namespace qv_test {

class open_watch {
 public:
  open_watch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~open_watch() {
    if (fd_ >= 0) close(fd_);
  }
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;

  // Watches a file that exists; false when no watch can be had.
  bool watch(const std::filesystem::path& file) {
    const int wd = fd_ < 0 ? -1 : inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    if (wd < 0) return false;
    files_[wd] = file.string();
    return true;
  }

  // The opens of each watched file since the last call (files opened zero times are absent).
  std::map<std::string, int> take() {
    std::map<std::string, int> opens;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_OPEN) != 0) ++opens[files_[e->wd]];
      }
    }
    return opens;
  }

  int opens_of(const std::filesystem::path& file) {
    const std::map<std::string, int> all = take();
    const auto found = all.find(file.string());
    return found == all.end() ? 0 : found->second;
  }

 private:
  int fd_;
  std::map<int, std::string> files_;
};

}  // namespace qv_test
