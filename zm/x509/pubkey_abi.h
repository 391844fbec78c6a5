// The exported public-key parser: zmix_pubkey, ZMIX_pubkey_parser and ZMIX_release_pubkey.
// What zm/zm.h carries; the library's own helpers for these types are in pubkey.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A parsed SubjectPublicKeyInfo; a heap record made by ZMIX_pubkey_parser. Its nodes point into
// the DER given to the parser, which must stay allocated and unchanged until the release.
typedef struct zmix_pubkey zmix_pubkey;
struct zmix_pubkey {
  zm_parser* parser;       // owns every node below; released with the record
  zm_der_node* algorithm;  // the algorithm OBJECT IDENTIFIER, arcs decoded
  zm_der_node* key;        // the subjectPublicKey BIT STRING, decoded as a zm_bit_string
};

// Parses one DER SubjectPublicKeyInfo. *out is written on success only.
ZM_EXPORT zm_status ZMIX_pubkey_parser(const uint8_t* der, uint32_t len,
                                       zmix_pubkey** out) ZM_NOEXCEPT;

// Releases the record's parser and the record; NULL is ignored.
ZM_EXPORT void ZMIX_release_pubkey(zmix_pubkey* record) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
