// Peak memory of a JSON parse against the size of its frame, over the shapes that cost the most
// per byte: deep nesting, many tiny elements, many keys, long strings. A page reaches the parser
// with frames of up to the host's 64 MiB limit; the goal is a parse that holds at most 16 bytes
// per byte of its frame.
//
// Each parse runs in a child process of its own. The child builds the frame's text as the host
// holds it, resets its peak resident size (/proc/self/clear_refs), parses, and reports how far
// the peak rose above what it held before: the parse's own memory, allocator and page rounding
// included. The text itself (one more byte per byte) is shown apart.
//
// Usage: bench_json_memory [largest frame in MiB, default 64]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/json_document.h"

namespace {

constexpr double k_goal = 16.0;

// A text of about size bytes: the head, then as many copies of the unit as fit, then the tail.
std::string repeated(std::size_t size, const std::string& head, const std::string& unit, const std::string& tail) {
  std::string text = head;
  const std::size_t room = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  text.reserve(head.size() + room + tail.size());
  for (std::size_t i = 0; i < room / unit.size(); ++i) text += unit;
  return text + tail;
}

struct shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const shape k_shapes[] = {
    {"nesting at the limit: 10,000 open, again and again",
     [](std::size_t n) { return repeated(n, "[", std::string(9999, '[') + std::string(9999, ']'), "]"); }},
    {"nesting beyond the limit: [[[...]]] (refused)",
     [](std::size_t n) { return std::string(n / 2, '[') + std::string(n / 2, ']'); }},
    {"tiny scalars: [1,1,1,...]", [](std::size_t n) { return repeated(n, "[", "1,", "1]"); }},
    {"tiny containers: [[],[],...]", [](std::size_t n) { return repeated(n, "[", "[],", "[]]"); }},
    {"tiny containers: [[][][]...]", [](std::size_t n) { return repeated(n, "[", "[]", "]"); }},
    {"empty strings: [''''...]", [](std::size_t n) { return repeated(n, "[", "''", "]"); }},
    {"many keys: {a:1,a:1,...}", [](std::size_t n) { return repeated(n, "{", "a:1,", "a:1}"); }},
    {"many keys: {\"k0000001\":1,...}",
     [](std::size_t n) {
       std::string text = "{";
       char member[32];
       for (unsigned i = 0; text.size() + 16 < n; ++i) {
         std::snprintf(member, sizeof member, "\"k%07u\":1,", i % 10000000u);
         text += member;
       }
       return text + "\"end\":1}";
     }},
    {"keys replaced: [\"ab\":\"ab\":...]", [](std::size_t n) { return repeated(n, "[", "\"ab\":", "\"ab\"]"); }},
    {"one long string", [](std::size_t n) { return repeated(n, "[\"", "x", "\"]"); }},
    {"long strings of escapes", [](std::size_t n) { return repeated(n, "[\"", "\\u00e9\\n", "\"]"); }},
    {"strings of 16 bytes", [](std::size_t n) { return repeated(n, "[", "\"0123456789abcdef\",", "\"\"]"); }},
};

// Resident size and its peak, in bytes, from /proc/self/status.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
  }
  return 0;
}

struct measure {
  std::uint64_t frame = 0;
  std::uint64_t before_text = 0;
  std::uint64_t before_parse = 0;
  std::uint64_t peak = 0;
  std::int64_t nodes = 0;
  std::uint64_t status = 0;
  int peak_reset = 0;
};

// In a child: builds the text, parses it, and reports through the pipe.
measure run_child(const shape& s, std::size_t size) {
  measure m;
  int fds[2];
  if (pipe(fds) != 0) return m;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    measure r;
    r.before_text = status_bytes("VmRSS:");
    qv_json_document* doc = nullptr;
    if (qv_json_document_new(&doc) != 0) _exit(2);
    {
      const std::string text = s.make(size);
      r.frame = text.size();
      doc->text = static_cast<char*>(std::malloc(text.size() + 1));
      if (doc->text == nullptr) _exit(2);
      std::memcpy(doc->text, text.c_str(), text.size() + 1);
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    r.before_parse = status_bytes("VmRSS:");
    r.peak_reset = status_bytes("VmHWM:") <= r.before_parse + 1048576 ? 1 : 0;
    r.status = doc->parse(doc);
    r.peak = status_bytes("VmHWM:");
    r.nodes = doc->tree != nullptr ? doc->tree->node_count : 0;
    qv_json_document_free(doc);
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 3);
  }
  close(fds[1]);
  if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = measure{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::vector<std::size_t> sizes = {std::size_t{1} << 20};
  if (largest_mib > 1) sizes.push_back(largest_mib << 20);

  std::printf("%-52s %9s %11s %6s %11s %8s %10s\n", "shape", "frame MiB", "nodes", "kind", "parse MiB",
              "parse/n", "+text/n");
  std::vector<double> worst(sizes.size(), 0.0);
  std::vector<const char*> worst_shape(sizes.size(), "");
  bool reset_everywhere = true;
  for (const shape& s : k_shapes) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::size_t size = sizes[k];
      const measure m = run_child(s, size);
      if (m.frame == 0) {
        std::printf("%-52s   (the child failed)\n", s.name);
        continue;
      }
      reset_everywhere = reset_everywhere && m.peak_reset != 0;
      const std::uint64_t parse = m.peak > m.before_parse ? m.peak - m.before_parse : 0;
      const double ratio = static_cast<double>(parse) / static_cast<double>(m.frame);
      const double with_text = static_cast<double>(m.peak - m.before_text) / static_cast<double>(m.frame);
      std::printf("%-52s %9.1f %11lld %6llu %11.1f %8.3f %10.3f\n", s.name, static_cast<double>(m.frame) / 1048576.0,
                  static_cast<long long>(m.nodes), static_cast<unsigned long long>(m.status),
                  static_cast<double>(parse) / 1048576.0, ratio, with_text);
      if (ratio > worst[k]) {
        worst[k] = ratio;
        worst_shape[k] = s.name;
      }
    }
  }
  if (!reset_everywhere) std::printf("note: the peak could not be reset everywhere; those figures count from the start\n");
  // The peak is counted in whole pages, and the tree has a few fixed bytes: small frames show a
  // few thousandths above the bytes the parse asks for.
  std::printf("\n");
  double overall = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::printf("worst at %4zu MiB: %.3f, for %s\n", sizes[k] >> 20, worst[k], worst_shape[k]);
    overall = worst[k] > overall ? worst[k] : overall;
  }
  std::printf("worst parse peak / frame size: %.3f (goal %.0f)\n", overall, k_goal);
  return 0;
}
