// Process identity and the paths of open files and of the running program, for the log lines, the
// logger's get_path and the host's home folder.
#pragma once
#include <cstdint>

namespace qv::platform {

std::uint32_t current_process_id() noexcept;

// The full path of the file open on descriptor fd. With a buffer of size bytes that holds the path
// and its NUL: copies it and returns its length. With a smaller buffer (or none): returns the size
// needed, NUL included. On failure: returns 0 and sets the thread's last error.
std::uint32_t final_path_of_descriptor(int fd, char* buffer, std::uint32_t size) noexcept;

// The full path of the running program, with the same buffer rules as final_path_of_descriptor.
std::uint32_t executable_path(char* buffer, std::uint32_t size) noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened later
// takes the number of a standard stream (a log file on descriptor 1 would receive every answer).
// Call it before anything else is opened. False when one of them could not be filled.
bool open_missing_standard_streams() noexcept;

// Makes the process non-dumpable, as a key agent is: the kernel writes no core file of it, whatever
// the core file limit, and other processes of the user can neither trace it nor read its memory.
// For a process that holds private keys and the documents it signs. False when it could not be set.
bool keep_memory_private() noexcept;

}  // namespace qv::platform
