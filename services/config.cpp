#include "services/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "services/json_document.h"

namespace {

// The file's path is built in a buffer of this size, the system's longest path.
constexpr std::size_t k_path_size = 260;

bool has_tree(const qv_config* config) noexcept {
  return config->document != nullptr && config->document->tree != nullptr &&
         config->document->tree->node_count > 0;
}

// Walks object members by key from the root. A step into an array or a scalar, or a member that
// is itself an array or an object, finds nothing: every key of the file names a scalar, and a
// container's children are not its text.
qv_status find_scalar(qv_config* config, std::initializer_list<const char*> keys, const char** text) noexcept {
  if (!has_tree(config)) return qv::make_status(qv::k_kind_state);
  qv_json_document* doc = config->document;
  const qv_json_node* node = &doc->tree->nodes[0];
  for (const char* key : keys) {
    if (node == nullptr || key == nullptr || qv::json_kind(*node) != qv_json_object)
      return qv::make_status(qv::k_kind_config_missing);
    node = doc->get_key(node, key);
  }
  if (node == nullptr || qv::json_is_container(*node) || node->value.text == nullptr)
    return qv::make_status(qv::k_kind_config_missing);
  *text = node->value.text;
  return 0;
}

// The C runtime's atol with a 32-bit long: leading blanks, a sign, decimal digits up to the first
// other character; no digits give 0, and a value out of range saturates.
int to_number(const char* text) noexcept {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

qv_status get_number(qv_config* config, std::initializer_list<const char*> keys, int* out) noexcept {
  const char* text = nullptr;
  const qv_status status = find_scalar(config, keys, &text);
  if (status != 0) return status;
  *out = to_number(text);
  return 0;
}

qv_status get_text(qv_config* config, std::initializer_list<const char*> keys, char** out) noexcept {
  const char* text = nullptr;
  const qv_status status = find_scalar(config, keys, &text);
  if (status != 0) return status;
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy == nullptr) return qv::make_status(qv::k_kind_memory_short);
  std::memcpy(copy, text, n);
  *out = copy;
  return 0;
}

qv_status config_load(qv_config* config, const char* directory) noexcept {
  if (directory == nullptr) return qv::make_status(qv::k_kind_null_argument);
  if (config->document == nullptr || config->document->text != nullptr || config->path != nullptr)
    return qv::make_status(qv::k_kind_state);
  char path[k_path_size];
  // The directory is used as given: a trailing separator gives a doubled one. A path that does
  // not fit is refused as the C runtime refuses a name that is too long, never cut.
  const int n = std::snprintf(path, sizeof path, "%s/config.json", directory);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path)
    return qv::make_status_crt(qv::k_kind_file, ENAMETOOLONG);
  qv_json_document* doc = config->document;
  qv_status status = doc->load_file(doc, path);
  if (status != 0) return status;
  // Editors on some systems begin a UTF-8 file with a byte order mark. The parser would take it
  // for the start of a bare token that swallows the whole document, and every key would go
  // missing; it is no part of the JSON text (RFC 8259 section 8.1), so it is dropped.
  if (std::strncmp(doc->text, "\xEF\xBB\xBF", 3) == 0) {
    std::memmove(doc->text, doc->text + 3, std::strlen(doc->text + 3) + 1);
  }
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  config->path = static_cast<char*>(std::malloc(size));
  if (config->path == nullptr) return qv::make_status(qv::k_kind_memory_short);
  std::memcpy(config->path, path, size);
  return doc->parse(doc);
}

qv_status config_save(qv_config* config) noexcept {
  if (config->document == nullptr || config->path == nullptr) return qv::make_status(qv::k_kind_state);
  return config->document->save_file(config->document, config->path);
}

qv_status config_set_text(qv_config* config, const char* text) noexcept {
  qv_json_document_free(config->document);
  config->document = nullptr;
  qv_json_document* doc = nullptr;
  qv_status status = qv_json_document_new(&doc);
  if (status != 0) return status;
  config->document = doc;
  // The text is taken literally, never as a format.
  status = doc->set_text(doc, "%s", text != nullptr ? text : "");
  if (status != 0) return status;
  return doc->parse(doc);
}

qv_status config_max_response_size(qv_config* config, int* out) noexcept {
  return get_number(config, {"maxResponseSize"}, out);
}

qv_status config_component_file(qv_config* config, const char* name, char** out) noexcept {
  return get_text(config, {"components", name}, out);
}

qv_status config_enroll_key_size(qv_config* config, int* out) noexcept {
  return get_number(config, {"enroll", "issueProfile", "keySize"}, out);
}

qv_status config_enroll_sign_alg_oid(qv_config* config, char** out) noexcept {
  return get_text(config, {"enroll", "issueProfile", "signAlgOID"}, out);
}

qv_status config_sign_alg(qv_config* config, int* out) noexcept {
  return get_number(config, {"sign", "signProfile", "signAlg"}, out);
}

qv_status config_sign_policy(qv_config* config, char** out) noexcept {
  return get_text(config, {"sign", "signProfile", "policy"}, out);
}

}  // namespace

extern "C" {

const qv_config qv_config_template = {
    .path = nullptr,
    .document = nullptr,
    .load = config_load,
    .save = config_save,
    .set_text = config_set_text,
    .max_response_size = config_max_response_size,
    .component_file = config_component_file,
    .enroll_key_size = config_enroll_key_size,
    .enroll_sign_alg_oid = config_enroll_sign_alg_oid,
    .sign_alg = config_sign_alg,
    .sign_policy = config_sign_policy,
};

qv_status qv_config_new(qv_config** out) noexcept {
  auto* config = static_cast<qv_config*>(std::malloc(sizeof(qv_config)));
  if (config == nullptr) return qv::make_status(qv::k_kind_memory_short);
  *config = qv_config_template;
  const qv_status status = qv_json_document_new(&config->document);
  if (status != 0) {
    std::free(config);
    return status;
  }
  *out = config;
  return 0;
}

void qv_config_free(qv_config* config) noexcept {
  if (config == nullptr) return;
  qv_json_document_free(config->document);
  std::free(config->path);
  std::free(config);
}

}  // extern "C"
