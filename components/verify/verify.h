// The verification component's operations behind its command entry: the trust check against the
// "CA" and "Root" stores, the three signer information commands and the three verification
// commands. Statuses are qv_status values: the component's kinds below, or a library zm_status
// passed on whole (0x400 and up, widened with zeros), so that "reason" is then the bare library
// status.
#pragma once
#include <cstdint>

#include "certstore/certstore.h"
#include "services/status.h"
#include "zm/cms/sd_parser.h"
#include "zm/core/status.h"
#include "zm/x509/certificate.h"

struct qv_host;
struct qv_json_writer;
struct qv_logger;

namespace qv::verify {

// Kind codes of the component, besides the services' 1 (missing parameter, unknown command) and
// 4 (memory short).
inline constexpr std::uint32_t k_kind_store = 73;        // a store or context call failed; detail: its error
inline constexpr std::uint32_t k_kind_untrusted = 74;    // no store certificate verifies the certificate
inline constexpr std::uint32_t k_kind_no_content = 198;  // the signed data carries no content

// A library status as the component's status: the 32 bits widened with zeros.
constexpr qv_status from_library(zm_status s) noexcept {
  return static_cast<qv_status>(static_cast<std::uint32_t>(s));
}

// A CMS text decoded and parsed. The parser points into der, which verification writes into, so
// the buffer is the message's own copy and outlives the parser (members end in reverse order).
struct message {
  qv::owned<std::uint8_t> der;  // the codec's heap buffer
  int der_len = 0;
  qv::owned<zm_cms_sd_parser> sd;
};

// Decodes a CMS text with the codec's PKCS #7 decoder (any armour label, or bare Base64) and parses
// it: the codec's status, or the library's.
qv_status open_message(qv_host* host, const char* cms_text, message& out) noexcept;

// Decodes a certificate text (PEM with any label, or bare Base64) and parses it. The certificate
// points into der, which must outlive it.
qv_status open_certificate(qv_host* host, const char* text, qv::owned<std::uint8_t>& der,
                           qv::owned<zm_certificate>& cert) noexcept;

// The log lines of one operation in the verification category: message 7 at its start, message 3
// on success, message 2 with the status on failure. The logger may be absent.
struct operation_log {
  qv_logger* logger;
  const char* operation;

  void start(const char* parameters) const noexcept;
  void done() const noexcept;
  void failed(qv_status status) const noexcept;
  // done() or failed(), by the status, which it returns.
  qv_status end(qv_status status) const noexcept;
};

}  // namespace qv::verify

// ---- Trust check (one level up, the "CA" store first, then "Root")

// 0 when a certificate of "CA" or "Root" verifies the certificate's signature; 74 when none does;
// kind 73 with the platform error when the certificate's context or a store cannot be made or
// opened. A candidate issuer that the library cannot parse is passed over.
qv_status qv_check_certificate_trust(zm_certificate* cert) noexcept;

// The search of one store: 0 when a candidate issuer verifies the certificate, 74 when none does,
// kind 73 when the store cannot be opened or the search fails.
qv_status qv_find_verifying_issuer(zm_certificate* cert, const qv::platform::cert_context* context,
                                   const char* store_name) noexcept;

// ---- Signer information (signer 0 of a CMS text: PEM with any label, or bare Base64)

// Two upper-case hexadecimal characters per octet, most significant half first, NUL-terminated,
// freed with free; NULL when data is NULL, length is 0 or memory is short.
char* qv_hex_text(const std::uint8_t* data, std::uint32_t length) noexcept;

// *out: a finished writer whose text is {"issuer":...,"serial":...} or {"subjectKeyIdentifier":...};
// the caller frees it with the services' free_writer.
qv_status qv_get_signer_identification(qv_host* host, const char* cms_text, qv_json_writer** out) noexcept;
// *out: the signer's certificate as PEM text, freed with free.
qv_status qv_get_signer_certificate(qv_host* host, const char* cms_text, char** out) noexcept;
// *out: the eContent as Base64 text, freed with free; 198 for a detached signature.
qv_status qv_get_signed_content(qv_host* host, const char* cms_text, char** out) noexcept;

// ---- Verification (0 when the check holds)

qv_status qv_verify_certificate_trust(qv_host* host, const char* certificate_text) noexcept;
qv_status qv_verify_document_signature(qv_host* host, const char* cms_text, const char* content_text,
                                       int is_base64, const char* certificate_text) noexcept;
qv_status qv_verify_signature_and_attributes(qv_host* host, const char* cms_text) noexcept;
