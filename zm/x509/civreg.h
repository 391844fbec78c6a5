// The identifiers of the national PKI: otherName entries of a subject alternative name (RFC 5280
// 4.2.1.6) under the arc 2.16.76.1.3, collected from a GeneralNames value into one record.
// Internal: the exported half (what zm/zm.h carries) is civreg_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"

#include "zm/x509/civreg_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_civreg_extension> {
  static void free(zm_civreg_extension* p) noexcept { ZM_release_civreg_extension(p); }
};
