// The sign command: content from the page becomes a CMS SignedData (RFC 5652), PEM-armoured,
// signed with the private key of the certificate that the page chose from the list. The library's
// encoder builds the message; the key stays with the platform, reached through the encoder's
// signing callback (CNG keys through NCryptSignHash, CryptoAPI keys through CryptSignHash).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "components/sign/sign.h"
#include "platform/last_error.h"
#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/logger.h"
#include "zm/cms/sd_encoder.h"
#include "zm/keys/mechanism.h"
#include "zm/x509/certificate.h"

namespace qv::sign {

namespace plat = qv::platform;

namespace {

// The schemes the callback signs with: the digest's name in CNG's PKCS #1 padding information and
// the CryptoAPI hash algorithm.
struct scheme {
  std::uint32_t mechanism;
  const char* cng_name;
  std::uint32_t capi_algorithm;
};
constexpr scheme k_schemes[] = {
    {zm::k_ckm_sha1_rsa_pkcs, "SHA1", plat::k_calg_sha1},
    {zm::k_ckm_sha256_rsa_pkcs, "SHA256", plat::k_calg_sha_256},
    {zm::k_ckm_sha384_rsa_pkcs, "SHA384", plat::k_calg_sha_384},
    {zm::k_ckm_sha512_rsa_pkcs, "SHA512", plat::k_calg_sha_512},
};

const scheme* find_scheme(std::uint32_t mechanism) noexcept {
  for (const scheme& s : k_schemes) {
    if (s.mechanism == mechanism) return &s;
  }
  return nullptr;
}

constexpr char k_cades_bes[] = "CAdES-BES";

// The text of a scalar member at the document's root, or null (an array or object has none).
const char* root_text(qv_json_document* doc, const char* key) noexcept {
  const qv_json_node* node = doc->get_path(doc, 1, key);
  if (node == nullptr || qv::json_is_container(*node)) return nullptr;
  return node->value.text;
}

bool selection_matches(qv_json_document* selection, const char* key, const char* text) noexcept {
  const char* wanted = root_text(selection, key);
  return wanted != nullptr && std::strcmp(wanted, text) == 0;
}

// Subject, issuer and serial texts of one certificate, as the list writes them.
struct certificate_texts {
  qv::owned<char> subject;
  qv::owned<char> issuer;
  qv::owned<char> serial;
};

qv_status make_texts(const plat::cert_context* context, certificate_texts* t) noexcept {
  qv_status status = qv_cert_name_text(context, 0, t->subject);
  if (status == 0) status = qv_cert_name_text(context, plat::k_cert_name_issuer_flag, t->issuer);
  if (status == 0)
    status = qv_hex_encode(context->serial_number, context->serial_number_len, t->serial);
  return status;
}

void log_debug_parameters(qv_logger* log, const char* selected, const char* data, int is_base64,
                          int attach) noexcept {
  if (log == nullptr || log->level != qv_log_debug) return;
  // No more than a log line shows: the content may be megabytes, and the logger cuts the line at
  // its size whatever the buffer holds.
  std::size_t size = std::strlen(selected) + std::strlen(data) + 512;
  if (size > qv::k_log_line_size) size = qv::k_log_line_size;
  const qv::owned<char> line(static_cast<char*>(std::malloc(size)));
  if (line == nullptr) return;
  std::snprintf(line.get(), size, "szSelected=%s, szData=%s, isBase64=%d, attach=%d\n", selected,
                data, is_base64, attach);
  log->debug(log, qv_log_cat_signing, qv_log_msg_operation_start, k_operation_sign, line.get());
}

// The steps of qv_sign_content between the selection and the PEM text.
qv_status sign_into_pem(qv_host* host, qv_json_document* selection, const zm_blob& content, int attach,
                        std::uint32_t mechanism, const char* policy, char** pem) noexcept {
  zm_cms_sd_encoder* raw = nullptr;
  // The content stays where the request holds it, which outlives the encoder.
  if (const zm_status st = zm::zm_cms_encode_signed_data_over(&content, &raw); st != zm::k_ok)
    return wrap_library_status(st, k_kind_signed_data);
  const qv::owned<zm_cms_sd_encoder> encoder(raw);
  if (encoder->set_content(encoder.get(), attach) != zm::k_ok) return qv::make_status(k_kind_signed_data);

  qv_signer_certificate* record = nullptr;
  if (const qv_status status = qv_sign_find_certificate(host, encoder.get(), selection, &record); status != 0)
    return status;
  const qv::owned<qv_signer_certificate> signer(record);

  zm_status st = zm::k_ok;
  if (std::strcmp(policy, k_cades_bes) == 0) {
    st = encoder->sign_cades_bes(encoder.get(), signer->certificate, mechanism, qv_sign_callback, signer.get());
  } else {
    const zm_cms_signer_id id = {
        .issuer = signer->certificate->issuer,
        .serial = signer->certificate->serial,
        .subject_key_id = nullptr,
    };
    st = encoder->sign(encoder.get(), &id, mechanism, qv_sign_callback, signer.get());
  }
  if (st != zm::k_ok) return wrap_library_status(st, k_kind_signed_data);

  zm_encoder* der = encoder->encoder;
  const std::uint32_t length = der->compute_length(der, der->root);
  if (length == 0 || length > 0x7FFFFFFFu) return qv::make_status(k_kind_signed_data);
  const qv::owned<std::uint8_t> buffer(static_cast<std::uint8_t*>(std::malloc(length)));
  if (!buffer) return qv::make_status(qv::k_kind_memory_short);
  if (const zm_status w = der->write(der, der->root, buffer.get()); w != zm::k_ok)
    return wrap_library_status(w, k_kind_signed_data);
  return host->codec->pem_encode_pkcs7(buffer.get(), static_cast<int>(length), pem);
}

}  // namespace

void qv_sign_free_certificate(qv_signer_certificate* record) noexcept {
  if (record == nullptr) return;
  auto* signer = static_cast<signer_record*>(record);
  signer->key.reset();
  plat::free_certificate_context(record->context);
  ZM_release_certificate(record->certificate);
  delete signer;
}

qv_status qv_sign_find_certificate(qv_host* host, zm_cms_sd_encoder* encoder, qv_json_document* selection,
                                   qv_signer_certificate** out) noexcept {
  const qv::owned<plat::cert_store> store(plat::open_system_store("MY"));
  if (!store) return qv::make_status_os(k_kind_store, plat::get_last_error());
  // Each search frees the context that it is given, and the owner the one that the loop leaves.
  qv::owned<const plat::cert_context> chosen;
  plat::acquired_key key;
  for (;;) {
    chosen.reset(plat::find_certificate_in_store(store.get(), plat::k_cert_find_has_private_key,
                                                 nullptr, chosen.release()));
    const plat::cert_context* context = chosen.get();
    if (context == nullptr) return qv::make_status(k_kind_not_found);
    if (plat::verify_time_validity(nullptr, context) != 0) continue;
    certificate_texts texts;
    if (const qv_status status = make_texts(context, &texts); status != 0) {
      if (status == qv::make_status(qv::k_kind_memory_short)) return status;
      // A certificate that cannot be named is not the chosen one; it does not hide the
      // certificates after it.
      if (host->logger != nullptr) {
        host->logger->warn(host->logger, qv_log_cat_signing, qv_log_msg_value_failed, k_operation_sign,
                           context->file_name != nullptr ? context->file_name : "",
                           static_cast<unsigned long long>(status));
      }
      continue;
    }
    if (!selection_matches(selection, "subject", texts.subject.get()) ||
        !selection_matches(selection, "issuer", texts.issuer.get()) ||
        !selection_matches(selection, "serial", texts.serial.get()))
      continue;
    // Acquiring the key chooses the certificate; the record keeps the key for the callback.
    if (key.acquire(context, k_acquire_flags)) break;
  }
  zm_certificate* parsed = nullptr;
  if (const zm_status st = ZM_parse_certificate(chosen->encoded, chosen->encoded_len, &parsed); st != zm::k_ok)
    return wrap_library_status(st, k_kind_certificate);
  qv::owned<zm_certificate> certificate(parsed);
  if (const zm_status st = encoder->add_certificate(encoder, certificate.get()); st != zm::k_ok)
    return wrap_library_status(st, k_kind_certificate);
  auto* record = new (std::nothrow) signer_record();
  if (record == nullptr) return qv::make_status(qv::k_kind_memory_short);
  // The context and the key stay valid after the store closes; the record holds them until it is
  // freed.
  record->certificate = certificate.release();
  record->context = plat::duplicate_certificate_context(chosen.get());
  record->key = std::move(key);
  *out = record;
  return 0;
}

int qv_sign_callback(const zm_blob* digest, std::uint32_t mechanism, void* context, std::uint8_t* signature,
                     std::uint32_t* signature_length) noexcept {
  const scheme* s = find_scheme(mechanism);
  if (s == nullptr) return static_cast<int>(k_kind_mechanism);
  // The key that the search acquired: both calls sign with it.
  const plat::acquired_key& key =
      static_cast<const signer_record*>(static_cast<const qv_signer_certificate*>(context))->key;

  if (key.key_spec() == plat::k_cert_ncrypt_key_spec) {
    const plat::bcrypt_pkcs1_padding_info padding = {.algorithm = s->cng_name};
    std::uint32_t length = 0;
    std::uint32_t st = plat::ncrypt_sign_hash(key.handle(), &padding, digest->data, digest->length, nullptr, 0,
                                              &length, plat::k_bcrypt_pad_pkcs1);
    if (st != 0) return callback_status(k_kind_key, st);
    if (signature == nullptr) {
      *signature_length = length;
      return 0;
    }
    if (*signature_length < length) return static_cast<int>(k_kind_signature_buffer);
    std::uint32_t written = 0;
    st = plat::ncrypt_sign_hash(key.handle(), &padding, digest->data, digest->length, signature, *signature_length,
                                &written, plat::k_bcrypt_pad_pkcs1);
    if (st != 0) return callback_status(k_kind_key, st);
    *signature_length = written;
    return 0;
  }

  // A CryptoAPI key signs under its own key spec, the one acquisition reported: imported keys
  // are usually AT_KEYEXCHANGE keys, and asking for AT_SIGNATURE would find no key.
  plat::hash_handle raw_hash = nullptr;
  if (!plat::crypt_create_hash(key.handle(), s->capi_algorithm, 0, 0, &raw_hash))
    return callback_status(k_kind_key, plat::get_last_error());
  const qv::owned<plat::hash_object> hash(raw_hash);
  if (!plat::crypt_set_hash_param(hash.get(), plat::k_hp_hashval, digest->data, digest->length, 0))
    return callback_status(k_kind_key, plat::get_last_error());
  std::uint32_t length = 0;
  if (!plat::crypt_sign_hash(hash.get(), key.key_spec(), nullptr, 0, nullptr, &length))
    return callback_status(k_kind_key, plat::get_last_error());
  if (signature == nullptr) {
    *signature_length = length;
    return 0;
  }
  if (*signature_length < length) return static_cast<int>(k_kind_signature_buffer);
  std::uint32_t written = *signature_length;
  if (!plat::crypt_sign_hash(hash.get(), key.key_spec(), nullptr, 0, signature, &written))
    return callback_status(k_kind_key, plat::get_last_error());
  // CryptoAPI writes the signature least significant byte first; PKCS #1 (and so CMS) carries it
  // most significant byte first, as the CNG path returns it.
  ZM_swap(signature, written);
  *signature_length = written;
  return 0;
}

qv_status qv_sign_content(qv_host* host, const char* selected, char* data, int is_base64,
                          int attach, char** pem) noexcept {
  qv_logger* log = host->logger;
  log_debug_parameters(log, selected, data, is_base64, attach);

  qv_status status = 0;
  qv_json_document* raw_doc = nullptr;
  status = host->new_document(&raw_doc);
  const qv::owned<qv_json_document> selection(raw_doc);
  // "%s": a "%" in a certificate's name is text, not a conversion.
  if (status == 0) status = selection->set_text(selection.get(), "%s", selected);
  if (status == 0) status = selection->parse(selection.get());

  int mechanism = 0;
  char* policy = nullptr;
  if (status == 0) status = host->config->sign_alg(host->config, &mechanism);
  if (status == 0) status = host->config->sign_policy(host->config, &policy);
  const qv::owned<char> policy_owner(policy);

  // The content where the request holds it: Base64 is decoded in place, so that a large content
  // is never held twice.
  zm_blob content = {.data = reinterpret_cast<std::uint8_t*>(data), .length = 0};
  if (status == 0 && is_base64 == 1) {
    int decoded_length = 0;
    status = qv_base64_decode_in_place(data, &decoded_length);
    content.length = static_cast<std::uint32_t>(decoded_length);
  } else if (status == 0) {
    content.length = static_cast<std::uint32_t>(std::strlen(data));
  }

  if (status == 0)
    status = sign_into_pem(host, selection.get(), content, attach, static_cast<std::uint32_t>(mechanism), policy, pem);

  if (log != nullptr) {
    if (status == 0) {
      log->info(log, qv_log_cat_signing, qv_log_msg_operation_done, k_operation_sign);
    } else {
      log->error(log, qv_log_cat_signing, qv_log_msg_operation_failed, static_cast<unsigned long long>(status),
                 k_operation_sign);
    }
  }
  return status;
}

}  // namespace qv::sign
