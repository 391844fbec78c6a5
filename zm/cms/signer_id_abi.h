// zm_cms_signer_id, the identifier of a CMS signer (RFC 5652 5.3, SignerIdentifier): either an
// issuer and serial number or a subject key identifier. The SignedData parser hands it out for a
// signer it read; the SignedData encoder takes it to name a signer it adds.
// What zm/zm.h carries; the library's own helpers for these types are in signer_id.h.
#pragma once
#include "zm/der/der_node_abi.h"
#include "zm/x509/name_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_cms_signer_id zm_cms_signer_id;
struct zm_cms_signer_id {
  // issuerAndSerialNumber's issuer, normalised; NULL for a key identifier.
  zm_name* issuer;
  // Its serialNumber INTEGER: value the content octets as encoded (a leading 00 included),
  // value_size their count; NULL for a key identifier.
  zm_der_node* serial;
  // The [0] subjectKeyIdentifier, value its octets; NULL for issuerAndSerialNumber.
  zm_der_node* subject_key_id;
};

#ifdef __cplusplus
}
#endif
