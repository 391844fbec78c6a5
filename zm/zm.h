// The cryptographic message library's exported interface: every ZM_ and ZMIX_ function, with C
// linkage, and the structures they hand out.
#pragma once
#include "zm/api.h"
#include "zm/status.h"
#include "zm/mutex.h"
#include "zm/container.h"
#include "zm/der_node.h"
#include "zm/der_parser.h"
#include "zm/der_encoder.h"
#include "zm/mechanism.h"
#include "zm/hash.h"
#include "zm/digest_info.h"
#include "zm/rsa_pubkey.h"
#include "zm/name.h"
#include "zm/pubkey.h"
#include "zm/certificate.h"
