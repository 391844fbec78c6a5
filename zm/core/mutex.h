// zm_mutex, the library's lock object: a heap copy of a constant template around a platform mutex
// that its owning thread may take again.
// Internal: the exported half (what zm/zm.h carries) is mutex_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include "zm/core/status.h"

#include "zm/core/mutex_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_mutex> {
  static void free(zm_mutex* p) noexcept { ZM_release_mutex(p); }
};
