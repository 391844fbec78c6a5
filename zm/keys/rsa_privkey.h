// zm_rsa_privkey_handler: one RSA private key. It signs a digest with PKCS #1 v1.5, decrypts
// with PKCS #1 v1.5, raw or OAEP padding, sets the key from its eight components with the
// toolkit's key check, copies itself, and moves the key into and out of DER trees: the library's
// own private-key form (secret parts plain, or each encrypted under a symmetric key handler with
// one CBC mechanism and one IV) and PKCS #8 PrivateKeyInfo (RFC 5208) holding an RSAPrivateKey
// (RFC 8017 A.1.2). ZM_generate_RSA_keys makes a key pair.
// Internal: the exported half (what zm/zm.h carries) is rsa_privkey_abi.h; this header adds the
// library's own helpers. The two forms are in rsa_privkey_form.cpp and rsa_privkey_pkcs8.cpp,
// beside the handler's rsa_privkey.cpp; rsa_privkey_parts.h holds what the three share.
#pragma once
#include <openssl/types.h>

#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/keys/symkey.h"

#include "zm/keys/rsa_privkey_abi.h"

template <>
struct qv::release<zm_rsa_privkey_handler> {
  static void free(zm_rsa_privkey_handler* p) noexcept { ZM_release_RSA_privkey_handler(p); }
};
