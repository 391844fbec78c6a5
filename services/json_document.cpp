#include "services/json_document.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "services/json_parser.h"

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

// parse: every text copied, or (in_place) the long quoted ones left in the document's text.
qv_status parse_document(qv_json_document* doc, bool in_place, std::size_t in_place_min) noexcept {
  if (doc->text == nullptr || doc->tree != nullptr) return make_status(k_kind_state);
  auto* tree = static_cast<qv_json_tree*>(std::calloc(1, sizeof(qv_json_tree)));
  if (tree == nullptr) return make_status(k_kind_memory_short);
  int error = 0;
  const qv::json_in_place_texts texts = {.text = in_place ? doc->text : nullptr, .min_length = in_place_min};
  tree->nodes = qv::json_parse_tree(doc->text, texts, &tree->node_count, &error);
  if (error != qv_json_ok) {
    qv_json_tree_free(tree);
    return make_status(error == qv_json_memory_short ? k_kind_memory_short : k_kind_json_syntax);
  }
  doc->tree = tree;
  return 0;
}

qv_status doc_parse(qv_json_document* doc) noexcept { return parse_document(doc, false, 0); }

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

qv_status json_parse_in_place(qv_json_document* doc, std::size_t in_place_min) noexcept {
  return parse_document(doc, true, in_place_min);
}

qv_status json_read_message(qv_json_document* doc, std::FILE* in) noexcept {
  std::uint32_t refused = 0;
  std::uint32_t frame_length = 0;
  return json_read_message(doc, in, 0xFFFFFFFFu, &refused, &frame_length);
}

qv_status json_read_message(qv_json_document* doc, std::FILE* in, std::uint32_t limit,
                            std::uint32_t* refused, std::uint32_t* frame_length) noexcept {
  *refused = 0;
  *frame_length = 0;
  if (doc->text != nullptr) return make_status(k_kind_state);
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = std::getc(in);
    if (byte == EOF) return make_status(k_kind_end_of_input);
    n |= static_cast<std::uint32_t>(byte) << (8 * i);
  }
  *frame_length = n;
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
