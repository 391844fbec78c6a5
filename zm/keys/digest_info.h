// DigestInfo (RFC 8017 9.2): DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier,
// digest OCTET STRING }, decoded into a parser and built in an encoder.
// Internal: the exported half (what zm/zm.h carries) is digest_info_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/core/status.h"

#include "zm/keys/digest_info_abi.h"

namespace zm {

// Paths from the root of either tree.
constexpr zm_der_path k_digest_info_algorithm_path = 0x42;
constexpr zm_der_path k_digest_info_digest_path = 0x4181;

}  // namespace zm
