// The lenient JSON parser behind qv_json_document (json_document.h declares what callers use of
// it: qv_json_parse_tree, qv_json_unescape, qv_json_tree_free and the parse in place). The document
// hands it its text; the parser hands back the tree's one block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "services/json_document.h"

namespace qv {

// Where a parse may leave its long texts: in the text itself, which the parse may then write.
struct json_in_place_texts {
  char* text = nullptr;        // the parsed text, writable; null: every text is copied
  std::size_t min_length = 0;  // quoted texts of at least this many unescaped bytes stay there
};

// Parses text into the tree's block and returns it, with the node count and the error number, as
// qv_json_parse_tree does; with in_place.text the long quoted texts are unescaped where they lie
// in that text (json_parse_in_place), which is written only once the whole text has been read.
qv_json_node* json_parse_tree(const char* text, json_in_place_texts in_place, std::int32_t* node_count,
                              int* error) noexcept;

}  // namespace qv
