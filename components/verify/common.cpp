// What the operations share: turning a parameter text into a parsed message or certificate, and
// their log lines.
#include <climits>

#include "components/verify/verify.h"
#include "services/codec.h"
#include "services/host.h"
#include "services/logger.h"

namespace qv::verify {

namespace {

// The codec's decoders hand out a heap buffer and its length; a text that holds no Base64 at all
// decodes to few or no octets and fails in the parse that follows.
qv_status decode(qv_status (*decoder)(const char*, unsigned char**, int*), const char* text,
                 qv::owned<std::uint8_t>& der, int& der_len) noexcept {
  if (text == nullptr) return make_status(k_kind_null_argument);
  unsigned char* bytes = nullptr;
  int length = 0;
  if (const qv_status status = decoder(text, &bytes, &length); status != 0) return status;
  der.reset(bytes);
  der_len = length < 0 ? 0 : length;
  return 0;
}

}  // namespace

qv_status open_message(qv_host* host, const char* cms_text, message& out) noexcept {
  if (const qv_status status = decode(host->codec->pem_decode_pkcs7, cms_text, out.der, out.der_len);
      status != 0) {
    return status;
  }
  zm_cms_sd_parser* sd = nullptr;
  const zm_status st = ZM_cms_parse_signed_data(out.der.get(), static_cast<std::uint32_t>(out.der_len), &sd);
  if (st != zm::k_ok) return from_library(st);
  out.sd.reset(sd);
  return 0;
}

qv_status open_certificate(qv_host* host, const char* text, qv::owned<std::uint8_t>& der,
                           qv::owned<zm_certificate>& cert) noexcept {
  int der_len = 0;
  if (const qv_status status = decode(host->codec->pem_decode_certificate, text, der, der_len); status != 0) {
    return status;
  }
  zm_certificate* parsed = nullptr;
  const zm_status st = ZM_parse_certificate(der.get(), static_cast<std::uint32_t>(der_len), &parsed);
  if (st != zm::k_ok) return from_library(st);
  cert.reset(parsed);
  return 0;
}

void operation_log::start(const char* parameters) const noexcept {
  if (logger == nullptr) return;
  logger->debug(logger, qv_log_cat_verification, qv_log_msg_operation_start, operation,
                parameters != nullptr ? parameters : "");
}

void operation_log::done() const noexcept {
  if (logger == nullptr) return;
  logger->info(logger, qv_log_cat_verification, qv_log_msg_operation_done, operation);
}

void operation_log::failed(qv_status status) const noexcept {
  if (logger == nullptr) return;
  logger->error(logger, qv_log_cat_verification, qv_log_msg_operation_failed,
                static_cast<unsigned long long>(status), operation);
}

qv_status operation_log::end(qv_status status) const noexcept {
  if (status == 0) {
    done();
  } else {
    failed(status);
  }
  return status;
}

}  // namespace qv::verify
