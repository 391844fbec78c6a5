// The algorithm vocabulary of the library: PKCS #11 mechanism numbers (CKM_*) for digests, RSA
// signature schemes and paddings, key generation and CBC ciphers, and key-type numbers (CKK_*) for
// symmetric keys. Configuration files and callers pass these numbers as they stand, so the values
// are PKCS #11's and never renumbered; the names carry ZM_ before PKCS #11's own, so that a caller
// may include a PKCS #11 header beside this one.
// What zm/zm.h carries; the library's own names for them (zm::k_ckm_sha256 and the rest) are in
// mechanism.h.
#pragma once

enum {
  ZM_CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0,  // rsaEncryption as a key algorithm
  ZM_CKM_RSA_PKCS = 0x1,               // RSA encryption with PKCS #1 v1.5 padding
  ZM_CKM_RSA_X_509 = 0x3,              // raw RSA, no padding
  ZM_CKM_MD5_RSA_PKCS = 0x5,           // PKCS #1 v1.5 signature with MD5
  ZM_CKM_SHA1_RSA_PKCS = 0x6,          // ... with SHA-1
  ZM_CKM_RSA_PKCS_OAEP = 0x9,          // RSA encryption with OAEP padding
  ZM_CKM_SHA256_RSA_PKCS = 0x40,       // ... with SHA-256
  ZM_CKM_SHA384_RSA_PKCS = 0x41,       // ... with SHA-384
  ZM_CKM_SHA512_RSA_PKCS = 0x42,       // ... with SHA-512
  ZM_CKM_RC2_KEY_GEN = 0x100,
  ZM_CKM_RC2_CBC = 0x102,
  ZM_CKM_DES3_KEY_GEN = 0x131,
  ZM_CKM_DES3_CBC = 0x133,
  ZM_CKM_MD2 = 0x200,               // OID table only: there is no MD2 digest object
  ZM_CKM_MD5 = 0x210,               // 16 octets
  ZM_CKM_SHA_1 = 0x220,             // 20 octets
  ZM_CKM_SHA256 = 0x250,            // 32 octets
  ZM_CKM_SHA224 = 0x255,            // 28 octets; digest object only, not in the OID table
  ZM_CKM_SHA384 = 0x260,            // 48 octets
  ZM_CKM_SHA512 = 0x270,            // 64 octets
  ZM_CKM_EC_KEY_PAIR_GEN = 0x1040,  // ecPublicKey as a key algorithm (OID table only)
  ZM_CKM_AES_KEY_GEN = 0x1080,
  ZM_CKM_AES_CBC = 0x1082,  // the key length chooses AES-128, -192 or -256
};

// An object that holds no mechanism yet; an unknown OID. Above what a C enumerator may hold (an
// int), so a constant of the mechanisms' own type, uint32_t.
#define ZM_NO_MECHANISM 0xFFFFFFFFu

enum {
  ZM_CKK_RC2 = 0x11,   // generated with ZM_CKM_RC2_KEY_GEN
  ZM_CKK_DES3 = 0x15,  // generated with ZM_CKM_DES3_KEY_GEN
  ZM_CKK_AES = 0x1F,   // generated with ZM_CKM_AES_KEY_GEN
};
