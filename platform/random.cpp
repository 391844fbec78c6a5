#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/last_error.h"

namespace qv::platform {
namespace {

constexpr std::uint32_t k_error_access_denied = 5;
constexpr std::uint32_t k_error_gen_failure = 31;
constexpr std::uint32_t k_error_invalid_parameter = 87;
constexpr std::uint32_t k_error_not_supported = 120;

std::uint32_t windows_code(int error) noexcept {
  switch (error) {
    case EACCES:
    case EPERM:
      return k_error_access_denied;
    case ENOSYS:
      return k_error_not_supported;
    case EFAULT:
    case EINVAL:
      return k_error_invalid_parameter;
    default:
      return k_error_gen_failure;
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
