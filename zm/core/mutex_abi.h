// The exported half of the mutex: zm_mutex and its constructor and release.
// What zm/zm.h carries; the library's own helpers for these types are in mutex.h.
#pragma once
#include "zm/core/status_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_mutex zm_mutex;
struct zm_mutex {
  void* handle;  // the platform mutex: unnamed, created unowned

  // Waits without time-out. 0 when owned; 0x800406 when abandoned (the caller then owns it);
  // (last error << 16) | 0x406 otherwise; 0x402 for a NULL mutex or handle.
  zm_status (*lock)(zm_mutex* mutex) ZM_NOEXCEPT;
  // 0, or (last error << 16) | 0x407; 0x402 for a NULL mutex or handle.
  zm_status (*unlock)(zm_mutex* mutex) ZM_NOEXCEPT;
};

// 0 and *out = the new mutex; 0x403 when memory is short; (last error << 16) | 0x404 when the
// platform mutex cannot be made. *out is written only on success.
ZM_EXPORT zm_status ZM_create_mutex(zm_mutex** out) ZM_NOEXCEPT;

// Closes the handle and frees the object in every case: 0, (last error << 16) | 0x405 when the
// close failed, 0x402 for NULL.
ZM_EXPORT zm_status ZM_release_mutex(zm_mutex* mutex) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
