#include "services/json_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// ---------------------------------------------------------------------------------------------
// Unescaping

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hexadecimal digits after "\u" at text, of which available bytes remain; -1 when
// they are not all there.
long read_hex4(const char* text, std::size_t available) noexcept {
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = i < available ? hex_digit(text[i]) : -1;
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

// Decodes the \u escape at in (which points at the backslash, with available bytes from there)
// into out. Returns the number of input bytes consumed, or 0 when the escape is malformed: missing
// digits, a lone or reversed surrogate (RFC 8259 section 7 writes characters beyond the BMP as a
// surrogate pair), or U+0000, which would end the NUL-terminated text and silently cut what a page
// asked for.
std::size_t decode_u_escape(const char* in, std::size_t available, char* out, std::size_t* written) noexcept {
  const long first = read_hex4(in + 2, available - 2);
  if (first <= 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;
  if (first < 0xD800 || first > 0xDBFF) {
    *written = put_utf8(out, static_cast<unsigned long>(first));
    return 6;
  }
  if (available < 8 || in[6] != '\\' || in[7] != 'u') return 0;
  const long second = read_hex4(in + 8, available - 8);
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

// The length bytes at src unescaped into out (no NUL is written), or only measured when out is
// null. Returns the unescaped length, or -1 for a malformed \u escape. out may be src itself: the
// output never runs ahead of the input.
std::int64_t unescape_span(const char* src, std::size_t length, char* out) noexcept {
  char scratch[4];
  std::size_t in = 0;
  std::size_t written = 0;
  const auto at = [&]() noexcept { return out != nullptr ? out + written : scratch; };
  while (in < length) {
    if (src[in] != '\\') {
      if (out != nullptr) out[written] = src[in];
      ++written;
      ++in;
      continue;
    }
    const char next = in + 1 < length ? src[in + 1] : '\0';
    if (next == 'u') {
      std::size_t n = 0;
      const std::size_t consumed = decode_u_escape(src + in, length - in, at(), &n);
      if (consumed == 0) return -1;
      in += consumed;
      written += n;  // never more than consumed, so the copy stays behind the reading
      continue;
    }
    if (const char byte = simple_escape(next); byte != '\0') {
      if (out != nullptr) out[written] = byte;
      ++written;
      in += 2;
      continue;
    }
    // Any other escape ("\/", "\'", a backslash at the end) keeps its backslash, and the
    // character after it is handled like any other.
    if (out != nullptr) out[written] = '\\';
    ++written;
    ++in;
  }
  return static_cast<std::int64_t>(written);
}

// ---------------------------------------------------------------------------------------------
// The parser
//
// Frames from web pages reach it through the extension, so what a parse holds must stay a small
// multiple of its text whatever the text's shape. The tree is therefore built in one block whose
// size a first pass over the text counts: nothing grows by doubling, no index lists stand beside
// the nodes, and no scalar costs a heap allocation of its own. The block holds, in order, the
// node array, the children arrays, the texts of no or one byte (each held once and shared by all
// the nodes whose text it is) and every longer text; qv_json_tree_free releases it whole. Both
// passes walk the text with the same grammar, the first counting and the second building, so
// they cannot differ on where a text fails. A parse in place leaves its long quoted texts where
// they lie in the text, which the building pass writes behind itself; the block holds the rest.

// More containers open at once than any document of this system nests; a deeper text is
// refused rather than held.
constexpr std::uint32_t k_max_depth = 10000;

// What stands on top of the parser's stack; the grammar looks no further down. The stack itself
// is not kept: the open containers' kinds are a bit each, and their pending children wait in the
// block (below).
enum class top_entry : std::uint8_t { empty, marker, key_pending, scalar, container };

// What the first pass counts.
struct tree_size {
  std::uint64_t nodes = 0;
  std::uint64_t long_text_bytes = 0;  // texts of two bytes or more, with their NULs
  std::uint64_t short_texts[4] = {};  // bit b: a text that is the single byte b; bit 0: the empty text
};

// Where the second pass builds. The children arrays fill the slots from the front, while the
// nodes whose container is still open wait from the back: each node is in one of the two or in
// neither, and every node but the root ends in a children array, so node count - 1 slots hold
// both at all times.
struct tree_block {
  qv_json_node* nodes = nullptr;
  qv_json_node** slots = nullptr;
  std::size_t finished = 0;  // slots taken by children arrays
  std::size_t waiting = 0;   // the first slot of the waiting nodes, the last one made first
  char* short_texts = nullptr;
  std::uint16_t short_at[256] = {};
  char* long_texts = nullptr;  // where the next longer text goes
};

bool has_bit(const std::uint64_t* bits, std::uint32_t b) noexcept { return ((bits[b / 64] >> (b % 64)) & 1u) != 0; }
void set_bit(std::uint64_t* bits, std::uint32_t b, bool on) noexcept {
  const std::uint64_t mask = std::uint64_t{1} << (b % 64);
  bits[b / 64] = on ? bits[b / 64] | mask : bits[b / 64] & ~mask;
}

class json_parser {
 public:
  // Counts into size when block is null; builds into block otherwise. Both passes of one parse
  // are given the same in_place, so that they agree on which texts the block holds.
  json_parser(const char* text, tree_size* size, tree_block* block,
              qv::json_in_place_texts in_place = {}) noexcept
      : text_(text), size_(size), block_(block), in_place_(in_place) {}

  int run() noexcept;
  std::uint64_t node_count() const noexcept { return nodes_; }

 private:
  // The stack holds exactly one entry: a single top-level value, nothing open or pending.
  bool single_entry() const noexcept { return depth_ == 0 && bottom_ == 1 && top_ != top_entry::key_pending; }
  // The node on top of the stack (building only; the top is a node).
  qv_json_node* top_node() const noexcept {
    return depth_ == 0 ? &block_->nodes[0] : block_->slots[block_->waiting];
  }

  int new_node(qv_json_node** made) noexcept;
  int open_container(bool array) noexcept;
  int close_container(bool array, bool* done) noexcept;
  int colon() noexcept;
  int scalar() noexcept;
  std::size_t scan_scalar(char quote, std::size_t from, bool* terminated) const noexcept;
  char* store_text(std::size_t start, std::size_t length, std::int64_t unescaped,
                   bool quoted) noexcept;

  const char* text_;
  tree_size* size_;
  tree_block* block_;
  qv::json_in_place_texts in_place_;
  std::size_t pos_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t bottom_ = 0;  // node entries below every open container
  std::uint32_t depth_ = 0;   // open containers
  top_entry top_ = top_entry::empty;
  std::uint64_t open_arrays_[(k_max_depth + 63) / 64] = {};  // bit d: the container open at depth d is an array
  // The innermost open container's node (building only). While open, its count bits count the
  // children waiting for it and its key holds the enclosing open container's node, or null.
  qv_json_node* open_ = nullptr;
};

// Makes a node and pushes it as the top entry.
int json_parser::new_node(qv_json_node** made) noexcept {
  if (nodes_ >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return qv_json_too_large;
  qv_json_node* node = nullptr;
  if (block_ != nullptr) {
    node = &block_->nodes[nodes_];
    *node = qv_json_node{};
  }
  ++nodes_;
  if (depth_ == 0) {
    ++bottom_;  // only node 0 stays there in a text that parses
  } else if (block_ != nullptr) {
    open_->kind_count += 8;
    block_->slots[--block_->waiting] = node;
  }
  top_ = top_entry::scalar;
  *made = node;
  return qv_json_ok;
}

int json_parser::open_container(bool array) noexcept {
  if (depth_ == k_max_depth) return qv_json_too_deep;
  qv_json_node* node = nullptr;
  if (top_ == top_entry::key_pending) {
    // A named container: the scalar written before the ":" becomes this container, and its text
    // becomes the container's key when it closes; a key it had before is dropped.
    if (block_ != nullptr) node = top_node();
  } else if (int error = new_node(&node)) {
    return error;
  }
  if (block_ != nullptr) {
    node->key = reinterpret_cast<char*>(open_);
    node->kind_count = 0;
    open_ = node;
  }
  set_bit(open_arrays_, depth_, array);
  ++depth_;
  top_ = top_entry::marker;
  return qv_json_ok;
}

int json_parser::close_container(bool array, bool* done) noexcept {
  // Only the nearest open marker may be closed: a bracket whose opener lies below another open
  // container or a pending key would otherwise take that marker for a child.
  if (top_ == top_entry::key_pending || depth_ == 0 || has_bit(open_arrays_, depth_ - 1) != array) {
    return qv_json_bad_close;
  }
  --depth_;
  if (block_ != nullptr) {
    tree_block& b = *block_;
    qv_json_node* node = open_;
    const std::size_t count = static_cast<std::size_t>(qv::json_count(*node));
    // The waiting children, the last one made first, become the children array in text order.
    qv_json_node** children = nullptr;
    if (count > 0) {
      std::reverse(b.slots + b.waiting, b.slots + b.waiting + count);
      children = b.slots + b.finished;
      std::memmove(children, b.slots + b.waiting, count * sizeof(qv_json_node*));
      b.finished += count;
      b.waiting += count;
    }
    open_ = reinterpret_cast<qv_json_node*>(node->key);
    // The key becomes the container's current text: null for an unnamed container, the scalar
    // before the ":" for a named one.
    node->key = node->value.text;
    node->value.children = children;
    node->kind_count = (static_cast<std::uint64_t>(count) << 3) | (array ? qv_json_array : qv_json_object);
  }
  top_ = top_entry::container;
  *done = depth_ == 0 && bottom_ == 1;  // the first value of the text is complete; the rest is not read
  return qv_json_ok;
}

int json_parser::colon() noexcept {
  // A key must be a scalar: a ":" after a marker, after a closed container or after another ":"
  // has nothing to name.
  if (top_ != top_entry::scalar) return qv_json_bad_colon;
  top_ = top_entry::key_pending;
  return qv_json_ok;
}

// Returns the end of the scalar starting at from: before the closing quote for a quoted one,
// before the delimiter for a bare token. A backslash steps over the character after it, never
// over the end of the text.
std::size_t json_parser::scan_scalar(char quote, std::size_t from, bool* terminated) const noexcept {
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

// Counts or stores the unescaped text of the raw span; returns where it is held (building only).
char* json_parser::store_text(std::size_t start, std::size_t length, std::int64_t unescaped,
                              bool quoted) noexcept {
  const char* raw = text_ + start;
  // A long quoted text is unescaped where it lies: the unescaped bytes never run ahead of the raw
  // ones, and its NUL lands at the closing quote at the latest, which the pass has read already.
  // (A bare token ends at its delimiter, which the pass reads next, so it is always copied.)
  if (quoted && in_place_.text != nullptr && unescaped >= 2 &&
      static_cast<std::uint64_t>(unescaped) >= in_place_.min_length) {
    if (block_ == nullptr) return nullptr;
    char* at = in_place_.text + start;
    unescape_span(at, length, at);
    at[unescaped] = '\0';
    return at;
  }
  if (unescaped <= 1) {
    char one[4] = {};
    if (unescaped == 1) unescape_span(raw, length, one);
    const auto b = static_cast<unsigned char>(one[0]);
    if (block_ == nullptr) {
      set_bit(size_->short_texts, b, true);
      return nullptr;
    }
    return block_->short_texts + block_->short_at[b];
  }
  if (block_ == nullptr) {
    size_->long_text_bytes += static_cast<std::uint64_t>(unescaped) + 1;
    return nullptr;
  }
  char* copy = block_->long_texts;
  unescape_span(raw, length, copy);
  copy[unescaped] = '\0';
  block_->long_texts += unescaped + 1;
  return copy;
}

int json_parser::scalar() noexcept {
  qv_json_node* node = nullptr;
  if (top_ == top_entry::key_pending) {
    top_ = top_entry::scalar;
    if (block_ != nullptr) node = top_node();
  } else if (int error = new_node(&node)) {
    return error;
  }

  const char c = text_[pos_];
  const bool quoted = c == '"' || c == '\'';
  const std::size_t start = quoted ? pos_ + 1 : pos_;
  bool terminated = false;
  const std::size_t end = scan_scalar(quoted ? c : '\0', start, &terminated);
  if (!terminated) return qv_json_unterminated;
  pos_ = quoted ? end + 1 : end;

  const std::size_t length = end - start;
  const std::int64_t unescaped = unescape_span(text_ + start, length, nullptr);
  if (unescaped < 0) return qv_json_bad_escape;
  char* copy = store_text(start, length, unescaped, quoted);
  if (block_ == nullptr) return qv_json_ok;

  // The node already held a scalar before the ":": that text becomes its key.
  if (node->value.text != nullptr) node->key = node->value.text;
  node->value.text = copy;
  const std::uint64_t count_bits = node->kind_count & ~std::uint64_t{7};
  node->kind_count = count_bits | (c == '"' ? qv_json_double_quoted : c == '\'' ? qv_json_single_quoted : qv_json_bare);
  return qv_json_ok;
}

int json_parser::run() noexcept {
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
        error = open_container(c == '[');
        break;
      case ']':
      case '}':
        ++pos_;
        error = close_container(c == ']', &done);
        break;
      case ':':
        ++pos_;
        error = colon();
        break;
      default:
        error = scalar();
        break;
    }
    if (error == qv_json_too_deep) return error;
    if (error != qv_json_ok) return single_entry() ? error : qv_json_not_one_value;
    if (done) break;
  }
  return single_entry() ? qv_json_ok : qv_json_not_one_value;
}

// The block for a counted text, with its short texts written; null when memory is short.
qv_json_node* new_tree_block(const tree_size& size, tree_block* block) noexcept {
  const std::uint64_t nodes = size.nodes;
  std::uint64_t short_bytes = 0;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (!has_bit(size.short_texts, b)) continue;
    block->short_at[b] = static_cast<std::uint16_t>(short_bytes);
    short_bytes += b == 0 ? 1 : 2;
  }
  // A text counted this far is at most a few gigabytes, so the sum cannot wrap.
  const std::uint64_t bytes = nodes * sizeof(qv_json_node) + (nodes - 1) * sizeof(qv_json_node*) +
                              short_bytes + size.long_text_bytes;
  if (bytes > std::numeric_limits<std::size_t>::max()) return nullptr;
  auto* memory = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (memory == nullptr) return nullptr;
  block->nodes = reinterpret_cast<qv_json_node*>(memory);
  block->slots = reinterpret_cast<qv_json_node**>(memory + nodes * sizeof(qv_json_node));
  block->finished = 0;
  block->waiting = static_cast<std::size_t>(nodes - 1);
  char* short_texts = reinterpret_cast<char*>(block->slots + (nodes - 1));
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (!has_bit(size.short_texts, b)) continue;
    char* at = short_texts + block->short_at[b];
    at[0] = static_cast<char>(b);
    if (b != 0) at[1] = '\0';
  }
  block->short_texts = short_texts;
  block->long_texts = short_texts + short_bytes;
  return block->nodes;
}

}  // namespace

namespace qv {

// Both passes over the text; the block that the second one fills is the result.
qv_json_node* json_parse_tree(const char* text, json_in_place_texts in_place, std::int32_t* node_count,
                              int* error) noexcept {
  *node_count = 0;
  tree_size size;
  json_parser counter(text, &size, nullptr, in_place);
  *error = counter.run();
  if (*error != qv_json_ok) return nullptr;
  size.nodes = counter.node_count();
  tree_block block;
  qv_json_node* nodes = new_tree_block(size, &block);
  if (nodes == nullptr) {
    *error = qv_json_memory_short;
    return nullptr;
  }
  // The counted text parses again the same way: the counting pass wrote nothing, and the building
  // pass writes only behind itself.
  json_parser builder(text, nullptr, &block, in_place);
  *error = builder.run();
  if (*error != qv_json_ok) {
    std::free(nodes);
    return nullptr;
  }
  *node_count = static_cast<std::int32_t>(size.nodes);
  return nodes;
}

}  // namespace qv

// ---------------------------------------------------------------------------------------------
// Exported functions

extern "C" {

qv_json_node* qv_json_parse_tree(const char* text, std::int32_t* node_count, int* error) noexcept {
  return qv::json_parse_tree(text, {}, node_count, error);
}

int qv_json_unescape(char* text) noexcept {
  const std::int64_t length = unescape_span(text, std::strlen(text), text);
  if (length < 0) return -1;
  text[length] = '\0';
  return length > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(length);
}

// The node array is the block that holds every key, text and children array of the tree.
void qv_json_tree_free(qv_json_tree* tree) noexcept {
  if (tree == nullptr) return;
  std::free(tree->nodes);
  std::free(tree);
}

}  // extern "C"
