// Test helper: a parser over a heap copy of exactly the input's size, so that the sanitizer build
// sees any read past the end.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zm/der/der_parser.h"

namespace der_test {

using bytes = std::vector<std::uint8_t>;

class exact_parser {
 public:
  explicit exact_parser(const bytes& input, std::uint32_t nodes = 16, std::uint32_t extra = 64)
      : buffer_(new std::uint8_t[input.size()]) {
    if (!input.empty()) std::memcpy(buffer_.get(), input.data(), input.size());
    zm_parser* made = nullptr;
    EXPECT_EQ(
        ZM_new_parser(buffer_.get(), static_cast<std::uint32_t>(input.size()), nodes, extra, &made),
        0);
    parser_.reset(made);
  }

  zm_parser* operator->() const { return parser_.get(); }
  zm_parser* get() const { return parser_.get(); }
  const std::uint8_t* data() const { return buffer_.get(); }

  zm_status decode(const zm_der_item* items, std::uint32_t count) {
    return parser_->decode(parser_.get(), items, count);
  }
  zm_der_node* at(zm_der_path path) const { return parser_->navigate(parser_->root, path); }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;  // the input, exactly its size: reads past it are caught
  zm::owned<zm_parser> parser_;             // released before the buffer it points into
};

inline bytes value_bytes(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(n->value);
  return bytes(p, p + n->value_size);
}

}  // namespace der_test
