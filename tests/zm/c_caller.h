// What c_caller.c, a translation unit written in C over zm/zm.h, hands to the C++ tests
// (exported_interface_test.cpp): the layout of every structure of the interface as the C compiler
// lays it out, the address of every exported function as C names it, and a run of a few calls
// made from C.
#pragma once
#include <stddef.h>
#include <stdint.h>

// clang-format off
// Every structure that zm/zm.h defines, listed once for the C and the C++ views of its layout.
#define QV_ZM_STRUCTURES(X)                                                                   \
  X(zm_blob) X(zm_mutex) X(zm_container_block) X(zm_container) X(zm_der_node) X(zm_der_item) \
  X(zm_bit_string) X(zm_calendar) X(zm_parser) X(zm_encoder) X(zm_hash)                      \
  X(zm_rsa_pubkey_handler) X(zm_rsa_privkey_handler) X(zm_noise_device) X(zm_share)          \
  X(zm_secret_share) X(zm_symkey_handler) X(zm_name) X(zm_certificate) X(zm_crl_interval)    \
  X(zm_crl) X(zm_civreg_extension) X(zmix_pubkey) X(zm_cms_signer_id) X(zm_cms_sd_parser)    \
  X(zm_cms_sd_encoder)

// Every function that zm/zm.h exports, listed once for the C and the C++ views of its address.
#define QV_ZM_FUNCTIONS(X)                                                                   \
  X(ZM_swap) X(ROUNDUP) X(ZM_create_mutex) X(ZM_release_mutex) X(ZM_freight_container)       \
  X(ZM_release_container) X(ZM_asn_get_tag) X(ZM_new_parser) X(ZM_release_parser)            \
  X(ZM_new_encoder) X(ZM_release_encoder) X(ZM_new_hash) X(ZM_release_hash)                  \
  X(ZM_parse_digest_info) X(ZM_release_digest_parser) X(ZM_encode_digest_info)               \
  X(ZM_release_digest_encoder) X(ZM_new_RSA_pubkey_handler) X(ZM_release_RSA_pubkey_handler) \
  X(ZM_release_RSA_privkey_handler) X(ZM_new_RSA_privkey_handler) X(ZM_generate_RSA_keys)    \
  X(ZM_new_noise_device) X(ZM_release_noise_device) X(ZM_safe_zeroize) X(ZM_new_share)       \
  X(ZM_release_share) X(ZM_new_secret_share) X(ZM_release_secret_share)                      \
  X(ZM_new_symkey_handler) X(ZM_release_symkey_handler) X(ZMIX_pubkey_parser)                \
  X(ZMIX_release_pubkey) X(ZM_parse_certificate) X(ZM_release_certificate) X(ZM_parse_crl)   \
  X(ZM_release_crl) X(ZM_parse_civreg_extension) X(ZM_release_civreg_extension)              \
  X(ZM_cms_discover) X(ZM_cms_parse_signed_data) X(ZM_cms_release_sd_parser)                 \
  X(ZM_cms_encode_signed_data) X(ZM_cms_release_sd_encoder)
// clang-format on

#ifdef __cplusplus
extern "C" {
#endif

typedef struct c_caller_layout {
  const char* name;
  size_t size;
  size_t alignment;
} c_caller_layout;

// One row per structure of QV_ZM_STRUCTURES, in its order.
extern const c_caller_layout c_caller_layouts[];
extern const size_t c_caller_layout_count;

// One row per function of QV_ZM_FUNCTIONS, in its order: its address as C takes it.
typedef void (*c_caller_function)(void);
typedef struct c_caller_named_function {
  const char* name;
  c_caller_function address;
} c_caller_named_function;
extern const c_caller_named_function c_caller_functions[];
extern const size_t c_caller_function_count;

// Calls made from C through the interface: mutex, digest, a decoding template spelled with the
// flag bits, and a certificate (its DER given by the caller). NULL when every step gave what it
// should; otherwise the step that did not.
const char* c_caller_run(const uint8_t* certificate, uint32_t certificate_length);

#ifdef __cplusplus
}
#endif
