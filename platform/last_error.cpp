#include "platform/last_error.h"

namespace qv::platform {
namespace {
// The component libraries are loaded with dlopen: the initial-exec model keeps this word in the
// static TLS block that the C library reserves for such small needs, instead of a dynamic TLS block
// per library reached through __tls_get_addr on every access.
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t t_last_error = 0;
}

std::uint32_t get_last_error() noexcept { return t_last_error; }
void set_last_error(std::uint32_t code) noexcept { t_last_error = code; }

}  // namespace qv::platform
