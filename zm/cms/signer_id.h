// zm_cms_signer_id, the identifier of a CMS signer (RFC 5652 5.3, SignerIdentifier): either an
// issuer and serial number or a subject key identifier. The SignedData parser hands it out for a
// signer it read; the SignedData encoder takes it to name a signer it adds.
#pragma once
#include "zm/der/der_node.h"
#include "zm/x509/name.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zm_cms_signer_id zm_cms_signer_id;
struct zm_cms_signer_id {
  zm_name* issuer;               // issuerAndSerialNumber's issuer; NULL for the key-identifier form
  zm_der_node* serial;           // value/value_size: the serialNumber content octets as encoded
  zm_der_node* subject_key_id;   // value/value_size: the key identifier octets; NULL otherwise
};

#ifdef __cplusplus
}
#endif
