// The algorithm vocabulary of the library: PKCS #11 mechanism numbers (CKM_*) for digests, RSA
// signature schemes and paddings, key generation and CBC ciphers, and key-type numbers (CKK_*) for
// symmetric keys. Configuration files and callers pass these numbers as they stand, so the values
// are PKCS #11's and never renumbered.
#pragma once
#include <cstdint>

namespace zm {

enum mechanism : std::uint32_t {
  k_ckm_rsa_pkcs_key_pair_gen = 0x0,  // rsaEncryption as a key algorithm
  k_ckm_rsa_pkcs = 0x1,               // RSA encryption with PKCS #1 v1.5 padding
  k_ckm_rsa_x_509 = 0x3,              // raw RSA, no padding
  k_ckm_md5_rsa_pkcs = 0x5,           // PKCS #1 v1.5 signature with MD5
  k_ckm_sha1_rsa_pkcs = 0x6,          // ... with SHA-1
  k_ckm_rsa_pkcs_oaep = 0x9,          // RSA encryption with OAEP padding
  k_ckm_sha256_rsa_pkcs = 0x40,       // ... with SHA-256
  k_ckm_sha384_rsa_pkcs = 0x41,       // ... with SHA-384
  k_ckm_sha512_rsa_pkcs = 0x42,       // ... with SHA-512
  k_ckm_rc2_key_gen = 0x100,
  k_ckm_rc2_cbc = 0x102,
  k_ckm_des3_key_gen = 0x131,
  k_ckm_des3_cbc = 0x133,
  k_ckm_md2 = 0x200,                  // OID table only: there is no MD2 digest object
  k_ckm_md5 = 0x210,                  // 16 octets
  k_ckm_sha_1 = 0x220,                // 20 octets
  k_ckm_sha256 = 0x250,               // 32 octets
  k_ckm_sha224 = 0x255,               // 28 octets; digest object only, not in the OID table
  k_ckm_sha384 = 0x260,               // 48 octets
  k_ckm_sha512 = 0x270,               // 64 octets
  k_ckm_ec_key_pair_gen = 0x1040,     // ecPublicKey as a key algorithm (OID table only)
  k_ckm_aes_key_gen = 0x1080,
  k_ckm_aes_cbc = 0x1082,             // the key length chooses AES-128, -192 or -256
  k_no_mechanism = 0xFFFFFFFF,        // an object that holds no mechanism yet; an unknown OID
};

enum key_type : std::uint32_t {
  k_ckk_rc2 = 0x11,   // generated with k_ckm_rc2_key_gen
  k_ckk_des3 = 0x15,  // generated with k_ckm_des3_key_gen
  k_ckk_aes = 0x1F,   // generated with k_ckm_aes_key_gen
};

}  // namespace zm
