// zm_cms_sd_parser, the CMS SignedData reader (RFC 5652 5): a ContentInfo holding a SignedData
// decoded into a node tree over the caller's buffer, with operations that name a signer, find the
// signer's certificate among those the message carries, verify a signer's signature over its
// signed attributes, and check the contentType and messageDigest attributes against a content.
// Also ZM_cms_discover, which tells the content type of a ContentInfo.
// Internal: the exported half (what zm/zm.h carries) is sd_parser_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>

#include "zm/core/api.h"
#include "zm/core/mutex.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"
#include "zm/cms/signer_id.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/certificate.h"
#include "zm/x509/name.h"

#include "zm/cms/sd_parser_abi.h"

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_cms_sd_parser> {
  static void free(zm_cms_sd_parser* p) noexcept { ZM_cms_release_sd_parser(p); }
};
