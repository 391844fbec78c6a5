#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace qv::platform {
namespace {

// The file calls' mapping (EACCES and EPERM: access denied), and what only getrandom reports.
std::uint32_t windows_code(int error) noexcept {
  switch (error) {
    case ENOSYS:
      return k_error_not_supported;
    case EFAULT:
    case EINVAL:
      return k_error_invalid_parameter;
    default:
      return win_error_from_errno(error);
  }
}

}  // namespace

bool system_random(std::uint8_t* buffer, std::size_t len) noexcept {
  std::size_t filled = 0;
  while (filled < len) {
    const ssize_t got = getrandom(buffer + filled, len - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      set_last_error(windows_code(errno));
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace qv::platform
