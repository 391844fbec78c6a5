// The signer information commands: who signed a CMS message (its first signer's identifier), that
// signer's certificate as PEM text, and the signed content as Base64 text. Only signer 0 is ever
// examined.
#include <climits>
#include <cstring>

#include "components/verify/verify.h"
#include "services/codec.h"
#include "services/host.h"
#include "services/json_writer.h"
#include "services/logger.h"

namespace {

using qv::verify::from_library;
using qv::verify::message;
using qv::verify::operation_log;

constexpr char k_identification_operation[] = "obter identificação do assinante";
constexpr char k_certificate_operation[] = "obter certificado do assinante";
constexpr char k_content_operation[] = "obter conteúdo assinado";

// encapContentInfo -> eContent [0] -> the OCTET STRING inside it (first child, next, first child).
constexpr zm_der_path k_path_econtent = 0x418141;

// The hexadecimal text of an identifier's octets as a string member. An identifier without octets
// is no identifier at all (the library's own answer for such a sid), not a shortage of memory.
qv_status put_hex(qv_json_writer* writer, const char* key, const zm_der_node* node) noexcept {
  if (node == nullptr || node->value == nullptr || node->value_size == 0) {
    return from_library(zm::k_cms_signer_id);
  }
  const qv::owned<char> hex(
      qv_hex_text(static_cast<const std::uint8_t*>(node->value), node->value_size));
  if (hex == nullptr) return qv::make_status(qv::k_kind_memory_short);
  return writer->put_string(writer, key, hex.get());
}

qv_status write_identification(qv_json_writer* writer, const zm_cms_signer_id* id) noexcept {
  if (const qv_status status = writer->begin_object(writer); status != 0) return status;
  if (id->issuer != nullptr && id->serial != nullptr) {
    if (const qv_status status = writer->put_string(writer, "issuer", id->issuer->normalized); status != 0) {
      return status;
    }
    return put_hex(writer, "serial", id->serial);
  }
  return put_hex(writer, "subjectKeyIdentifier", id->subject_key_id);
}

qv_status identify(qv_host* host, const char* cms_text,
                   qv::owned<qv_json_writer>& writer) noexcept {
  message m;
  if (const qv_status status = qv::verify::open_message(host, cms_text, m); status != 0) return status;
  zm_cms_signer_id* id = nullptr;
  if (const zm_status st = m.sd->get_signer_id(m.sd.get(), 0, &id); st != zm::k_ok) return from_library(st);
  qv_json_writer* raw = nullptr;
  if (const qv_status status = host->new_writer(&raw); status != 0) return status;
  writer.reset(raw);
  if (const qv_status status = write_identification(writer.get(), id); status != 0) return status;
  writer->finish(writer.get());  // its outcome is the writer's own status, not examined
  return 0;
}

qv_status signer_certificate(qv_host* host, const char* cms_text, qv::owned<char>& pem) noexcept {
  message m;
  if (const qv_status status = qv::verify::open_message(host, cms_text, m); status != 0) return status;
  zm_cms_signer_id* id = nullptr;
  if (const zm_status st = m.sd->get_signer_id(m.sd.get(), 0, &id); st != zm::k_ok) return from_library(st);
  zm_certificate* found = nullptr;
  if (const zm_status st = m.sd->find_signer_cert(m.sd.get(), id, &found); st != zm::k_ok) {
    return from_library(st);
  }
  const qv::owned<zm_certificate> cert(found);
  // The certificate's whole encoding as it stands in the message.
  char* text = nullptr;
  if (const qv_status status = host->codec->pem_encode_certificate(
          cert->parser->data, static_cast<int>(cert->parser->length), &text);
      status != 0) {
    return status;
  }
  pem.reset(text);
  return 0;
}

qv_status signed_content(qv_host* host, const char* cms_text, qv::owned<char>& base64) noexcept {
  message m;
  if (const qv_status status = qv::verify::open_message(host, cms_text, m); status != 0) return status;
  const zm_der_node* content = m.sd->parser->navigate(m.sd->encap_content_info, k_path_econtent);
  // A detached signature, and an eContent [0] with nothing inside it, carry no content.
  if (zm::der_is_absent(content)) return qv::make_status(qv::verify::k_kind_no_content);
  if (content->value_size > static_cast<std::uint32_t>(INT_MAX)) return qv::make_status(qv::k_kind_memory_short);
  char* text = nullptr;
  if (const qv_status status = host->codec->base64_encode(static_cast<const unsigned char*>(content->value),
                                                          static_cast<int>(content->value_size), &text);
      status != 0) {
    return status;
  }
  base64.reset(text);
  return 0;
}

}  // namespace

char* qv_hex_text(const std::uint8_t* data, std::uint32_t length) noexcept {
  if (data == nullptr || length == 0) return nullptr;
  return qv_hex_upper(data, length);
}

qv_status qv_get_signer_identification(qv_host* host, const char* cms_text, qv_json_writer** out) noexcept {
  const operation_log log{host->logger, k_identification_operation};
  log.start(cms_text);
  // Freed on every path unless it is handed out.
  qv::owned<qv_json_writer> writer;
  const qv_status status = identify(host, cms_text, writer);
  if (status != 0) {
    log.failed(status);
    return status;
  }
  if (host->logger != nullptr) {
    host->logger->debug(host->logger, qv_log_cat_verification, qv_log_msg_signer_id,
                        writer->text != nullptr ? writer->text : "");
  }
  log.done();
  *out = writer.release();
  return 0;
}

qv_status qv_get_signer_certificate(qv_host* host, const char* cms_text, char** out) noexcept {
  const operation_log log{host->logger, k_certificate_operation};
  log.start(cms_text);
  qv::owned<char> pem;
  const qv_status status = signer_certificate(host, cms_text, pem);
  if (status != 0) {
    log.failed(status);
    return status;
  }
  if (host->logger != nullptr) {
    host->logger->debug(host->logger, qv_log_cat_verification, qv_log_msg_signer_certificate, pem.get());
  }
  log.done();
  *out = pem.release();
  return 0;
}

qv_status qv_get_signed_content(qv_host* host, const char* cms_text, char** out) noexcept {
  const operation_log log{host->logger, k_content_operation};
  log.start(cms_text);
  qv::owned<char> base64;
  const qv_status status = signed_content(host, cms_text, base64);
  if (status != 0) {
    log.failed(status);
    return status;
  }
  log.done();
  if (host->logger != nullptr) {
    host->logger->debug(host->logger, qv_log_cat_verification, qv_log_msg_signed_content, base64.get());
  }
  *out = base64.release();
  return 0;
}
