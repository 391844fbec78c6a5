// qv_codec: Base64 and PEM armour for the binary data that travels in JSON messages. Every output
// is a new heap buffer that the caller frees with free; nothing is stored on failure.
#pragma once
#include "services/status.h"

extern "C" {

struct qv_codec {
  qv_status (*base64_encode)(const unsigned char* data, int length, char** out);
  qv_status (*base64_decode)(const char* text, unsigned char** out, int* length);
  qv_status (*pem_encode_csr)(const unsigned char* der, int length, char** out);
  qv_status (*pem_decode_csr)(const char* text, unsigned char** out, int* length);
  qv_status (*pem_encode_pkcs7)(const unsigned char* der, int length, char** out);
  qv_status (*pem_decode_pkcs7)(const char* text, unsigned char** out, int* length);
  qv_status (*pem_encode_certificate)(const unsigned char* der, int length, char** out);
  qv_status (*pem_decode_certificate)(const char* text, unsigned char** out, int* length);
};

extern const qv_codec qv_codec_table;

qv_status qv_base64_encode(const unsigned char* data, int length, char** out) noexcept;
qv_status qv_base64_decode(const char* text, unsigned char** out, int* length) noexcept;
// base64_decode where the text lies: the decoded bytes take the place of the text's first
// characters (never more of them than have been read), *length their count; the rest of the
// buffer is left as it was. For a text that nothing reads as text afterwards, such as the content
// of a request, whose decoded copy would otherwise double what the request holds.
qv_status qv_base64_decode_in_place(char* text, int* length) noexcept;
qv_status qv_pem_encode_csr(const unsigned char* der, int length, char** out) noexcept;
qv_status qv_pem_encode_pkcs7(const unsigned char* der, int length, char** out) noexcept;
qv_status qv_pem_encode_certificate(const unsigned char* der, int length, char** out) noexcept;
// One decoder for every label: the armour's label is not looked at, and bare Base64 is accepted.
qv_status qv_pem_decode(const char* text, unsigned char** out, int* length) noexcept;
qv_status qv_pem_wrap(const unsigned char* data, int length, const char* header, const char* footer,
                      char** out) noexcept;
// Offset of the Base64 body in text, or -1 when a text that starts with "-" has nothing after its
// armour line (then neither output is set).
int qv_pem_find_body(const char* text, const char** body, int* body_length) noexcept;
// Upper-case hexadecimal, two digits per byte, most significant half first, no separators, in a
// new NUL-terminated heap text of 2 x length + 1 bytes ("" for a length of 0); NULL when memory is
// short. The components' serial and key-identifier texts are made with it.
char* qv_hex_upper(const unsigned char* data, unsigned int length) noexcept;

}  // extern "C"
