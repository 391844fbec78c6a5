// The exported DigestInfo calls: ZM_parse_digest_info, ZM_encode_digest_info and their releases.
// What zm/zm.h carries; the library's own helpers for these types are in digest_info.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_encoder_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A parser holding the decoded DigestInfo. The algorithm's arcs are the value (value_size arcs)
// of the node at path 0x42 from the root, for example for zm_oid_to_mechanism, and the digest
// octets the value of the node at 0x4181; both stay valid until ZM_release_digest_parser, and the
// digest points into der. The parameters are not read: NULL, absent or any element. der NULL:
// 0x402; DER that is not a DigestInfo: the decoder's or getter's status. *out is written only
// on success.
ZM_EXPORT zm_status ZM_parse_digest_info(const uint8_t* der, uint32_t length,
                                         zm_parser** out) ZM_NOEXCEPT;
ZM_EXPORT void ZM_release_digest_parser(zm_parser* parser) ZM_NOEXCEPT;

// An encoder holding SEQUENCE { SEQUENCE { OID }, OCTET STRING }: the AlgorithmIdentifier
// carries the OID alone, without NULL parameters. The caller sizes it with compute_length on the
// encoder's root, writes it with write, and releases it with ZM_release_digest_encoder. arcs or
// digest NULL: 0x402; arcs that set_oid refuses (fewer than two, first arcs out of range):
// 0x417. *out is written only on success.
ZM_EXPORT zm_status ZM_encode_digest_info(const uint32_t* arcs, uint32_t count,
                                          const uint8_t* digest, uint32_t digest_length,
                                          zm_encoder** out) ZM_NOEXCEPT;
ZM_EXPORT void ZM_release_digest_encoder(zm_encoder* encoder) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
