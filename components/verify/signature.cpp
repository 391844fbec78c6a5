// The verification commands: whether a certificate is trusted, whether a detached signature holds
// for a given content and certificate, and whether a message with embedded content holds with its
// own signer certificate, trusted. Only signer 0's signature is verified, and the trust check looks
// one level up.
#include <cstdio>
#include <cstring>

#include "components/verify/verify.h"
#include "services/codec.h"
#include "services/host.h"
#include "services/logger.h"

namespace {

using qv::verify::from_library;
using qv::verify::message;
using qv::verify::operation_log;

constexpr char k_trust_operation[] = "verificar a confiabilidade do certificado";
constexpr char k_document_operation[] = "verificar a assinatura do documento";
constexpr char k_attributes_operation[] = "verificar assinatura e validar atributos";

qv_status trust(qv_host* host, const char* certificate_text) noexcept {
  qv::owned<std::uint8_t> der;
  qv::owned<zm_certificate> cert;
  if (const qv_status status = qv::verify::open_certificate(host, certificate_text, der, cert); status != 0) {
    return status;
  }
  return qv_check_certificate_trust(cert.get());
}

// The parameter line is built only for a logger that writes debug lines: the texts can be large.
void log_document_parameters(const operation_log& log, const char* cms_text, const char* content_text,
                             int is_base64, const char* certificate_text) noexcept {
  if (log.logger == nullptr || log.logger->level != qv_log_debug) return;
  const std::size_t size = std::strlen(cms_text) + std::strlen(content_text) + std::strlen(certificate_text) + 512;
  const qv::owned<char> line(static_cast<char*>(std::malloc(size)));
  if (line == nullptr) return;
  std::snprintf(line.get(), size, "szCMS=%s, szContent=%s, isBase64=%d, szCert=%s\n", cms_text, content_text,
                is_base64, certificate_text);
  log.start(line.get());
}

qv_status document(qv_host* host, const char* cms_text, const char* content_text, int is_base64,
                   const char* certificate_text) noexcept {
  message m;
  if (const qv_status status = qv::verify::open_message(host, cms_text, m); status != 0) return status;
  qv::owned<std::uint8_t> cert_der;
  qv::owned<zm_certificate> cert;
  if (const qv_status status = qv::verify::open_certificate(host, certificate_text, cert_der, cert);
      status != 0) {
    return status;
  }
  // The content: the octets that Base64 gives, or the text's own octets up to its NUL (the UTF-8
  // of the JSON string as the request carried it).
  qv::owned<std::uint8_t> decoded;
  const std::uint8_t* content = reinterpret_cast<const std::uint8_t*>(content_text);
  std::size_t content_len = std::strlen(content_text);
  if (is_base64 != 0) {
    unsigned char* bytes = nullptr;
    int length = 0;
    if (const qv_status status = host->codec->base64_decode(content_text, &bytes, &length); status != 0) {
      return status;
    }
    decoded.reset(bytes);
    content = decoded.get();
    content_len = length < 0 ? 0 : static_cast<std::size_t>(length);
  }
  if (content_len > UINT32_MAX) return qv::make_status(qv::k_kind_memory_short);
  // The given certificate is neither matched with the signer identifier nor checked for trust:
  // its key must verify the signature, and every signer's attributes must match the content.
  if (const zm_status st = m.sd->verify_signer(m.sd.get(), 0, cert->spki); st != zm::k_ok) return from_library(st);
  const zm_status st = m.sd->verify_content(m.sd.get(), content, static_cast<std::uint32_t>(content_len));
  return from_library(st);
}

qv_status attributes(qv_host* host, const char* cms_text) noexcept {
  message m;
  if (const qv_status status = qv::verify::open_message(host, cms_text, m); status != 0) return status;
  zm_cms_signer_id* id = nullptr;
  if (const zm_status st = m.sd->get_signer_id(m.sd.get(), 0, &id); st != zm::k_ok) return from_library(st);
  // The signer's certificate must travel in the message.
  zm_certificate* found = nullptr;
  if (const zm_status st = m.sd->find_signer_cert(m.sd.get(), id, &found); st != zm::k_ok) {
    return from_library(st);
  }
  const qv::owned<zm_certificate> cert(found);
  // Trust comes before the signature: an untrusted signer is refused however sound its signature.
  if (const qv_status status = qv_check_certificate_trust(cert.get()); status != 0) return status;
  if (const zm_status st = m.sd->verify_signer(m.sd.get(), 0, cert->spki); st != zm::k_ok) return from_library(st);
  return from_library(m.sd->verify_embedded_content(m.sd.get()));
}

}  // namespace

qv_status qv_verify_certificate_trust(qv_host* host, const char* certificate_text) noexcept {
  const operation_log log{host->logger, k_trust_operation};
  log.start(certificate_text);
  return log.end(trust(host, certificate_text));
}

qv_status qv_verify_document_signature(qv_host* host, const char* cms_text, const char* content_text,
                                       int is_base64, const char* certificate_text) noexcept {
  const operation_log log{host->logger, k_document_operation};
  if (cms_text == nullptr || content_text == nullptr || certificate_text == nullptr) {
    return log.end(qv::make_status(qv::k_kind_null_argument));
  }
  log_document_parameters(log, cms_text, content_text, is_base64, certificate_text);
  return log.end(document(host, cms_text, content_text, is_base64, certificate_text));
}

qv_status qv_verify_signature_and_attributes(qv_host* host, const char* cms_text) noexcept {
  const operation_log log{host->logger, k_attributes_operation};
  log.start(cms_text);
  return log.end(attributes(host, cms_text));
}
