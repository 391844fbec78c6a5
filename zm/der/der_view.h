// The der layer's bounded reading: a view over octets that hands out only what it holds, and the
// one way to reach a node's contents as such a view. Internal to the library (not in zm/zm.h):
// getters, names and keys read a node's octets through der_contents(), never through
// node->contents and node->length by hand.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "zm/der/der_node.h"

namespace zm {

using bytes_view = std::span<const std::uint8_t>;

// A bounded reader over one element's enclosing data: a span plus a sticky failure flag. Only
// take() moves the cursor, and it hands out octets only when that many remain; once a take()
// has failed, every later one fails too and ok() says so.
class der_view {
 public:
  der_view() noexcept = default;
  explicit der_view(bytes_view data) noexcept : rest_(data) {}

  bool ok() const noexcept { return ok_; }
  bytes_view rest() const noexcept { return rest_; }
  std::size_t remaining() const noexcept { return rest_.size(); }
  bool empty() const noexcept { return rest_.empty(); }

  bytes_view take(std::size_t n) noexcept {
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    bytes_view head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }

  // One octet, or 0 with the view failed when none is left.
  std::uint8_t take_octet() noexcept {
    const bytes_view one = take(1);
    return one.empty() ? std::uint8_t{0} : one[0];
  }

 private:
  bytes_view rest_;
  bool ok_ = true;
};

// A node's contents: the `length` octets at `contents`. Empty for a missing node, for one not
// decoded yet (its length says nothing) and for an absent one (a placeholder has no contents).
inline bytes_view der_contents(const zm_der_node* node) noexcept {
  if (node == nullptr || node->contents == nullptr || node->length == k_length_undecoded) return {};
  return bytes_view(node->contents, node->length);
}

}  // namespace zm
