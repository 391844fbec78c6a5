// The cryptographic message library's exported interface: every ZM_ and ZMIX_ function, with C
// linkage, and the structures they hand out.
#pragma once
#include "zm/core/api.h"
#include "zm/core/status.h"
#include "zm/core/mutex.h"
#include "zm/core/container.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/der/der_encoder.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/hash.h"
#include "zm/keys/digest_info.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/name.h"
#include "zm/x509/pubkey.h"
#include "zm/x509/certificate.h"
#include "zm/x509/crl.h"
