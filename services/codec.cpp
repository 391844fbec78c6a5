#include "services/codec.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include "platform/owned.h"

namespace {

constexpr char k_csr_header[] = "-----BEGIN CERTIFICATE REQUEST-----\n";
constexpr char k_csr_footer[] = "-----END CERTIFICATE REQUEST-----";
constexpr char k_pkcs7_header[] = "-----BEGIN PKCS7-----\n";
constexpr char k_pkcs7_footer[] = "-----END PKCS7-----";
// The blank before the closing dashes is the form that this system has always written.
constexpr char k_certificate_header[] = "-----BEGIN CERTIFICATE -----\n";
constexpr char k_certificate_footer[] = "-----END CERTIFICATE -----";

// libb64 counts in int; long inputs go through it in pieces. The encoder's piece is a multiple of
// three bytes so that no group straddles two calls; its state carries the line position.
constexpr std::size_t k_encode_piece = 3u << 20;
constexpr std::size_t k_decode_piece = 1u << 22;

// Room for the Base64 characters of length bytes, a line feed after every 72 and one at the end
// as libb64 writes them (encode_into may then take the last line feed back).
std::size_t encoded_size(std::size_t length) noexcept {
  const std::size_t b = 4 * ((length + 2) / 3);
  return b + b / 72 + 1;
}

bool bad_input(const unsigned char* data, int length, char** out) noexcept {
  return out == nullptr || length < 0 || (data == nullptr && length > 0);
}

// Encodes into dst, which has room for encoded_size(length) characters; returns the count written.
// The text ends its last line with one line feed, whatever the length (zero bytes give that line
// feed alone). libb64 ends a line after every 18 groups and its block end writes one more line
// feed, so data that fills its last line exactly (a positive multiple of 54 bytes) would end with
// two: an empty line, where OpenSSL's PEM reader ends the body and then finds no footer ("Error
// reading SMIME Content Info"). The second one is taken back. The decoders skip line feeds, so
// texts written earlier with the doubled line feed still read.
std::size_t encode_into(const unsigned char* data, std::size_t length, char* dst) noexcept {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::size_t written = 0;
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = length - done < k_encode_piece ? length - done : k_encode_piece;
    written += static_cast<std::size_t>(base64_encode_block(
        reinterpret_cast<const char*>(data + done), static_cast<int>(piece), dst + written, &state));
    done += piece;
  }
  const std::size_t before_end = written;
  written += static_cast<std::size_t>(base64_encode_blockend(dst + written, &state));
  if (written == before_end + 1 && before_end > 0 && dst[before_end - 1] == '\n') --written;
  return written;
}

// Decodes length characters of text into dst. libb64 writes the partial byte that follows the last
// whole one, so dst must hold (length * 3) / 4 + 1 bytes; the result counts whole bytes only.
std::size_t decode_into(const char* text, std::size_t length, unsigned char* dst) noexcept {
  base64_decodestate state;
  base64_init_decodestate(&state);
  std::size_t produced = 0;
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = length - done < k_decode_piece ? length - done : k_decode_piece;
    produced += static_cast<std::size_t>(base64_decode_block(
        text + done, static_cast<int>(piece), reinterpret_cast<char*>(dst + produced), &state));
    done += piece;
  }
  return produced;
}

qv_status decode_text(const char* text, std::size_t length, unsigned char** out, int* produced) noexcept {
  // At least length + 1 bytes, which covers the partial byte that the decoder writes.
  qv::owned<unsigned char> buffer(static_cast<unsigned char*>(std::malloc(length + 1)));
  if (buffer == nullptr) return qv::make_status(qv::k_kind_memory_short);
  const std::size_t n = decode_into(text, length, buffer.get());
  if (n > static_cast<std::size_t>(INT_MAX)) return qv::make_status(qv::k_kind_memory_short);
  *out = buffer.release();
  *produced = static_cast<int>(n);
  return 0;
}

}  // namespace

extern "C" {

const qv_codec qv_codec_table = {
    .base64_encode = qv_base64_encode,
    .base64_decode = qv_base64_decode,
    .pem_encode_csr = qv_pem_encode_csr,
    .pem_decode_csr = qv_pem_decode,
    .pem_encode_pkcs7 = qv_pem_encode_pkcs7,
    .pem_decode_pkcs7 = qv_pem_decode,
    .pem_encode_certificate = qv_pem_encode_certificate,
    .pem_decode_certificate = qv_pem_decode,
};

qv_status qv_base64_encode(const unsigned char* data, int length, char** out) noexcept {
  if (bad_input(data, length, out)) return qv::make_status(qv::k_kind_null_argument);
  const auto n = static_cast<std::size_t>(length);
  auto* text = static_cast<char*>(std::malloc(encoded_size(n) + 1));
  if (text == nullptr) return qv::make_status(qv::k_kind_memory_short);
  text[encode_into(data, n, text)] = '\0';
  *out = text;
  return 0;
}

qv_status qv_base64_decode(const char* text, unsigned char** out, int* length) noexcept {
  if (text == nullptr || out == nullptr || length == nullptr) return qv::make_status(qv::k_kind_null_argument);
  return decode_text(text, std::strlen(text), out, length);
}

qv_status qv_base64_decode_in_place(char* text, int* length) noexcept {
  if (text == nullptr || length == nullptr) return qv::make_status(qv::k_kind_null_argument);
  // Through a small buffer: libb64 stores its carried partial byte at the output before it reads
  // its input, so the output cannot be the input itself. Whole bytes never outnumber the
  // characters read, so the bytes copied back land on text already read. A piece's bytes, with
  // those of a group begun in the piece before and the partial byte after them, are fewer than
  // its characters.
  constexpr std::size_t k_piece = 4096;
  unsigned char bytes[k_piece];
  base64_decodestate state;
  base64_init_decodestate(&state);
  const std::size_t total = std::strlen(text);
  std::size_t produced = 0;
  for (std::size_t done = 0; done < total;) {
    const std::size_t piece = total - done < k_piece ? total - done : k_piece;
    const auto n = static_cast<std::size_t>(base64_decode_block(
        text + done, static_cast<int>(piece), reinterpret_cast<char*>(bytes), &state));
    std::memcpy(text + produced, bytes, n);
    produced += n;
    done += piece;
  }
  if (produced > static_cast<std::size_t>(INT_MAX)) return qv::make_status(qv::k_kind_memory_short);
  *length = static_cast<int>(produced);
  return 0;
}

qv_status qv_pem_wrap(const unsigned char* data, int length, const char* header, const char* footer,
                      char** out) noexcept {
  if (bad_input(data, length, out) || header == nullptr || footer == nullptr)
    return qv::make_status(qv::k_kind_null_argument);
  const std::size_t header_len = std::strlen(header);
  const std::size_t footer_len = std::strlen(footer);
  const auto n = static_cast<std::size_t>(length);
  auto* text = static_cast<char*>(std::malloc(header_len + encoded_size(n) + footer_len + 1));
  if (text == nullptr) return qv::make_status(qv::k_kind_memory_short);
  std::memcpy(text, header, header_len);
  std::size_t at = header_len + encode_into(data, n, text + header_len);
  std::memcpy(text + at, footer, footer_len);
  at += footer_len;
  text[at] = '\0';
  *out = text;
  return 0;
}

qv_status qv_pem_encode_csr(const unsigned char* der, int length, char** out) noexcept {
  return qv_pem_wrap(der, length, k_csr_header, k_csr_footer, out);
}

qv_status qv_pem_encode_pkcs7(const unsigned char* der, int length, char** out) noexcept {
  return qv_pem_wrap(der, length, k_pkcs7_header, k_pkcs7_footer, out);
}

qv_status qv_pem_encode_certificate(const unsigned char* der, int length, char** out) noexcept {
  return qv_pem_wrap(der, length, k_certificate_header, k_certificate_footer, out);
}

int qv_pem_find_body(const char* text, const char** body, int* body_length) noexcept {
  if (text == nullptr) return -1;
  const std::string_view all(text);
  if (all.size() > static_cast<std::size_t>(INT_MAX)) return -1;
  // Bare Base64 is accepted wherever PEM is, and its body is the whole text: the decoder skips a
  // "-" as it skips a line feed, so a dash in it ends nothing.
  if (all.empty() || all.front() != '-') {
    if (body != nullptr) *body = text;
    if (body_length != nullptr) *body_length = static_cast<int>(all.size());
    return 0;
  }
  // The armour line: a run of dashes, a label up to the next dash, a run of dashes. The label is
  // not checked, so either certificate header form works.
  std::size_t start = all.find_first_not_of('-');
  if (start != std::string_view::npos) start = all.find('-', start);
  if (start != std::string_view::npos) start = all.find_first_not_of('-', start);
  if (start == std::string_view::npos) return -1;
  // The body runs to the footer's first dash or to the end; the header's line feed belongs to it
  // and the decoder skips it.
  std::size_t end = all.find('-', start);
  if (end == std::string_view::npos) end = all.size();
  if (body != nullptr) *body = text + start;
  if (body_length != nullptr) *body_length = static_cast<int>(end - start);
  return static_cast<int>(start);
}

qv_status qv_pem_decode(const char* text, unsigned char** out, int* length) noexcept {
  if (text == nullptr || out == nullptr || length == nullptr) return qv::make_status(qv::k_kind_null_argument);
  const char* body = nullptr;
  int body_length = 0;
  // An armour line with nothing after it holds no data: the result is empty, as for an armour
  // whose body is empty.
  if (qv_pem_find_body(text, &body, &body_length) < 0) {
    body = text;
    body_length = 0;
  }
  return decode_text(body, static_cast<std::size_t>(body_length), out, length);
}

}  // extern "C"

char* qv_hex_upper(const unsigned char* data, unsigned int length) noexcept {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  auto* text = static_cast<char*>(std::malloc(std::size_t{length} * 2 + 1));
  if (text == nullptr) return nullptr;
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = k_digits[data[i] >> 4];
    text[2 * i + 1] = k_digits[data[i] & 0x0F];
  }
  text[std::size_t{length} * 2] = '\0';
  return text;
}
