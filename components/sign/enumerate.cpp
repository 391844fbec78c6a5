// The list of the user's signing certificates: the certificates of the "MY" store that have a
// private key, are inside their validity period and whose key can be opened, each with its
// subject, issuer and serial texts and the national-PKI identifiers of its subject alternative
// name. The name and serial texts are also the keys by which the sign command finds the chosen
// certificate again (sign_content.cpp), so both build them here.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "components/sign/sign.h"
#include "platform/last_error.h"
#include "services/codec.h"
#include "services/host.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "zm/x509/certificate.h"
#include "zm/x509/civreg.h"

namespace qv::sign {

namespace plat = qv::platform;

namespace {

// Which record slot each listed identifier comes from (values[k - 1] holds 2.16.76.1.3.k).
constexpr std::uint32_t k_slot_subject_id = 0;
constexpr std::uint32_t k_slot_company_id = 2;
constexpr std::uint32_t k_slot_sponsor_id = 3;

// The length of a well-formed UTF-8 sequence starting at text[0] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
std::uint32_t utf8_sequence(const std::uint8_t* text, std::uint32_t left) noexcept {
  const std::uint8_t b = text[0];
  if (b < 0x80) return 1;
  std::uint32_t n = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (std::uint32_t i = 2; i < n; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return n;
}

// A certificate left out of the list is named in the log by its file, with the status that kept it
// out, so that the user can find the file that the page does not show.
void log_left_out(qv_host* host, const plat::cert_context* context, qv_status status) noexcept {
  qv_logger* log = host->logger;
  if (log == nullptr) return;
  log->warn(log, qv_log_cat_signing, qv_log_msg_value_failed, k_operation_enumerate,
            context->file_name != nullptr ? context->file_name : "",
            static_cast<unsigned long long>(status));
}

// Everything the list writes for one certificate, made before anything is written, so that a
// certificate that cannot be read leaves no half-written element behind.
struct listed_certificate {
  qv::owned<char> subject;
  qv::owned<char> issuer;
  qv::owned<char> serial;
  civreg_ids ids;
};

qv_status read_certificate(const plat::cert_context* context, listed_certificate* entry) noexcept {
  qv_status status = qv_cert_name_text(context, 0, entry->subject);
  if (status == 0)
    status = qv_cert_name_text(context, plat::k_cert_name_issuer_flag, entry->issuer);
  if (status == 0)
    status = qv_hex_encode(context->serial_number, context->serial_number_len, entry->serial);
  if (status == 0) status = qv_read_civreg_ids(context->encoded, context->encoded_len, &entry->ids);
  return status;
}

qv_status write_certificate(const listed_certificate& entry, qv_json_writer* w) noexcept {
  qv_status status = w->begin_member_object(w, nullptr);
  if (status == 0) status = w->put_string(w, "subject", entry.subject.get());
  if (status == 0) status = w->put_string(w, "issuer", entry.issuer.get());
  if (status == 0) status = w->put_string(w, "serial", entry.serial.get());
  if (status == 0) status = qv_put_civreg_ids(entry.ids, w);
  if (status == 0) status = w->end_object(w);
  return status;
}

// Only a shortage of memory ends the list; any other failure is the certificate's own.
bool is_memory_short(qv_status status) noexcept {
  return status == qv::make_status(qv::k_kind_memory_short) ||
         status == pass_library_status(zm::k_memory_short);
}

}  // namespace

qv_status qv_cert_name_text(const plat::cert_context* context, std::uint32_t which,
                            qv::owned<char>& out) noexcept {
  // The platform gives the name as UTF-8 whatever the C locale (the host never sets one), so a
  // name with accented letters is listed and matched as the page shows it.
  const std::uint32_t str_type = plat::k_cert_x500_name_str;
  const std::uint32_t size = plat::get_name_string(context, plat::k_cert_name_rdn_type, which, &str_type, nullptr, 0);
  if (size <= 1) return qv::make_status(k_kind_store);
  qv::owned<char> text(static_cast<char*>(std::malloc(size)));
  if (text == nullptr) return qv::make_status(qv::k_kind_memory_short);
  if (plat::get_name_string(context, plat::k_cert_name_rdn_type, which, &str_type, text.get(),
                            size) <= 1)
    return qv::make_status(k_kind_store);
  out = std::move(text);
  return 0;
}

qv_status qv_hex_encode(const std::uint8_t* data, std::uint32_t length,
                        qv::owned<char>& out) noexcept {
  qv::owned<char> text(qv_hex_upper(data, length));
  if (text == nullptr) return qv::make_status(qv::k_kind_memory_short);
  out = std::move(text);
  return 0;
}

qv_status qv_civreg_value_text(const zm_der_node* value, qv::owned<char>& out) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(value->value);
  std::uint32_t length = bytes == nullptr ? 0 : value->value_size;
  // A NUL byte inside the value ends the text.
  if (length != 0) {
    const void* nul = std::memchr(bytes, 0, length);
    if (nul != nullptr) length = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - bytes);
  }
  // A stray byte becomes two octets at most.
  qv::owned<char> owner(static_cast<char*>(std::malloc(std::size_t{length} * 2 + 1)));
  if (owner == nullptr) return qv::make_status(qv::k_kind_memory_short);
  char* text = owner.get();
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < length;) {
    const std::uint32_t n = utf8_sequence(bytes + i, length - i);
    if (n != 0) {
      std::memcpy(text + at, bytes + i, n);
      at += n;
      i += n;
      continue;
    }
    // The identifiers are PrintableString or OCTET STRING values: binary octets are read as
    // Latin-1 rather than dropped, so the page still sees one character per octet.
    text[at++] = static_cast<char>(0xC0 | (bytes[i] >> 6));
    text[at++] = static_cast<char>(0x80 | (bytes[i] & 0x3F));
    ++i;
  }
  text[at] = '\0';
  out = std::move(owner);
  return 0;
}

qv_status qv_read_civreg_ids(const std::uint8_t* der, std::uint32_t length, civreg_ids* ids) noexcept {
  zm_certificate* raw = nullptr;
  if (const zm_status st = ZM_parse_certificate(der, length, &raw); st != zm::k_ok) return pass_library_status(st);
  const qv::owned<zm_certificate> certificate(raw);
  zm_der_node* names = nullptr;
  if (const zm_status st = certificate->get_subject_alt_name(certificate.get(), &names); st != zm::k_ok)
    return pass_library_status(st);
  if (names == nullptr) return 0;
  // The whole GeneralNames element, from its identifier octet to the end of its contents (and of
  // its end-of-contents octets when the lenient decoder met an indefinite length).
  if (names->contents == nullptr || names->length == zm::k_length_undecoded)
    return pass_library_status(zm::k_der_missing);
  std::size_t whole = static_cast<std::size_t>(names->contents - names->identifier) + names->length;
  if (names->contents - names->identifier >= 2 && names->identifier[1] == 0x80) whole += 2;
  zm_civreg_extension* record = nullptr;
  if (const zm_status st = ZM_parse_civreg_extension(names->identifier, static_cast<std::uint32_t>(whole), &record);
      st != zm::k_ok)
    return pass_library_status(st);
  const qv::owned<zm_civreg_extension> owner(record);
  const struct {
    std::uint32_t slot;
    qv::owned<char>* text;
  } wanted[] = {
      {k_slot_company_id, &ids->company_id},
      {k_slot_sponsor_id, &ids->sponsor_id},
      {k_slot_subject_id, &ids->subject_id},
  };
  for (const auto& w : wanted) {
    const zm_der_node* value = record->values[w.slot];
    if (value == nullptr) continue;
    if (const qv_status status = qv_civreg_value_text(value, *w.text); status != 0) return status;
  }
  return 0;
}

qv_status qv_put_civreg_ids(const civreg_ids& ids, qv_json_writer* w) noexcept {
  qv_status status = 0;
  if (status == 0 && ids.company_id != nullptr)
    status = w->put_string(w, "company_id", ids.company_id.get());
  if (status == 0 && ids.sponsor_id != nullptr)
    status = w->put_string(w, "sponsor_id", ids.sponsor_id.get());
  if (status == 0 && ids.subject_id != nullptr)
    status = w->put_string(w, "subject_id", ids.subject_id.get());
  return status;
}

qv_status qv_sign_list_certificates(qv_host* host, qv_json_writer** out) noexcept {
  qv_json_writer* raw = nullptr;
  qv_status status = host->new_writer(&raw);
  if (status != 0) return status;
  qv::owned<qv_json_writer> w(raw);
  const qv::owned<plat::cert_store> store(plat::open_system_store("MY"));
  if (!store) return qv::make_status_os(k_kind_store, plat::get_last_error());
  status = w->begin_object(w.get());
  if (status == 0) status = w->begin_member_array(w.get(), "certificates");
  // Each search frees the context that it is given, and the owner the one that the loop leaves.
  qv::owned<const plat::cert_context> context;
  while (status == 0) {
    context.reset(plat::find_certificate_in_store(store.get(), plat::k_cert_find_has_private_key,
                                                  nullptr, context.release()));
    if (context == nullptr) break;
    if (plat::verify_time_validity(nullptr, context.get()) != 0) continue;
    // Only proven here, and freed when this certificate's turn ends, whichever way it ends; a
    // certificate whose key cannot be opened is left out silently.
    plat::acquired_key key;
    if (!key.acquire(context.get(), k_acquire_flags)) continue;
    listed_certificate entry;
    const qv_status read = read_certificate(context.get(), &entry);
    if (read != 0) {
      if (is_memory_short(read)) {
        status = read;
        break;
      }
      // One certificate that cannot be named or read does not take the user's other
      // certificates off the list: it is left out and named in the log.
      log_left_out(host, context.get(), read);
      continue;
    }
    status = write_certificate(entry, w.get());
  }
  if (status == 0) status = w->end_array(w.get());
  if (status == 0) status = w->finish(w.get());
  if (status != 0) return status;
  *out = w.release();
  return 0;
}

qv_status qv_sign_enumerate(qv_host* host, qv_json_writer** out) noexcept {
  qv_logger* log = host->logger;
  log->debug(log, qv_log_cat_signing, qv_log_msg_operation_start, k_operation_enumerate, "");
  const qv_status status = qv_sign_list_certificates(host, out);
  if (status == 0) {
    log->debug(log, qv_log_cat_signing, qv_log_msg_certificates_listed, (*out)->text);
    log->info(log, qv_log_cat_signing, qv_log_msg_operation_done, k_operation_enumerate);
  } else {
    log->error(log, qv_log_cat_signing, qv_log_msg_operation_failed, static_cast<unsigned long long>(status),
               k_operation_enumerate);
  }
  return status;
}

}  // namespace qv::sign
