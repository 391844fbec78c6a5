#include "platform/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace qv::platform {
namespace {

std::uint32_t error_from_errno(int e) noexcept {
  switch (e) {
    case ENOENT: return k_error_file_not_found;
    case ENAMETOOLONG: return k_error_filename_exceeds_range;
    default: return k_error_invalid_handle;
  }
}

// Reads the link that the process file system keeps for an open object.
std::uint32_t read_process_link(const char* link, char* buffer, std::uint32_t size) noexcept {
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path);
  if (n < 0) {
    set_last_error(error_from_errno(errno));
    return 0;
  }
  if (static_cast<std::size_t>(n) >= sizeof path) {  // the link may have been cut
    set_last_error(k_error_filename_exceeds_range);
    return 0;
  }
  // Pipes, sockets and anonymous files have no path in the file system ("pipe:[1234]").
  if (n == 0 || path[0] != '/') {
    set_last_error(k_error_invalid_handle);
    return 0;
  }
  const auto length = static_cast<std::uint32_t>(n);
  if (buffer == nullptr || size < length + 1) return length + 1;
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  return length;
}

}  // namespace

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t final_path_of_descriptor(int fd, char* buffer, std::uint32_t size) noexcept {
  if (fd < 0) {
    set_last_error(k_error_invalid_handle);
    return 0;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return read_process_link(link, buffer, size);
}

std::uint32_t executable_path(char* buffer, std::uint32_t size) noexcept {
  return read_process_link("/proc/self/exe", buffer, size);
}

bool open_missing_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, the ones below it being open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      const int moved = dup2(opened, fd);
      close(opened);
      if (moved < 0) return false;
    }
  }
  return true;
}

bool keep_memory_private() noexcept { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace qv::platform
