// Name texts in the X.500 form that the components list and compare certificates by.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "certstore/cert_context.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace qv::platform {
namespace {

// One row of the table that append_key searches. Its oid is compared octet for octet with the
// dotted text OpenSSL prints, so a row matches only when written in plain dotted decimal, without
// an "OID." prefix.
struct attribute_key {
  const char* oid;
  const char* key;
};

// The attribute types that have a short key; any other type is written as "OID." and its number.
constexpr attribute_key k_attribute_keys[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.6", "C"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.4", "SN"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.18", "POBox"},
    {"2.5.4.20", "Phone"},
    {"2.5.4.24", "X21Address"},
    {"2.5.4.46", "dnQualifier"},
    {"1.2.840.113549.1.9.2", "UnstructuredName"},
    {"1.2.840.113549.1.9.8", "UnstructuredAddress"},
};

void append_key(const ASN1_OBJECT* type, std::string& out) {
  char dotted[128];
  // The last argument asks for the number even where OpenSSL has a name of its own for the type.
  // The result is the full length without the NUL, whatever was cut: 127 still fits the 128
  // octets, 128 does not.
  const int n = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dotted) {
    out += "OID.";  // an identifier too long for the buffer: still a key, never a cut number
    return;
  }
  for (const attribute_key& k : k_attribute_keys) {
    if (std::strcmp(k.oid, dotted) == 0) {
      out += k.key;
      return;
    }
  }
  out += "OID.";
  out += dotted;
}

bool is_character_string(int type) noexcept {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
      return true;
    default:
      return false;
  }
}

// "#" and the hexadecimal of the value's whole encoding, for values that are not text.
void append_encoded_value(const ASN1_STRING* value, std::string& out) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  owned<ASN1_TYPE> any(ASN1_TYPE_new());
  unsigned char* der = nullptr;
  int n = -1;
  // ASN1_TYPE_set1 copies the value, so freeing the wrapper leaves the name's own string alone. If
  // either step fails, n stays negative and only "#" is written.
  if (any != nullptr && ASN1_TYPE_set1(any.get(), ASN1_STRING_type(value), value) == 1) {
    n = i2d_ASN1_TYPE(any.get(), &der);
  }
  out += '#';
  // High half first, tag and length included: an OCTET STRING holding 01 AB becomes #040201AB.
  for (int i = 0; i < n; ++i) {
    out += k_digits[der[i] >> 4];
    out += k_digits[der[i] & 0x0F];
  }
  OPENSSL_free(der);
}

bool needs_quotes(std::string_view v) noexcept {
  // front() and back() need at least one character; an empty value is written bare, as in "CN=".
  if (v.empty()) return false;
  if (v.front() == ' ' || v.back() == ' ') return true;
  return v.find_first_of(",+=\"<>#;\n") != std::string_view::npos;
}

void append_value(const ASN1_STRING* value, std::string& out) {
  unsigned char* utf8 = nullptr;
  int n = -1;
  if (is_character_string(ASN1_STRING_type(value))) n = ASN1_STRING_to_UTF8(&utf8, value);
  // A NUL inside would end the text early and let one name pass for another.
  if (n < 0 || std::memchr(utf8, 0, static_cast<std::size_t>(n)) != nullptr) {
    OPENSSL_free(utf8);
    append_encoded_value(value, out);
    return;
  }
  // Only a view into OpenSSL's buffer, which therefore is freed after the last use of text.
  const std::string_view text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  if (!needs_quotes(text)) {
    out += text;
  } else {
    out += '"';
    for (const char c : text) {
      // A quote is written twice, so a"b comes out as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  OPENSSL_free(utf8);
}

std::string name_text(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  // Entries of one RDN share a set number. Sets 0, 1, 1 give "C=US, CN=a + OU=b": the separator
  // depends on whether the number changed since the entry before.
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    append_key(X509_NAME_ENTRY_get_object(entry), out);
    out += '=';
    append_value(X509_NAME_ENTRY_get_data(entry), out);
  }
  return out;
}

std::uint32_t write_text(const std::string& text, char* buffer, std::uint32_t size) noexcept {
  if (text.size() >= UINT32_MAX) return 1;
  const auto needed = static_cast<std::uint32_t>(text.size() + 1);
  if (buffer == nullptr || size == 0) return needed;
  std::size_t n = text.size();
  if (n >= size) {
    // Keeps one octet for the NUL. With "a" and a two-octet character (61 C3 A9) and size 3, n
    // starts at 2, where A9 is a continuation octet, and steps back to 1; "a" is written and 2
    // returned.
    n = size - 1;
    // Cut before a whole character, never inside one.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n + 1);
}

}  // namespace

// The text is built once for each certificate and kind of name, then kept in the certificate data;
// later calls only copy from it.
std::uint32_t get_name_string(const cert_context* context, std::uint32_t type, std::uint32_t flags,
                              const std::uint32_t* str_type, char* buffer,
                              std::uint32_t size) noexcept {
  if (type != k_cert_name_rdn_type || str_type == nullptr || *str_type != k_cert_x500_name_str ||
      (flags & ~k_cert_name_issuer_flag) != 0) {
    set_last_error(k_e_invalidarg);
    return write_text({}, buffer, size);
  }
  if (context == nullptr) return write_text({}, buffer, size);
  const detail::certificate_data& d = *detail::impl_of(context)->data;
  const bool issuer = (flags & k_cert_name_issuer_flag) != 0;
  const std::size_t which = issuer ? 1 : 0;
  try {
    // Threads sharing the certificate wait here until the text is complete, which is why it can be
    // read below without a lock.
    std::call_once(d.name_once[which], [&] {
      detail::error_queue_scope errors;
      X509* x509 = d.x509.get();
      d.name_text[which] = name_text(issuer ? X509_get_issuer_name(x509) : X509_get_subject_name(x509));
    });
  } catch (...) {
    set_last_error(k_error_not_enough_memory);  // not made; the next call tries again
    return write_text({}, buffer, size);
  }
  return write_text(d.name_text[which], buffer, size);
}

}  // namespace qv::platform
