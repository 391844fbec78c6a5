// zm_crl, the X.509 certificate revocation list (RFC 5280 5.1): a DER CertificateList decoded into
// a node tree, with the issuer name and both update times at hand and an index of the serial
// numbers that are not revoked, which answers "is this serial revoked?" with a binary search. The
// parse takes every element of the signed part, down to the revoked entries and the Extensions
// lists; the entries' dates and extension values, the version and the CRL's extension values are
// decoded on first use under the object's mutex.
// Internal: the exported half (what zm/zm.h carries) is crl_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/mutex.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/x509/name.h"

#include "zm/x509/crl_abi.h"

// Serial numbers as unsigned big-endian integers: leading 0x00 octets are ignored on both sides, a
// longer remainder is the larger number, remainders of equal length compare octet by octet; an
// empty serial is 0. Negative, 0 or positive as a is below, equal to or above b.
int zm_serial_compare(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b,
                      std::uint32_t b_length) noexcept;

// Where a serial lies in an index: inside interval `index` (not revoked), or outside every
// interval, in the gap before interval `index` (index == count: beyond the last interval).
struct zm_crl_position {
  bool inside;
  std::uint32_t index;
};
zm_crl_position zm_crl_find_interval(zm_crl_interval* const* intervals, std::uint32_t count,
                                     const zm_blob* serial) noexcept;

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_crl> {
  static void free(zm_crl* p) noexcept { ZM_release_crl(p); }
};
