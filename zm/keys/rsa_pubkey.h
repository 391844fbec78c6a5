// zm_rsa_pubkey_handler: one RSA public key. It verifies PKCS #1 v1.5 signatures over a digest,
// encrypts with PKCS #1 v1.5, raw or OAEP padding, and moves the key into and out of DER trees,
// in the library's own public-key form and as a SubjectPublicKeyInfo (rsaEncryption).
// Internal: the exported half (what zm/zm.h carries) is rsa_pubkey_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/object.h"
#include "zm/core/owner.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/core/status.h"

#include "zm/keys/rsa_pubkey_abi.h"

// The SubjectPublicKeyInfo (RFC 5280 4.1.2.7), AlgorithmIdentifier and RSAPublicKey (RFC 8017
// A.1.1) templates. export_spki builds with them; the public-key parser reads the same structures
// with the same tables. AlgorithmIdentifier's parameters are OPTIONAL ANY: NULL, absent or any
// element.
extern const zm_der_item zm_spki_items[3];
extern const zm_der_item zm_algorithm_identifier_items[3];
extern const zm_der_item zm_rsa_public_key_items[3];

// The INTEGER routines shared by both RSA handlers.
// Sets node's INTEGER contents through the encoder's set_integer_raw: the minimal big-endian
// magnitude of number with one 00 octet in front when its top bit is set (zero is the one octet
// 00). 0x403 when the temporary buffer cannot be had; otherwise the setter's status.
zm_status zm_rsa_put_bignum(zm_encoder* encoder, zm_der_node* node, const BIGNUM* number) noexcept;
// Reads node with the parser's get_integer_raw and stores in out its contents with one leading
// 00 octet dropped; out points into the parser's input. An INTEGER without content octets is
// refused with 0x415.
zm_status zm_rsa_read_integer(zm_parser* parser, zm_der_node* node, zm_blob* out) noexcept;

namespace zm {

// The release both RSA handlers share. Each export keeps its own declared type and ends either
// handler: both begin with their key object and own nothing else. Frees the key object when one
// is held, then the handler; NULL is ignored. Always 0.
template <class Handler>
zm_status release_rsa_handler(Handler* handler) noexcept {
  struct key_prefix {
    EVP_PKEY* rsa;
  };
  static_assert(offsetof(Handler, rsa) == offsetof(key_prefix, rsa));
  if (handler == nullptr) return k_ok;
  if (EVP_PKEY* key = prefix_of<key_prefix>(handler).rsa; key != nullptr) releaser{}(key);
  release_prefixed_object(handler);
  return k_ok;
}

}  // namespace zm

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_rsa_pubkey_handler> {
  static void free(zm_rsa_pubkey_handler* p) noexcept { ZM_release_RSA_pubkey_handler(p); }
};
