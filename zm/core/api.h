// The lowest exported header, which every exported half includes: ZM_EXPORT marks the library's
// exported functions (everything else is hidden), and ZM_NOEXCEPT ends the declaration of every
// exported function and operation slot. A C++ caller and the library's definitions see noexcept
// (an exception never crosses the C edge, and the slot types are noexcept function pointers that
// only noexcept functions convert to); C has no such word, so a C caller sees nothing there.
#pragma once
#define ZM_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define ZM_NOEXCEPT noexcept
#else
#define ZM_NOEXCEPT
#endif
