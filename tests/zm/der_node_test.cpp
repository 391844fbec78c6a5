// Node primitives, path words, length fields and ZM_asn_get_tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zm/core/container.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;

class DerNodes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZM_freight_container(1024, &arena_), 0); }
  void TearDown() override { ZM_release_container(arena_); }
  zm_der_node* node() {
    zm_der_node* n = nullptr;
    EXPECT_EQ(zm::der_new_node(arena_, &n), 0);
    return n;
  }
  zm_container* arena_ = nullptr;
};

TEST_F(DerNodes, NewNodeIsClearedAndUndecoded) {
  zm_der_node* n = node();
  EXPECT_EQ(n->length, 0xFFFFFFFFu);
  EXPECT_EQ(n->identifier, nullptr);
  EXPECT_EQ(n->parent, nullptr);
  EXPECT_EQ(n->first_child, nullptr);
  EXPECT_EQ(n->flags, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(n) % alignof(zm_der_node), 0u);
}

TEST_F(DerNodes, Navigate) {
  // outer { inner { a, b }, c }
  zm_der_node* outer = node();
  zm_der_node* inner = zm::der_add_child(arena_, outer);
  zm_der_node* a = zm::der_add_child(arena_, inner);
  zm_der_node* b = zm::der_add_child(arena_, inner);
  zm_der_node* c = zm::der_add_child(arena_, outer);
  EXPECT_EQ(zm::der_navigate(outer, 0), outer);
  EXPECT_EQ(zm::der_navigate(nullptr, 0x41), nullptr);
  EXPECT_EQ(zm::der_navigate(outer, 0x42), a);
  EXPECT_EQ(zm::der_navigate(outer, 0x4181), c);
  EXPECT_EQ(zm::der_navigate(outer, 0x418141), nullptr);  // c has no child
  EXPECT_EQ(zm::der_navigate(a, 0x181), c);
  EXPECT_EQ(zm::der_navigate(c, 0xC141), a);
  EXPECT_EQ(zm::der_navigate(b, 0xC10181), c);
  EXPECT_EQ(zm::der_navigate(a, 0x81), b);
  EXPECT_EQ(zm::der_navigate(inner, 0x4181), b);
  EXPECT_EQ(zm::make_path(0x41, 0x81, 0x41), 0x418141u);
  EXPECT_EQ(zm::make_path(zm::path_step(zm::k_to_previous, 2), 0x41), 0xC241u);
}

// Where a template path broke off: the node from which the missing link would be followed,
// only when the break is the last move of the path's last step.
TEST_F(DerNodes, PartialNavigation) {
  // outer { a, b }, with b childless and last
  zm_der_node* outer = node();
  zm_der_node* a = zm::der_add_child(arena_, outer);
  zm_der_node* b = zm::der_add_child(arena_, outer);
  struct row {
    const zm_der_node* from;
    zm_der_path path;
    const zm_der_node* expected;
    std::uint32_t direction;
  };
  const row rows[] = {
      {outer, 0x4182, b, 0x80},     // first child, next: b; the second next is the missing one
      {b, 0x41, b, 0x40},           // b has no first child
      {outer, 0x4183, nullptr, 0},  // the break is not the last move of its step
      {b, 0x4181, b, 0x80},         // no child: stay on b; then no next either
      {a, 0x4181, nullptr, 0},      // no child: stay on a, but the next step moves on to b
      {b, 0x4101, nullptr, 0},      // likewise up to the parent
      {a, 0x81, nullptr, 0},        // nothing missing at all
      {nullptr, 0x41, nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::uint32_t direction = 0xFF;
    EXPECT_EQ(zm::zm_der_navigate_partial(r.from, r.path, &direction), r.expected);
    if (r.expected != nullptr) {
      EXPECT_EQ(direction, r.direction);
    }
  }
}

TEST_F(DerNodes, AddPrimitives) {
  zm_der_node* parent = node();
  zm_der_node* first = zm::der_add_child(arena_, parent);
  zm_der_node* second = zm::der_add_child(arena_, parent);
  zm_der_node* third = zm::der_add_child(arena_, parent);
  EXPECT_EQ(zm::der_add_next_sibling(arena_, first), nullptr);  // already has a next
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(zm::der_add_first_child(arena_, parent), nullptr);
  zm_der_node* fourth = zm::der_add_child(arena_, parent);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->previous, third);
  EXPECT_EQ(fourth->parent, parent);
  EXPECT_EQ(third->next, fourth);
  EXPECT_EQ(zm::der_add_child(arena_, nullptr), nullptr);
}

TEST(DerLength, Fields) {
  const struct {
    const char* name;
    bytes field;
    int length;
    std::uint32_t size;
  } cases[] = {
      {"short", {0x05}, 5, 1},
      {"one octet", {0x81, 0x80}, 128, 2},
      {"two octets", {0x82, 0x01, 0x00}, 256, 3},
      {"four octets", {0x84, 0x00, 0x00, 0x01, 0x00}, 256, 5},
      {"indefinite", {0x80}, -1, 1},
      {"five octets", {0x85, 0, 0, 0, 1, 0}, -2, 1},
      {"missing second octet", {0x82, 0x01}, -2, 1},
      {"beyond 31 bits", {0x84, 0x80, 0x00, 0x00, 0x00}, -2, 1},
      {"largest", {0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF, 5},
      {"nothing", {}, -2, 1},
  };
  for (const auto& c : cases) {
    std::uint32_t size = 0;
    EXPECT_EQ(zm::zm_der_read_length(c.field, &size), c.length) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
}

TEST(DerLength, Indefinite) {
  const struct {
    const char* name;
    bytes contents;  // after the 0x80
    int length;
  } cases[] = {
      {"one element", {0x02, 0x01, 0x05, 0x00, 0x00}, 3},
      {"nested", {0x30, 0x80, 0x00, 0x00, 0x00, 0x00}, 4},
      {"empty", {0x00, 0x00}, 0},
      {"primitive indefinite", {0x04, 0x80, 0x00, 0x00, 0x00, 0x00}, -2},
      {"no end-of-contents", {0x02, 0x01, 0x05}, -2},
      {"one octet left", {0x02, 0x01, 0x05, 0x00}, -2},
      {"element overruns", {0x02, 0x05, 0x05, 0x00, 0x00}, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zm::zm_der_measure_indefinite(c.contents), c.length) << c.name;
  }
  bytes deep;
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x30, 0x80});
  deep.insert(deep.end(), 400, 0x00);
  EXPECT_EQ(zm::zm_der_measure_indefinite(deep), -2);
}

TEST(DerHeader, ReadsWithinTheEnclosingData) {
  const bytes two = {0x30, 0x03, 0x02, 0x01, 0x05, 0x04, 0x00};
  std::uint32_t length = 0;
  std::uint8_t* contents = nullptr;
  std::uint8_t* next = nullptr;
  const std::uint8_t* last = two.data() + two.size() - 1;
  ASSERT_EQ(zm::der_read_header(two.data() + 1, last, &length, &contents, &next), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(contents, two.data() + 2);
  EXPECT_EQ(next, two.data() + 5);

  // The last element of its enclosing data leaves *next as it was.
  next = nullptr;
  ASSERT_EQ(zm::der_read_header(two.data() + 6, last, &length, &contents, &next), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(next, nullptr);

  // An indefinite length is measured up to its end-of-contents, which is skipped for next.
  const bytes indefinite = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00, 0x05, 0x00};
  ASSERT_EQ(
      zm::der_read_header(indefinite.data() + 1, indefinite.data() + 8, &length, &contents, &next),
      0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(next, indefinite.data() + 7);

  // Contents that run past the enclosing data, by one octet.
  const bytes over = {0x04, 0x03, 0xAA, 0xBB};
  length = 77;
  EXPECT_EQ(zm::der_read_header(over.data() + 1, over.data() + 3, &length, &contents, &next),
            k_der_no_length);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(zm::der_read_header(nullptr, over.data(), &length, &contents, &next), k_bad_argument);
}

TEST(DerPutBe, WritesTheLowOctets) {
  std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  zm::der_put_be(buffer, 0x0102, 2);
  EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{0x01, 0x02, 0xEE, 0xEE}));
  zm::der_put_be(buffer, 0x0102, 4);
  EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{0x00, 0x00, 0x01, 0x02}));
  zm::der_put_be(buffer, 0xFFFFFFFF, 0);
  EXPECT_EQ(bytes(buffer, buffer + 4), (bytes{0x00, 0x00, 0x01, 0x02}));
}

TEST(DerTag, IdentifierForFlags) {
  EXPECT_EQ(ZM_asn_get_tag(0x4C031), 0xA0);
  EXPECT_EQ(ZM_asn_get_tag(0xE024), 0xA0);
  EXPECT_EQ(ZM_asn_get_tag(0x40006), 0x06);
  EXPECT_EQ(ZM_asn_get_tag(0x30), 0x30);
  EXPECT_EQ(ZM_asn_get_tag(0x8300), 0x83);
  EXPECT_EQ(ZM_asn_get_tag(0xA000), 0x80);
}

}  // namespace
