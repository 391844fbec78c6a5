// qv_config: the parsed "config.json" of the folder that the host names, with one getter per key.
// No key has a default: a missing key is an error of its getter.
#pragma once
#include "platform/owned.h"
#include "services/status.h"

extern "C" {

struct qv_json_document;

struct qv_config {
  char* path;                  // heap copy of the file that load read; null until then
  qv_json_document* document;  // the configuration's document

  qv_status (*load)(qv_config* config, const char* directory);
  qv_status (*save)(qv_config* config);
  qv_status (*set_text)(qv_config* config, const char* text);
  qv_status (*max_response_size)(qv_config* config, int* out);
  qv_status (*component_file)(qv_config* config, const char* name, char** out);
  qv_status (*enroll_key_size)(qv_config* config, int* out);
  qv_status (*enroll_sign_alg_oid)(qv_config* config, char** out);
  qv_status (*sign_alg)(qv_config* config, int* out);
  qv_status (*sign_policy)(qv_config* config, char** out);
};

extern const qv_config qv_config_template;

// A heap copy of the template holding a new empty document; kind 4 when memory is short.
qv_status qv_config_new(qv_config** out) noexcept;
// Frees the path, the document and the configuration; accepts null.
void qv_config_free(qv_config* config) noexcept;

}  // extern "C"

template <>
struct qv::release<qv_config> {
  static void free(qv_config* p) noexcept { qv_config_free(p); }
};
