// qv_json_document: a JSON text and its parsed tree. The parser is lenient and single-pass (commas
// optional, single quotes, bare tokens, keys outside objects) and stores every scalar as its
// unescaped text, tagged with how it was written. The layout crosses library boundaries: data
// members first, then the operation slots, in this order.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/owned.h"
#include "services/status.h"

extern "C" {

struct qv_json_node;

// Node kinds, held in bits 0-2 of kind_count.
enum qv_json_kind : std::uint32_t {
  qv_json_bare = 1,           // written without quotes: numbers, true, false, null, anything else
  qv_json_single_quoted = 2,  // 'text'
  qv_json_double_quoted = 3,  // "text"
  qv_json_array = 4,
  qv_json_object = 5,
};

// One parsed value. Kinds 1-3 hold their unescaped text, NUL-terminated; kinds 4 and 5 hold count
// pointers to their children, all into the tree's node array.
struct qv_json_node {
  std::uint64_t kind_count;  // bits 0-2: the kind; bits 3-63: the number of children
  char* key;                 // the scalar written before ":", or null
  union {
    char* text;
    qv_json_node** children;
  } value;
};

// The parsed tree: one contiguous array of nodes, node 0 the root. It owns every key, text and
// children array in it, all held in the one block that starts with the node array, so that a
// parse holds at most about 16 bytes per byte of its text; only a parse in place
// (qv::json_parse_in_place) leaves its long texts in the document's text instead. Nodes whose
// text is empty or one byte share it.
struct qv_json_tree {
  std::int32_t node_count;
  qv_json_node* nodes;
};

struct qv_json_document {
  qv_json_tree* tree;  // null until parse succeeds
  char* text;          // NUL-terminated heap text; null until a filling operation succeeds

  qv_status (*load_file)(qv_json_document* doc, const char* path);
  qv_status (*read_message)(qv_json_document* doc);
  qv_status (*set_text)(qv_json_document* doc, const char* format, ...);
  qv_status (*save_file)(qv_json_document* doc, const char* path);
  qv_status (*parse)(qv_json_document* doc);
  // Each path element is a const char* key where the node reached is an object and an int index
  // where it is an array.
  qv_json_node* (*get_path)(qv_json_document* doc, int count, ...);
  qv_json_node* (*get_key)(const qv_json_node* node, const char* key);
  qv_json_node* (*get_index)(const qv_json_node* node, int index);
};

extern const qv_json_document qv_json_document_template;

// A heap copy of the template; kind 4 when memory is short (*out untouched).
qv_status qv_json_document_new(qv_json_document** out) noexcept;
// Frees the text, the tree and the document; accepts null.
void qv_json_document_free(qv_json_document* doc) noexcept;

// Parser errors (qv_json_parse_tree's *error).
enum qv_json_parse_error : int {
  qv_json_ok = 0,
  qv_json_not_one_value = 1,    // a container left open, several top-level values, or none
  qv_json_bad_close = 2,        // a closing bracket without its own opener on top
  qv_json_bad_colon = 3,        // a ":" with no scalar before it
  qv_json_unterminated = 4,     // a quoted string without its closing quote
  qv_json_bad_escape = 5,       // a malformed \u escape
  qv_json_memory_short = 6,
  qv_json_too_large = 7,        // more nodes than a signed 32-bit count holds
  qv_json_too_deep = 8,         // more than 10,000 arrays and objects open at once
};

// Parses text; returns the node array and stores the node count and the error number. After an
// error nothing is kept: the result is null and the count 0. The array is the tree's block:
// qv_json_tree_free, or free, releases it with everything in it.
qv_json_node* qv_json_parse_tree(const char* text, std::int32_t* node_count, int* error) noexcept;
// Resolves backslash escapes in place (\uXXXX, with surrogate pairs, becomes UTF-8) and returns
// the new length, or -1 for a malformed \u escape (the text is then unspecified).
int qv_json_unescape(char* text) noexcept;
// Frees the node array, which holds every key, text and children array, and the tree; accepts null.
void qv_json_tree_free(qv_json_tree* tree) noexcept;
qv_json_node* qv_json_node_by_key(const qv_json_node* node, const char* key) noexcept;
qv_json_node* qv_json_node_by_path(const qv_json_node* node, int count, ...) noexcept;
qv_json_node* qv_json_node_by_path_v(const qv_json_node* node, int count, std::va_list elements) noexcept;

}  // extern "C"

template <>
struct qv::release<qv_json_document> {
  static void free(qv_json_document* p) noexcept { qv_json_document_free(p); }
};

namespace qv {

inline std::uint32_t json_kind(const qv_json_node& node) noexcept {
  return static_cast<std::uint32_t>(node.kind_count & 7u);
}
inline std::uint64_t json_count(const qv_json_node& node) noexcept { return node.kind_count >> 3; }
inline bool json_is_container(const qv_json_node& node) noexcept {
  return json_kind(node) == qv_json_array || json_kind(node) == qv_json_object;
}

// The longest line that the log writes (qv::k_log_line_size): a parse in place copies the shorter
// texts, so that a message's text still reads as it came for as much as a log line shows of it.
inline constexpr std::size_t k_json_in_place_min = 4096;

// parse, for a text that is held once, however long its values: each quoted text of at least
// in_place_min unescaped bytes is unescaped where it lies in doc->text, NUL-terminated there, and
// the tree points at it; shorter texts are copied as parse copies them. The text is therefore
// changed from the first such value on: up to its start it is intact, and then it holds the value
// itself. The document frees its text and its tree together, so every text lives as long as the
// tree. The statuses, the tree and the failures are those of parse; a failed parse leaves the
// text unchanged, since nothing is written before the whole text has been read once.
qv_status json_parse_in_place(qv_json_document* doc,
                              std::size_t in_place_min = k_json_in_place_min) noexcept;

// read_message over any stream: the document's slot reads standard input through it.
qv_status json_read_message(qv_json_document* doc, std::FILE* in) noexcept;
// read_message with a bound for a reader that meets frames from web pages: a frame whose length
// is above limit is refused as kind 4 before any of its body is read, so that a page cannot make
// the reader hold gigabytes; *refused then holds that length (0 for every other outcome) and the
// caller may skip the body to stay in step with the stream. *frame_length is the frame's length as its
// header gives it once the header is read (0 before): the length of the text read, when it is read
// whole, whatever NUL bytes the text holds or an in-place parse writes into it later.
qv_status json_read_message(qv_json_document* doc, std::FILE* in, std::uint32_t limit,
                            std::uint32_t* refused, std::uint32_t* frame_length) noexcept;
// Reads and drops count bytes; false when the input ends first.
bool json_skip_bytes(std::FILE* in, std::uint64_t count) noexcept;

}  // namespace qv
