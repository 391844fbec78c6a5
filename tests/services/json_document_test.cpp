// The document's life cycle: filling from files, formats and framed messages, saving, lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "json_test_util.h"
#include "tests/test_files.h"

namespace {

using qv::test::document_ptr;
using qv::test::document_with_text;
using qv::test::new_document;
using qv::test::text_of;

// Names are fixed, so two tests that used the same one at once would overwrite each other's file;
// the test that writes a file removes it. For "missing/none.json" the prefix becomes part of a
// directory name, and nothing here creates that directory.
std::string temp_path(const char* name) { return std::string(QV_TEST_BINARY_DIR) + "/json_document_" + name; }

// read_message over the given bytes, through a memory stream.
qv_status read_frame(qv_json_document* doc, const std::string& bytes) {
  // POSIX lets fmemopen refuse a zero size, so empty input comes from /dev/null, which is at its
  // end from the start. The const_cast holds because the stream is opened for reading only.
  std::FILE* in = bytes.empty() ? std::fopen("/dev/null", "rb")
                                : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  const qv_status status = qv::json_read_message(doc, in);
  std::fclose(in);
  return status;
}

// Builds a message as the reader expects it: four length bytes, lowest first on any host, then the
// text. "[22]" becomes 04 00 00 00 and its four characters; 200000 (0x30D40) becomes 40 0D 03 00.
std::string frame(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string bytes{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  return bytes + text;
}

TEST(JsonDocument, NewDocumentIsEmptyAndFreeAcceptsNull) {
  document_ptr doc = new_document();
  EXPECT_EQ(doc->tree, nullptr);
  EXPECT_EQ(doc->text, nullptr);
  // With no steps the path means the root, which does not exist before a parse, so the result is
  // null.
  EXPECT_EQ(doc->get_path(doc.get(), 0), nullptr);
  qv_json_document_free(nullptr);
}

TEST(JsonDocument, ReadMessageTakesOneFrame) {
  document_ptr doc = new_document();
  // The length says 2, so "tail" must stay out of the text.
  ASSERT_EQ(read_frame(doc.get(), frame("{}") + "tail"), 0u);
  EXPECT_STREQ(doc->text, "{}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  EXPECT_EQ(qv::json_kind(doc->tree->nodes[0]), qv_json_object);
  EXPECT_EQ(qv::json_count(doc->tree->nodes[0]), 0u);

  doc = new_document();
  // A zero length is a valid frame: the text is then an empty string, not null, and the document
  // counts as filled.
  ASSERT_EQ(read_frame(doc.get(), frame("")), 0u);
  EXPECT_STREQ(doc->text, "");

  const std::string big(200000, 'x');  // more than one read chunk
  doc = new_document();
  ASSERT_EQ(read_frame(doc.get(), frame(big)), 0u);
  EXPECT_EQ(std::string(doc->text), big);
}

TEST(JsonDocument, ReadMessageRefusesShortFrames) {
  struct frame_case {
    const char* name;
    // Built with an explicit size where it holds zero bytes, since a plain literal would be cut at
    // the first one.
    std::string bytes;
    qv_status expected;
  } cases[] = {
      {"no bytes", "", qv::k_kind_end_of_input},
      {"three length bytes", std::string("\x02\x00\x00", 3), qv::k_kind_end_of_input},
      {"body shorter than its length", std::string("\x05\x00\x00\x00{}", 6), qv::k_kind_end_of_input},
      {"length with no body", std::string("\x01\x00\x00\x00", 4), qv::k_kind_end_of_input},
      {"huge length, short body", std::string("\xfe\xff\xff\xff{}", 6), qv::k_kind_end_of_input},
      {"length that cannot take a NUL", std::string("\xff\xff\xff\xff{}", 6), qv::k_kind_memory_short},
  };
  // The last two rows differ by one in the length. 0xfffffffe plus a closing NUL still fits in 32
  // bits, so the read goes on and fails on the two-byte body; 0xffffffff plus one would wrap to 0
  // and is refused as a memory failure.
  for (const frame_case& c : cases) {
    document_ptr doc = new_document();
    EXPECT_EQ(read_frame(doc.get(), c.bytes), c.expected) << c.name;
    // A partly read body must not stay behind as if it were a whole text.
    EXPECT_EQ(doc->text, nullptr) << c.name;
  }
}

TEST(JsonDocument, BoundedReadRefusesALongerFrameBeforeItsBody) {
  // The middle frame is one byte over the bound; the last holds a NUL byte.
  const std::string bytes = frame("[1]") + frame("[22]") + frame(std::string("[\0]", 3));
  std::FILE* in = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  std::uint32_t refused = 7;
  std::uint32_t length = 7;
  document_ptr doc = new_document();
  ASSERT_EQ(qv::json_read_message(doc.get(), in, 3, &refused, &length), 0u);  // exactly at the bound
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(doc->text, "[1]");

  doc = new_document();
  EXPECT_EQ(qv::json_read_message(doc.get(), in, 3, &refused, &length), qv::k_kind_memory_short);
  EXPECT_EQ(refused, 4u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(doc->text, nullptr);
  ASSERT_TRUE(qv::json_skip_bytes(in, refused));  // the caller skips the body and stays in step

  ASSERT_EQ(qv::json_read_message(doc.get(), in, 3, &refused, &length), 0u);
  EXPECT_EQ(length, 3u);  // the frame's, not the text's up to its NUL
  EXPECT_STREQ(doc->text, "[");
  EXPECT_FALSE(qv::json_skip_bytes(in, 1));  // nothing left

  doc = new_document();
  EXPECT_EQ(qv::json_read_message(doc.get(), in, 3, &refused, &length), qv::k_kind_end_of_input);
  EXPECT_EQ(length, 0u);  // no header was read
  std::fclose(in);
}

// A text is set once per document. The file name "whatever" need not exist: the state is reported
// ahead of any file error, and the old text survives all three attempts.
TEST(JsonDocument, FillingOperationsRefuseAFilledDocument) {
  document_ptr doc = document_with_text("{}");
  EXPECT_EQ(read_frame(doc.get(), frame("[]")), qv::k_kind_state);
  EXPECT_EQ(doc->set_text(doc.get(), "%s", "x"), qv::k_kind_state);
  EXPECT_EQ(doc->load_file(doc.get(), "whatever"), qv::k_kind_state);
  EXPECT_STREQ(doc->text, "{}");
}

TEST(JsonDocument, SetTextFormatsWholeTexts) {
  document_ptr doc = new_document();
  ASSERT_EQ(doc->set_text(doc.get(), "{\"a\":%d,\"b\":\"%s\"}", 7, "x"), 0u);
  EXPECT_STREQ(doc->text, "{\"a\":7,\"b\":\"x\"}");

  // A result of exactly length of format + 512 characters is formatted a second time, whole.
  const std::string long_text(2 + 512, 'y');
  doc = new_document();
  // The format "%s" has 2 characters, so 514 lands exactly on that limit; a result cut by the
  // first pass would be shorter than long_text.
  ASSERT_EQ(doc->set_text(doc.get(), "%s", long_text.c_str()), 0u);
  EXPECT_EQ(std::string(doc->text), long_text);

  doc = new_document();
  // An empty result counts as a format failure here, although an empty frame or an empty file is
  // accepted as the text "".
  EXPECT_EQ(doc->set_text(doc.get(), "%s", ""), qv::k_kind_format);
  EXPECT_EQ(doc->text, nullptr);
  EXPECT_EQ(doc->set_text(doc.get(), nullptr), qv::k_kind_null_argument);
}

TEST(JsonDocument, FilesRoundTrip) {
  const std::string path = temp_path("round_trip.json");
  document_ptr doc = document_with_text("{\"a\":[1,2]}\n");
  ASSERT_EQ(doc->save_file(doc.get(), path.c_str()), 0u);
  EXPECT_EQ(qv_test::read_text(path), "{\"a\":[1,2]}\n");

  // More than one 512-byte piece, so the buffer grows by powers of two.
  std::string big = "[";
  for (int i = 0; i < 300; ++i) big += "\"" + std::to_string(i) + "\",";
  big += "]";
  doc = document_with_text(big);
  ASSERT_EQ(doc->save_file(doc.get(), path.c_str()), 0u);
  document_ptr loaded = new_document();
  ASSERT_EQ(loaded->load_file(loaded.get(), path.c_str()), 0u);
  EXPECT_EQ(std::string(loaded->text), big);
  ASSERT_EQ(loaded->parse(loaded.get()), 0u);
  EXPECT_EQ(text_of(loaded->get_path(loaded.get(), 1, 299)), "299");
  std::remove(path.c_str());
}

TEST(JsonDocument, FileFailures) {
  document_ptr doc = new_document();
  EXPECT_EQ(doc->load_file(doc.get(), nullptr), qv::k_kind_null_argument);
  const qv_status missing = doc->load_file(doc.get(), temp_path("missing/none.json").c_str());
  EXPECT_EQ(qv::status_kind(missing), qv::k_kind_file);
  // A file status carries errno above its low byte, which holds the kind: ENOENT, 2 on Linux,
  // gives 2 * 256 plus the kind.
  EXPECT_EQ(missing >> 8, static_cast<qv_status>(ENOENT));
  EXPECT_EQ(doc->text, nullptr);
  // With no text to save, the call fails on the state rather than on the path.
  EXPECT_EQ(doc->save_file(doc.get(), "x"), qv::k_kind_state);

  // An empty file gives the empty text, which does not parse.
  const std::string path = temp_path("empty.json");
  std::fclose(std::fopen(path.c_str(), "w"));
  // The same document has been through failed calls above and can still be filled.
  ASSERT_EQ(doc->load_file(doc.get(), path.c_str()), 0u);
  EXPECT_STREQ(doc->text, "");
  EXPECT_EQ(doc->parse(doc.get()), qv::k_kind_json_syntax);
  std::remove(path.c_str());

  doc = document_with_text("{}");
  EXPECT_EQ(doc->save_file(doc.get(), nullptr), qv::k_kind_null_argument);
  EXPECT_EQ(qv::status_kind(doc->save_file(doc.get(), temp_path("missing/none.json").c_str())), qv::k_kind_file);
  // A device that takes no byte: the buffered write succeeds and only the closing flush fails.
  if (std::FILE* probe = std::fopen("/dev/full", "w"); probe != nullptr) {
    // The probe only finds out whether the device can be opened for writing; where it cannot, the
    // check is left out.
    std::fclose(probe);
    EXPECT_EQ(qv::status_kind(doc->save_file(doc.get(), "/dev/full")), qv::k_kind_file);
  }
}

TEST(JsonDocument, LookupsByKeyIndexAndPath) {
  document_ptr doc = document_with_text("{\"payload\":{\"payload\":{\"commandID\":\"id\",\"payload\":[1,2]}},\"x\":\"y\"}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  const qv_json_node* root = &doc->tree->nodes[0];
  // The number after the document says how many steps follow. It must match the arguments, because
  // the compiler cannot check a variable argument list.
  EXPECT_EQ(text_of(doc->get_path(doc.get(), 3, "payload", "payload", "commandID")), "id");
  EXPECT_EQ(text_of(doc->get_path(doc.get(), 4, "payload", "payload", "payload", 1)), "2");
  EXPECT_EQ(doc->get_path(doc.get(), 0), root);
  EXPECT_EQ(doc->get_path(doc.get(), 2, "payload", "none"), nullptr);
  // The array [1,2] has indexes 0 and 1, so 2 is the first one outside it.
  EXPECT_EQ(doc->get_path(doc.get(), 4, "payload", "payload", "payload", 2), nullptr);
  // Objects are indexable by position too.
  EXPECT_EQ(text_of(doc->get_index(root, 1)), "y");
  EXPECT_EQ(doc->get_index(root, -1), nullptr);
  EXPECT_EQ(doc->get_index(root, 2), nullptr);
  EXPECT_EQ(doc->get_key(doc->get_key(root, "x"), "x"), nullptr);  // a scalar has no children
  EXPECT_EQ(doc->get_key(root, "X"), nullptr);                     // keys are case-sensitive
  // Accepting a null node lets lookups be nested, as two lines above, without testing each result.
  EXPECT_EQ(doc->get_key(nullptr, "x"), nullptr);
}

TEST(JsonDocument, PathWalkEndsAtTheFirstScalar) {
  document_ptr doc = document_with_text("{\"payload\":\"x\"}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  // The walk meets the scalar "x" after one step and returns it with two steps unused. A caller
  // asking for commandID can therefore receive the text of a shorter path.
  EXPECT_EQ(text_of(doc->get_path(doc.get(), 3, "payload", "payload", "commandID")), "x");

  doc = document_with_text("{\"payload\":{}}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  // Here the second step looks for a key in an empty object, and a child missing from a container
  // gives null.
  EXPECT_EQ(doc->get_path(doc.get(), 3, "payload", "payload", "commandID"), nullptr);
}

}  // namespace

namespace {

// The slot reads standard input: here a pipe put in its place for the call.
TEST(JsonDocument, ReadMessageSlotReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = frame("[1]") + std::string("\x03\x00\x00", 3);
  // Ten bytes fit in the pipe's buffer, so this write cannot block although nobody is reading yet.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Without this close the second read would wait forever for the fourth length byte instead of
  // seeing the end of input.
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  // An end-of-file mark left on stdin by earlier reading could make the next read fail before it
  // reached the pipe.
  clearerr(stdin);

  document_ptr first = new_document();
  // Both statuses are only stored here and checked once standard input is restored.
  const qv_status first_status = first->read_message(first.get());
  document_ptr second = new_document();
  const qv_status second_status = second->read_message(second.get());

  dup2(saved, STDIN_FILENO);
  close(saved);
  // The second read ran into the end of the pipe, and that mark would otherwise outlast the
  // restored descriptor.
  clearerr(stdin);
  EXPECT_EQ(first_status, 0u);
  EXPECT_STREQ(first->text, "[1]");
  EXPECT_EQ(second_status, qv::k_kind_end_of_input);  // the stream ended inside the length
}

}  // namespace
