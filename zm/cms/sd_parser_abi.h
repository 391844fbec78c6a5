// zm_cms_sd_parser, the CMS SignedData reader (RFC 5652 5): a ContentInfo holding a SignedData
// decoded into a node tree over the caller's buffer, with operations that name a signer, find the
// signer's certificate among those the message carries, verify a signer's signature over its
// signed attributes, and check the contentType and messageDigest attributes against a content.
// Also ZM_cms_discover, which tells the content type of a ContentInfo.
// What zm/zm.h carries; the library's own helpers for these types are in sd_parser.h.
#pragma once
#include <stdint.h>

#include "zm/core/api.h"
#include "zm/core/mutex_abi.h"
#include "zm/core/status_abi.h"
#include "zm/der/der_node_abi.h"
#include "zm/der/der_parser_abi.h"
#include "zm/cms/signer_id_abi.h"
#include "zm/keys/rsa_pubkey_abi.h"
#include "zm/x509/certificate_abi.h"
#include "zm/x509/name_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Signer identifiers (zm/cms/signer_id.h) handed out here live in the parser's arena of the
// object: the caller never frees one, it lives until the object is released.
typedef struct zm_cms_sd_parser zm_cms_sd_parser;

// One heap object per parsed message, a copy of one constant template, which begins with the
// CRL's mutex and parser so that ZM_release_crl frees it too. Its nodes point into the
// caller's buffer, which must stay allocated, unchanged and writable while the object, or any
// certificate find_signer_cert returned from it, is used.
struct zm_cms_sd_parser {
  zm_mutex* mutex;    // taken around lazy decoding (signer identifiers, attribute values)
  zm_parser* parser;  // over the caller's buffer; owns every node, name and identifier below
  zm_der_node* signed_data;         // the SignedData SEQUENCE
  zm_der_node* encap_content_info;  // the EncapsulatedContentInfo SEQUENCE
  zm_der_node* certificates;        // [0] certificates; the absent mark (identifier 0) when none
  zm_der_node** signers;            // the SignerInfo nodes in message order, in the arena; or NULL
  uint32_t signer_count;            // entries in signers; 0 for an empty signerInfos SET

  // The identifier of signer `index` (0 is the first SignerInfo), a new record on every call.
  // 0x482 when index is not below signer_count; 0x483 when the sid carries no identifier.
  zm_status (*get_signer_id)(zm_cms_sd_parser* sd, uint32_t index,
                             zm_cms_signer_id** out) ZM_NOEXCEPT;
  // The first certificate of the certificates set that belongs to id, as a new zm_certificate
  // the caller releases with ZM_release_certificate; it points into the caller's buffer.
  // 0x484 when the message has no certificates or none matches; 0x402 for a NULL or empty id.
  zm_status (*find_signer_cert)(zm_cms_sd_parser* sd, const zm_cms_signer_id* id,
                                zm_certificate** out) ZM_NOEXCEPT;
  // 0 when signer index's signature over its signed attributes verifies with the
  // SubjectPublicKeyInfo node spki (a certificate's spki member). Changes one octet of the
  // caller's buffer while it runs and restores it: no other thread may use the object or read
  // the buffer meanwhile.
  zm_status (*verify_signer)(zm_cms_sd_parser* sd, uint32_t index, zm_der_node* spki) ZM_NOEXCEPT;
  // The same with a loaded RSA public-key handler.
  zm_status (*verify_signer_with_handler)(zm_cms_sd_parser* sd, uint32_t index,
                                          zm_rsa_pubkey_handler* handler) ZM_NOEXCEPT;
  // 0 when every signer's contentType attribute equals eContentType and its messageDigest
  // attribute equals the digest of the length octets at data (detached content).
  zm_status (*verify_content)(zm_cms_sd_parser* sd, const uint8_t* data,
                              uint32_t length) ZM_NOEXCEPT;
  // verify_content over the eContent the message carries; 0x48A when the content is detached.
  zm_status (*verify_embedded_content)(zm_cms_sd_parser* sd) ZM_NOEXCEPT;
};

// The content type of the ContentInfo in der: 0 data, 1 signedData, 2 envelopedData,
// 3 digestedData, 4 encryptedData, 5 authData; -1 when it cannot be decoded or is another type.
ZM_EXPORT int ZM_cms_discover(const uint8_t* der, uint32_t len) ZM_NOEXCEPT;

// Parses a ContentInfo holding a SignedData; *out is written on success only, and a failure
// leaves nothing allocated. 0x481 when the ContentInfo holds another type.
ZM_EXPORT zm_status ZM_cms_parse_signed_data(uint8_t* der, uint32_t len,
                                             zm_cms_sd_parser** out) ZM_NOEXCEPT;

// Releases the object (NULL is ignored). It also ends a zm_crl passed to it, and ZM_release_crl
// ends this object: both begin with the same mutex and parser, and nothing else of either needs
// ending.
ZM_EXPORT void ZM_cms_release_sd_parser(zm_cms_sd_parser* sd) ZM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
