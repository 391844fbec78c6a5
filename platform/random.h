// The system's random source, standing in for the CryptoAPI provider the library seeds from: the
// kernel's getrandom, retried on interruption and short reads until the whole buffer is filled.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv::platform {

// Fills buffer with len random bytes; true on success. On failure the thread's last error holds
// the Windows code of the reason (EACCES and EPERM: 5 access denied; ENOSYS: 50 not supported;
// EFAULT and EINVAL: 87 invalid parameter; anything else as the file calls map it).
bool system_random(std::uint8_t* buffer, std::size_t len) noexcept;

}  // namespace qv::platform
