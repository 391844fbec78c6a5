// The library's names for the mechanism and key-type numbers (mechanism_abi.h says what each is):
// each is the exported number of the same name in capitals (ZM_CKM_SHA256 is k_ckm_sha256), in
// the two typed enumerations that the library's code names them by.
// Internal: the exported half (what zm/zm.h carries) is mechanism_abi.h.
#pragma once
#include <cstdint>

#include "zm/keys/mechanism_abi.h"

namespace zm {

enum mechanism : std::uint32_t {
  k_ckm_rsa_pkcs_key_pair_gen = ZM_CKM_RSA_PKCS_KEY_PAIR_GEN,
  k_ckm_rsa_pkcs = ZM_CKM_RSA_PKCS,
  k_ckm_rsa_x_509 = ZM_CKM_RSA_X_509,
  k_ckm_md5_rsa_pkcs = ZM_CKM_MD5_RSA_PKCS,
  k_ckm_sha1_rsa_pkcs = ZM_CKM_SHA1_RSA_PKCS,
  k_ckm_rsa_pkcs_oaep = ZM_CKM_RSA_PKCS_OAEP,
  k_ckm_sha256_rsa_pkcs = ZM_CKM_SHA256_RSA_PKCS,
  k_ckm_sha384_rsa_pkcs = ZM_CKM_SHA384_RSA_PKCS,
  k_ckm_sha512_rsa_pkcs = ZM_CKM_SHA512_RSA_PKCS,
  k_ckm_rc2_key_gen = ZM_CKM_RC2_KEY_GEN,
  k_ckm_rc2_cbc = ZM_CKM_RC2_CBC,
  k_ckm_des3_key_gen = ZM_CKM_DES3_KEY_GEN,
  k_ckm_des3_cbc = ZM_CKM_DES3_CBC,
  k_ckm_md2 = ZM_CKM_MD2,
  k_ckm_md5 = ZM_CKM_MD5,
  k_ckm_sha_1 = ZM_CKM_SHA_1,
  k_ckm_sha256 = ZM_CKM_SHA256,
  k_ckm_sha224 = ZM_CKM_SHA224,
  k_ckm_sha384 = ZM_CKM_SHA384,
  k_ckm_sha512 = ZM_CKM_SHA512,
  k_ckm_ec_key_pair_gen = ZM_CKM_EC_KEY_PAIR_GEN,
  k_ckm_aes_key_gen = ZM_CKM_AES_KEY_GEN,
  k_ckm_aes_cbc = ZM_CKM_AES_CBC,
  k_no_mechanism = ZM_NO_MECHANISM,
};

enum key_type : std::uint32_t {
  k_ckk_rc2 = ZM_CKK_RC2,
  k_ckk_des3 = ZM_CKK_DES3,
  k_ckk_aes = ZM_CKK_AES,
};

}  // namespace zm
