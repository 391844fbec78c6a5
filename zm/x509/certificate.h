// zm_certificate, the X.509 certificate object (RFC 5280 4.1): a DER certificate decoded into a
// node tree whose serial number, names and key are at hand, with operations that compare the
// subject, check the validity period, verify the signature with an issuer's key, and hand out the
// other fields and the extensions, which are decoded on first use under the object's mutex.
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

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_certificate zm_certificate;

// A heap copy of a constant template. The data members never change after the parse; the tree
// under the parser only grows (lazily decoded extensions, version, identifiers).
struct zm_certificate {
  // The prefix shared with the CRL object: the shared slots (verify_signature, find_extension,
  // decode_extensions) take either object and read these two members only.
  zm_mutex* mutex;    // taken around every step that decodes into the tree
  zm_parser* parser;  // over the caller's DER, which must outlive the object; owns every node

  zm_der_node* serial;  // serialNumber INTEGER, raw content octets (sign octet included)
  zm_name* issuer;
  zm_name* subject;
  zm_der_node* spki;  // SubjectPublicKeyInfo, decoded by zm_x509_parse_spki

  // True when the subject's normalised text equals name's. No lock.
  bool (*subject_equals)(zm_certificate* certificate, const zm_name* name) noexcept;
  // time is UTC (only the first six fields are read). 0 within [notBefore, notAfter] (both
  // bounds included), 0x442 after notAfter, 0x443 before notBefore. No lock.
  zm_status (*check_validity)(zm_certificate* certificate, const struct tm* time) noexcept;
  // Verifies the object's signature with the issuer's SubjectPublicKeyInfo (a node of a parsed
  // certificate). object is a certificate or a CRL. 0 when it verifies. No lock.
  zm_status (*verify_signature)(void* object, zm_der_node* issuer_spki) noexcept;
  // The version [0] node, its INTEGER decoded; for a version 1 certificate the placeholder.
  zm_status (*get_version)(zm_certificate* certificate, zm_der_node** out) noexcept;
  // The TBSCertificate's signature AlgorithmIdentifier.
  zm_status (*get_signature_algorithm)(zm_certificate* certificate, zm_der_node** out) noexcept;
  // The notBefore and notAfter Time nodes; their values are zm_calendar records.
  zm_status (*get_not_before)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_not_after)(zm_certificate* certificate, zm_der_node** out) noexcept;
  // The [1] and [2] unique identifiers, decoded as BIT STRINGs; *out NULL when absent.
  zm_status (*get_issuer_unique_id)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_subject_unique_id)(zm_certificate* certificate, zm_der_node** out) noexcept;
  // The first Extension whose extnID equals the arcs, its extnValue decoded; *out NULL when there
  // is none. extensions is the [3] wrapper node. object is a certificate or a CRL.
  zm_status (*find_extension)(void* object, const uint32_t* arcs, uint32_t arc_count,
                              zm_der_node* extensions, zm_der_node** out) noexcept;
  // The decoded value of one extension (the node right under its extnValue, whose whole DER is
  // the extension's value); *out NULL when the certificate has no such extension.
  zm_status (*get_authority_key_id)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_subject_key_id)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_key_usage)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_subject_alt_name)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_issuer_alt_name)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_basic_constraints)(zm_certificate* certificate, zm_der_node** out) noexcept;
  zm_status (*get_ext_key_usage)(zm_certificate* certificate, zm_der_node** out) noexcept;
  // Decodes every Extension's extnID and critical flag. object is a certificate or a CRL.
  zm_status (*decode_extensions)(void* object, zm_der_node* extensions) noexcept;
};

// Parses one DER certificate; *out is written on success only, and a failure leaves nothing
// allocated. The object points into der, which must stay allocated and unchanged until release.
ZM_EXPORT zm_status ZM_parse_certificate(const uint8_t* der, uint32_t len,
                                         zm_certificate** out) noexcept;

// Releases the parser, then the mutex, then the object; NULL is ignored.
ZM_EXPORT void ZM_release_certificate(zm_certificate* certificate) noexcept;

#ifdef __cplusplus
}
#endif

// The members the certificate and CRL objects begin with, in that order. The shared functions
// below read an object through this prefix.
struct zm_x509_object_prefix {
  zm_mutex* mutex;
  zm_parser* parser;
};

// The shared slots, also held by the CRL object's template.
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
// Extensions SEQUENCE. A list whose decoding fails is left as it was, so that a later call
// decodes it again and fails the same way.
zm_status zm_x509_find_extension(zm_parser* parser, zm_mutex* mutex, const std::uint32_t* arcs,
                                 std::uint32_t arc_count, zm_der_node* extensions,
                                 zm_der_node** out) noexcept;
zm_status zm_x509_decode_extensions(zm_parser* parser, zm_mutex* mutex,
                                    zm_der_node* extensions) noexcept;

// One Extension: extnID, critical BOOLEAN (may be absent), extnValue OCTET STRING.
extern const zm_der_item zm_extension_items[4];

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct zm::release<zm_certificate> {
  static void free(zm_certificate* p) noexcept { ZM_release_certificate(p); }
};
