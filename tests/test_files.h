// What every test program reads and prints the same way: a file's octets whole, and octets as
// hexadecimal text.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace qv_test {

// The file's octets. A file that cannot be opened fails the test, so that a missing fixture is not
// taken for an empty one.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same, as text.
inline std::string read_text(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> octets = read_file(path);
  return std::string(octets.begin(), octets.end());
}

// How hex() writes: the digits' case, and what stands between two octets.
struct hex_form {
  bool upper = false;
  const char* separator = "";
};

// Two hexadecimal digits per octet: "00ff0a", or {.upper = true, .separator = " "} "00 FF 0A".
inline std::string hex(std::span<const std::uint8_t> octets, hex_form form = {}) {
  const char* digits = form.upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += form.separator;
    out += digits[octets[i] >> 4];
    out += digits[octets[i] & 15];
  }
  return out;
}
inline std::string hex(const std::uint8_t* octets, std::size_t count, hex_form form = {}) {
  return hex(std::span<const std::uint8_t>(octets, count), form);
}

}  // namespace qv_test
