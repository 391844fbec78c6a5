// zm_container, the locked arena from which parsers, encoders and the objects built on them take
// every node, cell and value, and which they release at once.
// Internal: the exported half (what zm/zm.h carries) is container_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include "zm/core/mutex.h"
#include "zm/core/status.h"

#include "zm/core/container_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_container> {
  static void free(zm_container* p) noexcept { ZM_release_container(p); }
};
