// Distinguished-name texts (Nameprep, the blank rules, string types read as their characters) and
// the decoding of GeneralNames lists, on DER built here and held in buffers of exactly its size.
#include <gtest/gtest.h>
#include <stringprep.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "der_test_util.h"
#include "zm/x509/name.h"

namespace {

using namespace zm;

// stringprep's own failures, carried above the library's base code.
constexpr zm_status k_stringprep_not_convertible = k_name_stringprep + STRINGPREP_ICONV_ERROR;
constexpr zm_status k_stringprep_prohibited = k_name_stringprep + STRINGPREP_CONTAINS_PROHIBITED;

using der_test::bytes;
using der_test::exact_parser;

// Cuts a status to its low 16 bits, so a comparison sees the code alone, whatever the upper half
// carries. The cast comes first, so the mask works on the plain bit pattern.
std::uint32_t low(zm_status s) { return static_cast<std::uint32_t>(s) & 0xFFFFu; }

// One DER element with the shortest definite length: 5 octets of content give the length 05, 200
// give 81 C8, 300 give 82 01 2C. Two length octets are the most it writes, so the content has to
// stay below 65536 octets.
bytes tlv(std::uint8_t tag, const bytes& content) {
  bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The octets of a string without a terminator. A literal passed here ends at its first zero octet,
// which is why the cases with a zero inside spell their octets out in braces.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// BMPString octets of ASCII text (UTF-16BE).
bytes bmp(const std::string& s) {
  bytes out;
  for (const char ch : s) out.insert(out.end(), {0x00, static_cast<unsigned char>(ch)});
  return out;
}

// A whole OBJECT IDENTIFIER element, tag and length included, so atv places it as it stands. Every
// value in these tests carries this one attribute type, since the normalised text is checked for
// the values alone.
const bytes k_oid_cn = {0x06, 0x03, 0x55, 0x04, 0x03};

// Universal tag numbers. They serve directly as identifier octets because a primitive universal
// tag below 31 has its upper three bits clear.
constexpr std::uint8_t k_utf8 = 12, k_printable = 19, k_teletex = 20, k_ia5 = 22,
                       k_visible = 26, k_universal = 28, k_bmp = 30;

// A string type and its raw contents. Nothing ties the octets to the tag, so a case can pair a
// type with contents that are malformed for it.
struct value {
  std::uint8_t tag;
  bytes octets;
};

// One attribute: a SEQUENCE of the type and the value. {k_utf8, "x"} gives 30 08 06 03 55 04 03 0C
// 01 78, five octets of type and three of value.
bytes atv(const value& v) { return tlv(0x30, concat({k_oid_cn, tlv(v.tag, v.octets)})); }

// The values stay in the order given, with no sorting of the SET. An empty list gives 31 00, the
// RDN without attributes that one case needs.
bytes rdn(std::initializer_list<value> values) {
  bytes content;
  for (const value& v : values) {
    const bytes a = atv(v);
    content.insert(content.end(), a.begin(), a.end());
  }
  return tlv(0x31, content);
}

bytes name(std::initializer_list<bytes> rdns) { return tlv(0x30, concat(rdns)); }

// A Name as its holders match it: a SEQUENCE whose members are RDNs.
const zm_der_item k_name_items[2] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_of, zm_relative_distinguished_name_items),
};

void fill_with_garbage(void* memory, std::uint32_t size) { std::memset(memory, 0xAA, size); }

// The normalised text of a Name, or the status that refused it. The arena is filled with
// garbage first, so a text that is not terminated shows.
struct normalised {
  zm_status status;
  // Empty after a failure, but also for a Name without visible text, so the two are told apart by
  // the status.
  std::string text;
};

// Runs both stages, the match against k_name_items and then zm_name_parse, and returns the first
// status that is not zero. A case therefore states what refused the Name, not at which stage.
normalised normalise(const bytes& der) {
  exact_parser p(der, 32, 512);
  // Done before decode, while there is no decoded tree yet that the garbage could overwrite.
  p->arena->wipe(p->arena, fill_with_garbage);
  zm_status s = p.decode(k_name_items, 2);
  if (s != 0) return {s, ""};
  zm_name* record = nullptr;
  s = zm_name_parse(p.get(), p->root, &record);
  if (s != 0) return {s, ""};
  // An EXPECT, because the ASSERT macros of GoogleTest return without a value and so need a void
  // function.
  EXPECT_EQ(record->node, p->root);
  // The text is copied into the std::string while the parser is still alive, and is read up to its
  // terminating zero.
  return {0, record->normalized};
}

// A value with visible text gets one space on each side, so two neighbours meet in two spaces: "a
// b" and then "c" give " a  b  c ". Runs inside a value also come out as two spaces, so the text
// does not show where one value ends and the next begins.
TEST(NameText, AppendFollowsTheBlankRules) {
  struct append_case {
    const char* name;
    std::vector<const char*> values;
    const char* text;
  };
  const append_case cases[] = {
      {"one value", {"foo"}, " foo "},
      {"inner runs become two spaces", {"acme  corp ", "br"}, " acme  corp  br "},
      {"single inner space doubled", {"a b"}, " a  b "},
      {"leading and trailing runs", {"  x  y  "}, " x  y "},
      {"spaces only add nothing", {"   "}, ""},
      {"an empty value adds nothing", {"", "c"}, " c "},
      {"values are two spaces apart", {"a  b", "c"}, " a  b  c "},
  };
  for (const append_case& c : cases) {
    char buffer[64];
    // The filling makes a missing terminator visible in the string comparison. Offset 0 is then
    // terminated by hand, because a value of spaces only adds nothing and the buffer must still
    // read as an empty string.
    std::memset(buffer, 'X', sizeof buffer);
    buffer[0] = '\0';
    // Carries the write offset from one call to the next, which is how several values build one
    // text. It counts the characters without the terminator, as the comparison with strlen shows.
    std::uint32_t position = 0;
    for (const char* v : c.values) {
      ASSERT_EQ(zm_name_append_value(v, buffer, &position, 60), 0) << c.name;
    }
    EXPECT_STREQ(buffer, c.text) << c.name;
    EXPECT_EQ(position, std::strlen(c.text)) << c.name;
  }
  // Out of room: the value must fit with its two spaces before the capacity.
  char small[8] = {};
  // "abcdef" needs 6 + 2 = 8 characters and the capacity is 7. In the second call the offset is
  // already 6, so even "a" with its two spaces would end at 9.
  std::uint32_t position = 0;
  EXPECT_EQ(low(zm_name_append_value("abcdef", small, &position, 7)), zm::k_name_buffer_full);
  position = 6;
  EXPECT_EQ(low(zm_name_append_value("a", small, &position, 7)), zm::k_name_buffer_full);
}

TEST(NameText, NameprepAndStringTypes) {
  struct name_case {
    const char* name;
    bytes der;
    std::uint32_t status;
    const char* text;
  };
  // Some expected texts need working out. The surrogates D83D DE00 are 0x10000 + (0x3D << 10) +
  // 0x200 = U+1F600, in UTF-8 F0 9F 98 80. U+03A9 is folded to U+03C9, CF 89; its literal is split
  // because "\x89a" would be read as one escape. In the TeletexString rows the octet E3 becomes C3
  // A3, while C3 A3 stays as it is.
  const name_case cases[] = {
      {"case folded", name({rdn({{k_utf8, text("Foo")}})}), 0, " foo "},
      {"values in DER order",
       name({rdn({{k_printable, text("BR")}}), rdn({{k_utf8, text("Acme")}})}), 0, " br  acme "},
      {"a short value after a long one",
       name({rdn({{k_utf8, text("Longer Value")}}), rdn({{k_utf8, text("x")}})}), 0,
       " longer  value  x "},
      {"multi-valued RDN", name({rdn({{k_utf8, text("a")}, {k_ia5, text("b")}})}), 0, " a  b "},
      {"spaces only", name({rdn({{k_utf8, text("   ")}})}), 0, ""},
      {"no values: the empty text", name({}), 0, ""},
      {"an empty RDN adds nothing", name({rdn({}), rdn({{k_utf8, text("x")}})}), 0, " x "},
      {"BMPString read as UTF-16BE", name({rdn({{k_bmp, bmp("BMP Latin Org")}})}), 0,
       " bmp  latin  org "},
      {"BMPString surrogate pair", name({rdn({{k_bmp, {0xD8, 0x3D, 0xDE, 0x00}}})}), 0,
       " \xF0\x9F\x98\x80 "},
      {"UniversalString read as UTF-32BE",
       name({rdn({{k_universal, {0, 0, 0x03, 0xA9, 0, 0, 0, 0x41}}})}), 0,
       " \xCF\x89"
       "a "},
      {"TeletexString in Latin-1", name({rdn({{k_teletex, text("S\xE3o Paulo")}})}), 0,
       " s\xC3\xA3o  paulo "},
      {"TeletexString in UTF-8", name({rdn({{k_teletex, text("S\xC3\xA3o")}})}), 0, " s\xC3\xA3o "},
      {"UTF8String that is not UTF-8", name({rdn({{k_utf8, text("\xC3(")}})}),
       k_stringprep_not_convertible, ""},
      {"BMPString of odd length", name({rdn({{k_bmp, {0x00, 0x41, 0x00}}})}),
       k_stringprep_not_convertible, ""},
      {"BMPString lone surrogate", name({rdn({{k_bmp, {0xD8, 0x00, 0x00, 0x41}}})}),
       k_stringprep_not_convertible, ""},
      {"UniversalString beyond U+10FFFF", name({rdn({{k_universal, {0, 0x11, 0, 0}}})}),
       k_stringprep_not_convertible, ""},
      {"a zero octet inside a UTF8String", name({rdn({{k_utf8, {'a', 0x00, 'b'}}})}),
       k_stringprep_not_convertible, ""},
      {"a zero character inside a BMPString",
       name({rdn({{k_bmp, {0x00, 'a', 0x00, 0x00, 0x00, 'b'}}})}), k_stringprep_not_convertible,
       ""},
      {"Nameprep prohibits U+0080", name({rdn({{k_utf8, text("a\xC2\x80")}})}),
       k_stringprep_prohibited, ""},
      {"VisibleString matches no alternative", name({rdn({{k_visible, text("x")}})}), k_der_missing,
       ""},
  };
  for (const name_case& c : cases) {
    const normalised n = normalise(c.der);
    // The status is compared by its low half; on a refusal the text is expected to be empty too,
    // which is what normalise returns then.
    EXPECT_EQ(low(n.status), c.status) << c.name;
    EXPECT_EQ(n.text, c.text) << c.name;
  }
}

TEST(NameText, EqualityIsTheNormalisedText) {
  const auto text_of = [](const bytes& der) { return normalise(der).text; };
  // Both sides become " quorvex  test ": case is folded, two or five spaces both become two, and
  // the string type leaves no trace in the text.
  EXPECT_EQ(text_of(name({rdn({{k_utf8, text("Quorvex  TEST")}})})),
            text_of(name({rdn({{k_printable, text("quorvex     test")}})})));
  EXPECT_EQ(text_of(name({rdn({{k_bmp, bmp("Latin")}})})),
            text_of(name({rdn({{k_utf8, text("latin")}})})));
  // Names in BMPString with other letters are other names.
  EXPECT_NE(text_of(name({rdn({{k_bmp, bmp("Alice")}})})),
            text_of(name({rdn({{k_bmp, bmp("Mallory")}})})));
  // The order of the RDNs counts: the texts are " a  b " and " b  a ".
  EXPECT_NE(text_of(name({rdn({{k_utf8, text("a")}}), rdn({{k_utf8, text("b")}})})),
            text_of(name({rdn({{k_utf8, text("b")}}), rdn({{k_utf8, text("a")}})})));
}

TEST(NameText, ArgumentsAreChecked) {
  const bytes der = name({rdn({{k_utf8, text("x")}})});
  exact_parser p(der);
  // A real tree is decoded first, so that in each call below the null argument is the one thing
  // wrong.
  ASSERT_EQ(p.decode(k_name_items, 2), 0);
  zm_name* record = nullptr;
  EXPECT_EQ(low(zm_name_parse(nullptr, p->root, &record)), zm::k_bad_argument);
  EXPECT_EQ(low(zm_name_parse(p.get(), nullptr, &record)), zm::k_bad_argument);
  EXPECT_EQ(low(zm_name_parse(p.get(), p->root, nullptr)), zm::k_bad_argument);
  EXPECT_EQ(record, nullptr);
}

// GeneralNames lists, matched with the library's items and then decoded.
struct general_names {
  zm_status match;
  zm_status decode;
  // Borrowed pointers into the tree of the fixture's parser. They hold until the next run, which
  // replaces that parser, so a test looks at one result before it starts another.
  std::vector<const zm_der_node*> members;
};

class GeneralNames : public ::testing::Test {
 protected:
  general_names run(const bytes& der) {
    parser_ = std::make_unique<exact_parser>(der, 32, 512);
    // Zeroed, so after a failed match decode still reads 0 and members is empty. That is why the
    // tests look at match before they trust decode.
    general_names r{};
    r.match = parser_->decode(zm_general_names_items, 2);
    if (r.match != 0) return r;
    // Null for an empty list. It is passed on all the same, and the decoder answers it with
    // k_der_missing.
    zm_der_node* first = parser_->get()->root->first_child;
    r.decode = zm_x509_decode_general_names(parser_->get(), first);
    // Collects the siblings after a failed decode as well, so a test can see which members had
    // their value set before the walk stopped.
    for (const zm_der_node* n = first; n != nullptr; n = n->next) r.members.push_back(n);
    return r;
  }
  std::unique_ptr<exact_parser> parser_;
};

// Uses the stored size rather than a terminator. A node without a value reads as the empty string,
// so a test that needs the difference looks at the pointer itself.
std::string string_of(const zm_der_node* n) {
  return n->value == nullptr ? "" : std::string(static_cast<const char*>(n->value), n->value_size);
}

const bytes k_other_name = tlv(0xA0, concat({{0x06, 0x03, 0x2A, 0x03, 0x04},
                                             tlv(0xA0, tlv(0x04, text("12345")))}));

TEST_F(GeneralNames, EachAlternativeDecodesByItsTag) {
  // The order here fixes the indexes 0 to 6 below. The alternatives 81 to 88 are implicit and
  // primitive, whereas A4 is constructed: a Name is a CHOICE, so its tag is explicit and the
  // SEQUENCE stays inside.
  const bytes der = tlv(0x30, concat({k_other_name, tlv(0x81, text("a@b.example")),
                                      tlv(0x82, text("b.example")),
                                      tlv(0x86, text("http://c.example/")),
                                      tlv(0x87, {192, 0, 2, 1}), tlv(0x88, {0x2A, 0x03, 0x04}),
                                      tlv(0xA4, name({rdn({{k_utf8, text("Dir")}})}))}));
  const general_names r = run(der);
  ASSERT_EQ(r.match, 0);
  ASSERT_EQ(r.decode, 0);
  ASSERT_EQ(r.members.size(), 7u);
  EXPECT_EQ(r.members[0]->value, nullptr);  // otherName: left to its own reader
  EXPECT_EQ(string_of(r.members[1]), "a@b.example");
  EXPECT_EQ(string_of(r.members[2]), "b.example");
  EXPECT_EQ(string_of(r.members[3]), "http://c.example/");
  EXPECT_EQ(der_test::value_bytes(r.members[4]), bytes({192, 0, 2, 1}));
  // An OBJECT IDENTIFIER decodes to an array of 32-bit arcs, and the size counts arcs, not octets.
  // The first octet holds two arcs, 0x2A = 1 * 40 + 2, so three octets make four arcs and the last
  // is at index 3.
  ASSERT_EQ(r.members[5]->value_size, 4u);  // 1.2.3.4
  EXPECT_EQ(static_cast<const std::uint32_t*>(r.members[5]->value)[3], 4u);
  // The directoryName's Name was matched and its value decoded.
  const zm_der_node* dir_name = r.members[6]->first_child;
  // From the Name down: the RDN, its attribute, the attribute type, and then the type's sibling,
  // which is the value.
  const zm_der_node* dir_value = dir_name->first_child->first_child->first_child->next;
  EXPECT_EQ(string_of(dir_value), "Dir");
}

TEST_F(GeneralNames, FailuresStopTheWalk) {
  // [9] is no GeneralName alternative.
  EXPECT_EQ(low(run(tlv(0x30, concat({tlv(0x81, text("a@b")), tlv(0x89, {0x01})}))).match),
            zm::k_der_missing);
  // A constructed rfc822Name is not a character string; the walk stops at it.
  const general_names r = run(tlv(0x30, concat({tlv(0x81, text("a@b")),
                                                tlv(0xA1, tlv(0x16, text("c@d"))),
                                                tlv(0x82, text("e.example"))})));
  // The match accepts A1, since its tag number is that of an alternative; the constructed form is
  // refused later, when the value is decoded.
  ASSERT_EQ(r.match, 0);
  EXPECT_EQ(low(r.decode), zm::k_der_wrong_type);
  ASSERT_EQ(r.members.size(), 3u);
  // The member before the bad one keeps its decoded value, and the one after it was not reached.
  EXPECT_EQ(string_of(r.members[0]), "a@b");
  EXPECT_EQ(r.members[2]->value, nullptr);
  // An empty list: GeneralNames holds at least one name, and nothing after it is read.
  const general_names empty = run(tlv(0x30, {}));
  ASSERT_EQ(empty.match, 0);
  EXPECT_EQ(low(empty.decode), zm::k_der_missing);
  // An empty directoryName holds no Name to match.
  const general_names dir = run(tlv(0x30, tlv(0xA4, {})));
  // As with the empty list, the outer shape matches and the refusal comes from decoding, so both
  // statuses have to be checked.
  ASSERT_EQ(dir.match, 0);
  EXPECT_EQ(low(dir.decode), zm::k_der_missing);
}

}  // namespace
