// The cryptographic message library's exported interface: every ZM_ and ZMIX_ function, with C
// linkage, the structures they hand out, the status codes they answer with, the template flag
// bits and the mechanism numbers they take. It is C (C11) as well as C++: only the exported halves
// (*_abi.h) are here; the library's internal helpers (owners, template spelling, getters'
// internals, shared X.509 steps) and its C++ names for the codes, bits and numbers (zm::k_ok,
// zm::k_flag_more, zm::k_ckm_sha256, ...) stay in the layer headers.
#pragma once
#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/core/mutex_abi.h"
#include "zm/core/container_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"
#include "zm/der/der_encoder_abi.h"
#include "zm/keys/mechanism_abi.h"
#include "zm/keys/hash_abi.h"
#include "zm/keys/digest_info_abi.h"
#include "zm/keys/rsa_pubkey_abi.h"
#include "zm/keys/random_abi.h"
#include "zm/keys/secret_share_abi.h"
#include "zm/keys/symkey_abi.h"
#include "zm/keys/rsa_privkey_abi.h"
#include "zm/x509/name_abi.h"
#include "zm/x509/pubkey_abi.h"
#include "zm/x509/certificate_abi.h"
#include "zm/x509/crl_abi.h"
#include "zm/x509/civreg_abi.h"
#include "zm/cms/signer_id_abi.h"
#include "zm/cms/sd_parser_abi.h"
#include "zm/cms/sd_encoder_abi.h"
