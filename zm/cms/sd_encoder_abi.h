// zm_cms_sd_encoder, the CMS SignedData writer (RFC 5652 5): it builds a ContentInfo holding a
// SignedData in a DER encoder's tree, copies the content and the signers' certificates into it, and
// signs each signer's attributes through a callback of the caller's, so that the private key never
// enters the library. The caller sizes and writes the finished DER with the encoder itself.
// What zm/zm.h carries; the library's own helpers for these types are in sd_encoder.h.
#pragma once
#include <stdint.h>
#include <time.h>

#include "zm/cms/signer_id_abi.h"
#include "zm/core/api.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_encoder_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/x509/certificate_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// The caller's signer. digest is the bare digest of the signed attributes' DER (SET OF form), taken
// with the mechanism's digest; mechanism is the one given to the signing operation; context is the
// caller's pointer, untouched. First call: signature is NULL, the callback stores the signature
// length in *signature_length (without reading it). Second call: signature has room for that
// length, *signature_length holds it, and the callback writes the RSASSA-PKCS1-v1_5 signature in
// PKCS #1 octet order and stores the count it wrote. 0 is success; any other value is returned by
// the signing operation unchanged.
typedef int (*zm_sign_callback)(const zm_blob* digest, uint32_t mechanism, void* context,
                                uint8_t* signature, uint32_t* signature_length) ZM_NOEXCEPT;

typedef struct zm_cms_sd_encoder zm_cms_sd_encoder;

// A heap copy of a constant template. Calling order: ZM_cms_encode_signed_data; set_content once,
// before any signer; add_certificate any number of times; per signer sign, sign_cades_bes, or
// add_signer then sign_signer; encoder->compute_length(encoder, encoder->root), a buffer of that
// size, encoder->write(encoder, encoder->root, buffer); ZM_cms_release_sd_encoder. No lock: one
// thread builds, signs and writes a message.
struct zm_cms_sd_encoder {
  zm_encoder* encoder;        // its arena holds the whole tree; its root is the ContentInfo
  zm_der_node* signed_data;   // the SignedData SEQUENCE inside ContentInfo's [0]
  uint8_t* content;           // the object's own heap copy of the content (the library's own
                              // constructor over a caller's content points at that); NULL when
                              // none was given
  uint32_t content_length;

  // Sets eContentType to id-data (once: a second call gives 0x48b) and, when the low octet of
  // attach is nonzero, embeds the content as eContent (0x48a when there is no content).
  zm_status (*set_content)(zm_cms_sd_encoder* sd, int attach) ZM_NOEXCEPT;
  // Appends a copy of the certificate's DER to certificates. NULL: 0x402.
  zm_status (*add_certificate)(zm_cms_sd_encoder* sd,
                               const zm_certificate* certificate) ZM_NOEXCEPT;
  // add_signer, then sign_signer on the signed attributes it made.
  zm_status (*sign)(zm_cms_sd_encoder* sd, const zm_cms_signer_id* signer, uint32_t mechanism,
                    zm_sign_callback callback, void* context) ZM_NOEXCEPT;
  // Appends a SignerInfo with the contentType, signingTime and messageDigest attributes and stores
  // its signedAttrs node in *signed_attrs, so that the caller may add attributes before signing.
  // mechanism: 5, 6, 0x40, 0x41 or 0x42 (RSA PKCS #1 v1.5 with MD5, SHA-1, SHA-256/384/512).
  zm_status (*add_signer)(zm_cms_sd_encoder* sd, const zm_cms_signer_id* signer,
                          uint32_t mechanism, zm_der_node** signed_attrs) ZM_NOEXCEPT;
  // Signs the SignerInfo that owns signed_attrs: fills its signatureAlgorithm and signature.
  zm_status (*sign_signer)(zm_cms_sd_encoder* sd, uint32_t mechanism, zm_der_node* signed_attrs,
                           zm_sign_callback callback, void* context) ZM_NOEXCEPT;
  // A CAdES-BES signer named by the certificate's issuer and serial: add_signer, the ESS
  // signing-certificate attribute (v1 for SHA-1, v2 otherwise; MD5 gives 0x423), sign_signer.
  zm_status (*sign_cades_bes)(zm_cms_sd_encoder* sd, const zm_certificate* certificate,
                              uint32_t mechanism, zm_sign_callback callback,
                              void* context) ZM_NOEXCEPT;
};

// Makes the encoder and the message skeleton and copies the content (NULL: no content). *out is
// written on success only.
ZM_EXPORT zm_status ZM_cms_encode_signed_data(const zm_blob* content,
                                              zm_cms_sd_encoder** out) ZM_NOEXCEPT;

// Frees the content copy, releases the encoder (the whole tree) and frees the object; NULL is
// ignored.
ZM_EXPORT void ZM_cms_release_sd_encoder(zm_cms_sd_encoder* sd) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
