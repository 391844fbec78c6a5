#include "zm/cms/cms_templates.h"

#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/name.h"

using namespace zm;

const zm_der_item zm_cms_content_info_items[3] = {
    der_item(k_path_here, k_tag_sequence), der_item(k_path_first_child, k_oid_more),  // contentType
    der_item(k_path_next, k_explicit0_any),  // content [0] EXPLICIT ANY
};

const zm_der_item zm_cms_attribute_items[3] = {
    der_item(k_path_here, k_sequence_more), der_item(k_path_first_child, k_oid_more),  // attrType
    der_item(k_path_next, k_tag_set),                                                  // attrValues
};

const zm_der_item zm_cms_issuer_and_serial_items[3] = {
    der_item(k_path_first_child, k_sequence_more),  // issuer
    der_item(k_path_next, k_tag_integer),           // serialNumber
    der_item(make_path(k_path_previous, k_path_first_child), k_sequence_of,
             zm_relative_distinguished_name_items),  // the issuer's RDNs
};

// Item 8 climbs from the first signed attribute back to signedAttrs: when a SignerInfo without
// signed attributes is read, there is nothing to climb from and the match fails with 0x413. The
// reader refuses those on purpose: without signed attributes the signature covers the content
// alone and there is no contentType attribute to bind it.
const zm_der_item zm_cms_signer_info_items[10] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_integer_more),   // version (1 and 3 both accepted)
    der_item(k_path_next, k_choice_sequence_more),  // sid: issuerAndSerialNumber
    der_item(k_path_here,
             k_choice_last_implicit0_octet_string_more),  // sid: subjectKeyIdentifier [0]
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),  // digestAlgorithm
    der_item(k_path_next, k_implicit0_set_optional_more),  // signedAttrs [0] IMPLICIT OPTIONAL
    der_item(k_path_first_child, k_sequence_of, zm_cms_attribute_items),  // every signed Attribute
    der_item(k_path_parent_next, k_tag_sequence,
             zm_algorithm_identifier_items),          // signatureAlgorithm
    der_item(k_path_next, k_octet_string_more),       // signature
    der_item(k_path_next, k_implicit1_set_optional),  // unsignedAttrs [1] IMPLICIT OPTIONAL
};

const zm_der_item zm_cms_certificate_items[1] = {der_item(k_path_here, k_sequence_more)};
const zm_der_item zm_cms_oid_value_items[1] = {der_item(k_path_here, k_tag_oid)};
const zm_der_item zm_cms_octet_string_value_items[1] = {der_item(k_path_here, k_tag_octet_string)};
