// The lenient JSON parser over any bytes: a parsed tree must be sound, and writing it back must
// stay inside the writer's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/response.h"

namespace {

void check_tree(const qv_json_tree* tree) {
  const qv_json_node* first = tree->nodes;
  const qv_json_node* end = first + tree->node_count;
  if (tree->node_count < 1 || first == nullptr) std::abort();
  for (const qv_json_node* n = first; n != end; ++n) {
    const std::uint32_t kind = qv::json_kind(*n);
    if (kind < qv_json_bare || kind > qv_json_object) std::abort();
    if (!qv::json_is_container(*n)) {
      if (n->value.text == nullptr || qv::json_count(*n) != 0) std::abort();
      continue;
    }
    for (std::uint64_t i = 0; i < qv::json_count(*n); ++i) {
      const qv_json_node* child = n->value.children[i];
      if (child < first || child >= end) std::abort();
      if (child->key != nullptr) (void)std::strlen(child->key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv_json_document* doc = nullptr;
  if (qv_json_document_new(&doc) != 0) return 0;
  doc->text = static_cast<char*>(std::malloc(size + 1));
  if (doc->text == nullptr) {
    qv_json_document_free(doc);
    return 0;
  }
  if (size > 0) std::memcpy(doc->text, data, size);
  doc->text[size] = '\0';

  if (doc->parse(doc) == 0) {
    check_tree(doc->tree);
    // The command identifier's lookup meets every shape a page can send.
    qv_response* resp = nullptr;
    if (qv_response_new(&resp) == 0) {
      resp->request = doc;
      const qv_json_node* id = resp->command_id(resp);
      if (id != nullptr && !qv::json_is_container(*id)) (void)std::strlen(id->value.text);
      qv_response_free(resp);
    }
    qv_json_writer* writer = nullptr;
    if (qv_json_writer_new(&writer) == 0) {
      if (writer->put_node(writer, &doc->tree->nodes[0], 0) == 0 &&
          std::strlen(writer->text) != writer->length) {
        std::abort();
      }
      qv_json_writer_free(writer);
    }
  }
  qv_json_document_free(doc);
  return 0;
}
