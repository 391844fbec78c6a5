// The templates of a SignedData message (RFC 5652 3, 5.1 to 5.3) that the reader (sd_parser.cpp)
// and the writer (sd_encoder.cpp) share: the parser matches a message with the same items the
// encoder builds one from. Internal to the cms layer; not part of the exported interface.
#pragma once
#include <array>

#include "zm/der/der_parser.h"

// ContentInfo: contentType, content [0] EXPLICIT ANY. The content's inside is left to the type's
// own template (the SignedData is matched, or built, inside it afterwards).
extern const zm_der_item zm_cms_content_info_items[3];

// Attribute: attrType, attrValues SET (the writer adds its one value afterwards).
extern const zm_der_item zm_cms_attribute_items[3];

// IssuerAndSerialNumber, applied to a SEQUENCE sid: issuer Name, serialNumber; the issuer's RDNs
// are matched last, from the serial.
extern const zm_der_item zm_cms_issuer_and_serial_items[3];

// SignerInfo: version, sid (CHOICE of IssuerAndSerialNumber and [0] subjectKeyIdentifier),
// digestAlgorithm, signedAttrs [0] IMPLICIT SET OF Attribute, signatureAlgorithm, signature,
// unsignedAttrs [1] IMPLICIT OPTIONAL.
extern const zm_der_item zm_cms_signer_info_items[10];

// One-element templates: a member of the certificates set (a Certificate, a SEQUENCE), and the
// single value of an attribute as an OBJECT IDENTIFIER or an OCTET STRING.
extern const zm_der_item zm_cms_certificate_items[1];
extern const zm_der_item zm_cms_oid_value_items[1];
extern const zm_der_item zm_cms_octet_string_value_items[1];

namespace zm {

// SignedData: version, digestAlgorithms, encapContentInfo, certificates [0] IMPLICIT OPTIONAL,
// crls [1] IMPLICIT OPTIONAL, signerInfos. The EncapsulatedContentInfo template is the caller's:
// the reader leaves eContent's OCTET STRING to its own code (an empty [0] wrapper holds no
// content, and a wrapper without its OCTET STRING must not fail the whole message), while the
// writer's template builds it.
constexpr std::array<zm_der_item, 7> cms_signed_data_items(
    const zm_der_item (&encap_content_info)[3]) noexcept {
  return {
      der_item(k_path_here, k_tag_sequence),
      der_item(k_path_first_child, k_integer_more),               // version
      der_item(k_path_next, k_set_more),                          // digestAlgorithms
      der_item(k_path_next, k_tag_sequence, encap_content_info),  // encapContentInfo
      der_item(k_path_next, k_implicit0_set_optional_more),  // certificates [0] IMPLICIT OPTIONAL
      der_item(k_path_next, k_implicit1_set_optional_more),  // crls [1] IMPLICIT OPTIONAL
      der_item(k_path_next, k_tag_set),                      // signerInfos
  };
}

}  // namespace zm
