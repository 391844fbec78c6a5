// zm_mutex, the library's lock object: a heap copy of a constant template around a platform mutex
// that its owning thread may take again.
#pragma once
#include "zm/core/owner.h"
#include "zm/core/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_mutex zm_mutex;
struct zm_mutex {
  void* handle;  // the platform mutex: unnamed, created unowned

  // Waits without time-out. 0 when owned; 0x800406 when abandoned (the caller then owns it);
  // (last error << 16) | 0x406 otherwise; 0x402 for a NULL mutex or handle.
  zm_status (*lock)(zm_mutex* mutex) noexcept;
  // 0, or (last error << 16) | 0x407; 0x402 for a NULL mutex or handle.
  zm_status (*unlock)(zm_mutex* mutex) noexcept;
};

// 0 and *out = the new mutex; 0x403 when memory is short; (last error << 16) | 0x404 when the
// platform mutex cannot be made. *out is written only on success.
ZM_EXPORT zm_status ZM_create_mutex(zm_mutex** out) noexcept;

// Closes the handle and frees the object in every case: 0, (last error << 16) | 0x405 when the
// close failed, 0x402 for NULL.
ZM_EXPORT zm_status ZM_release_mutex(zm_mutex* mutex) noexcept;

#ifdef __cplusplus
}
#endif

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct zm::release<zm_mutex> {
  static void free(zm_mutex* p) noexcept { ZM_release_mutex(p); }
};
