// The signing component's own pieces: its kind codes, its key acquisition flags, and the
// operations behind its two commands (certificate list and content signing), shared by the
// command entry and the tests that link the component's sources.
#pragma once
#include <cstdint>

#include "certstore/certstore.h"
#include "services/status.h"
#include "zm/core/status.h"

struct qv_host;
struct qv_json_document;
struct qv_json_node;
struct qv_json_writer;
struct zm_certificate;
struct zm_cms_sd_encoder;
struct zm_der_node;

namespace qv::sign {

// Kind codes of the signing component (beside the services' 1, 4 and 8).
enum kind : std::uint32_t {
  k_kind_bad_request = 1,          // no command identifier or parameter, unknown command, bad boolean
  k_kind_member_missing = 8,       // "subject", "issuer" or "serial" missing
  k_kind_signature_buffer = 12,    // the encoder's signature buffer is smaller than the signature
  k_kind_not_found = 22,           // the selection names no signing certificate of the store
  k_kind_mechanism = 23,           // a mechanism other than 6, 0x40, 0x41, 0x42
  k_kind_store = 71,               // "MY" cannot be opened (detail last error); an empty name
  k_kind_key = 72,                 // key, hash or signature (detail last error or CNG status)
  k_kind_certificate = 196,        // the chosen certificate cannot be parsed or added (detail zm_status)
  k_kind_signed_data = 197,        // the SignedData cannot be made, signed or written
};

// A library status carried above one of the kinds 196 and 197. The 32-bit status is widened as
// unsigned: a status with an outside code in its high 16 bits (bit 31 set) must not spill ones
// into the bits above the status.
constexpr qv_status wrap_library_status(zm_status st, std::uint32_t kind_code) noexcept {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(st)) << 8) | (kind_code & 0xFFu);
}

// A library status passed on whole (the certificate list): widened with zeros, no kind added.
constexpr qv_status pass_library_status(zm_status st) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(st));
}

// The callback's own statuses are ints that the encoder hands back unchanged: detail and kind
// formed in 32 bits, so only the low 24 bits of the detail survive.
constexpr int callback_status(std::uint32_t kind_code, std::uint32_t detail) noexcept {
  return static_cast<int>((detail << 8) | (kind_code & 0xFFu));
}

// The operation texts of the log lines.
inline constexpr char k_operation_entry[] = "executar comando de assinatura";
inline constexpr char k_operation_enumerate[] = "enumerar certificados de assinatura";
inline constexpr char k_operation_sign[] = "assinar conteúdo";

// The acquisition flags of both commands: a CNG key preferred, and the key must match the
// certificate's public key.
inline constexpr std::uint32_t k_acquire_flags =
    qv::platform::k_crypt_acquire_prefer_ncrypt_key_flag |
    qv::platform::k_crypt_acquire_compare_key_flag;

// ---- Certificate list

// Logs and builds the list; on 0 *out holds the finished list writer (free it with free_writer).
qv_status qv_sign_enumerate(qv_host* host, qv_json_writer** out) noexcept;
qv_status qv_sign_list_certificates(qv_host* host, qv_json_writer** out) noexcept;
// Subject (which 0) or issuer (which k_cert_name_issuer_flag) text as UTF-8, into out.
qv_status qv_cert_name_text(const qv::platform::cert_context* context, std::uint32_t which,
                            qv::owned<char>& out) noexcept;
// Upper-case hexadecimal, two digits per byte, in a heap buffer of 2 x length + 1 bytes.
qv_status qv_hex_encode(const std::uint8_t* data, std::uint32_t length,
                        qv::owned<char>& out) noexcept;

// The national-PKI identifiers of one certificate as heap texts (null when absent), in the order
// in which the list writes them.
struct civreg_ids {
  qv::owned<char> company_id;  // 2.16.76.1.3.3
  qv::owned<char> sponsor_id;  // 2.16.76.1.3.4
  qv::owned<char> subject_id;  // 2.16.76.1.3.1
};
// Reads the identifiers from a certificate's DER. A library status (unwrapped) when the
// certificate, its extensions or its identifiers cannot be decoded; 4 when memory is short.
qv_status qv_read_civreg_ids(const std::uint8_t* der, std::uint32_t length, civreg_ids* ids) noexcept;
// Writes the present identifiers into the open element object.
qv_status qv_put_civreg_ids(const civreg_ids& ids, qv_json_writer* writer) noexcept;
// A value node's bytes as a heap text: up to a NUL byte, valid UTF-8 kept, every other byte taken
// as the character of the same number (so the list stays UTF-8 JSON whatever the bytes).
qv_status qv_civreg_value_text(const zm_der_node* value, qv::owned<char>& out) noexcept;

// ---- Content signing

// The chosen certificate: the library's view and the store's context. The record is the context
// of every callback call.
struct qv_signer_certificate {
  zm_certificate* certificate;
  const qv::platform::cert_context* context;
};

// The record as qv_sign_find_certificate makes it: with the key that chose the certificate, which
// both calls of the callback sign with and which goes with the record, so that a sign request
// acquires its key once.
struct signer_record : qv_signer_certificate {
  signer_record() noexcept : qv_signer_certificate{nullptr, nullptr} {}
  qv::platform::acquired_key key;
};

// data is the content's text, as the request holds it: Base64 content (is_base64 1) is decoded
// where it lies, and the message is made from the content there, so the caller keeps data
// allocated until the call returns and does not read it as text afterwards.
qv_status qv_sign_content(qv_host* host, const char* selected, char* data, int is_base64,
                          int attach, char** pem) noexcept;
qv_status qv_sign_find_certificate(qv_host* host, zm_cms_sd_encoder* encoder,
                                   qv_json_document* selection, qv_signer_certificate** out) noexcept;
void qv_sign_free_certificate(qv_signer_certificate* record) noexcept;
int qv_sign_callback(const zm_blob* digest, std::uint32_t mechanism, void* context,
                     std::uint8_t* signature, std::uint32_t* signature_length) noexcept;

}  // namespace qv::sign

// The chosen certificate's record, freed with its key, context and certificate.
template <>
struct qv::release<qv::sign::qv_signer_certificate> {
  static void free(qv::sign::qv_signer_certificate* p) noexcept {
    qv::sign::qv_sign_free_certificate(p);
  }
};
