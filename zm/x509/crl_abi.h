// zm_crl, the X.509 certificate revocation list (RFC 5280 5.1): a DER CertificateList decoded into
// a node tree, with the issuer name and both update times at hand and an index of the serial
// numbers that are not revoked, which answers "is this serial revoked?" with a binary search. The
// parse takes every element of the signed part, down to the revoked entries and the Extensions
// lists; the entries' dates and extension values, the version and the CRL's extension values are
// decoded on first use under the object's mutex.
// What zm/zm.h carries; the library's own helpers for these types are in crl.h.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/mutex_abi.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"
#include "zm/x509/name_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// One interval of serial numbers that are not revoked, [lower, upper], both bounds included and
// held as unsigned big-endian octets. The revoked entries whose serials lie between the previous
// interval's upper bound and this lower bound (below it, for the first interval) hang on this
// interval, in ascending order: entries is a slice of the CRL's one sorted entry array (NULL when
// entry_count is 0). Everything is in the parser's arena and never changes after the parse.
typedef struct zm_crl_interval zm_crl_interval;
struct zm_crl_interval {
  zm_blob* lower;
  zm_blob* upper;
  zm_der_node** entries;
  uint32_t entry_count;
  zm_crl_interval* next;
  zm_crl_interval* previous;
};

typedef struct zm_crl zm_crl;

// A heap object made from a constant template. The data members never change after the parse;
// the tree under the parser only grows (entry dates and extensions, the version).
struct zm_crl {
  // The prefix shared with the certificate object: the shared slots (verify_signature,
  // find_extension, decode_extensions) take either object and read these two members only.
  zm_mutex* mutex;    // taken around every step that decodes into the tree
  zm_parser* parser;  // over the caller's DER, which must outlive the object; owns every node,
                      // name, serial copy and interval

  zm_name* issuer;
  zm_der_node* this_update;  // Time node; its value is a zm_calendar
  zm_der_node* next_update;  // Time node; its value is a zm_calendar
  // The index: interval_count intervals in ascending order, from 0 up to twenty 0xFF octets; a
  // serial is revoked exactly when it lies in none. NULL and 0 when the CRL revokes nothing.
  zm_crl_interval** intervals;
  uint32_t interval_count;

  // True when the serial (unsigned big-endian octets, leading zero octets ignored: a certificate's
  // serialNumber content octets do) is revoked. A serial of more than 20 significant octets counts
  // as revoked when the CRL lists any entry. NULL: false. No lock.
  bool (*is_revoked)(zm_crl* crl, const zm_blob* serial) ZM_NOEXCEPT;
  // Verifies the CRL's signature with the issuer's SubjectPublicKeyInfo (a node of a parsed
  // certificate). object is a certificate or a CRL. 0 when it verifies. No lock.
  zm_status (*verify_signature)(void* object, zm_der_node* issuer_spki) ZM_NOEXCEPT;
  // The revoked entry of the serial, its revocationDate and crlEntryExtensions decoded; *out NULL
  // with 0 when the serial is not listed. NULL serial: 0x402.
  zm_status (*get_revoked_entry)(zm_crl* crl, const zm_blob* serial, zm_der_node** out) ZM_NOEXCEPT;
  // The revokedCertificates SEQUENCE with every entry decoded as get_revoked_entry does; *out
  // NULL with 0 when the CRL lists no entry. An entry whose extensions hold an element that no
  // field of theirs takes is refused by the parse (0x414); one whose values do not decode fails
  // here and from get_revoked_entry, on every call.
  zm_status (*get_revoked_list)(zm_crl* crl, zm_der_node** out) ZM_NOEXCEPT;
  // The version INTEGER, its value a uint32_t (1 for a version 2 CRL); for a version 1 CRL the
  // placeholder (identifier octet 0x00).
  zm_status (*get_version)(zm_crl* crl, zm_der_node** out) ZM_NOEXCEPT;
  // The first Extension whose extnID equals the arcs, its extnValue decoded; *out NULL when there
  // is none. extensions is the crlExtensions [0] node (path 0x4286 from the parser's root).
  zm_status (*find_extension)(void* object, const uint32_t* arcs, uint32_t arc_count,
                              zm_der_node* extensions, zm_der_node** out) ZM_NOEXCEPT;
  // Decodes every Extension's extnID and critical flag under the crlExtensions [0] node.
  zm_status (*decode_extensions)(void* object, zm_der_node* extensions) ZM_NOEXCEPT;
};

// Parses one DER CertificateList; *out is written on success only, and a failure leaves nothing
// allocated. The object points into der, which must stay allocated and unchanged until release.
ZM_EXPORT zm_status ZM_parse_crl(const uint8_t* der, uint32_t length, zm_crl** out) ZM_NOEXCEPT;

// Releases the mutex, the parser (every node, name, serial copy and interval) and the object; NULL
// is ignored. It also ends a zm_cms_sd_parser passed to it, and ZM_cms_release_sd_parser ends this
// object: both begin with the same mutex and parser, and nothing else of either needs ending.
ZM_EXPORT void ZM_release_crl(zm_crl* crl) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
