// Owners and small helpers shared by the JSON tests.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "services/json_document.h"
#include "services/json_writer.h"

namespace qv::test {

using document_ptr = qv::owned<qv_json_document>;
using writer_ptr = qv::owned<qv_json_writer>;

inline document_ptr new_document() {
  qv_json_document* doc = nullptr;
  if (qv_json_document_new(&doc) != 0) std::abort();
  return document_ptr(doc);
}

inline writer_ptr new_writer() {
  qv_json_writer* writer = nullptr;
  if (qv_json_writer_new(&writer) != 0) std::abort();
  return writer_ptr(writer);
}

// A document whose text is exactly the given bytes and their NUL, in a heap buffer of that size,
// so that any read past the end shows under the address sanitizer.
inline document_ptr document_with_text(const std::string& text) {
  document_ptr doc = new_document();
  doc->text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(doc->text, text.c_str(), text.size() + 1);
  return doc;
}

inline std::string text_of(const qv_json_node* node) {
  return node != nullptr && node->value.text != nullptr && !json_is_container(*node) ? node->value.text : "<none>";
}

}  // namespace qv::test
