#include "services/json_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "services/json_document.h"

namespace {

using qv::k_kind_emitter_init;
using qv::k_kind_memory_short;
using qv::k_kind_null_argument;
using qv::k_kind_send_size;
using qv::k_kind_short_write;
using qv::k_kind_state;
using qv::k_kind_writer_finished;
using qv::make_status;
using qv::make_status_crt;

// The buffer never grows past 2^31 bytes: its capacity must stay a power of two that fits in 32
// bits, and no longer text could be sent in one frame anyway.
constexpr std::uint64_t k_max_capacity = std::uint64_t{1} << 31;
constexpr std::uint32_t k_max_send = 0x7fffffffu;

std::uint32_t next_power_above(std::uint64_t x) noexcept {
  std::uint64_t p = 1;
  while (p <= x) p <<= 1;
  return static_cast<std::uint32_t>(p);
}

// Marks a writer whose output could not be completed; the text is released so that nothing
// half-written can be sent.
void fail_writer(qv_json_writer* w) noexcept {
  std::free(w->text);
  w->text = nullptr;
  w->capacity = 0;
  w->length = 0;
  w->status = make_status(k_kind_memory_short);
}

bool grow(qv_json_writer* w, std::uint32_t n) noexcept {
  std::uint64_t x = std::uint64_t{w->length} + n;
  if (w->capacity < 1024) x += 1023;
  if (x >= k_max_capacity) return false;
  const std::uint32_t capacity = next_power_above(x);
  char* bigger = static_cast<char*>(std::realloc(w->text, capacity));
  if (bigger == nullptr) return false;
  w->text = bigger;
  w->capacity = capacity;
  return true;
}

int sink(qv_json_emitter* e, const char* bytes, std::size_t n) noexcept {
  return e->sink(e->context, bytes, static_cast<std::uint32_t>(n));
}

// The length of the well-formed UTF-8 sequence at bytes (RFC 3629 section 4: no overlong form,
// no surrogate, nothing above U+10FFFF), or 0 when the byte there begins none.
std::uint32_t utf8_sequence(const unsigned char* bytes, std::uint32_t available) noexcept {
  const unsigned char b = bytes[0];
  std::uint32_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || bytes[1] < low || bytes[1] > high) return 0;
  for (std::uint32_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

// String quoting: control bytes, the quotation mark and the backslash are escaped; well-formed
// UTF-8 sequences and the other bytes below 0x80 pass through. A byte of 0x80 or above that is no
// part of a well-formed sequence (a Latin-1 name, the octets of an identifier) is written as the
// "\u00XX" of its Latin-1 code point: the browser refuses a whole message that is not UTF-8.
// Runs of plain bytes go to the sink at once.
void quote_string(qv_json_emitter* e, const unsigned char* bytes, std::uint32_t count) noexcept {
  sink(e, "\"", 1);
  std::uint32_t run = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char b = bytes[i];
    if (b >= 0x80) {
      if (const std::uint32_t n = utf8_sequence(bytes + i, count - i); n > 0) {
        i += n - 1;
        continue;
      }
    }
    const bool plain = b == '\\' ? false : (b >= 0x24 && b < 0x80) || std::strlen(qv_json_escape_table[b]) == 1;
    if (plain) continue;
    sink(e, reinterpret_cast<const char*>(bytes) + run, i - run);
    const char* entry = qv_json_escape_table[b];
    sink(e, entry, std::strlen(entry));
    run = i + 1;
  }
  sink(e, reinterpret_cast<const char*>(bytes) + run, count - run);
  sink(e, "\"", 1);
}

// Byte quoting: every byte through the table, so bytes 0x7F-0xFF become "\u00" escapes too.
void quote_bytes(qv_json_emitter* e, const unsigned char* bytes, std::uint32_t count) noexcept {
  sink(e, "\"", 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* entry = qv_json_escape_table[bytes[i]];
    sink(e, entry, std::strlen(entry));
  }
  sink(e, "\"", 1);
}

// ---------------------------------------------------------------------------------------------
// The operations

qv_status emit(qv_json_writer* w, int event, const char* text = nullptr) noexcept {
  if (w->status != 0) return w->status;
  std::uint32_t count = 0;
  if (text != nullptr) {
    const std::size_t length = std::strlen(text);
    if (length >= k_max_capacity) {
      fail_writer(w);
      return w->status;
    }
    count = static_cast<std::uint32_t>(length);
  }
  qv_json_emit(w->emitter, event, text, count);
  return w->status;
}

// The key event, when a key is given, then the value event; the value is not issued after a key
// that failed.
qv_status emit_member(qv_json_writer* w, const char* key, int event, const char* text = nullptr) noexcept {
  if (w->status != 0) return w->status;
  if (key != nullptr && emit(w, qv_json_event_key, key) != 0) return w->status;
  return emit(w, event, text);
}

qv_status op_begin_object(qv_json_writer* w) noexcept { return emit(w, qv_json_event_open_object); }

qv_status op_finish(qv_json_writer* w) noexcept {
  if (w->status != 0) return w->status;
  if (emit(w, qv_json_event_close_object) != 0) return w->status;
  w->text[w->length] = '\0';
  w->status = make_status(k_kind_writer_finished);
  return 0;
}

qv_status op_begin_member_object(qv_json_writer* w, const char* key) noexcept {
  return emit_member(w, key, qv_json_event_open_object);
}

qv_status op_end_object(qv_json_writer* w) noexcept { return emit(w, qv_json_event_close_object); }

qv_status op_begin_member_array(qv_json_writer* w, const char* key) noexcept {
  return emit_member(w, key, qv_json_event_open_array);
}

qv_status op_end_array(qv_json_writer* w) noexcept { return emit(w, qv_json_event_close_array); }

// A null text writes nothing, not even the key, so no member is left without its value.
qv_status op_put_string(qv_json_writer* w, const char* key, const char* text) noexcept {
  if (w->status != 0) return w->status;
  if (text == nullptr) return make_status(k_kind_null_argument);
  return emit_member(w, key, qv_json_event_string, text);
}

qv_status op_put_raw(qv_json_writer* w, const char* key, const char* text) noexcept {
  if (w->status != 0) return w->status;
  if (text == nullptr) return make_status(k_kind_null_argument);
  return emit_member(w, key, qv_json_event_token, text);
}

qv_status op_reset(qv_json_writer* w) noexcept {
  if (w->status != 0) return w->status;
  w->length = 0;
  if (w->text != nullptr) w->text[0] = '\0';
  std::memset(w->emitter, 0, sizeof(qv_json_emitter));
  qv_json_emitter_init(w->emitter, w);
  return 0;
}

qv_status op_send(qv_json_writer* w) noexcept { return qv::json_send(w, stdout); }

qv_status op_put_bool(qv_json_writer* w, const char* key, int value) noexcept {
  return emit_member(w, key, value != 0 ? qv_json_event_true : qv_json_event_false);
}

// put_node: a parsed node straight through the sink, without the emitter. A blank follows each
// key's colon. Keys are escaped like texts: the parser has decoded their escapes, so a key copied
// as held could end its string early and break the text. Deeply nested input is walked with an
// explicit stack, not by recursion, since the nodes may come from a page's request.

qv_status append_text(qv_json_writer* w, const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  if (length >= k_max_capacity) {
    fail_writer(w);
    return w->status;
  }
  qv_json_writer_append(w, text, static_cast<std::uint32_t>(length));
  return w->status;
}

qv_status append_escaped(qv_json_writer* w, const char* text) noexcept {
  char* escaped = nullptr;
  if (qv_json_escape(text != nullptr ? text : "", &escaped) != 0) {
    // A node cut short would leave a broken text behind: the writer fails for good.
    fail_writer(w);
    return w->status;
  }
  const qv::owned<char> owner(escaped);
  append_text(w, escaped);
  return w->status;
}

bool is_bare_delimiter(char c) noexcept { return c == ',' || c == ':' || c == ']' || c == '}'; }

void append_u_escape(std::string& out, char c) {
  static constexpr char k_hex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  out += "\\u00";
  out += k_hex[b >> 4];
  out += k_hex[b & 15];
}

// Bytes that would not read back as part of a bare token when they open it: a quote or a bracket
// would start another kind of value, a blank would be skipped.
bool opens_another_value(char c) noexcept { return c == '\'' || c == '[' || c == '{' || c == ' '; }

// A scalar's text as its kind is written back, so that parsing the output gives the same text.
// The parser keeps the backslash of an escape it does not know, so a bare token may hold a
// backslash before a delimiter ("x\}"); doubled, that backslash would free the delimiter and end
// the token early, so it stays single. A delimiter or an opening byte that a "\u" escape put into
// a bare token, and an apostrophe in a single-quoted text, are written as "\u00XX", which the
// parser decodes.
qv_status append_scalar(qv_json_writer* w, const char* text, std::uint32_t kind) noexcept {
  char* escaped = nullptr;
  if (qv_json_escape(text != nullptr ? text : "", &escaped) != 0) {
    // A node cut short would leave a broken text behind: the writer fails for good.
    fail_writer(w);
    return w->status;
  }
  const qv::owned<char> owner(escaped);
  try {
    std::string out;
    out.reserve(std::strlen(escaped));
    for (const char* p = escaped; *p != '\0'; ++p) {
      if (p[0] == '\\' && p[1] != '\0') {
        // One escape of qv_json_escape, taken whole; a doubled backslash before a bare token's
        // delimiter goes back to the single one the token held.
        if (kind == qv_json_bare && p[1] == '\\' && is_bare_delimiter(p[2])) {
          out += '\\';
          out += p[2];
          p += 2;
        } else {
          out += p[0];
          out += p[1];
          p += 1;
        }
      } else if (kind == qv_json_single_quoted && *p == '\'') {
        append_u_escape(out, *p);
      } else if (kind == qv_json_bare && (is_bare_delimiter(*p) || (p == escaped && opens_another_value(*p)))) {
        append_u_escape(out, *p);
      } else {
        out += *p;
      }
    }
    return append_text(w, out.c_str());
  } catch (const std::bad_alloc&) {
    fail_writer(w);
    return w->status;
  }
}

// The node's key (when wanted) and either its opening bracket or its whole scalar.
qv_status put_head(qv_json_writer* w, const qv_json_node* node, bool with_key) noexcept {
  if (with_key && node->key != nullptr) {
    if (append_text(w, "\"") != 0 || append_escaped(w, node->key) != 0 || append_text(w, "\": ") != 0) {
      return w->status;
    }
  }
  switch (qv::json_kind(*node)) {
    case qv_json_array: return append_text(w, "[");
    case qv_json_object: return append_text(w, "{");
    case qv_json_single_quoted:
      if (append_text(w, "'") != 0 || append_scalar(w, node->value.text, qv_json_single_quoted) != 0)
        return w->status;
      return append_text(w, "'");
    case qv_json_double_quoted:
      if (append_text(w, "\"") != 0 || append_escaped(w, node->value.text) != 0) return w->status;
      return append_text(w, "\"");
    default: return append_scalar(w, node->value.text, qv_json_bare);
  }
}

struct node_frame {
  const qv_json_node* node;
  std::uint64_t next;
};

qv_status op_put_node(qv_json_writer* w, const qv_json_node* node, int with_key) noexcept {
  if (w->status != 0) return w->status;
  if (node == nullptr) return make_status(k_kind_null_argument);
  try {
    std::vector<node_frame> open;
    if (put_head(w, node, with_key != 0) != 0) return w->status;
    if (qv::json_is_container(*node)) open.push_back({node, 0});
    while (!open.empty()) {
      node_frame& top = open.back();
      if (top.next == qv::json_count(*top.node)) {
        const bool array = qv::json_kind(*top.node) == qv_json_array;
        open.pop_back();
        if (append_text(w, array ? "]" : "}") != 0) return w->status;
        continue;
      }
      if (top.next > 0 && append_text(w, ",") != 0) return w->status;
      const qv_json_node* child = top.node->value.children[top.next++];
      // An object's children bring their keys; an array's children have none as a rule.
      if (put_head(w, child, true) != 0) return w->status;
      if (qv::json_is_container(*child)) open.push_back({child, 0});
    }
  } catch (const std::bad_alloc&) {
    fail_writer(w);
    return w->status;
  }
  return 0;
}

}  // namespace

extern "C" {

const char* const qv_json_escape_table[256] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b", "\\t", "\\n", "\\u000b", "\\f", "\\r", "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    " ", "!", "\\\"", "#", "$", "%", "&", "'",
    "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7",
    "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z", "[", "\\\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g",
    "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w",
    "x", "y", "z", "{", "|", "}", "~", "\\u007f",
    "\\u0080", "\\u0081", "\\u0082", "\\u0083", "\\u0084", "\\u0085", "\\u0086", "\\u0087",
    "\\u0088", "\\u0089", "\\u008a", "\\u008b", "\\u008c", "\\u008d", "\\u008e", "\\u008f",
    "\\u0090", "\\u0091", "\\u0092", "\\u0093", "\\u0094", "\\u0095", "\\u0096", "\\u0097",
    "\\u0098", "\\u0099", "\\u009a", "\\u009b", "\\u009c", "\\u009d", "\\u009e", "\\u009f",
    "\\u00a0", "\\u00a1", "\\u00a2", "\\u00a3", "\\u00a4", "\\u00a5", "\\u00a6", "\\u00a7",
    "\\u00a8", "\\u00a9", "\\u00aa", "\\u00ab", "\\u00ac", "\\u00ad", "\\u00ae", "\\u00af",
    "\\u00b0", "\\u00b1", "\\u00b2", "\\u00b3", "\\u00b4", "\\u00b5", "\\u00b6", "\\u00b7",
    "\\u00b8", "\\u00b9", "\\u00ba", "\\u00bb", "\\u00bc", "\\u00bd", "\\u00be", "\\u00bf",
    "\\u00c0", "\\u00c1", "\\u00c2", "\\u00c3", "\\u00c4", "\\u00c5", "\\u00c6", "\\u00c7",
    "\\u00c8", "\\u00c9", "\\u00ca", "\\u00cb", "\\u00cc", "\\u00cd", "\\u00ce", "\\u00cf",
    "\\u00d0", "\\u00d1", "\\u00d2", "\\u00d3", "\\u00d4", "\\u00d5", "\\u00d6", "\\u00d7",
    "\\u00d8", "\\u00d9", "\\u00da", "\\u00db", "\\u00dc", "\\u00dd", "\\u00de", "\\u00df",
    "\\u00e0", "\\u00e1", "\\u00e2", "\\u00e3", "\\u00e4", "\\u00e5", "\\u00e6", "\\u00e7",
    "\\u00e8", "\\u00e9", "\\u00ea", "\\u00eb", "\\u00ec", "\\u00ed", "\\u00ee", "\\u00ef",
    "\\u00f0", "\\u00f1", "\\u00f2", "\\u00f3", "\\u00f4", "\\u00f5", "\\u00f6", "\\u00f7",
    "\\u00f8", "\\u00f9", "\\u00fa", "\\u00fb", "\\u00fc", "\\u00fd", "\\u00fe", "\\u00ff",
};

const qv_json_writer qv_json_writer_template = {
    .text = nullptr,
    .capacity = 0,
    .length = 0,
    .emitter = nullptr,
    .status = 0,
    .begin_object = op_begin_object,
    .finish = op_finish,
    .begin_member_object = op_begin_member_object,
    .end_object = op_end_object,
    .begin_member_array = op_begin_member_array,
    .end_array = op_end_array,
    .put_string = op_put_string,
    .put_raw = op_put_raw,
    .reset = op_reset,
    .send = op_send,
    .put_bool = op_put_bool,
    .put_node = op_put_node,
};

qv_status qv_json_writer_new(qv_json_writer** out) noexcept {
  auto* w = static_cast<qv_json_writer*>(std::malloc(sizeof(qv_json_writer)));
  auto* e = static_cast<qv_json_emitter*>(std::calloc(1, sizeof(qv_json_emitter)));
  if (w == nullptr || e == nullptr) {
    std::free(w);
    std::free(e);
    return make_status(k_kind_memory_short);
  }
  *w = qv_json_writer_template;
  w->emitter = e;
  if (const int result = qv_json_emitter_init(e, w); result != 0) {
    qv_json_writer_free(w);
    return make_status_crt(k_kind_emitter_init, result);
  }
  *out = w;
  return 0;
}

void qv_json_writer_free(qv_json_writer* writer) noexcept {
  if (writer == nullptr) return;
  std::free(writer->text);
  if (writer->emitter != nullptr) {
    std::memset(writer->emitter, 0, sizeof(qv_json_emitter));
    std::free(writer->emitter);
  }
  std::free(writer);
}

// The sink. The text stays NUL-terminated after every append, so it can be read or sent at any
// moment; a growth failure releases the text and sticks.
int qv_json_writer_append(void* context, const void* bytes, std::uint32_t count) noexcept {
  auto* w = static_cast<qv_json_writer*>(context);
  if (w->status != 0) return static_cast<int>(w->status & 0x7fffffffu);
  if (std::uint64_t{w->length} + count + 1 > w->capacity && !grow(w, count)) {
    fail_writer(w);
    return static_cast<int>(w->status);
  }
  if (count > 0) std::memcpy(w->text + w->length, bytes, count);
  w->length += count;
  w->text[w->length] = '\0';
  return 0;
}

int qv_json_emitter_init(qv_json_emitter* emitter, qv_json_writer* writer) noexcept {
  emitter->sink = qv_json_writer_append;
  emitter->context = writer;
  emitter->after_key = 0;
  emitter->just_opened = 1;
  return 0;
}

int qv_json_emit(qv_json_emitter* e, int event, const void* bytes, std::uint32_t count) noexcept {
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (data == nullptr) count = 0;
  // The first item after an opening bracket, a value after its key and every closing bracket go
  // without a comma; every other item is preceded by exactly one.
  const bool closing = event == qv_json_event_close_array || event == qv_json_event_close_object;
  if (e->just_opened == 0 && e->after_key == 0 && !closing) sink(e, ",", 1);
  e->just_opened = 0;
  e->after_key = 0;
  switch (event) {
    case qv_json_event_open_array:
      sink(e, "[", 1);
      e->just_opened = 1;
      break;
    case qv_json_event_open_object:
      sink(e, "{", 1);
      e->just_opened = 1;
      break;
    case qv_json_event_close_array: sink(e, "]", 1); break;
    case qv_json_event_close_object: sink(e, "}", 1); break;
    case qv_json_event_token:
    case qv_json_event_token_same: e->sink(e->context, data, count); break;
    case qv_json_event_string: quote_string(e, data, count); break;
    case qv_json_event_key:
      quote_string(e, data, count);
      sink(e, ":", 1);
      e->after_key = 1;
      break;
    case qv_json_event_true: sink(e, "true", 4); break;
    case qv_json_event_false: sink(e, "false", 5); break;
    case qv_json_event_null: sink(e, "null", 4); break;
    case qv_json_event_byte_string: quote_bytes(e, data, count); break;
    default: break;
  }
  return 0;
}

// The seven two-character escapes; other control bytes become "\u00XX" so that a text whose
// escapes the parser decoded is written back as valid JSON. Bytes 0x7F-0xFF pass unchanged.
qv_status qv_json_escape(const char* text, char** out) noexcept {
  std::size_t size = 1;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
      size += 2;
    } else {
      size += b < 0x20 ? 6 : 1;
    }
  }
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy == nullptr) return make_status(k_kind_memory_short);
  char* o = copy;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b == '"' || b == '\\' || b < 0x20) {
      const char* entry = qv_json_escape_table[b];  // the table agrees for these bytes
      const std::size_t n = std::strlen(entry);
      std::memcpy(o, entry, n);
      o += n;
    } else {
      *o++ = static_cast<char>(b);
    }
  }
  *o = '\0';
  *out = copy;
  return 0;
}

}  // extern "C"

namespace qv {

// The browser message frame, send side: 4 bytes of length, least significant first, then the
// text. The text is NUL-terminated after every append, so this is safe at any point.
qv_status json_send(qv_json_writer* w, std::FILE* out) noexcept {
  if (w->text == nullptr) return make_status(k_kind_state);
  const std::size_t n = std::strlen(w->text);
  if (n >= k_max_send) return make_status(k_kind_send_size);
  const unsigned char header[4] = {
      static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  if (std::fwrite(header, 1, 4, out) < 4) return make_status(k_kind_short_write);
  if (n == 0) return make_status(k_kind_send_size);
  if (std::fwrite(w->text, 1, n, out) < n) return make_status(k_kind_short_write);
  // The stream may only have buffered the frame: a reader that went away (EPIPE) or a full
  // output (ENOSPC) shows when it is flushed, and a frame that did not leave was not sent.
  if (std::fflush(out) != 0) return make_status(k_kind_short_write);
  return 0;
}

}  // namespace qv
