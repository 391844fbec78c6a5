// zm_certificate, the X.509 certificate object (RFC 5280 4.1): a DER certificate decoded into a
// node tree whose serial number, names and key are at hand, with operations that compare the
// subject, check the validity period, verify the signature with an issuer's key, and hand out the
// other fields and the extensions, which are decoded on first use under the object's mutex.
// Internal: the exported half (what zm/zm.h carries) is certificate_abi.h; this header adds the
// library's own helpers.
#pragma once
#include "zm/core/owner.h"
#include <cstdint>
#include <ctime>

#include "zm/core/api.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/core/mutex.h"
#include "zm/x509/name.h"
#include "zm/core/status.h"

#include "zm/x509/certificate_abi.h"

// The shared slots, also held by the CRL object's template. The certificate and the CRL begin with
// the same mutex and parser (zm::mutex_parser_prefix, zm/core/object.h); these read an object
// through that prefix alone.
zm_status zm_x509_verify_signature(void* object, zm_der_node* issuer_spki) noexcept;
zm_status zm_x509_find_extension_slot(void* object, const std::uint32_t* arcs,
                                      std::uint32_t arc_count, zm_der_node* extensions,
                                      zm_der_node** out) noexcept;
zm_status zm_x509_decode_extensions_slot(void* object, zm_der_node* extensions) noexcept;

// Maps the signatureAlgorithm to its digest (the six RSA schemes; anything else 0x423) and
// verifies signature_value over signed_element's DER with issuer_spki.
zm_status zm_x509_verify_signed(zm_der_node* signature_algorithm, zm_der_node* signature_value,
                                zm_der_node* signed_element, zm_der_node* issuer_spki) noexcept;

// The extension walks behind the slots. extensions is the wrapper whose first child is the
// Extensions SEQUENCE; the list is matched on the first walk, and an element in it that is no
// Extension, or in an Extension that no field takes (a damaged identifier, a length grown over
// the next Extension), fails the walk with 0x414 rather than reading as fewer extensions. A list
// whose decoding fails is left as it was, so that a later call decodes it again and fails the
// same way.
zm_status zm_x509_find_extension(zm_parser* parser, zm_mutex* mutex, const std::uint32_t* arcs,
                                 std::uint32_t arc_count, zm_der_node* extensions,
                                 zm_der_node** out) noexcept;
zm_status zm_x509_decode_extensions(zm_parser* parser, zm_mutex* mutex,
                                    zm_der_node* extensions) noexcept;
// The first step of those walks alone, without the lock: the list matched under the wrapper and
// checked as they check it, nothing inside the Extensions decoded. For a parse, before anyone
// else holds the object.
zm_status zm_x509_match_extensions(zm_parser* parser, zm_der_node* extensions) noexcept;

// One Extension: extnID, critical BOOLEAN (may be absent), extnValue OCTET STRING.
extern const zm_der_item zm_extension_items[4];

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime } (RFC 5280 4.1.2.5), matched
// at the node of the Time itself: the certificate's validity and the CRL's update and revocation
// dates.
extern const zm_der_item zm_time_items[2];

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_certificate> {
  static void free(zm_certificate* p) noexcept { ZM_release_certificate(p); }
};
