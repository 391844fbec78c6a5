// Value getters: what each leaves in the node, and what each refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "der_test_util.h"
#include "zm/der/der_parser.h"

namespace {

using namespace zm;

using der_test::bytes;
using der_test::exact_parser;
using der_test::value_bytes;

// Decodes input as one element with the given item flags and returns the root.
struct one {
  // p is declared first, so the element is already held by the parser when the body builds the
  // item. The decode status is kept, not asserted, because a fatal gtest assertion cannot be used
  // in a constructor. Tests whose input might fail to decode have to check status themselves.
  explicit one(const bytes& input, zm_der_flags flags) : p(input) {
    items[0] = der_item(k_path_here, flags);
    status = p.decode(items, 1);
  }
  // Borrowed from p: the node must not be used once this object is gone.
  zm_der_node* node() const { return p->root; }
  exact_parser p;
  zm_der_item items[1];
  zm_status status;
};

// Reads the value in host byte order, so it works only after a getter has converted the number;
// big-endian DER contents would come out reversed on a little-endian host. The value must be
// non-null and hold at least four octets. memcpy keeps the read valid at any address, which leaves
// alignment to be checked separately.
std::uint32_t u32_value(const zm_der_node* n) {
  std::uint32_t v = 0;
  std::memcpy(&v, n->value, 4);
  return v;
}

// The limit is on content octets, not on magnitude: 00 FF FF FF FF is 2^32 - 1 and would fit in 32
// bits, but its five octets are refused. Empty contents are refused as well, not read as zero.
TEST(DerGetters, Integer) {
  const struct {
    bytes der;
    zm_status status;
    std::uint32_t value;
  } cases[] = {
      {{0x02, 0x01, 0x05}, 0, 5},
      {{0x02, 0x02, 0x00, 0x80}, 0, 128},
      {{0x02, 0x01, 0x80}, 0, 128},  // unsigned, no sign extension
      {{0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFFFFu},
      {{0x02, 0x00}, k_der_wrong_type, 0},
      {{0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, k_der_wrong_type, 0},
      {{0x22, 0x03, 0x02, 0x01, 0x01}, k_der_wrong_type, 0},  // constructed
  };
  for (const auto& c : cases) {
    one e(c.der, 0x2);
    // Refused rows must decode too, the constructed 0x22 included. Matching only looks at the
    // header here, and the getter is what turns the contents down.
    ASSERT_EQ(e.status, 0);
    zm_der_node* n = e.node();
    EXPECT_EQ(e.p->get_integer(e.p.get(), n), c.status);
    if (c.status == 0) {
      // The converted value is four octets wide whatever the input held: 02 01 05 has one content
      // octet and still yields a value_size of 4.
      EXPECT_EQ(n->value_size, 4u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(n->value) % 4, 0u);
      EXPECT_EQ(u32_value(n), c.value);
    } else {
      // A refusal leaves no value behind that a caller could mistake for a result.
      EXPECT_EQ(n->value, nullptr);
    }
  }
  one raw({0x02, 0x02, 0x00, 0x80}, 0x2);
  // The raw getter converts nothing, so the leading 00 that keeps 128 positive stays in the value.
  ASSERT_EQ(raw.p->get_integer_raw(raw.node()), 0);
  EXPECT_EQ(value_bytes(raw.node()), (bytes{0x00, 0x80}));

  one en({0x0A, 0x01, 0x03}, 0xA);
  ASSERT_EQ(en.p->get_enumerated(en.p.get(), en.node()), 0);
  EXPECT_EQ(u32_value(en.node()), 3u);
  // The node now holds a converted value from get_enumerated, yet it is still an ENUMERATED: one
  // getter's success does not make the node acceptable to another.
  EXPECT_EQ(en.p->get_integer(en.p.get(), en.node()), k_der_wrong_type);
}

TEST(DerGetters, BitString) {
  one a({0x03, 0x02, 0x07, 0x80}, 0x3);
  // The first content octet, 07, counts the unused bits, and only what follows is data. Of 80 just
  // the top bit is meaningful, and length is 1, not 2.
  ASSERT_EQ(a.p->get_bit_string(a.p.get(), a.node()), 0);
  const auto* bits = static_cast<const zm_bit_string*>(a.node()->value);
  // value points to a descriptor, so value_size is the size of that struct; the number of data
  // octets is in bits->length.
  EXPECT_EQ(a.node()->value_size, sizeof(zm_bit_string));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bits) % alignof(zm_bit_string), 0u);
  EXPECT_EQ(bits->unused_bits, 7u);
  ASSERT_EQ(bits->length, 1u);
  EXPECT_EQ(bits->data[0], 0x80);

  // Only the count octet is present: a bit string of no bits. The data pointer is not checked
  // here, so length is what a reader must go by.
  one b({0x03, 0x01, 0x00}, 0x3);
  ASSERT_EQ(b.p->get_bit_string(b.p.get(), b.node()), 0);
  bits = static_cast<const zm_bit_string*>(b.node()->value);
  EXPECT_EQ(bits->unused_bits, 0u);
  EXPECT_EQ(bits->length, 0u);

  // Without even the count octet the getter still answers 0 and describes an empty string, this
  // time with data required to be null.
  one c({0x03, 0x00}, 0x3);
  ASSERT_EQ(c.p->get_bit_string(c.p.get(), c.node()), 0);
  bits = static_cast<const zm_bit_string*>(c.node()->value);
  EXPECT_EQ(bits->unused_bits, 0u);
  EXPECT_EQ(bits->data, nullptr);
  EXPECT_EQ(bits->length, 0u);
}

// Each sub-identifier is built from groups of seven bits: 86 48 is 6 * 128 + 72 = 840. The first
// one packs two arcs as 40 * first + second, with first at most 2: 2A is 42, giving 1 and 2, while
// 88 37 is 1079, giving 2 and 999.
TEST(DerGetters, ObjectIdentifier) {
  const struct {
    bytes der;
    // Non-zero keeps the first sub-identifier whole, so 2A stays 42 and the result has one arc
    // fewer.
    std::uint32_t no_split;
    std::vector<std::uint32_t> arcs;
  } cases[] = {
      {{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B},
       0,
       {1, 2, 840, 113549, 1, 1, 11}},
      {{0x06, 0x03, 0x55, 0x1D, 0x13}, 0, {2, 5, 29, 19}},
      {{0x06, 0x02, 0x88, 0x37}, 0, {2, 999}},
      {{0x06, 0x02, 0x2A, 0x03}, 1, {42, 3}},
      // Sub-identifiers beyond 32 bits read as 4294967295, never as their low 32 bits: 2^32 + 19
      // is not 19, and a first one of 2^32 + 80 is not 2.0.
      {{0x06, 0x07, 0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x13}, 0, {2, 5, 29, 0xFFFFFFFFu}},
      {{0x06, 0x05, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {2, 0xFFFFFFAFu}},  // 2^32 - 1 fits
      {{0x06, 0x06, 0x90, 0x80, 0x80, 0x80, 0x50, 0x03}, 0, {2, 0xFFFFFFFFu, 3}},
      {{0x06, 0x06, 0x90, 0x80, 0x80, 0x80, 0x13, 0x03}, 1, {0xFFFFFFFFu, 3}},
  };
  for (const auto& c : cases) {
    one e(c.der, 0x6);
    ASSERT_EQ(e.p->get_oid_arcs(e.p.get(), e.node(), c.no_split), 0);
    const auto* arcs = static_cast<const std::uint32_t*>(e.node()->value);
    // For arcs, value_size counts 32-bit elements, not octets, which is why it can be added
    // straight to the typed pointer.
    EXPECT_EQ(std::vector<std::uint32_t>(arcs, arcs + e.node()->value_size), c.arcs);
  }
  one empty({0x06, 0x00}, 0x6);
  ASSERT_EQ(empty.status, 0);
  // An OID needs at least one sub-identifier, so empty contents decode but have no value.
  EXPECT_EQ(empty.p->get_oid(empty.p.get(), empty.node()), k_der_wrong_type);
  EXPECT_EQ(empty.node()->value, nullptr);
  // A sub-identifier with a leading 0x80 octet is no DER (X.690 8.19.2), first or later, and
  // neither is one left unfinished by a last octet with bit 7 set (55 1D 93 is not 2.5.29.19).
  const bytes padded_forms[] = {{0x06, 0x04, 0x55, 0x1D, 0x80, 0x13}, {0x06, 0x02, 0x80, 0x01},
                                {0x06, 0x03, 0x55, 0x1D, 0x93}, {0x06, 0x02, 0x2A, 0x83},
                                {0x06, 0x01, 0x81}};
  for (const bytes& padded : padded_forms) {
    one p(padded, 0x6);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.p->get_oid(p.p.get(), p.node()), k_der_wrong_type);
    EXPECT_EQ(p.node()->value, nullptr);
  }
  // The content octet 2A would do for an OID, so it is the type alone that causes the refusal.
  one wrong({0x04, 0x01, 0x2A}, 0x4);
  EXPECT_EQ(wrong.p->get_oid(wrong.p.get(), wrong.node()), k_der_wrong_type);
}

TEST(DerGetters, OctetString) {
  one prim({0x04, 0x02, 0xAA, 0xBB}, 0x4);
  ASSERT_EQ(prim.p->get_octet_string(prim.p.get(), prim.node()), 0);
  // A primitive string needs no joining, so value is the contents pointer itself and not a copy.
  EXPECT_EQ(prim.node()->value, prim.node()->contents);
  EXPECT_EQ(value_bytes(prim.node()), (bytes{0xAA, 0xBB}));

  // A constructed string of indefinite length: two segments, 01 02 and 03, closed by 00 00. The
  // result holds the segment contents only, without their headers or the end octets.
  one seg({0x24, 0x80, 0x04, 0x02, 0x01, 0x02, 0x04, 0x01, 0x03, 0x00, 0x00}, 0x4);
  ASSERT_EQ(seg.status, 0);
  ASSERT_EQ(seg.p->get_octet_string(seg.p.get(), seg.node()), 0);
  EXPECT_EQ(value_bytes(seg.node()), (bytes{0x01, 0x02, 0x03}));

  // Segments nest.
  one nested({0x24, 0x09, 0x24, 0x04, 0x04, 0x02, 0x01, 0x02, 0x04, 0x01, 0x03}, 0x4);
  // The outer nine octets are an inner constructed string holding 01 02, then a plain segment
  // holding 03. The join must go down into the first before moving on to the second to keep the
  // order.
  ASSERT_EQ(nested.p->get_octet_string(nested.p.get(), nested.node()), 0);
  EXPECT_EQ(value_bytes(nested.node()), (bytes{0x01, 0x02, 0x03}));

  // A segment of another type: the raw contents, segment headers included.
  one odd({0x24, 0x03, 0x02, 0x01, 0x05}, 0x4);
  ASSERT_EQ(odd.p->get_octet_string(odd.p.get(), odd.node()), 0);
  EXPECT_EQ(value_bytes(odd.node()), (bytes{0x02, 0x01, 0x05}));

  // No segments at all: no octets.
  one none({0x24, 0x00}, 0x4);
  ASSERT_EQ(none.p->get_octet_string(none.p.get(), none.node()), 0);
  // Only the size is promised; nothing is said of the value pointer, so callers must look at
  // value_size before reading.
  EXPECT_EQ(none.node()->value_size, 0u);
}

TEST(DerGetters, Strings) {
  one utf8({0x0C, 0x02, 'h', 'i'}, 0xC);
  ASSERT_EQ(utf8.p->get_string(utf8.node()), 0);
  EXPECT_EQ(value_bytes(utf8.node()), (bytes{'h', 'i'}));
  for (std::uint32_t tag : {12u, 18u, 19u, 20u, 21u, 22u, 25u, 26u, 27u, 28u, 30u}) {
    // For these primitive universal types the identifier octet equals the tag number, so one
    // number serves as both input and flags. A single 'x' passes even for 28 and 30, whose
    // characters take four and two octets: the getter checks the type, not the text.
    one s({static_cast<std::uint8_t>(tag), 0x01, 'x'}, tag);
    EXPECT_EQ(s.p->get_string(s.node()), 0) << tag;
  }
  // Both time types, tag 29 and OCTET STRING lie outside what get_string takes, although their
  // contents could be read as octets just as well.
  for (std::uint32_t tag : {23u, 24u, 29u, 4u}) {
    one s({static_cast<std::uint8_t>(tag), 0x01, 'x'}, tag);
    EXPECT_EQ(s.p->get_string(s.node()), k_der_wrong_type) << tag;
  }
}

TEST(DerGetters, RawGettersAcceptByFlagsOrIdentifier) {
  one any({0x01, 0x01, 0xFF}, 0x10000);  // matched as ANY: accepted by its identifier
  EXPECT_EQ(any.p->get_boolean(any.node()), 0);
  // The octet is handed over as it stands, FF, and not reduced to 1.
  EXPECT_EQ(value_bytes(any.node()), (bytes{0xFF}));
  one implicit({0x83, 0x01, 0x00}, 0x8301);  // [3] IMPLICIT BOOLEAN: accepted by the flags
  EXPECT_EQ(implicit.p->get_boolean(implicit.node()), 0);
  // Neither the flags nor the identifier says BOOLEAN or REAL, so both ways of being accepted
  // fail.
  one other({0x02, 0x01, 0x00}, 0x2);
  EXPECT_EQ(other.p->get_boolean(other.node()), k_der_wrong_type);
  EXPECT_EQ(other.p->get_real(other.node()), k_der_wrong_type);
  one pdv({0x2B, 0x00}, 0xB);
  EXPECT_EQ(pdv.p->get_embedded_pdv(pdv.node()), 0);
  one od({0x07, 0x01, 'd'}, 0x7);
  EXPECT_EQ(od.p->get_object_descriptor(od.node()), 0);
  one real({0x09, 0x00}, 0x9);
  EXPECT_EQ(real.p->get_real(real.node()), 0);
}

TEST(DerGetters, Time) {
  // Writes the length as one octet, which is right only for texts shorter than 128 characters.
  auto text = [](std::uint8_t tag, const char* s) {
    bytes der = {tag, static_cast<std::uint8_t>(std::strlen(s))};
    der.insert(der.end(), s, s + std::strlen(s));
    return der;
  };
  // Two-digit years from 50 up belong to the 1900s and those below to the 2000s: 50 gives 50 years
  // since 1900, 49 gives 149. Months count from zero, so October is 9. A right tag with text of
  // another shape is k_der_missing, not k_der_wrong_type.
  const struct {
    const char* name;
    std::uint8_t tag;
    const char* text;
    zm_status status;
    zm_calendar expect;
  } cases[] = {
      {"utc 2019", 23, "191003120000Z", 0, {0, 0, 12, 3, 9, 119, 0, 0, 0}},
      {"utc 1999 (RFC 5280 pivot)", 23, "991231235959Z", 0, {59, 59, 23, 31, 11, 99, 0, 0, 0}},
      {"utc 1950", 23, "500101000000Z", 0, {0, 0, 0, 1, 0, 50, 0, 0, 0}},
      {"utc 2049", 23, "491231235959Z", 0, {59, 59, 23, 31, 11, 149, 0, 0, 0}},
      {"generalized 2049", 24, "20491231235959Z", 0, {59, 59, 23, 31, 11, 149, 0, 0, 0}},
      {"generalized fraction", 24, "20491231235959.5Z", k_der_missing, {}},
      {"utc with offset", 23, "1910031200+0100", k_der_missing, {}},
      {"utc without seconds", 23, "1910031200Z", k_der_missing, {}},
      {"generalized short", 24, "204912312359", k_der_missing, {}},
      {"utc without zone", 23, "191003120000", 0, {0, 0, 12, 3, 9, 119, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    one e(text(c.tag, c.text), c.tag);
    ASSERT_EQ(e.status, 0) << c.name;
    EXPECT_EQ(e.p->get_time(e.p.get(), e.node()), c.status) << c.name;
    if (c.status != 0) continue;
    ASSERT_EQ(e.node()->value_size, sizeof(zm_calendar));
    const auto* t = static_cast<const zm_calendar*>(e.node()->value);
    // Comparing all the bytes also covers the last three fields, which the getter must leave at
    // zero.
    EXPECT_EQ(std::memcmp(t, &c.expect, sizeof c.expect), 0)
        << c.name << " year " << t->years_since_1900;
  }
  one integer({0x02, 0x01, 0x01}, 0x2);
  EXPECT_EQ(integer.p->get_time(integer.p.get(), integer.node()), k_der_wrong_type);
}

TEST(DerGetters, UndecodedAndNullNodes) {
  exact_parser p({0x30, 0x03, 0x02, 0x01, 0x01});
  // The flag accepts the SEQUENCE without decoding what is inside, which leaves the child in the
  // undecoded state this test needs.
  static constexpr zm_der_item any[] = {der_item(k_path_here, k_tag_sequence | k_flag_any)};
  ASSERT_EQ(p.decode(any, 1), 0);
  zm_der_node* undecoded = p.at(0x41);
  ASSERT_NE(undecoded, nullptr);
  // All ones marks a node whose header has not been read. Its octets, 02 01 01, would make a good
  // INTEGER, but the getters answer k_der_missing instead of decoding it on demand.
  ASSERT_EQ(undecoded->length, 0xFFFFFFFFu);
  EXPECT_EQ(p->get_integer_raw(undecoded), k_der_missing);
  EXPECT_EQ(p->get_integer(p.get(), undecoded), k_der_missing);
  EXPECT_EQ(p->get_integer(p.get(), nullptr), k_bad_argument);
  EXPECT_EQ(p->get_time(nullptr, p->root), k_bad_argument);
}

}  // namespace
