/*
 * Reduces an errno value to one of five Windows error codes; 0 also falls to k_error_gen_failure,
 * so call it after a failure, not to test for one.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace qv::platform {

std::uint32_t win_error_from_errno(int error_number) noexcept {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return k_error_access_denied;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return k_error_path_not_found;
    case ENOENT:
      return k_error_file_not_found;
    case ENOMEM:
      return k_error_not_enough_memory;
    default:
      return k_error_gen_failure;
  }
}

}  // namespace qv::platform
