// A certificate-shaped decoding template (RFC 5280 4.1) and a SET OF template, shared by the DER
// tests, the DER fuzz target and the DER benchmark. The library's certificate object has its own;
// this one exercises every kind of item: explicit DEFAULT, CHOICE, SEQUENCE OF, ANY, implicit
// OPTIONAL and explicit OPTIONAL, and a later match_siblings for the extensions.
#pragma once
#include "zm/der/der_parser.h"

namespace der_templates {

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
inline constexpr zm_der_item k_alg_id[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x40006, nullptr, 0},
    {0x81, 0x14000, nullptr, 0},
};

// AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }
inline constexpr zm_der_item k_atv[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x40006, nullptr, 0},
    {0x81, 0x10000, nullptr, 0},
};
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
inline constexpr zm_der_item k_rdn[] = {
    {0, 0x40031, nullptr, 0},
    {0x41, 0x200000, k_atv, 3},
};
// Name ::= SEQUENCE OF RelativeDistinguishedName
inline constexpr zm_der_item k_name[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x200000, k_rdn, 2},
};

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
inline constexpr zm_der_item k_time[] = {
    {0, 0x140017, nullptr, 0},
    {0, 0x1C0018, nullptr, 0},
};
inline constexpr zm_der_item k_validity[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x100000, k_time, 2},
    {0x81, 0x100000, k_time, 2},
};

inline constexpr zm_der_item k_spki[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0, k_alg_id, 3},
    {0x81, 0x3, nullptr, 0},
};

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
inline constexpr zm_der_item k_extension[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x40006, nullptr, 0},
    {0x81, 0x60001, nullptr, 0},
    {0x81, 0x4, nullptr, 0},
};

inline constexpr zm_der_item k_tbs[] = {
    {0, 0x40030, nullptr, 0},
    {0x41, 0x6A022, nullptr, 0},  // version [0] EXPLICIT INTEGER DEFAULT v1
    {0x81, 0x40002, nullptr, 0},  // serialNumber
    {0x81, 0, k_alg_id, 3},       // signature
    {0x81, 0, k_name, 2},         // issuer
    {0x81, 0, k_validity, 3},     // validity
    {0x81, 0, k_name, 2},         // subject
    {0x81, 0, k_spki, 3},         // subjectPublicKeyInfo
    {0x81, 0x4C103, nullptr, 0},  // issuerUniqueID [1] IMPLICIT BIT STRING OPTIONAL
    {0x81, 0x4C203, nullptr, 0},  // subjectUniqueID [2] IMPLICIT BIT STRING OPTIONAL
    {0x81, 0xE330, nullptr, 0},   // extensions [3] EXPLICIT SEQUENCE OPTIONAL
};
// The extensions are matched later, when present: match_siblings(first extension, k_extension).
inline constexpr zm_der_path k_path_first_extension = 0x42;  // from the [3] wrapper

inline constexpr zm_der_item k_certificate[] = {
    {0, 0x30, nullptr, 0},
    {0x41, 0, k_tbs, 11},
    {0x81, 0, k_alg_id, 3},
    {0x81, 0x3, nullptr, 0},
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
    {0, 0x40030, nullptr, 0},
    {0x41, 0x40002, nullptr, 0},
    {0x81, 0x4004, nullptr, 0},
};
inline constexpr zm_der_item k_set_of[] = {
    {0, 0x31, nullptr, 0},
    {0x41, 0x200000, k_pair, 3},
};
inline constexpr std::uint32_t k_set_of_count = 2;

}  // namespace der_templates
