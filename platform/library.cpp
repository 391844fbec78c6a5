#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/last_error.h"

namespace qv::platform {

module_handle load_library(const char* path) noexcept {
  if (path == nullptr) {
    set_last_error(k_error_mod_not_found);
    return nullptr;
  }
  // Bind every symbol now, as a loader that resolves imports at load time does: a library with an
  // unresolved import fails here rather than on its first call.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) set_last_error(k_error_mod_not_found);
  return handle;
}

namespace {

// dlsym also searches the libraries that a module depends on; an export lookup must find the
// module's own symbol only.
bool defined_in(module_handle module, void* address) noexcept {
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || map->l_name == nullptr) return false;
  return std::strcmp(info.dli_fname, map->l_name) == 0;
}

}  // namespace

void* get_proc_address(module_handle module, const char* name) noexcept {
  if (module == nullptr || name == nullptr) {
    set_last_error(k_error_invalid_handle);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module, name);
  if (address == nullptr || !defined_in(module, address)) {
    set_last_error(k_error_proc_not_found);
    return nullptr;
  }
  return address;
}

bool free_library(module_handle module) noexcept {
  if (module == nullptr || dlclose(module) != 0) {
    set_last_error(k_error_invalid_handle);
    return false;
  }
  return true;
}

}  // namespace qv::platform
