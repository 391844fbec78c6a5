// The writer: compact output, comma placement, escaping, growth, failure and the send frame.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "json_test_util.h"

namespace {

using qv::test::document_with_text;
using qv::test::new_writer;
using qv::test::writer_ptr;

// The marker stands in for a null text, from which a std::string must not be built, so a failed
// comparison shows "<null>" instead of crashing.
std::string text(const writer_ptr& w) { return w->text != nullptr ? w->text : "<null>"; }

// send into a memory stream; returns the bytes written.
std::string sent(qv_json_writer* w, qv_status* status) {
  // The stream allocates this buffer with malloc, and the caller has to free it.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  *status = qv::json_send(w, out);
  // Data and size are sure to be set once the stream is flushed or closed, so the close comes
  // before both are read.
  std::fclose(out);
  const qv::owned<char> owner(data);
  // The size is passed because a frame holds NUL bytes in its length prefix; building from the
  // pointer alone would stop at the first.
  return std::string(data, size);
}

// Puts the writer where its next growth cannot succeed: the buffer may not pass 2^31 bytes.
void exhaust(qv_json_writer* w) {
  // A failed assertion here leaves this helper and not the calling test. The writer needs a buffer
  // already, so callers append something first.
  ASSERT_NE(w->text, nullptr);
  // The length is a false claim over a small buffer: 0x7fffffff is 2^31 - 1, so one more item
  // would pass the limit. The append has to be refused before a byte is stored at that offset.
  // After this, the text may not be read by its length.
  w->length = 0x7fffffffu;
}

TEST(JsonWriter, CompactObject) {
  writer_ptr w = new_writer();
  EXPECT_EQ(w->begin_object(w.get()), 0u);
  EXPECT_EQ(w->put_string(w.get(), "a", "b"), 0u);
  // Raw text goes out without quotes, so "0" becomes the number 0, whereas put_string quotes both
  // key and value.
  EXPECT_EQ(w->put_raw(w.get(), "c", "0"), 0u);
  EXPECT_EQ(w->finish(w.get()), 0u);
  EXPECT_EQ(text(w), "{\"a\":\"b\",\"c\":0}");
  // The finish call itself returned 0 but left this status behind. Later calls, reset included,
  // return it and leave the text as it was, so a finished writer cannot be filled again.
  EXPECT_EQ(w->status, qv::k_kind_writer_finished);
  EXPECT_EQ(w->finish(w.get()), qv::k_kind_writer_finished);
  EXPECT_EQ(w->put_raw(w.get(), "d", "1"), qv::k_kind_writer_finished);
  EXPECT_EQ(w->reset(w.get()), qv::k_kind_writer_finished);
  EXPECT_EQ(text(w), "{\"a\":\"b\",\"c\":0}");
}

TEST(JsonWriter, CommasBetweenNestedItems) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  w->begin_member_array(w.get(), "l");
  // A null key marks an array element: no name and no colon are written.
  w->begin_member_object(w.get(), nullptr);
  w->put_string(w.get(), "x", "1");
  w->end_object(w.get());
  // The comma is due after a closing brace just as after a scalar, but not right after an opening
  // one. That gives {"x":"1"},{} here.
  w->begin_member_object(w.get(), nullptr);
  w->end_object(w.get());
  // 7 comes out as true, so the flag is taken as zero or not zero and is not compared with 1.
  w->put_bool(w.get(), nullptr, 7);
  w->put_bool(w.get(), nullptr, 0);
  w->end_array(w.get());
  w->begin_member_object(w.get(), "o");
  w->end_object(w.get());
  EXPECT_EQ(w->finish(w.get()), 0u);
  EXPECT_EQ(text(w), "{\"l\":[{\"x\":\"1\"},{},true,false],\"o\":{}}");
}

TEST(JsonWriter, StringsEscapeControlsQuotesAndBackslashes) {
  writer_ptr w = new_writer();
  // A key is accepted outside an object, which keeps the expected text short. The slash and the
  // byte 0x7F leave unchanged here, although the escape table has an escape for 0x7F.
  w->put_string(w.get(), "k\"\\", "\t\"\\\x01/\xC3\xA9 !#\x7f");
  EXPECT_EQ(text(w), "\"k\\\"\\\\\":\"\\t\\\"\\\\\\u0001/\xC3\xA9 !#\x7f\"");
}

// Well-formed UTF-8 leaves byte for byte; every other byte of 0x80 or above leaves as the escape
// of its Latin-1 code point, so that the browser, which refuses a message that is not UTF-8,
// takes the answer.
TEST(JsonWriter, StringsLeaveAsUtf8) {
  struct utf8_case {
    const char* name;
    std::string text;
    // Kept without the quotes, which the comparison adds.
    std::string written;  // between the quotes
  };
  // A refused sequence is escaped byte by byte, and checking resumes at the next byte: after the
  // stray FF, C3 A9 still passes as one character. The overlong C0 AF would decode to a slash, ED
  // A0 80 to the surrogate U+D800, and F4 90 80 80 to U+110000, one past the highest code point,
  // so their bytes are escaped singly.
  const utf8_case cases[] = {
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a Latin-1 name", "Jos\xE9 Ara\xFAjo", "Jos\\u00e9 Ara\\u00fajo"},
      {"a sequence cut at the end", "a\xC3", "a\\u00c3"},
      {"a sequence cut by an ASCII byte", "\xE2\x82x", "\\u00e2\\u0082x"},
      {"a lone continuation byte", "\x80\xBF", "\\u0080\\u00bf"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", "\\u00c0\\u00af\\u00e0\\u0080\\u00af"},
      {"a surrogate", "\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", "\\u00f4\\u0090\\u0080\\u0080\\u00f5\\u0080"},
      {"a sequence after a stray byte", "\xFF\xC3\xA9", "\\u00ff\xC3\xA9"},
      {"octets of an identifier", std::string("\x04\x82\x01\x00", 3), "\\u0004\\u0082\\u0001"},
  };
  for (const utf8_case& c : cases) {
    // Each case needs a fresh writer, since a second item in the same one would come after a
    // comma.
    writer_ptr w = new_writer();
    w->put_string(w.get(), nullptr, c.text.c_str());
    EXPECT_EQ(text(w), "\"" + c.written + "\"") << c.name;
  }
  // Keys are quoted the same way.
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  // The lone E9 in the key is escaped, while the valid pair C3 A9 in the value stays as it is.
  w->put_string(w.get(), "nome \xE9", "\xC3\xA9");
  w->finish(w.get());
  EXPECT_EQ(text(w), "{\"nome \\u00e9\":\"\xC3\xA9\"}");
}

TEST(JsonWriter, EscapeTableEntries) {
  // The table is indexed by byte value. Controls without a short form, such as 0x0B, get four
  // lowercase hex digits; 0x0A has the short form, and the slash maps to itself.
  EXPECT_STREQ(qv_json_escape_table[0x0B], "\\u000b");
  EXPECT_STREQ(qv_json_escape_table[0x1F], "\\u001f");
  EXPECT_STREQ(qv_json_escape_table[0x7F], "\\u007f");
  EXPECT_STREQ(qv_json_escape_table[0xFC], "\\u00fc");
  EXPECT_STREQ(qv_json_escape_table[0x0A], "\\n");
  EXPECT_STREQ(qv_json_escape_table[0x22], "\\\"");
  EXPECT_STREQ(qv_json_escape_table[0x5C], "\\\\");
  EXPECT_STREQ(qv_json_escape_table[0x2F], "/");

  // Byte quoting takes every byte through the table.
  writer_ptr w = new_writer();
  // The literal is split because a hex escape takes as many hex digits as follow, so the letter a
  // would be read into it. The length 2 counts the two bytes without the NUL.
  qv_json_emit(w->emitter, qv_json_event_byte_string, "\xFC" "a", 2);
  // Events sent straight to the emitter get the same comma placement as the writer's own methods.
  qv_json_emit(w->emitter, qv_json_event_null, nullptr, 0);
  EXPECT_EQ(text(w), "\"\\u00fca\",null");
}

TEST(JsonWriter, NullTextsWriteNothing) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  // The refusal comes before the key or a comma is written, so "c" follows the brace directly. It
  // is not sticky either: the next put returns 0, unlike after a failed growth.
  EXPECT_EQ(w->put_string(w.get(), "a", nullptr), qv::k_kind_null_argument);
  EXPECT_EQ(w->put_raw(w.get(), "b", nullptr), qv::k_kind_null_argument);
  EXPECT_EQ(w->put_raw(w.get(), "c", "1"), 0u);
  EXPECT_EQ(w->finish(w.get()), 0u);
  EXPECT_EQ(text(w), "{\"c\":1}");
}

TEST(JsonWriter, GrowthByPowersOfTwo) {
  writer_ptr w = new_writer();
  w->put_raw(w.get(), nullptr, "1");
  // One byte already brings the smallest buffer, 2048 bytes.
  EXPECT_EQ(w->capacity, 2048u);
  w = new_writer();
  w->put_string(w.get(), nullptr, std::string(3000, 'a').c_str());
  EXPECT_EQ(w->capacity, 4096u);
  // 3000 letters and two quotes. With the NUL this is more than 2048, so the capacity goes to
  // 4096.
  EXPECT_EQ(w->length, 3002u);

  w = new_writer();
  const std::string piece(1000, 'b');
  for (int i = 0; i < 100; ++i) w->put_string(w.get(), nullptr, piece.c_str());
  // Each item takes 1000 letters, two quotes and a comma, 1003 bytes, but the first has no comma:
  // 100299. That passes 65536, so the next power of two is 131072.
  EXPECT_EQ(w->length, 100u * 1003 - 1);
  EXPECT_EQ(w->capacity, 131072u);
  // The terminator lies just past the length and is not counted in it, but the capacity must have
  // room for it.
  EXPECT_EQ(w->text[w->length], '\0');
}

TEST(JsonWriter, TextIsTerminatedAfterEveryAppend) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  EXPECT_EQ(text(w), "{");
  w->put_string(w.get(), "a", "b");
  EXPECT_EQ(text(w), "{\"a\":\"b\"");
  // So a send before finish never runs past the text.
  qv_status status = 1;
  // The frame is a four-byte length, lowest byte first, then the text without its NUL. The
  // unfinished text has 8 bytes, so the frame has 12, and the explicit count keeps the literal
  // from ending at its first NUL.
  EXPECT_EQ(sent(w.get(), &status), std::string("\x08\x00\x00\x00{\"a\":\"b\"", 12));
  EXPECT_EQ(status, 0u);
}

TEST(JsonWriter, GrowthFailureIsStickyEverywhere) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  exhaust(w.get());
  EXPECT_EQ(w->put_string(w.get(), "a", "b"), qv::k_kind_memory_short);
  // The failed growth gives up the whole text, not just the new item, so a pointer to the text
  // taken earlier must not be used afterwards.
  EXPECT_EQ(w->text, nullptr);
  EXPECT_EQ(w->status, qv::k_kind_memory_short);
  EXPECT_EQ(w->begin_object(w.get()), qv::k_kind_memory_short);
  EXPECT_EQ(w->begin_member_array(w.get(), "x"), qv::k_kind_memory_short);
  EXPECT_EQ(w->put_bool(w.get(), nullptr, 1), qv::k_kind_memory_short);
  EXPECT_EQ(w->end_array(w.get()), qv::k_kind_memory_short);
  // Reset does not clear this failure; a new writer is needed.
  EXPECT_EQ(w->reset(w.get()), qv::k_kind_memory_short);
  EXPECT_EQ(w->finish(w.get()), qv::k_kind_memory_short);
  qv_status status = 0;
  EXPECT_EQ(sent(w.get(), &status), "");
  // Without a text, send reports the wrong state and not the memory failure, and not even a length
  // prefix goes out.
  EXPECT_EQ(status, qv::k_kind_state);

  // put_node reports it as well, also when the failure happens inside the node.
  qv::test::document_ptr doc = document_with_text("[\"a\",\"b\"]");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  EXPECT_EQ(w->put_node(w.get(), &doc->tree->nodes[0], 0), qv::k_kind_memory_short);
  w = new_writer();
  // One item first, because exhaust needs a buffer to be there. This writer's status is still good
  // when put_node starts, so the failure arises while the array is being written.
  w->put_raw(w.get(), nullptr, "x");
  exhaust(w.get());
  EXPECT_EQ(w->put_node(w.get(), &doc->tree->nodes[0], 0), qv::k_kind_memory_short);
  EXPECT_EQ(w->status, qv::k_kind_memory_short);
}

TEST(JsonWriter, ResetEmptiesForReuse) {
  writer_ptr w = new_writer();
  w->put_raw(w.get(), nullptr, "1");
  w->put_raw(w.get(), nullptr, "2");
  EXPECT_EQ(text(w), "1,2");
  EXPECT_EQ(w->reset(w.get()), 0u);
  // The text is now empty but not null, which send tells apart from a writer that never held
  // anything.
  EXPECT_EQ(text(w), "");
  w->put_raw(w.get(), nullptr, "3");
  EXPECT_EQ(text(w), "3");  // no comma after a reset
  EXPECT_EQ(w->capacity, 2048u);
}

TEST(JsonWriter, SendFrames) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  w->put_raw(w.get(), "a", "1");
  w->finish(w.get());
  qv_status status = 1;
  // {"a":1} is 7 bytes, so the frame has 11. A finished writer can still be sent.
  EXPECT_EQ(sent(w.get(), &status), std::string("\x07\x00\x00\x00{\"a\":1}", 11));
  EXPECT_EQ(status, 0u);

  w = new_writer();
  EXPECT_EQ(sent(w.get(), &status), "");
  EXPECT_EQ(status, qv::k_kind_state);  // nothing to send

  w->put_raw(w.get(), nullptr, "x");
  w->reset(w.get());
  // After a reset there is a text of length zero: the prefix with four zero bytes goes out and
  // send still returns an error, whereas the fresh writer above wrote nothing.
  EXPECT_EQ(sent(w.get(), &status), std::string(4, '\0'));
  EXPECT_EQ(status, qv::k_kind_send_size);

  // A stream that takes nothing gives a short write.
  w->put_raw(w.get(), nullptr, "1");
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without a buffer the device refuses the first write at once, so the failure shows in the write
  // itself and not in a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(qv::json_send(w.get(), full), qv::k_kind_short_write);
  std::fclose(full);

  // A buffered stream takes the whole frame and fails only when flushed: a full output (ENOSPC)
  // and a reader that went away (EPIPE) fail the send all the same.
  std::FILE* buffered = std::fopen("/dev/full", "wb");
  ASSERT_NE(buffered, nullptr);
  // The five bytes of the frame fit in the stream's buffer, so send must flush before it returns
  // or it would report success.
  EXPECT_EQ(qv::json_send(w.get(), buffered), qv::k_kind_short_write);
  std::fclose(buffered);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // the write fails with EPIPE, which send can report.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::FILE* gone = fdopen(fds[1], "wb");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(qv::json_send(w.get(), gone), qv::k_kind_short_write);
  std::fclose(gone);
  // Restored after the close, because closing the stream may try to write leftover bytes and raise
  // the signal again.
  std::signal(SIGPIPE, previous);
}

TEST(JsonWriter, PutNodeWritesAParsedDocument) {
  qv::test::document_ptr doc = document_with_text("{\"a\":\"x\",\"b\":[1,'z'],\"c\":{},\"d\":[],\"e\":\"q\\\"\\u0001\"}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  writer_ptr w = new_writer();
  EXPECT_EQ(w->put_node(w.get(), &doc->tree->nodes[0], 0), 0u);
  // put_node sets a space after the colon, which put_string does not. A single-quoted text keeps
  // its quotes, and the decoded quote and control byte are escaped again.
  EXPECT_EQ(text(w), "{\"a\": \"x\",\"b\": [1,'z'],\"c\": {},\"d\": [],\"e\": \"q\\\"\\u0001\"}");

  // with_key writes the node's own key; keys are escaped so that no key can break the text.
  doc = document_with_text("{\"k\\\"ey\":1}");
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  w = new_writer();
  EXPECT_EQ(w->put_node(w.get(), doc->tree->nodes[0].value.children[0], 1), 0u);
  EXPECT_EQ(text(w), "\"k\\\"ey\": 1");

  // Output round-trips through the parser.
  qv::test::document_ptr again = document_with_text(std::string("[") + text(w) + "]");
  ASSERT_EQ(again->parse(again.get()), 0u);
  EXPECT_STREQ(again->get_key(&again->tree->nodes[0], "k\"ey")->value.text, "1");
}

// Written back and parsed again, each text gives the same scalars: an apostrophe inside a
// single-quoted text, or an escaped delimiter inside a bare token, must not end its scalar early.
TEST(JsonWriter, PutNodeOutputParsesToTheSameTree) {
  struct row {
    const char* name;
    const char* input;
    const char* output;
  } rows[] = {
      {"apostrophe from an escape", R"(['a\u0027b'])", R"(['a\u0027b'])"},
      {"apostrophe after a kept backslash", R"(['a\'b'])", R"(['a\\\u0027b'])"},
      {"escaped closing brace in a bare token", R"({"k":x\}})", R"({"k": x\}})"},
      {"escaped comma and colon in a bare token", R"([a\,b\:c\]])", R"([a\,b\:c\]])"},
      {"backslash pair before a delimiter", R"([a\\\,b])", R"([a\\\,b])"},
      {"bare backslash at the end", R"([a\\])", R"([a\\])"},
      {"decoded delimiters in a bare token", R"([2\u002Cx\u003a\u005D\u007d])", R"([2\u002cx\u003a\u005d\u007d])"},
      {"decoded opening bytes at a bare token's start", R"([\u0027a,\u005Bb,\u007bc,\u0020d,e'[{ ])",
       R"([\u0027a,\u005bb,\u007bc,\u0020d,e'[{ ])"},
      {"double-quoted texts are unchanged", R"(["a'b\\}"])", R"(["a'b\\}"])"},
  };
  for (const row& r : rows) {
    qv::test::document_ptr doc = document_with_text(r.input);
    ASSERT_EQ(doc->parse(doc.get()), 0u) << r.name;
    writer_ptr w = new_writer();
    ASSERT_EQ(w->put_node(w.get(), &doc->tree->nodes[0], 0), 0u) << r.name;
    EXPECT_EQ(text(w), r.output) << r.name;
    qv::test::document_ptr again = document_with_text(text(w));
    ASSERT_EQ(again->parse(again.get()), 0u) << r.name;
    // Equal counts are asserted first, since the loop uses one index for both node arrays.
    ASSERT_EQ(again->tree->node_count, doc->tree->node_count) << r.name;
    for (std::int32_t i = 0; i < doc->tree->node_count; ++i) {
      const qv_json_node& x = doc->tree->nodes[i];
      const qv_json_node& y = again->tree->nodes[i];
      EXPECT_EQ(x.kind_count, y.kind_count) << r.name;
      // A container's value holds children and not a text, so it must not be compared as a string.
      if (!qv::json_is_container(x)) {
        EXPECT_STREQ(x.value.text, y.value.text) << r.name;
      }
    }
  }
}

TEST(JsonWriter, PutNodeHandlesDeepNesting) {
  const int depth = 10000;  // the deepest tree that a parse gives
  qv::test::document_ptr doc = document_with_text(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_EQ(doc->parse(doc.get()), 0u);
  writer_ptr w = new_writer();
  EXPECT_EQ(w->put_node(w.get(), &doc->tree->nodes[0], 0), 0u);
  // One opening and one closing bracket for each level, with no commas: 20000 bytes, so the buffer
  // also grows several times in the middle of the tree.
  EXPECT_EQ(w->length, 2u * depth);
}

TEST(JsonWriter, EscapeCopies) {
  char* out = nullptr;
  // The result is a new string that the caller frees. It has no surrounding quotes, unlike what
  // put_string writes.
  ASSERT_EQ(qv_json_escape("a\"b\\c\b\f\n\r\t\x01\xC3\xA9", &out), 0u);
  const qv::owned<char> owner(out);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\xC3\xA9");
}

}  // namespace

namespace {

// The slot writes to standard output: here a pipe put in its place for the call.
TEST(JsonWriter, SendSlotWritesStandardOutput) {
  writer_ptr w = new_writer();
  w->begin_object(w.get());
  w->finish(w.get());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Output already buffered must reach the real standard output first, or it would land in the
  // pipe ahead of the frame.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  // Standard output is now the one write end. Putting the saved one back closes it, so the read
  // below meets the end of the stream instead of blocking if nothing was sent.
  close(fds[1]);
  const qv_status status = w->send(w.get());
  // Flushed while the pipe is still in place. The checks wait until standard output is restored,
  // because a failure message printed earlier would go into the pipe.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  char bytes[16] = {};
  const ssize_t got = read(fds[0], bytes, sizeof bytes);
  close(fds[0]);
  EXPECT_EQ(status, 0u);
  // A failed read returns -1, which must not become a huge size; it counts as no bytes.
  EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), std::string("\x02\x00\x00\x00{}", 6));
}

}  // namespace
