// The lenient JSON parser over any bytes: a parsed tree must be sound, writing it back must stay
// inside the writer's buffer, and a parse in place must give the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "services/config.h"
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

bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Two trees hold the same nodes in the same order: the parser makes nodes in document order, so
// a text written back by put_node and parsed again must give the very same array.
void check_same_tree(const qv_json_tree* a, const qv_json_tree* b) {
  if (a->node_count != b->node_count) std::abort();
  for (std::int32_t i = 0; i < a->node_count; ++i) {
    const qv_json_node& x = a->nodes[i];
    const qv_json_node& y = b->nodes[i];
    if (x.kind_count != y.kind_count || !same_text(x.key, y.key)) std::abort();
    if (!qv::json_is_container(x)) {
      if (!same_text(x.value.text, y.value.text)) std::abort();
      continue;
    }
    for (std::uint64_t k = 0; k < qv::json_count(x); ++k) {
      if (x.value.children[k] - a->nodes != y.value.children[k] - b->nodes) std::abort();
    }
  }
}

// The configuration's getters over the same text: every key path meets every shape.
void check_config(const char* text) {
  qv_config* raw = nullptr;
  if (qv_config_new(&raw) != 0) return;
  const qv::owned<qv_config> owner(raw);
  qv_config* config = raw;
  if (config->set_text(config, text) == 0) {
    int number = 0;
    config->max_response_size(config, &number);
    config->enroll_key_size(config, &number);
    config->sign_alg(config, &number);
    // A getter stores a text only on success; its owner frees it (a failure leaves it null).
    for (const char* name : {"test", "sign", "", "a"}) {
      char* file = nullptr;
      config->component_file(config, name, &file);
      const qv::owned<char> file_owner(file);
    }
    char* oid = nullptr;
    config->enroll_sign_alg_oid(config, &oid);
    const qv::owned<char> oid_owner(oid);
    char* policy = nullptr;
    config->sign_policy(config, &policy);
    const qv::owned<char> policy_owner(policy);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv_json_document* raw = nullptr;
  if (qv_json_document_new(&raw) != 0) return 0;
  const qv::owned<qv_json_document> owner(raw);
  qv_json_document* doc = raw;
  doc->text = static_cast<char*>(std::malloc(size + 1));
  if (doc->text == nullptr) return 0;
  if (size > 0) std::memcpy(doc->text, data, size);
  doc->text[size] = '\0';

  if (doc->parse(doc) == 0) {
    check_tree(doc->tree);
    // The command identifier's lookup meets every shape a page can send.
    qv_response* resp = nullptr;
    if (qv_response_new(&resp) == 0) {
      const qv::owned<qv_response> resp_owner(resp);
      resp->request = doc;
      const qv_json_node* id = resp->command_id(resp);
      if (id != nullptr && !qv::json_is_container(*id)) (void)std::strlen(id->value.text);
    }
    qv_json_writer* writer = nullptr;
    if (qv_json_writer_new(&writer) == 0) {
      const qv::owned<qv_json_writer> writer_owner(writer);
      if (writer->put_node(writer, &doc->tree->nodes[0], 1) == 0) {
        if (std::strlen(writer->text) != writer->length) std::abort();
        // Written back, the tree must parse to itself: a text or key that escaped its quotes
        // would show here as a different tree.
        qv_json_document* again = nullptr;
        if (qv_json_document_new(&again) == 0) {
          const qv::owned<qv_json_document> again_owner(again);
          again->text = writer->text;
          writer->text = nullptr;
          if (again->parse(again) != 0) std::abort();
          check_same_tree(doc->tree, again->tree);
        }
      }
    }
    check_config(doc->text);
    // Parsed in place, every quoted text left where it lies, the text gives the same tree.
    qv_json_document* in_place = nullptr;
    if (qv_json_document_new(&in_place) == 0) {
      const qv::owned<qv_json_document> in_place_owner(in_place);
      in_place->text = static_cast<char*>(std::malloc(size + 1));
      if (in_place->text != nullptr) {
        if (size > 0) std::memcpy(in_place->text, data, size);
        in_place->text[size] = '\0';
        if (qv::json_parse_in_place(in_place, 0) != 0) std::abort();
        check_tree(in_place->tree);
        check_same_tree(doc->tree, in_place->tree);
      }
    }
  }
  return 0;
}
