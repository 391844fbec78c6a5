// A per-thread "last error" word, as the operating system keeps one for each thread. The platform
// calls that can fail set it; callers read it right after the failing call.
#pragma once
#include <cstdint>

namespace qv::platform {

std::uint32_t get_last_error() noexcept;
void set_last_error(std::uint32_t code) noexcept;

}  // namespace qv::platform
