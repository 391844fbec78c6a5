#include "services/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "platform/last_error.h"
#include "platform/library.h"
#include "services/config.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"

// Owns the records inserted into it: qv_component_map_free releases them together with their
// libraries.
struct qv_component_map {
  // Keys view the records' own names, which live as long as the records.
  std::unordered_map<std::string_view, qv_component*> entries;
};

namespace {

// A library path is built in a buffer of this size, the system's longest path.
constexpr std::size_t k_path_size = 260;
constexpr std::uint32_t k_error_filename_exceeds_range = 206;
constexpr char k_lookup_operation[] = "obter componente instalado";
// The symbol that a component library must export; loading fails without it.
constexpr char k_entry_name[] = "QV_execute_command";

// Text must not be null; a null result means that memory is short.
char* copy_text(const char* text) noexcept {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Count must be the number of slots in the array; null slots are fine because free accepts them.
void host_free_string_array(char** array, int count) noexcept {
  if (array == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(array[i]);
  std::free(array);
}

qv_status host_component_path(qv_host* host, const char* name, char** out) noexcept {
  if (host->config == nullptr || host->directory == nullptr) return qv::make_status(qv::k_kind_state);
  char* file = nullptr;
  const qv_status status = host->config->component_file(host->config, name, &file);
  if (status != 0) return status;
  const qv::owned<char> owner(file);
  char path[k_path_size];
  const int n = std::snprintf(path, sizeof path, "%s/%s.so", host->directory, file);
  // A path cut at the buffer could name another library: refuse it as the loader refuses a name
  // that is too long.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path)
    return qv::make_status_os(qv::k_kind_component_load, k_error_filename_exceeds_range);
  char* copy = copy_text(path);
  if (copy == nullptr) return qv::make_status(qv::k_kind_memory_short);
  *out = copy;
  return 0;
}

// Null stands both for a failed lookup and for a component that was unloaded; call
// qv_host_obtain_component to tell them apart by status.
qv_component* host_get_component(qv_host* host, const char* name) noexcept {
  qv_component* record = nullptr;
  return qv_host_obtain_component(host, name, &record) == 0 ? record : nullptr;
}

// An unknown or already unloaded name counts as success. The record stays in the map, which makes
// later lookups return null instead of loading the library again.
qv_status host_unload_component(qv_host* host, const char* name) noexcept {
  qv_component* record = qv_component_map_find(host->components, name);
  if (record == nullptr || record->state != qv_component_loaded) return 0;
  qv::platform::free_library(record->module);
  // The handle is gone: a later qv_component_free must not release the library a second time.
  record->module = nullptr;
  // The address belonged to the released library and must not be called any more.
  record->entry = nullptr;
  record->state = qv_component_unloaded;
  return 0;
}

qv_status host_reload_component(qv_host* host, const char* name) noexcept {
  qv_component* record = qv_component_map_find(host->components, name);
  if (record == nullptr) return 0;
  char* raw = nullptr;
  qv_status status = host_component_path(host, name, &raw);
  if (status != 0) return status;
  const qv::owned<char> path(raw);
  void* module = nullptr;
  qv_execute_command_fn entry = nullptr;
  status = qv_component_load_module(path.get(), &module, &entry);
  if (status == 0) {
    // Reloading a loaded record counts one more reference to its library, as the loader does.
    record->module = module;
    record->entry = entry;
    record->state = qv_component_loaded;
  }
  return status;
}

qv_status host_new_document(qv_json_document** out) noexcept { return qv_json_document_new(out); }
void host_free_document(qv_json_document* doc) noexcept { qv_json_document_free(doc); }
qv_status host_new_writer(qv_json_writer** out) noexcept { return qv_json_writer_new(out); }
void host_free_writer(qv_json_writer* writer) noexcept { qv_json_writer_free(writer); }
qv_status host_new_response(qv_response** out) noexcept { return qv_response_new(out); }
void host_free_response(qv_response* resp) noexcept { qv_response_free(resp); }

void log_lookup(qv_host* host, const char* name, qv_status status) noexcept {
  qv_logger* logger = host->logger;
  if (logger == nullptr) return;
  if (status == 0)
    logger->debug(logger, qv_log_cat_infrastructure, qv_log_msg_value_done, k_lookup_operation, name);
  else
    logger->error(logger, qv_log_cat_infrastructure, qv_log_msg_value_failed, k_lookup_operation, name,
                  static_cast<unsigned long long>(status));
}

// Builds, loads and inserts a record for a name that the map does not hold.
qv_status add_component(qv_host* host, const char* name, qv_component** out) noexcept {
  char* raw_path = nullptr;
  qv_status status = host_component_path(host, name, &raw_path);
  if (status != 0) return status;
  const qv::owned<char> path(raw_path);
  qv_component* raw = nullptr;
  status = qv_component_create(name, path.get(), &raw);
  if (status != 0) return status;
  qv::owned<qv_component> record(raw);  // also releases its library
  status = qv_component_map_insert(host->components, record.get());
  if (status != 0) return status;
  *out = record.release();  // the map holds it now
  return 0;
}

}  // namespace

extern "C" {

// With directory or config still null, a path request returns k_kind_state.
const qv_host qv_host_template = {
    .directory = nullptr,
    .logger = nullptr,
    .config = nullptr,
    .components = nullptr,
    .codec = nullptr,
    .reserved = 0,
    .get_component = host_get_component,
    .new_document = host_new_document,
    .free_document = host_free_document,
    .free_string_array = host_free_string_array,
    .new_writer = host_new_writer,
    .free_writer = host_free_writer,
    .new_response = host_new_response,
    .free_response = host_free_response,
    .component_path = host_component_path,
    .unload_component = host_unload_component,
    .reload_component = host_reload_component,
};

// Success does not guarantee a component: status 0 with a null record means that it is known but
// unloaded. On failure out is left untouched.
qv_status qv_host_obtain_component(qv_host* host, const char* name, qv_component** out) noexcept {
  if (name == nullptr) return qv::make_status(qv::k_kind_null_argument);
  qv_component* record = qv_component_map_find(host->components, name);
  qv_status status = 0;
  if (record == nullptr) status = add_component(host, name, &record);
  // Logged before the status check so that failures are recorded too.
  log_lookup(host, name, status);
  if (status != 0) return status;
  // An unloaded component is not loaded again here; reload_component does that.
  *out = record->state == qv_component_loaded ? record : nullptr;
  return 0;
}

// Sets both outputs or neither. On success the caller holds one reference to the library and must
// release it.
qv_status qv_component_load_module(const char* path, void** module, qv_execute_command_fn* entry) noexcept {
  void* library = qv::platform::load_library(path);
  if (library == nullptr)
    return qv::make_status_os(qv::k_kind_component_load, qv::platform::get_last_error());
  void* address = qv::platform::get_proc_address(library, k_entry_name);
  if (address == nullptr) {
    // Read before free_library, which could replace the thread's last error.
    const std::uint32_t reason = qv::platform::get_last_error();
    qv::platform::free_library(library);
    return qv::make_status_os(qv::k_kind_component_load, reason);
  }
  *module = library;
  *entry = reinterpret_cast<qv_execute_command_fn>(address);
  return 0;
}

qv_status qv_component_create(const char* name, const char* path, qv_component** out) noexcept {
  // The record is taken from the C heap, as qv_component_free gives it back.
  qv::owned<qv_component> record(static_cast<qv_component*>(std::calloc(1, sizeof(qv_component))));
  if (record == nullptr) return qv::make_status(qv::k_kind_memory_short);
  record->name = name != nullptr ? copy_text(name) : nullptr;
  if (record->name == nullptr) return qv::make_status(qv::k_kind_memory_short);
  const qv_status status = qv_component_load_module(path, &record->module, &record->entry);
  if (status != 0) return status;
  record->state = qv_component_loaded;
  *out = record.release();
  return 0;
}

// Do not call this on a record that is still in a map: the map's key views the name freed here.
void qv_component_free(qv_component* record) noexcept {
  if (record == nullptr) return;
  if (record->module != nullptr) qv::platform::free_library(record->module);
  std::free(record->name);
  std::free(record);
}

qv_status qv_component_map_new(qv_component_map** out) noexcept {
  auto* map = new (std::nothrow) qv_component_map;
  if (map == nullptr) return qv::make_status(qv::k_kind_memory_short);
  *out = map;
  return 0;
}

void qv_component_map_free(qv_component_map* map) noexcept {
  if (map == nullptr) return;
  // Keys dangle as the records go, but neither the loop nor the map's destructor reads their
  // characters.
  for (auto& [name, record] : map->entries) qv_component_free(record);
  delete map;
}

qv_component* qv_component_map_find(const qv_component_map* map, const char* name) noexcept {
  if (map == nullptr || name == nullptr) return nullptr;
  const auto found = map->entries.find(std::string_view(name));
  return found == map->entries.end() ? nullptr : found->second;
}

// On failure the record still belongs to the caller, who must free it; a duplicate name leaves the
// existing entry in place.
qv_status qv_component_map_insert(qv_component_map* map, qv_component* record) noexcept {
  if (map == nullptr) return qv::make_status(qv::k_kind_component_map_full);
  // An exception leaving this noexcept function would end the process, so an allocation failure
  // becomes a status.
  try {
    if (!map->entries.emplace(std::string_view(record->name), record).second)
      return qv::make_status(qv::k_kind_component_exists);
  } catch (const std::bad_alloc&) {
    return qv::make_status(qv::k_kind_component_map_full);
  }
  return 0;
}

}  // extern "C"
