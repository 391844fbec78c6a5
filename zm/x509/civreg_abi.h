// The identifiers of the national PKI: otherName entries of a subject alternative name (RFC 5280
// 4.2.1.6) under the arc 2.16.76.1.3, collected from a GeneralNames value into one record.
// What zm/zm.h carries; the library's own helpers for these types are in civreg.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_civreg_extension zm_civreg_extension;
struct zm_civreg_extension {
  zm_parser* parser;  // owns every node of the record; released with it
  // values[k-1]: the value node of the otherName 2.16.76.1.3.k, its value/value_size the bytes of
  // an OCTET STRING or a PrintableString (no NUL); NULL when absent or of another type. The last
  // entry of a type-id wins.
  zm_der_node* values[8];
};

// Parses the whole DER of a GeneralNames value. der must stay allocated and unchanged until the
// record is released: its nodes and primitive values point into it. *out is written on success
// only. der NULL: 0x402.
ZM_EXPORT zm_status ZM_parse_civreg_extension(const uint8_t* der, uint32_t len,
                                              zm_civreg_extension** out) ZM_NOEXCEPT;

// Releases the record's parser and frees the record; NULL is ignored.
ZM_EXPORT void ZM_release_civreg_extension(zm_civreg_extension* record) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
