// zm_cms_signer_id, the identifier of a CMS signer (RFC 5652 5.3, SignerIdentifier): either an
// issuer and serial number or a subject key identifier. The SignedData parser hands it out for a
// signer it read; the SignedData encoder takes it to name a signer it adds.
// Internal: the exported half (what zm/zm.h carries) is signer_id_abi.h; the record has no
// helpers of its own, and the layer's files include this header.
#pragma once
#include "zm/der/der_node.h"
#include "zm/x509/name.h"

#include "zm/cms/signer_id_abi.h"
