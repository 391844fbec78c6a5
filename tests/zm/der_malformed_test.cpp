// Hostile DER: each input lives in a heap buffer of exactly its size, so that the sanitizer build
// catches a read past the end. Every case must come back with a status; none may crash or hang.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "der_cert_template.h"
#include "der_test_util.h"

namespace {

using namespace zm;

using der_test::bytes;
using der_test::exact_parser;
namespace t = der_templates;

// With openers as unit and their end octets as tail this builds nested elements: 30 80 twice with
// four zeros gives 30 80 30 80 00 00 00 00.
bytes repeat(const bytes& unit, std::size_t n, const bytes& tail = {}) {
  bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Calls every getter on every node of the tree; whatever they answer, they must stay in bounds.
void poke_every_node(zm_parser* p, zm_der_node* n, int depth = 0) {
  // Siblings are walked in the loop and only children recurse, so the depth limit bounds the stack
  // and not the number of siblings.
  for (; n != nullptr && depth < 200; n = n->next) {
    p->get_boolean(n);
    p->get_integer(p, n);
    p->get_integer_raw(n);
    p->get_real(n);
    p->get_bit_string(p, n);
    p->get_octet_string(p, n);
    p->get_oid(p, n);
    p->get_oid_arcs(p, n, 1);
    p->get_string(n);
    p->get_object_descriptor(n);
    p->get_enumerated(p, n);
    p->get_embedded_pdv(n);
    p->get_time(p, n);
    // Undecoded nodes carry a length of all ones and are left alone. The volatile read keeps the
    // compiler from dropping the access, so the sanitizer sees whether the first octet of the last
    // value stored is really readable.
    if (n->value_size != 0 && n->value != nullptr && n->length != 0xFFFFFFFFu) {
      volatile std::uint8_t sink = static_cast<const std::uint8_t*>(n->value)[0];
      (void)sink;
    }
    zm::der_is_absent(n);
    poke_every_node(p, n->first_child, depth + 1);
  }
}

// A damaged length gives k_der_no_length and a required element that is not there gives
// k_der_missing. Rows expecting 0 have a header that decodes and trouble further in, which is left
// for the getters to meet.
struct malformed_case {
  const char* name;
  bytes der;
  // Borrowed, so the templates must have static storage like the table itself.
  const zm_der_item* items;
  std::uint32_t count;
  zm_status decode_status;  // what decode must return
};

// Looks at the outer element only. With a definite length its contents go unread, but an
// indefinite one has no size to go by, so finding its end means walking the inner elements; that
// is how inner faults surface with this template.
constexpr zm_der_item k_seq[] = {der_item(k_path_here, k_tag_sequence)};
// Steps down to the first child, so the inner header is read too. In 30 03 02 05 01 02 03 04 05
// the buffer does hold the five octets the child claims; only the parent's end, one octet after
// the child's header, shows that the length is wrong.
constexpr zm_der_item k_seq_int[] = {der_item(k_path_here, k_tag_sequence),
                                     der_item(k_path_first_child, k_tag_integer)};
// One item covers both the [0] wrapper and the INTEGER in it, so A0 00 matches the wrapper and
// then lacks its content.
constexpr zm_der_item k_explicit_int[] = {der_item(k_path_here, k_explicit0_integer)};
// Accepts an element of any type, so a failure with this template comes from reading the header
// and not from a type mismatch.
constexpr zm_der_item k_any_items[] = {der_item(k_path_here, k_any)};
constexpr zm_der_item k_octets[] = {der_item(k_path_here, k_tag_octet_string)};
constexpr zm_der_item k_oid_items[] = {der_item(k_path_here, k_tag_oid)};
constexpr zm_der_item k_utc[] = {der_item(k_path_here, k_tag_utc_time)};

// Nesting is tried on both sides of the limit: 60 indefinite levels of SEQUENCE and 63 of OCTET
// STRING decode, while 5000 are refused even though every level is closed. A change to the limit
// must keep these rows in step.
const malformed_case k_cases[] = {
    {"empty input", {}, k_seq, 1, k_der_missing},
    {"lone identifier", {0x30}, k_seq, 1, k_der_no_length},
    {"truncated long length", {0x30, 0x82, 0x01}, k_seq, 1, k_der_no_length},
    {"length octets missing", {0x30, 0x81}, k_seq, 1, k_der_no_length},
    {"length runs past the end", {0x30, 0x05, 0x02, 0x01}, k_seq, 1, k_der_no_length},
    {"inner length runs past its parent",
     {0x30, 0x03, 0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05},
     k_seq_int,
     2,
     k_der_no_length},
    {"inner identifier last of its parent",
     {0x30, 0x01, 0x02, 0x01, 0x00},
     k_seq_int,
     2,
     k_der_no_length},
    {"four-octet length, too long",
     {0x30, 0x84, 0x00, 0x01, 0x00, 0x00, 0x00},
     k_seq,
     1,
     k_der_no_length},
    {"four-octet length beyond 31 bits",
     {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
     k_seq,
     1,
     k_der_no_length},
    {"four-octet length that fits", {0x30, 0x84, 0x00, 0x00, 0x00, 0x00}, k_seq, 1, 0},
    {"five-octet length", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00}, k_seq, 1, k_der_no_length},
    {"indefinite without end-of-contents",
     {0x30, 0x80, 0x02, 0x01, 0x05},
     k_seq,
     1,
     k_der_no_length},
    {"indefinite, one end octet", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00}, k_seq, 1, k_der_no_length},
    {"indefinite on a primitive",
     {0x30, 0x80, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00},
     k_seq,
     1,
     k_der_no_length},
    {"inner element overruns an indefinite one",
     {0x30, 0x80, 0x04, 0x09, 0x00, 0x00},
     k_seq,
     1,
     k_der_no_length},
    {"deep indefinite nesting, unclosed", repeat({0x30, 0x80}, 50000), k_seq, 1, k_der_no_length},
    {"deep indefinite nesting, closed", repeat({0x30, 0x80}, 5000, bytes(10000, 0x00)), k_seq, 1,
     k_der_no_length},
    {"indefinite nesting within the limit", repeat({0x30, 0x80}, 60, bytes(120, 0x00)), k_seq, 1,
     0},
    {"definite lengths that cannot all nest",
     repeat({0x30, 0x81, 0x7E}, 1, repeat({0x30, 0x02}, 63)), k_any_items, 1, 0},
    {"empty SEQUENCE where a child is needed", {0x30, 0x00}, k_seq_int, 2, k_der_missing},
    {"empty SEQUENCE followed by data",
     {0x30, 0x04, 0x30, 0x00, 0x02, 0x00},
     t::k_certificate,
     t::k_certificate_count,
     k_der_missing},
    {"empty explicit wrapper", {0xA0, 0x00}, k_explicit_int, 1, k_der_missing},
    {"empty certificate", {0x30, 0x00}, t::k_certificate, t::k_certificate_count, k_der_missing},
    {"certificate with empty TBS",
     {0x30, 0x02, 0x30, 0x00},
     t::k_certificate,
     t::k_certificate_count,
     k_der_missing},
    {"empty SET where a SET OF is expected", {0x31, 0x00}, t::k_set_of, t::k_set_of_count, 0},
    {"SET OF with an empty member",
     {0x31, 0x02, 0x30, 0x00},
     t::k_set_of,
     t::k_set_of_count,
     k_der_missing},
    {"empty [0] in a certificate",
     {0x30, 0x04, 0x30, 0x02, 0xA0, 0x00},
     t::k_certificate,
     t::k_certificate_count,
     k_der_missing},
    {"segmented OCTET STRING overlapping itself",
     {0x24, 0x04, 0x04, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
     k_octets,
     1,
     0},
    {"segmented OCTET STRING, indefinite inside definite",
     {0x24, 0x06, 0x24, 0x80, 0x04, 0x01, 0xAA, 0x00},
     k_octets,
     1,
     0},
    {"deeply segmented OCTET STRING",
     repeat({0x24, 0x80}, 63, repeat({0x04, 0x01, 0xAA}, 1, bytes(126, 0x00))), k_octets, 1, 0},
    {"empty OID", {0x06, 0x00}, k_oid_items, 1, 0},
    {"short UTCTime at the end", {0x17, 0x05, '1', '9', '1', '0', '0'}, k_utc, 1, 0},
    {"UTCTime of one octet", {0x17, 0x01, '1'}, k_utc, 1, 0},
    {"identifier octet 0x1F", {0x1F, 0x01, 0x00}, k_any_items, 1, 0},
    {"all 0xFF", bytes(64, 0xFF), k_any_items, 1, k_der_no_length},
};

TEST(DerMalformed, EveryCaseReturnsAStatus) {
  for (const auto& c : k_cases) {
    // All rows share the same expectation, so the name is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.name);
    exact_parser p(c.der, 8, 32);
    // Not a fatal check: after a wrong status the tree is still walked, and the remaining rows
    // still run.
    EXPECT_EQ(p.decode(c.items, c.count), c.decode_status);
    // A failed decode may leave part of a tree behind, and its nodes have to withstand the getters
    // as well.
    if (p->root != nullptr) poke_every_node(p.get(), p->root);
  }
}

TEST(DerMalformed, GettersRefuseWhatTheyCannotRead) {
  {
    exact_parser p({0x06, 0x00});
    ASSERT_EQ(p.decode(k_oid_items, 1), 0);
    // Decoding accepts the empty OID, as the table above expects, so the getter is the one that
    // must refuse it.
    EXPECT_EQ(p->get_oid(p.get(), p->root), k_der_wrong_type);
  }
  {
    exact_parser p({0x17, 0x05, '1', '9', '1', '0', '0'});
    ASSERT_EQ(p.decode(k_utc, 1), 0);
    // The full form YYMMDDHHMMSSZ takes thirteen characters. Only five are there, at the very end
    // of the heap buffer, so reading ahead before checking the length would run off it.
    EXPECT_EQ(p->get_time(p.get(), p->root), k_der_missing);
  }
  {
    // The segment claims six octets but its parent holds four: never joined past the parent.
    exact_parser p({0x24, 0x04, 0x04, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    ASSERT_EQ(p.decode(k_octets, 1), 0);
    EXPECT_EQ(p->get_octet_string(p.get(), p->root), 0);
    // The buffer really contains the six octets claimed, so the sanitizer would not notice a read
    // beyond the parent. This check does: the value may not be larger than the four octets the
    // parent owns.
    EXPECT_LE(p->root->value_size, p->root->length);
    EXPECT_EQ(p->root->value, p->root->contents);  // the raw fallback
  }
  {
    // The 126 zeros are 63 end-of-contents pairs, one for each 24 80, around a single segment
    // holding AA.
    exact_parser p(repeat({0x24, 0x80}, 63, repeat({0x04, 0x01, 0xAA}, 1, bytes(126, 0x00))));
    ASSERT_EQ(p.decode(k_octets, 1), 0);
    EXPECT_EQ(p->get_octet_string(p.get(), p->root), 0);
    // Just an upper bound: both the joined octet and the raw contents would satisfy it.
    EXPECT_LE(p->root->value_size, p->root->length);
  }
}

// An OBJECT IDENTIFIER of 2^30 zero octets holds 2^30 sub-identifiers: their arcs need more than
// a 32-bit cell size can say, and the getter must refuse rather than wrap it. The input is mapped
// from untouched pages, so it costs no memory.
TEST(DerMalformed, ObjectIdentifierTooLargeForItsArcs) {
  // Every zero octet has bit 7 clear and so is a complete sub-identifier. At four bytes an arc,
  // 2^30 of them need 2^32 bytes, which wraps to 0 in 32 bits.
  constexpr std::size_t k_content = std::size_t{1} << 30;
  // 84 announces four length octets, and 40 00 00 00 is 2^30.
  const bytes header = {0x06, 0x84, 0x40, 0x00, 0x00, 0x00};
  const std::size_t size = header.size() + k_content;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(map, MAP_FAILED);
  auto* input = static_cast<std::uint8_t*>(map);
  std::memcpy(input, header.data(), header.size());
  zm_parser* p = nullptr;
  ASSERT_EQ(ZM_new_parser(input, static_cast<std::uint32_t>(size), 4, 64, &p), 0);
  owned<zm_parser> parser(p);
  ASSERT_EQ(p->decode(p, k_oid_items, 1), 0);
  EXPECT_EQ(p->root->length, k_content);
  // Splitting the first sub-identifier adds one arc, so the size needed is 2^32 + 4 with 0 and
  // exactly 2^32 with 1. Wrapped, these would be 4 and 0, so both sides of the boundary are
  // covered.
  for (std::uint32_t no_split : {0u, 1u}) {
    EXPECT_EQ(p->get_oid_arcs(p, p->root, no_split), k_memory_short);
    EXPECT_EQ(p->root->value, nullptr);
  }
  parser.reset();  // before the mapping it points into goes
  munmap(map, size);
}

TEST(DerMalformed, TemplateCountZero) {
  exact_parser p({0x30, 0x00});
  // The input would match k_seq, so it is the count alone that is refused.
  EXPECT_EQ(p.decode(k_seq, 0), k_bad_argument);
  EXPECT_EQ(p->match_siblings(p.get(), nullptr, k_seq, 1), k_bad_argument);
}

// Every single-octet change of a certificate and of a SET OF decodes or fails cleanly.
TEST(DerMalformed, MutatedCertificateAndSetOf) {
  // Two members of different shape: the first has an INTEGER and an OCTET STRING, the second only
  // an INTEGER, so changes fall on both forms.
  const bytes set_of = {0x31, 0x0E, 0x30, 0x06, 0x02, 0x01, 0x01, 0x04,
                        0x01, 0xAA, 0x30, 0x04, 0x02, 0x02, 0x01, 0x00};
  const bytes cert = {0x30, 0x3D, 0x30, 0x33, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x07, 0x30,
                      0x03, 0x06, 0x01, 0x2A, 0x30, 0x00, 0x30, 0x1E, 0x17, 0x0D, '2',  '6',  '0',
                      '1',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z',  0x17, 0x0D, '3',
                      '6',  '0',  '1',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z'};
  for (const auto& [input, items, count] :
       {std::tuple{set_of, t::k_set_of, t::k_set_of_count},
        std::tuple{cert, t::k_certificate, t::k_certificate_count}}) {
    for (std::size_t i = 0; i < input.size(); ++i) {
      // The values matter as identifiers and as lengths: 00 can end an indefinite element, 7F is
      // the longest short length, 80 means indefinite, 81 and 84 announce one and four length
      // octets, 30 and A0 open constructed elements.
      for (const std::uint8_t v : std::initializer_list<std::uint8_t>{0x00, 0x01, 0x05, 0x30, 0x7F, 0x80, 0x81, 0x84, 0xA0, 0xFF}) {
        // Starts from the unchanged input each time, so changes never add up.
        bytes m = input;
        m[i] = v;
        exact_parser p(m, 4, 16);
        // The status is ignored because some changes still decode and others do not; what counts
        // is that decoding and the getters return without a bad read.
        p.decode(items, count);
        if (p->root != nullptr) poke_every_node(p.get(), p->root);
      }
    }
  }
}

}  // namespace
