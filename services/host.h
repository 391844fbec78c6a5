// qv_host, the services object that the host builds and passes first to every command entry, and
// the component records that it loads. The layout crosses library boundaries: data members first,
// then the operation slots, in this order.
#pragma once
#include <cstdint>

#include "platform/owned.h"
#include "services/response.h"
#include "services/status.h"

extern "C" {

struct qv_logger;
struct qv_config;
struct qv_codec;
struct qv_json_document;
struct qv_json_writer;
struct qv_response;
struct qv_host;

// Component record states.
enum : std::uint32_t { qv_component_loaded = 0, qv_component_unloaded = 0xFF };

// One obtained component. The name is a heap copy and also the component map's key for this
// record; module is the loaded library (null once released by qv_component_free).
struct qv_component {
  char* name;
  void* module;
  qv_execute_command_fn entry;
  std::uint32_t state;
};

// Map from a component's name (compared byte for byte) to its record. It does not copy keys: an
// entry's key is its record's own name. The host makes and destroys it.
struct qv_component_map;

struct qv_host {
  char* directory;  // folder of the component libraries
  qv_logger* logger;
  qv_config* config;
  qv_component_map* components;
  qv_codec* codec;
  std::uint32_t reserved;  // never read

  qv_component* (*get_component)(qv_host* host, const char* name);
  qv_status (*new_document)(qv_json_document** out);
  void (*free_document)(qv_json_document* doc);
  void (*free_string_array)(char** array, int count);
  qv_status (*new_writer)(qv_json_writer** out);
  void (*free_writer)(qv_json_writer* writer);
  qv_status (*new_response)(qv_response** out);
  void (*free_response)(qv_response* resp);
  qv_status (*component_path)(qv_host* host, const char* name, char** out);
  qv_status (*unload_component)(qv_host* host, const char* name);
  qv_status (*reload_component)(qv_host* host, const char* name);
};

// The constant template the host copies: every member null, every slot filled.
extern const qv_host qv_host_template;

// get_component with its status: 0 and the record (null when it is unloaded), or the failure,
// which is logged as get_component logs it. The host uses it to answer with the status.
qv_status qv_host_obtain_component(qv_host* host, const char* name, qv_component** out) noexcept;

// Component records.
qv_status qv_component_load_module(const char* path, void** module, qv_execute_command_fn* entry) noexcept;
qv_status qv_component_create(const char* name, const char* path, qv_component** out) noexcept;
void qv_component_free(qv_component* record) noexcept;

// The component map. Insertion reports 0, qv::k_kind_component_exists (the name is already
// present, nothing changes) or qv::k_kind_component_map_full (no memory to grow).
qv_status qv_component_map_new(qv_component_map** out) noexcept;
// Frees the map and every record in it; accepts null.
void qv_component_map_free(qv_component_map* map) noexcept;
qv_component* qv_component_map_find(const qv_component_map* map, const char* name) noexcept;
qv_status qv_component_map_insert(qv_component_map* map, qv_component* record) noexcept;

}  // extern "C"

// A record and the library it holds.
template <>
struct qv::release<qv_component> {
  static void free(qv_component* p) noexcept { qv_component_free(p); }
};
// The map and every record in it.
template <>
struct qv::release<qv_component_map> {
  static void free(qv_component_map* p) noexcept { qv_component_map_free(p); }
};
