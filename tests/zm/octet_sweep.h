// The sweeps of one-octet changes beside OpenSSL: which values each octet takes, and the message
// that names the failing changes.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tests/asan.h"

namespace qv_sweep {

// Under AddressSanitizer, where every parse costs some twenty times more, a sweep takes every
// fourth value at each octet, a different fourth from one octet to the next; the normal build
// takes every value.
#ifdef QV_TEST_ASAN
inline constexpr int k_stride = 4;
#else
inline constexpr int k_stride = 1;
#endif
inline int first_value(std::size_t at) { return static_cast<int>(at % k_stride); }

// The first few of a list of failures, for a message.
inline std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 24; ++i) out += " " + items[i];
  return items.size() > 24 ? out + " ..." : out;
}

}  // namespace qv_sweep
