// The exported certificate object: zm_certificate with its slots, ZM_parse_certificate and
// ZM_release_certificate.
// What zm/zm.h carries; the library's own helpers for these types are in certificate.h.
#pragma once
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "zm/core/api.h"
#include "zm/core/mutex_abi.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"
#include "zm/x509/name_abi.h"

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
  bool (*subject_equals)(zm_certificate* certificate, const zm_name* name) ZM_NOEXCEPT;
  // time is UTC (only the first six fields are read). 0 within [notBefore, notAfter] (both
  // bounds included), 0x442 after notAfter, 0x443 before notBefore. No lock.
  zm_status (*check_validity)(zm_certificate* certificate, const struct tm* time) ZM_NOEXCEPT;
  // Verifies the object's signature with the issuer's SubjectPublicKeyInfo (a node of a parsed
  // certificate). object is a certificate or a CRL. 0 when it verifies. No lock.
  zm_status (*verify_signature)(void* object, zm_der_node* issuer_spki) ZM_NOEXCEPT;
  // The version [0] node, its INTEGER decoded; for a version 1 certificate the placeholder.
  zm_status (*get_version)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  // The TBSCertificate's signature AlgorithmIdentifier.
  zm_status (*get_signature_algorithm)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  // The notBefore and notAfter Time nodes; their values are zm_calendar records.
  zm_status (*get_not_before)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_not_after)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  // The [1] and [2] unique identifiers, decoded as BIT STRINGs; *out NULL when absent.
  zm_status (*get_issuer_unique_id)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_subject_unique_id)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  // The first Extension whose extnID equals the arcs, its extnValue decoded; *out NULL when there
  // is none. extensions is the [3] wrapper node. object is a certificate or a CRL. An Extensions
  // list that holds an element that is no Extension, or an Extension that holds one that none of
  // its fields takes, gives 0x414 here, in decode_extensions and in every extension getter.
  zm_status (*find_extension)(void* object, const uint32_t* arcs, uint32_t arc_count,
                              zm_der_node* extensions, zm_der_node** out) ZM_NOEXCEPT;
  // The decoded value of one extension (the node right under its extnValue, whose whole DER is
  // the extension's value); *out NULL when the certificate has no such extension.
  zm_status (*get_authority_key_id)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_subject_key_id)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_key_usage)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_subject_alt_name)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_issuer_alt_name)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_basic_constraints)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  zm_status (*get_ext_key_usage)(zm_certificate* certificate, zm_der_node** out) ZM_NOEXCEPT;
  // Decodes every Extension's extnID and critical flag. object is a certificate or a CRL.
  zm_status (*decode_extensions)(void* object, zm_der_node* extensions) ZM_NOEXCEPT;
};

// Parses one DER certificate; *out is written on success only, and a failure leaves nothing
// allocated. The object points into der, which must stay allocated and unchanged until release.
ZM_EXPORT zm_status ZM_parse_certificate(const uint8_t* der, uint32_t len,
                                         zm_certificate** out) ZM_NOEXCEPT;

// Releases the parser, then the mutex, then the object; NULL is ignored.
ZM_EXPORT void ZM_release_certificate(zm_certificate* certificate) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
