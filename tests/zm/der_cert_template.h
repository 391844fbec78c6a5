// A certificate-shaped decoding template (RFC 5280 4.1) and a SET OF template, shared by the DER
// tests, the DER fuzz target and the DER benchmark. The library's certificate object has its own;
// this one exercises every kind of item: explicit DEFAULT, CHOICE, SEQUENCE OF, ANY, implicit
// OPTIONAL and explicit OPTIONAL, and a later match_siblings for the extensions.
#pragma once
#include "zm/der/der_parser.h"

namespace der_templates {

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
inline constexpr zm_der_item k_alg_id[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_oid_more),
    zm::der_item(zm::k_path_next, zm::k_any_optional),
};

// AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }
inline constexpr zm_der_item k_atv[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_oid_more),
    zm::der_item(zm::k_path_next, zm::k_any),
};
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
inline constexpr zm_der_item k_rdn[] = {
    zm::der_item(zm::k_path_here, zm::k_set_more),
    zm::der_item(zm::k_path_first_child, zm::k_sequence_of, k_atv),
};
// Name ::= SEQUENCE OF RelativeDistinguishedName
inline constexpr zm_der_item k_name[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_sequence_of, k_rdn),
};

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
inline constexpr zm_der_item k_time[] = {
    zm::der_item(zm::k_path_here, zm::k_choice_utc_time_more),
    zm::der_item(zm::k_path_here, zm::k_choice_last_generalized_time_more),
};
inline constexpr zm_der_item k_validity[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_choice, k_time),
    zm::der_item(zm::k_path_next, zm::k_choice, k_time),
};

inline constexpr zm_der_item k_spki[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, 0, k_alg_id),
    zm::der_item(zm::k_path_next, zm::k_tag_bit_string),
};

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
inline constexpr zm_der_item k_extension[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_oid_more),
    zm::der_item(zm::k_path_next, zm::k_boolean_default_more),
    zm::der_item(zm::k_path_next, zm::k_tag_octet_string),
};

inline constexpr zm_der_item k_tbs[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    // version [0] EXPLICIT INTEGER DEFAULT v1
    zm::der_item(zm::k_path_first_child, zm::k_explicit0_integer_default_more),
    zm::der_item(zm::k_path_next, zm::k_integer_more),  // serialNumber
    zm::der_item(zm::k_path_next, 0, k_alg_id),         // signature
    zm::der_item(zm::k_path_next, 0, k_name),           // issuer
    zm::der_item(zm::k_path_next, 0, k_validity),       // validity
    zm::der_item(zm::k_path_next, 0, k_name),           // subject
    zm::der_item(zm::k_path_next, 0, k_spki),           // subjectPublicKeyInfo
    // issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL, subjectUniqueID [2] likewise
    zm::der_item(zm::k_path_next, zm::k_implicit1_bit_string_optional_more),
    zm::der_item(zm::k_path_next, zm::k_implicit2_bit_string_optional_more),
    // extensions [3] EXPLICIT SEQUENCE OPTIONAL
    zm::der_item(zm::k_path_next, zm::k_explicit3_sequence_optional),
};
// The extensions are matched later, when present: match_siblings(first extension, k_extension).
inline constexpr zm_der_path k_path_first_extension = 0x42;  // from the [3] wrapper

inline constexpr zm_der_item k_certificate[] = {
    zm::der_item(zm::k_path_here, zm::k_tag_sequence),
    zm::der_item(zm::k_path_first_child, 0, k_tbs),
    zm::der_item(zm::k_path_next, 0, k_alg_id),
    zm::der_item(zm::k_path_next, zm::k_tag_bit_string),
};
inline constexpr std::uint32_t k_certificate_count = 4;

// Paths from the root of a decoded certificate.
inline constexpr zm_der_path k_path_tbs = 0x41;
inline constexpr zm_der_path k_path_version = 0x42;
inline constexpr zm_der_path k_path_serial = 0x4281;
inline constexpr zm_der_path k_path_issuer = 0x4283;
inline constexpr zm_der_path k_path_validity = 0x4284;
inline constexpr zm_der_path k_path_subject = 0x4285;
inline constexpr zm_der_path k_path_spki = 0x4286;
inline constexpr zm_der_path k_path_extensions = 0x4289;   // the [3] wrapper
inline constexpr zm_der_path k_path_sig_alg_oid = 0x4181;  // then 0x41
inline constexpr zm_der_path k_path_signature = 0x4182;

// A SET OF SEQUENCE { INTEGER, OCTET STRING OPTIONAL } with [0] IMPLICIT SET OF members, as
// CMS certificate and CRL sets are.
inline constexpr zm_der_item k_pair[] = {
    zm::der_item(zm::k_path_here, zm::k_sequence_more),
    zm::der_item(zm::k_path_first_child, zm::k_integer_more),
    zm::der_item(zm::k_path_next, zm::k_octet_string_optional),
};
inline constexpr zm_der_item k_set_of[] = {
    zm::der_item(zm::k_path_here, zm::k_tag_set),
    zm::der_item(zm::k_path_first_child, zm::k_sequence_of, k_pair),
};
inline constexpr std::uint32_t k_set_of_count = 2;

}  // namespace der_templates
