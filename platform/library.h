// Loading shared libraries and binding their exports by name. A failing call sets the thread's
// last error (platform/win_error.h): k_error_mod_not_found when a library cannot be loaded,
// k_error_proc_not_found when a loaded library does not export the name.
#pragma once
#include <cstdint>

#include "platform/win_error.h"

namespace qv::platform {

using module_handle = void*;

// Loads (or counts one more reference to) the library at path; null on failure.
module_handle load_library(const char* path) noexcept;
// The address of name among the library's own exports (not its dependencies'); null on failure.
void* get_proc_address(module_handle module, const char* name) noexcept;
// Drops one reference; false on failure.
bool free_library(module_handle module) noexcept;

}  // namespace qv::platform
