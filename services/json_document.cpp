#include "services/json_document.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

using qv::k_kind_end_of_input;
using qv::k_kind_file;
using qv::k_kind_format;
using qv::k_kind_json_syntax;
using qv::k_kind_memory_short;
using qv::k_kind_null_argument;
using qv::k_kind_state;
using qv::make_status;
using qv::make_status_crt;

// The smallest power of two strictly greater than n, or 0 when it does not fit.
std::size_t next_power_above(std::size_t n) noexcept {
  std::size_t p = 1;
  while (p <= n) {
    if (p > std::numeric_limits<std::size_t>::max() / 2) return 0;
    p <<= 1;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Filling and saving

qv_status doc_load_file(qv_json_document* doc, const char* path) noexcept {
  if (doc->text != nullptr) return make_status(k_kind_state);
  if (path == nullptr) return make_status(k_kind_null_argument);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return make_status_crt(k_kind_file, errno);

  char* buffer = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  qv_status status = 0;
  char piece[512];
  for (;;) {
    const std::size_t got = std::fread(piece, 1, sizeof piece, file);
    if (got > 0) {
      const std::size_t needed = length + got;
      if (needed + 1 > capacity) {
        const std::size_t grown = next_power_above(needed);
        char* bigger = grown == 0 ? nullptr : static_cast<char*>(std::realloc(buffer, grown));
        if (bigger == nullptr) {
          status = make_status(k_kind_memory_short);
          break;
        }
        buffer = bigger;
        capacity = grown;
      }
      std::memcpy(buffer + length, piece, got);
      length = needed;
    }
    if (got < sizeof piece) {
      if (std::ferror(file)) status = make_status_crt(k_kind_file, std::ferror(file));
      break;
    }
  }
  std::fclose(file);
  if (status == 0 && buffer == nullptr) {  // an empty file gives the empty text
    buffer = static_cast<char*>(std::malloc(1));
    if (buffer == nullptr) status = make_status(k_kind_memory_short);
  }
  if (status != 0) {
    std::free(buffer);
    return status;
  }
  buffer[length] = '\0';
  doc->text = buffer;
  return 0;
}

qv_status doc_read_message(qv_json_document* doc) noexcept { return qv::json_read_message(doc, stdin); }

qv_status doc_set_text(qv_json_document* doc, const char* format, ...) noexcept {
  if (doc->text != nullptr) return make_status(k_kind_state);
  if (format == nullptr) return make_status(k_kind_null_argument);

  const std::size_t size = std::strlen(format) + 512;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return make_status(k_kind_memory_short);

  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);

  qv_status status = 0;
  if (n <= 0) {
    status = make_status(k_kind_format);  // an empty result is a failure as well
  } else if (static_cast<std::size_t>(n) >= size) {
    // The text and its NUL did not fit: format once more into a buffer of the exact size.
    std::free(buffer);
    const std::size_t exact = static_cast<std::size_t>(n) + 1;
    buffer = static_cast<char*>(std::malloc(exact));
    if (buffer == nullptr) {
      status = make_status(k_kind_memory_short);
    } else if (std::vsnprintf(buffer, exact, format, again) != n) {
      status = make_status(k_kind_format);
    }
  }
  va_end(again);
  if (status != 0) {
    std::free(buffer);
    return status;
  }
  doc->text = buffer;
  return 0;
}

qv_status doc_save_file(qv_json_document* doc, const char* path) noexcept {
  if (doc->text == nullptr) return make_status(k_kind_state);
  if (path == nullptr) return make_status(k_kind_null_argument);
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return make_status_crt(k_kind_file, errno);
  const std::size_t length = std::strlen(doc->text);
  qv_status status = 0;
  // The stream buffers what fwrite takes: a full disk shows only when the buffer is flushed, and
  // a file that did not get the text must not be reported as saved.
  if (std::fwrite(doc->text, 1, length, file) < length || std::fflush(file) != 0) {
    status = make_status_crt(k_kind_file, std::ferror(file));
  }
  if (std::fclose(file) != 0 && status == 0) status = make_status_crt(k_kind_file, errno);
  return status;
}

qv_status doc_parse(qv_json_document* doc) noexcept {
  if (doc->text == nullptr || doc->tree != nullptr) return make_status(k_kind_state);
  auto* tree = static_cast<qv_json_tree*>(std::calloc(1, sizeof(qv_json_tree)));
  if (tree == nullptr) return make_status(k_kind_memory_short);
  int error = 0;
  tree->nodes = qv_json_parse_tree(doc->text, &tree->node_count, &error);
  if (error != qv_json_ok) {
    qv_json_tree_free(tree);
    return make_status(error == qv_json_memory_short ? k_kind_memory_short : k_kind_json_syntax);
  }
  doc->tree = tree;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups

qv_json_node* child_at(const qv_json_node* node, long long index) noexcept {
  if (node == nullptr || !qv::json_is_container(*node)) return nullptr;
  if (index < 0 || static_cast<std::uint64_t>(index) >= qv::json_count(*node)) return nullptr;
  return node->value.children[index];
}

qv_json_node* doc_get_path(qv_json_document* doc, int count, ...) noexcept {
  if (doc->tree == nullptr || doc->tree->nodes == nullptr) return nullptr;
  std::va_list elements;
  va_start(elements, count);
  qv_json_node* found = qv_json_node_by_path_v(doc->tree->nodes, count, elements);
  va_end(elements);
  return found;
}

qv_json_node* doc_get_key(const qv_json_node* node, const char* key) noexcept {
  return qv_json_node_by_key(node, key);
}

qv_json_node* doc_get_index(const qv_json_node* node, int index) noexcept { return child_at(node, index); }

// ---------------------------------------------------------------------------------------------
// The parser

// Stack markers; every other stack entry is a node index.
constexpr std::int32_t k_open_array = -1;
constexpr std::int32_t k_open_object = -2;
constexpr std::int32_t k_key_pending = -3;

void free_node_contents(qv_json_node& node) noexcept {
  std::free(node.key);
  if (qv::json_is_container(node)) {
    std::free(node.value.children);
  } else {
    std::free(node.value.text);
  }
}

// A closed container: its children are recorded as node indices while the node array still
// moves, and become pointers once parsing is done.
struct closed_container {
  std::int32_t node;
  std::size_t first;  // into the parser's child index list
  std::size_t count;
};

class json_parser {
 public:
  explicit json_parser(const char* text) : text_(text) {}
  ~json_parser() {
    for (qv_json_node& node : nodes_) free_node_contents(node);
  }
  json_parser(const json_parser&) = delete;
  json_parser& operator=(const json_parser&) = delete;

  // Runs the main loop. A failed malloc gives qv_json_memory_short; the containers' own
  // allocation failures surface as std::bad_alloc, which qv_json_parse_tree turns into the same.
  int run();
  // Hands the finished node array over; null with *error = qv_json_memory_short when the arrays
  // cannot be allocated (every node then stays with the parser, which frees it).
  qv_json_node* release(std::int32_t* node_count, int* error);

 private:
  bool is_node(std::size_t position) const { return stack_[position] >= 0; }
  bool key_pending() const { return stack_.size() >= 2 && stack_.back() == k_key_pending; }
  qv_json_node& node_at(std::int32_t index) { return nodes_[static_cast<std::size_t>(index)]; }

  int new_node(std::int32_t* index);
  int open_container(std::int32_t marker);
  int close_container(std::int32_t marker, bool* done);
  int colon();
  int scalar();
  std::size_t scan_scalar(char quote, std::size_t from, bool* terminated) const;

  const char* text_;
  std::size_t pos_ = 0;
  std::vector<qv_json_node> nodes_;
  std::vector<std::int32_t> stack_;
  std::vector<closed_container> containers_;
  std::vector<std::int32_t> child_indices_;
};

int json_parser::new_node(std::int32_t* index) {
  if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return qv_json_too_large;
  }
  if (nodes_.empty()) nodes_.reserve(4);
  nodes_.push_back(qv_json_node{});
  *index = static_cast<std::int32_t>(nodes_.size() - 1);
  return qv_json_ok;
}

int json_parser::open_container(std::int32_t marker) {
  if (key_pending()) {
    // A named container: the scalar written before the ":" becomes this container, and its text
    // becomes the container's key when it closes.
    stack_.back() = marker;
    return qv_json_ok;
  }
  std::int32_t index = 0;
  if (int error = new_node(&index)) return error;
  stack_.push_back(index);
  stack_.push_back(marker);
  return qv_json_ok;
}

int json_parser::close_container(std::int32_t marker, bool* done) {
  // Only the nearest open marker may be closed: a bracket whose opener lies below another open
  // container or a pending key would otherwise take that marker for a child.
  std::size_t s = stack_.size();
  while (s > 0 && is_node(s - 1)) --s;
  if (s == 0 || stack_[s - 1] != marker) return qv_json_bad_close;
  --s;  // the marker's position
  if (s == 0 || !is_node(s - 1)) return qv_json_bad_close;

  const std::int32_t index = stack_[s - 1];
  qv_json_node& node = node_at(index);
  // The key becomes the container's current text: null for an unnamed container, the scalar
  // before the ":" for a named one.
  std::free(node.key);
  node.key = node.value.text;
  node.value.text = nullptr;
  node.kind_count = marker == k_open_array ? qv_json_array : qv_json_object;

  const closed_container record{index, child_indices_.size(), stack_.size() - (s + 1)};
  child_indices_.insert(child_indices_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(s + 1), stack_.end());
  containers_.push_back(record);
  stack_.resize(s);
  *done = s == 1;  // the first value of the text is complete; the rest is not read
  return qv_json_ok;
}

int json_parser::colon() {
  // A key must be a scalar: a ":" after a marker, after a closed container or after another ":"
  // has nothing to name.
  if (stack_.empty() || !is_node(stack_.size() - 1)) return qv_json_bad_colon;
  if (qv::json_is_container(node_at(stack_.back()))) return qv_json_bad_colon;
  stack_.push_back(k_key_pending);
  return qv_json_ok;
}

// Returns the end of the scalar starting at from: before the closing quote for a quoted one,
// before the delimiter for a bare token. A backslash steps over the character after it, never
// over the end of the text.
std::size_t json_parser::scan_scalar(char quote, std::size_t from, bool* terminated) const {
  std::size_t i = from;
  for (;;) {
    const char c = text_[i];
    if (c == '\0') break;
    if (quote != '\0') {
      if (c == quote) break;
    } else if (c == '\n' || c == ',' || c == ':' || c == ']' || c == '}') {
      break;
    }
    i += (c == '\\' && text_[i + 1] != '\0') ? 2 : 1;
  }
  *terminated = quote == '\0' || text_[i] == quote;
  return i;
}

int json_parser::scalar() {
  std::int32_t index = 0;
  if (key_pending()) {
    stack_.pop_back();
    index = stack_.back();
  } else {
    if (int error = new_node(&index)) return error;
    stack_.push_back(index);
  }

  const char c = text_[pos_];
  const bool quoted = c == '"' || c == '\'';
  const std::size_t start = quoted ? pos_ + 1 : pos_;
  bool terminated = false;
  const std::size_t end = scan_scalar(quoted ? c : '\0', start, &terminated);
  if (!terminated) return qv_json_unterminated;
  pos_ = quoted ? end + 1 : end;

  const std::size_t length = end - start;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return qv_json_memory_short;
  std::memcpy(copy, text_ + start, length);
  copy[length] = '\0';
  if (qv_json_unescape(copy) < 0) {
    std::free(copy);
    return qv_json_bad_escape;
  }

  qv_json_node& node = node_at(index);
  if (node.value.text != nullptr) {
    // The node already held a scalar before the ":": that text becomes its key.
    std::free(node.key);
    node.key = node.value.text;
  }
  node.value.text = copy;
  const std::uint64_t count_bits = node.kind_count & ~std::uint64_t{7};
  node.kind_count = count_bits | (c == '"' ? qv_json_double_quoted : c == '\'' ? qv_json_single_quoted : qv_json_bare);
  return qv_json_ok;
}

int json_parser::run() {
  stack_.reserve(4);
  for (;;) {
    while (text_[pos_] != '\0' && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    const char c = text_[pos_];
    if (c == '\0') break;
    int error = qv_json_ok;
    bool done = false;
    switch (c) {
      case ',':  // commas are optional everywhere
        ++pos_;
        break;
      case '[':
      case '{':
        ++pos_;
        error = open_container(c == '[' ? k_open_array : k_open_object);
        break;
      case ']':
      case '}':
        ++pos_;
        error = close_container(c == ']' ? k_open_array : k_open_object, &done);
        break;
      case ':':
        ++pos_;
        error = colon();
        break;
      default:
        error = scalar();
        break;
    }
    // Memory running short is that, whatever the text looked like so far.
    if (error == qv_json_memory_short) return error;
    if (error != qv_json_ok) return stack_.size() == 1 ? error : qv_json_not_one_value;
    if (done) break;
  }
  return stack_.size() == 1 ? qv_json_ok : qv_json_not_one_value;
}

qv_json_node* json_parser::release(std::int32_t* node_count, int* error) {
  const std::size_t count = nodes_.size();
  auto* nodes = static_cast<qv_json_node*>(std::malloc(count * sizeof(qv_json_node)));
  if (nodes == nullptr) {
    *error = qv_json_memory_short;
    return nullptr;
  }
  // Children arrays first, while a failure can still leave every node with the parser.
  std::vector<qv_json_node**> arrays(containers_.size(), nullptr);
  for (std::size_t i = 0; i < containers_.size(); ++i) {
    if (containers_[i].count == 0) continue;
    arrays[i] = static_cast<qv_json_node**>(std::malloc(containers_[i].count * sizeof(qv_json_node*)));
    if (arrays[i] == nullptr) {
      for (qv_json_node** a : arrays) std::free(a);
      std::free(nodes);
      *error = qv_json_memory_short;
      return nullptr;
    }
  }
  std::memcpy(nodes, nodes_.data(), count * sizeof(qv_json_node));
  nodes_.clear();
  for (std::size_t i = 0; i < containers_.size(); ++i) {
    const closed_container& record = containers_[i];
    qv_json_node& node = nodes[record.node];
    for (std::size_t k = 0; k < record.count; ++k) {
      arrays[i][k] = &nodes[child_indices_[record.first + k]];
    }
    node.value.children = arrays[i];
    node.kind_count = (node.kind_count & 7u) | (static_cast<std::uint64_t>(record.count) << 3);
  }
  *node_count = static_cast<std::int32_t>(count);
  return nodes;
}

// ---------------------------------------------------------------------------------------------
// Unescaping

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hexadecimal digits after "\u" at text; -1 when they are not all there.
long read_hex4(const char* text) noexcept {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(text[i]);  // stops at the NUL, which is no digit
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::size_t put_utf8(char* out, unsigned long code) noexcept {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// Decodes the \u escape at in (which points at the backslash) into out. Returns the number of
// input bytes consumed, or 0 when the escape is malformed: missing digits, a lone or reversed
// surrogate (RFC 8259 section 7 writes characters beyond the BMP as a surrogate pair), or U+0000,
// which would end the NUL-terminated text and silently cut what a page asked for.
std::size_t decode_u_escape(const char* in, char* out, std::size_t* written) noexcept {
  const long first = read_hex4(in + 2);
  if (first <= 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;
  if (first < 0xD800 || first > 0xDBFF) {
    *written = put_utf8(out, static_cast<unsigned long>(first));
    return 6;
  }
  if (in[6] != '\\' || in[7] != 'u') return 0;
  const long second = read_hex4(in + 8);
  if (second < 0xDC00 || second > 0xDFFF) return 0;
  const unsigned long code = 0x10000 + ((static_cast<unsigned long>(first) - 0xD800) << 10) +
                             (static_cast<unsigned long>(second) - 0xDC00);
  *written = put_utf8(out, code);
  return 12;
}

char simple_escape(char c) noexcept {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Exported functions

extern "C" {

const qv_json_document qv_json_document_template = {
    .tree = nullptr,
    .text = nullptr,
    .load_file = doc_load_file,
    .read_message = doc_read_message,
    .set_text = doc_set_text,
    .save_file = doc_save_file,
    .parse = doc_parse,
    .get_path = doc_get_path,
    .get_key = doc_get_key,
    .get_index = doc_get_index,
};

qv_status qv_json_document_new(qv_json_document** out) noexcept {
  auto* doc = static_cast<qv_json_document*>(std::malloc(sizeof(qv_json_document)));
  if (doc == nullptr) return make_status(k_kind_memory_short);
  *doc = qv_json_document_template;
  *out = doc;
  return 0;
}

void qv_json_document_free(qv_json_document* doc) noexcept {
  if (doc == nullptr) return;
  std::free(doc->text);
  qv_json_tree_free(doc->tree);
  std::free(doc);
}

qv_json_node* qv_json_parse_tree(const char* text, std::int32_t* node_count, int* error) noexcept {
  *node_count = 0;
  try {
    json_parser parser(text);
    *error = parser.run();
    if (*error != qv_json_ok) return nullptr;  // the parser frees what it made
    qv_json_node* nodes = parser.release(node_count, error);
    if (nodes == nullptr) *node_count = 0;
    return nodes;
  } catch (const std::bad_alloc&) {
    *error = qv_json_memory_short;
    *node_count = 0;
    return nullptr;
  }
}

int qv_json_unescape(char* text) noexcept {
  const char* in = text;
  char* out = text;
  while (*in != '\0') {
    if (in[0] != '\\') {
      *out++ = *in++;
      continue;
    }
    if (in[1] == 'u') {
      std::size_t written = 0;
      const std::size_t consumed = decode_u_escape(in, out, &written);
      if (consumed == 0) return -1;
      in += consumed;
      out += written;  // never more than consumed, so the copy stays behind the reading
      continue;
    }
    if (const char byte = simple_escape(in[1]); byte != '\0') {
      *out++ = byte;
      in += 2;
      continue;
    }
    // Any other escape ("\/", "\'", a backslash at the end) keeps its backslash, and the
    // character after it is handled like any other.
    *out++ = *in++;
  }
  *out = '\0';
  const std::size_t length = static_cast<std::size_t>(out - text);
  return length > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(length);
}

void qv_json_tree_free(qv_json_tree* tree) noexcept {
  if (tree == nullptr) return;
  if (tree->nodes != nullptr) {
    for (std::int32_t i = 0; i < tree->node_count; ++i) free_node_contents(tree->nodes[i]);
    std::free(tree->nodes);
  }
  std::free(tree);
}

qv_json_node* qv_json_node_by_key(const qv_json_node* node, const char* key) noexcept {
  if (node == nullptr || key == nullptr || !qv::json_is_container(*node)) return nullptr;
  const std::uint64_t count = qv::json_count(*node);
  for (std::uint64_t i = 0; i < count; ++i) {
    qv_json_node* child = node->value.children[i];
    if (child->key != nullptr && std::strcmp(child->key, key) == 0) return child;
  }
  return nullptr;
}

qv_json_node* qv_json_node_by_path_v(const qv_json_node* node, int count, std::va_list elements) noexcept {
  for (int i = 0; node != nullptr && i < count; ++i) {
    const std::uint32_t kind = qv::json_kind(*node);
    if (kind == qv_json_object) {
      node = qv_json_node_by_key(node, va_arg(elements, const char*));
    } else if (kind == qv_json_array) {
      node = child_at(node, va_arg(elements, int));
    } else {
      break;  // a scalar ends the walk; the remaining elements are ignored
    }
  }
  return const_cast<qv_json_node*>(node);
}

qv_json_node* qv_json_node_by_path(const qv_json_node* node, int count, ...) noexcept {
  std::va_list elements;
  va_start(elements, count);
  qv_json_node* found = qv_json_node_by_path_v(node, count, elements);
  va_end(elements);
  return found;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// The browser message frame, read side: a 4-byte little-endian length, then that many bytes.

namespace qv {

namespace {

// The body grows as bytes arrive instead of being allocated for the announced length at once,
// so a frame that claims gigabytes and ends early costs no more than what it carried.
constexpr std::size_t k_frame_chunk = std::size_t{1} << 16;

}  // namespace

qv_status json_read_message(qv_json_document* doc, std::FILE* in) noexcept {
  std::uint32_t refused = 0;
  return json_read_message(doc, in, 0xFFFFFFFFu, &refused);
}

qv_status json_read_message(qv_json_document* doc, std::FILE* in, std::uint32_t limit,
                            std::uint32_t* refused) noexcept {
  *refused = 0;
  if (doc->text != nullptr) return make_status(k_kind_state);
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = std::getc(in);
    if (byte == EOF) return make_status(k_kind_end_of_input);
    n |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  if (n > limit) {
    *refused = n;
    return make_status(k_kind_memory_short);
  }
  if (n == 0xFFFFFFFFu) return make_status(k_kind_memory_short);  // n + 1 does not fit in 32 bits

  const std::size_t total = static_cast<std::size_t>(n) + 1;
  std::size_t capacity = total < k_frame_chunk ? total : k_frame_chunk;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  if (buffer == nullptr) return make_status(k_kind_memory_short);
  std::size_t length = 0;
  while (length < n) {
    if (length + 1 == capacity) {
      const std::size_t grown = capacity > total / 2 ? total : capacity * 2;
      char* bigger = static_cast<char*>(std::realloc(buffer, grown));
      if (bigger == nullptr) {
        std::free(buffer);
        return make_status(k_kind_memory_short);
      }
      buffer = bigger;
      capacity = grown;
    }
    const std::size_t got = std::fread(buffer + length, 1, capacity - 1 - length, in);
    if (got == 0) {
      // A body shorter than its length is end of input, not a text padded with filler.
      std::free(buffer);
      return make_status(k_kind_end_of_input);
    }
    length += got;
  }
  buffer[length] = '\0';
  doc->text = buffer;
  return 0;
}

bool json_skip_bytes(std::FILE* in, std::uint64_t count) noexcept {
  char piece[4096];
  while (count > 0) {
    const std::size_t want = count < sizeof piece ? static_cast<std::size_t>(count) : sizeof piece;
    const std::size_t got = std::fread(piece, 1, want, in);
    if (got == 0) return false;
    count -= got;
  }
  return true;
}

}  // namespace qv
