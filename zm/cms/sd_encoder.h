// zm_cms_sd_encoder, the CMS SignedData writer (RFC 5652 5): it builds a ContentInfo holding a
// SignedData in a DER encoder's tree, copies the content and the signers' certificates into it, and
// signs each signer's attributes through a callback of the caller's, so that the private key never
// enters the library. The caller sizes and writes the finished DER with the encoder itself.
// Internal: the exported half (what zm/zm.h carries) is sd_encoder_abi.h; this header adds the
// library's own helpers.
#pragma once
#include <cstdint>
#include <ctime>

#include "zm/cms/signer_id.h"
#include "zm/core/api.h"
#include "zm/core/owner.h"
#include "zm/core/status.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_node.h"
#include "zm/x509/certificate.h"

#include "zm/cms/sd_encoder_abi.h"

namespace zm {

// The signingTime text of a moment: "YYYYMMDDHHMMSSZ" in UTC and a NUL. False for a moment that
// gmtime_r cannot convert or whose year has more than four digits.
bool zm_cms_signing_time_text(std::time_t now, char (&text)[16]) noexcept;

// ZM_cms_encode_signed_data without the copy of the content: the object digests the content, and
// an attached message's DER is written from it, where the caller holds it, so the caller keeps it
// allocated and unchanged until the object is released (content->data then stays its own). For a
// caller whose content is large and outlives the message anyway.
zm_status zm_cms_encode_signed_data_over(const zm_blob* content, zm_cms_sd_encoder** out) noexcept;

}  // namespace zm

// Owners (zm::owned<T>, zm/core/owner.h) release these through their exported release.
template <>
struct qv::release<zm_cms_sd_encoder> {
  static void free(zm_cms_sd_encoder* p) noexcept { ZM_cms_release_sd_encoder(p); }
};
