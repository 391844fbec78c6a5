// The lenient parser: accepted shapes, refused shapes, and escape decoding.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "tests/asan.h"

namespace {

using qv::test::document_ptr;
using qv::test::document_with_text;
using qv::test::text_of;

// This and the next helper dereference the node, so a lookup that may give null has to be checked
// first.
std::uint32_t kind(const qv_json_node* n) { return qv::json_kind(*n); }
std::uint64_t count(const qv_json_node* n) { return qv::json_count(*n); }
// Taken from the template because the lookup needs only a node, not a document.
const qv_json_node* child(const qv_json_node* n, int i) { return qv_json_document_template.get_index(n, i); }

// Uses EXPECT because a fatal assertion cannot return from a function with a result. A failed
// parse therefore still hands back the document, and root() turns its missing tree into null.
document_ptr parsed(const std::string& text) {
  document_ptr doc = document_with_text(text);
  EXPECT_EQ(doc->parse(doc.get()), 0u) << text;
  return doc;
}
const qv_json_node* root(const document_ptr& doc) { return doc->tree != nullptr ? &doc->tree->nodes[0] : nullptr; }

// Every key is a scalar's text or null, and every child points into the node array.
void expect_tree_sound(const qv_json_tree* tree) {
  // The nodes lie in one flat array, so a plain scan reaches all of them without following
  // children, whatever the nesting.
  const qv_json_node* first = tree->nodes;
  const qv_json_node* end = first + tree->node_count;
  for (const qv_json_node* n = first; n != end; ++n) {
    const std::uint32_t k = qv::json_kind(*n);
    ASSERT_GE(k, 1u);
    ASSERT_LE(k, 5u);
    if (!qv::json_is_container(*n)) {
      ASSERT_NE(n->value.text, nullptr);
      ASSERT_EQ(qv::json_count(*n), 0u);
      continue;
    }
    for (std::uint64_t i = 0; i < qv::json_count(*n); ++i) {
      // The array grows during a parse, so a child pointer kept from before a move would point
      // outside the final block.
      ASSERT_GE(n->value.children[i], first);
      ASSERT_LT(n->value.children[i], end);
    }
  }
}

TEST(JsonParser, ObjectMembersKeepTheirKeysAndTexts) {
  document_ptr doc = parsed("{\"a\":1}");
  const qv_json_node* r = root(doc);
  EXPECT_EQ(kind(r), qv_json_object);
  EXPECT_EQ(count(r), 1u);
  EXPECT_EQ(r->key, nullptr);
  EXPECT_STREQ(child(r, 0)->key, "a");
  EXPECT_EQ(kind(child(r, 0)), qv_json_bare);
  EXPECT_EQ(text_of(child(r, 0)), "1");

  // A bare token runs to the delimiter, trailing blanks included.
  doc = parsed("{ \"a\" : 1 }");
  // Blanks before the key and after the colon are dropped, but the bare token ends only at "}", so
  // the blank before it belongs to the value.
  EXPECT_EQ(text_of(child(root(doc), 0)), "1 ");
}

TEST(JsonParser, CommasAreOptionalAndQuotesTagTheKind) {
  document_ptr doc = parsed("[\"a\" \"b\",,'c']");
  const qv_json_node* r = root(doc);
  // A closing quote ends its value, so "b" may follow "a" without a comma, and the doubled comma
  // adds no empty element.
  ASSERT_EQ(count(r), 3u);
  EXPECT_EQ(kind(child(r, 0)), qv_json_double_quoted);
  EXPECT_EQ(kind(child(r, 1)), qv_json_double_quoted);
  EXPECT_EQ(kind(child(r, 2)), qv_json_single_quoted);
  EXPECT_EQ(text_of(child(r, 0)) + text_of(child(r, 1)) + text_of(child(r, 2)), "abc");

  doc = parsed("[1 2, 3]");
  // Blanks do not separate bare tokens: "1 2" is one element and only the comma starts the next.
  ASSERT_EQ(count(root(doc)), 2u);
  EXPECT_EQ(text_of(child(root(doc), 0)), "1 2");
  EXPECT_EQ(text_of(child(root(doc), 1)), "3");
}

TEST(JsonParser, LenientTopLevelShapes) {
  document_ptr doc = parsed("x");
  EXPECT_EQ(kind(root(doc)), qv_json_bare);
  EXPECT_EQ(text_of(root(doc)), "x");

  doc = parsed("a:1");
  EXPECT_STREQ(root(doc)->key, "a");
  EXPECT_EQ(text_of(root(doc)), "1");

  // Each colon makes the scalar just read the key of what follows. "a" is first the key of "b";
  // the second colon then makes "b" the key of "c", and "a" is lost.
  doc = parsed("{\"a\":\"b\":\"c\"}");
  ASSERT_EQ(count(root(doc)), 1u);
  EXPECT_STREQ(child(root(doc), 0)->key, "b");
  EXPECT_EQ(text_of(child(root(doc), 0)), "c");

  doc = parsed("[\"k\":1]");
  // Array elements may carry keys, and the lookup by key finds them as it does in an object.
  EXPECT_EQ(text_of(doc->get_key(root(doc), "k")), "1");

  // A named container takes the scalar before ":" as its key.
  doc = parsed("{\"x\":\"a\":[1]}");
  EXPECT_STREQ(child(root(doc), 0)->key, "a");
  EXPECT_EQ(kind(child(root(doc), 0)), qv_json_array);
}

TEST(JsonParser, StopsAfterTheTopLevelContainer) {
  // The closing brace of the outermost container ends the parse, so the open brackets and the
  // colon after it do no harm. A top-level scalar gives no such end: "1,2" and "x]" are refused
  // below.
  document_ptr doc = parsed("{\"a\":{\"b\":[true,null]}} garbage [ { :");
  const qv_json_node* n = doc->get_path(doc.get(), 3, "a", "b", 1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(kind(n), qv_json_bare);
  EXPECT_EQ(text_of(n), "null");
  expect_tree_sound(doc->tree);
}

struct malformed_case {
  const char* name;
  std::string text;
};

TEST(JsonParser, MalformedShapesFailWithKind8) {
  const malformed_case cases[] = {
      {"empty text", ""},
      {"white space only", " \t\r\n"},
      {"two top-level values", "1,2"},
      {"closing bracket without opener", "x]"},
      {"unclosed array", "[1,2"},
      {"colon first", ":1"},
      {"colon after an opening bracket", "[:1]"},
      {"colon after an opening brace", "{:1}"},
      {"colon after a closed array", "[[]:1]"},
      {"colon after a closed object", "[{}:{}]"},
      {"double colon", "{\"a\"::1}"},
      {"array closed across an open object", "[{]"},
      {"object closed across an open array", "{\"a\":[}"},
      {"array closed over a pending key", "[\"a\":]"},
      {"object closed over a pending key", "{\"a\":}"},
      {"named container closed by the other bracket", "{\"a\":[1}]"},
      {"pending key at the end", "\"a\":"},
      {"unterminated double-quoted string", "\"abc"},
      {"unterminated single-quoted string", "['abc"},
      {"string ending in a backslash", "[\"abc\\"},
      {"escaped closing quote", "\"abc\\\""},
      {"short \\u escape", "\"\\u12\""},
      {"\\u escape with a non-hex digit", "\"\\u12g4\""},
      {"\\u escape at the end", "\"\\u\""},
      {"lone high surrogate", "\"\\ud83d\""},
      {"high surrogate then a letter", "\"\\ud83dx\""},
      {"high surrogate then a BMP escape", "\"\\ud83d\\u0041\""},
      {"lone low surrogate", "\"\\ude00\""},
      {"escaped NUL", "\"a\\u0000b\""},
      {"bad escape in a bare token", "[\\uZZZZ]"},
  };
  // The colon rows share one rule: a colon needs a scalar just before it, so neither a bracket nor
  // a finished container can supply a key. Once taken, a key must get a value before its container
  // or the text ends.
  for (const malformed_case& c : cases) {
    document_ptr doc = document_with_text(c.text);
    EXPECT_EQ(doc->parse(doc.get()), qv::k_kind_json_syntax) << c.name;
    // A null tree is also what allows the second attempt below: a document that already has a tree
    // would answer with the state kind instead.
    EXPECT_EQ(doc->tree, nullptr) << c.name;
    // A failed parse keeps no tree and fails the same way when tried again.
    EXPECT_EQ(doc->parse(doc.get()), qv::k_kind_json_syntax) << c.name;
  }
}

TEST(JsonParser, ParseNeedsATextAndRunsOnce) {
  document_ptr doc = qv::test::new_document();
  // One status covers both misuses: no text to parse yet, and a tree that is already there.
  EXPECT_EQ(doc->parse(doc.get()), qv::k_kind_state);
  doc = parsed("{}");
  EXPECT_EQ(doc->parse(doc.get()), qv::k_kind_state);
}

struct escape_case {
  const char* name;
  std::string text;  // inside double quotes
  std::string expected;
};

TEST(JsonParser, EscapesAreDecoded) {
  const escape_case cases[] = {
      {"simple escapes", R"(\"\\\n\b\f\r\t)", "\"\\\n\b\f\r\t"},
      {"escape for <", R"(a\u003Cb\u003e)", "a<b>"},
      {"two-byte UTF-8", R"(\u00e9)", "\xC3\xA9"},
      {"three-byte UTF-8", R"(\u20AC)", "\xE2\x82\xAC"},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"highest code point", R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {"solidus keeps its backslash", R"(a\/b)", "a\\/b"},
      {"unknown escape keeps its backslash", R"(\x)", "\\x"},
      {"raw UTF-8 passes", "\xC3\xA9", "\xC3\xA9"},
  };
  // Hex digits may be in either case. For the surrogate pair, D83D gives 0x3D << 10 and DE00 gives
  // 0x200, which with 0x10000 make U+1F600, written as F0 9F 98 80. The next row is U+10FFFF, the
  // last code point there is.
  for (const escape_case& c : cases) {
    document_ptr doc = parsed("\"" + c.text + "\"");
    EXPECT_EQ(text_of(root(doc)), c.expected) << c.name;
  }
  // An escaped apostrophe inside a single-quoted string keeps its backslash.
  EXPECT_EQ(text_of(root(parsed("'it\\'s'"))), "it\\'s");
}

TEST(JsonParser, UnescapeWorksInPlace) {
  char text[] = "a\\tb\\u0041\\\\";
  // The result is the new length: the 12 characters shrink to a, tab, b, A and one backslash.
  EXPECT_EQ(qv_json_unescape(text), 5);
  EXPECT_STREQ(text, "a\tbA\\");
  char trailing[] = "ab\\";
  // A lone backslash at the end has nothing to escape and is kept, so the length stays 3.
  EXPECT_EQ(qv_json_unescape(trailing), 3);
  EXPECT_STREQ(trailing, "ab\\");
  char bad[] = "\\u00";
  // Only two of the four hex digits are present; -1 reports this, as 0 would be a valid length.
  EXPECT_EQ(qv_json_unescape(bad), -1);
}

TEST(JsonParser, ParsingLeavesTheTextUnchanged) {
  const std::string text = "{\"a\":\"\\u0041\\n\",\"b\":[1,2]}";
  document_ptr doc = parsed(text);
  EXPECT_EQ(std::string(doc->text), text);
}

// Two trees hold the same nodes in the same order, with the same kinds, keys and texts.
void expect_same_tree(const qv_json_tree* a, const qv_json_tree* b) {
  ASSERT_EQ(a->node_count, b->node_count);
  for (std::int32_t i = 0; i < a->node_count; ++i) {
    const qv_json_node& x = a->nodes[i];
    const qv_json_node& y = b->nodes[i];
    ASSERT_EQ(x.kind_count, y.kind_count) << i;
    EXPECT_EQ(x.key == nullptr ? "<null>" : std::string(x.key),
              y.key == nullptr ? "<null>" : std::string(y.key))
        << i;
    if (!qv::json_is_container(x)) {
      EXPECT_EQ(std::string(x.value.text), std::string(y.value.text)) << i;
      continue;
    }
    for (std::uint64_t k = 0; k < qv::json_count(x); ++k) {
      EXPECT_EQ(x.value.children[k] - a->nodes, y.value.children[k] - b->nodes) << i;
    }
  }
}

// Parsed in place, a text gives the tree that parse gives. Its quoted texts of the given length
// and more are the document's text itself, and the text is intact up to the first of them; bare
// tokens, however long, are copied, since the parse reads on at their delimiter.
TEST(JsonParser, InPlaceGivesTheTreeThatParseGives) {
  const std::string longer(qv::k_json_in_place_min + 10, 'x');
  std::string escaped;
  for (std::size_t i = 0; i < qv::k_json_in_place_min; ++i)
    escaped += i % 3 == 0 ? "\\n" : i % 3 == 1 ? "\\u00e9" : "\\\"";
  const std::string cases[] = {
      R"({"a":"\"\\\n\u00e9\uD83D\uDE00","b":'it\'s',"c":[1 2, 3]})",
      R"({"a":{"b":[true,null]},"k":"v":"w", x:1, "":'', "z":"z"})",
      "{\"k\":\"" + longer + "\",\"e\":'" + escaped + "',\"bare\":" + longer + ",\"" + longer +
          "\":{\"" + longer + "\":1}}",
      "[\"" + longer + "\":\"" + escaped + "\", \"" + escaped + "\"]",
  };
  for (const std::string& text : cases) {
    const document_ptr copied = parsed(text);
    for (const std::size_t min :
         {std::size_t{0}, std::size_t{2}, std::size_t{3}, qv::k_json_in_place_min}) {
      SCOPED_TRACE(text.substr(0, 60) + " from " + std::to_string(min));
      document_ptr doc = document_with_text(text);
      ASSERT_EQ(qv::json_parse_in_place(doc.get(), min), 0u);
      expect_same_tree(copied->tree, doc->tree);
      expect_tree_sound(doc->tree);
      const char* begin = doc->text;
      const char* end = doc->text + text.size();
      std::size_t first = text.size();
      // Every key of these texts that is longer than one byte was written quoted.
      for (std::int32_t i = 0; i < doc->tree->node_count; ++i) {
        const qv_json_node& n = doc->tree->nodes[i];
        const bool scalar = !qv::json_is_container(n);
        const struct {
          const char* held;
          bool quoted;
        } texts[] = {{n.key, true},
                     {scalar ? n.value.text : nullptr, scalar && qv::json_kind(n) != qv_json_bare}};
        for (const auto& [held, quoted] : texts) {
          if (held == nullptr) continue;
          const bool in_text = held >= begin && held < end;
          const std::size_t length = std::strlen(held);
          EXPECT_EQ(in_text, quoted && length >= 2 && length >= min)
              << std::string(held).substr(0, 20);
          if (in_text) first = std::min(first, static_cast<std::size_t>(held - begin));
        }
      }
      EXPECT_EQ(std::string(doc->text, first), text.substr(0, first));
    }
  }
}

// A text that does not parse is not written: the whole text is read before any value is moved.
TEST(JsonParser, InPlaceLeavesATextThatFailsUnchanged) {
  const std::string longer(5000, 'x');
  for (const std::string& text : {"{\"a\":\"" + longer + "\\n\"", "[\"" + longer + "\\u00\"]",
                                  "{\"k\":\"" + longer + "\" ]"}) {
    document_ptr doc = document_with_text(text);
    EXPECT_EQ(qv::json_parse_in_place(doc.get(), 0), qv::k_kind_json_syntax) << text.substr(0, 20);
    EXPECT_EQ(doc->tree, nullptr);
    EXPECT_TRUE(std::string(doc->text) == text) << text.substr(0, 20);
  }
}

// Up to 10,000 arrays and objects may be open at once, walked without recursion; a deeper text,
// such as the 32 Mi levels that a 64 MiB frame holds, is refused before it costs a node.
TEST(JsonParser, NestingIsBoundedAndNeedsNoRecursion) {
  const std::size_t depth = 10000;
  document_ptr doc = parsed(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(doc->tree->node_count, static_cast<std::int32_t>(depth));
  expect_tree_sound(doc->tree);
  std::string named;
  for (std::size_t i = 0; i < depth; ++i) named += "{\"a\":";
  doc = parsed(named + "1" + std::string(depth, '}'));
  EXPECT_EQ(text_of(doc->get_path(doc.get(), 2, "a", "a")), "<none>");  // an object, not a scalar
  // The limit is on what is open at once, not on how many containers there are.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += "[[]]";
  doc = parsed(wide + "]");
  EXPECT_EQ(doc->tree->node_count, 1 + 2 * 20000);

  const std::string too_deep[] = {
      std::string(depth + 1, '[') + std::string(depth + 1, ']'),
      std::string(depth, '[') + "{}" + std::string(depth, ']'),
      "{\"a\":" + named + "1" + std::string(depth + 1, '}'),
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const std::string& text : too_deep) {
    document_ptr d = document_with_text(text);
    EXPECT_EQ(d->parse(d.get()), qv::k_kind_json_syntax);
    EXPECT_EQ(d->tree, nullptr);
    std::int32_t nodes = -1;
    int error = 0;
    EXPECT_EQ(qv_json_parse_tree(text.c_str(), &nodes, &error), nullptr);
    EXPECT_EQ(error, qv_json_too_deep);
    EXPECT_EQ(nodes, 0);
  }
}

#ifndef QV_TEST_ASAN
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

// How far the resident peak rises while a text is parsed (in place, or copying its texts), in
// bytes; measured in a child process whose peak starts again once the text is held.
std::uint64_t parse_peak(const std::string& text, bool in_place = false) {
  int fds[2];
  if (pipe(fds) != 0) return ~std::uint64_t{0};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    document_ptr doc = document_with_text(text);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS:");
    std::uint64_t rise = ~std::uint64_t{0};
    const bool reset = status_kib("VmHWM:") <= before + 1024;
    const qv_status parsed = in_place ? qv::json_parse_in_place(doc.get()) : doc->parse(doc.get());
    if (reset && parsed == 0) rise = (status_kib("VmHWM:") - before) * 1024;
    _exit(write(fds[1], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise) ? 0 : 1);
  }
  close(fds[1]);
  std::uint64_t rise = ~std::uint64_t{0};
  if (read(fds[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise)) rise = ~std::uint64_t{0};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return rise;
}
#endif

// A page can send frames of many megabytes: whatever their shape, a parse holds at most 16 bytes
// per byte of text (24 for each node and 8 for its place in its parent's children, at one node per
// two bytes), plus a few pages. bench_json_memory measures the same over more shapes and sizes.
TEST(JsonParser, MemoryStaysWithinSixteenTimesTheText) {
#ifdef QV_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's own memory would be counted";
#else
  constexpr std::size_t k_size = std::size_t{4} << 20;
  // Adds whole units only while the tail still fits, so each text stays well formed and within
  // k_size.
  const auto repeated = [](const std::string& head, const std::string& unit, const std::string& tail) {
    std::string text = head;
    while (text.size() + unit.size() + tail.size() <= k_size) text += unit;
    return text + tail;
  };
  const std::string shapes[] = {
      repeated("[", "1,", "1]"),
      repeated("[", "[],", "[]]"),
      repeated("[", "''", "]"),
      repeated("{", "\"k\":\"v\",", "\"k\":1}"),
      repeated("[", std::string(9999, '[') + std::string(9999, ']'), "]"),
      repeated("[\"", "\\u00e9", "\"]"),
  };
  // The "1," and '' shapes reach the worst case of one node per two bytes: 4 MiB hold about 2 Mi
  // nodes, and at 32 bytes each they need 64 MiB. The nested shape opens 9999 arrays inside the
  // outer one, exactly the depth limit.
  for (const std::string& text : shapes) {
    const std::uint64_t peak = parse_peak(text);
    // The extra 1 MiB is the allowance for pages beyond the nodes, and the message shows only the
    // first 40 characters of a text of megabytes.
    EXPECT_LE(peak, 16 * text.size() + 1048576) << text.substr(0, 40) << ": " << peak / 1024 << " KiB";
  }
#endif
}

// A request of megabytes is held once: parsed in place, its long value costs no copy, only its
// few nodes (a copying parse holds the value a second time).
TEST(JsonParser, InPlaceHoldsALongValueOnce) {
#ifdef QV_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's own memory would be counted";
#else
  const std::string text =
      "{\"transaction\":\"" + std::string(std::size_t{8} << 20, 'x') + "\\n\",\"isBase64\":false}";
  const std::uint64_t peak = parse_peak(text, true);
  EXPECT_LE(peak, std::uint64_t{1} << 20) << peak / 1024 << " KiB";
#endif
}

TEST(JsonParser, ManyNodesGrowTheArray) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += "{\"k\":" + std::to_string(i) + "},";
  text += "]";
  document_ptr doc = parsed(text);
  // The root, then one object and one scalar for each of the 5000 elements; the last comma adds
  // none.
  EXPECT_EQ(doc->tree->node_count, 1 + 2 * 5000);
  EXPECT_EQ(text_of(doc->get_path(doc.get(), 2, 4999, "k")), "4999");
  // Run after the growth, when every child pointer must lie in the array's final place.
  expect_tree_sound(doc->tree);
}

}  // namespace
