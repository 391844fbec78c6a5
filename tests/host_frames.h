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
