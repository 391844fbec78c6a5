#include "certstore/cert_context.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace qv::platform {
namespace detail {
namespace {

// The content octets of serialNumber exactly as the certificate carries them. The certificate
// decoded already, so the walk meets the structure it expects: Certificate SEQUENCE,
// TBSCertificate SEQUENCE, the optional [0] version, then the INTEGER.
bool find_serial(const std::uint8_t* der, std::size_t der_len, const std::uint8_t** serial,
                 std::size_t* serial_len) noexcept {
  const unsigned char* p = der;
  const unsigned char* const end = der + der_len;
  long len = 0;
  int tag = 0;
  int cls = 0;
  int header = 0;
  auto next = [&]() noexcept {
    header = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    return (header & 0x80) == 0;
  };
  if (!next() || !next()) return false;  // into Certificate, then into TBSCertificate
  if (!next()) return false;
  if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
    // The version is skipped by its length, so it must have one (not the indefinite form).
    if ((header & 0x01) != 0 || len > end - p) return false;
    p += len;
    if (!next()) return false;
  }
  if (cls != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER || len <= 0 || len > end - p) return false;
  *serial = p;
  *serial_len = static_cast<std::size_t>(len);
  return true;
}

}  // namespace

std::shared_ptr<const certificate_data> decode_certificate(const std::uint8_t* der, std::size_t der_len,
                                                           std::uint32_t* error) noexcept {
  *error = k_crypt_e_asn1_badtag;
  if (der == nullptr || der_len == 0 || der_len > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  error_queue_scope errors;
  std::shared_ptr<certificate_data> data;
  try {
    data = std::make_shared<certificate_data>();
    data->der.assign(der, der + der_len);
  } catch (...) {
    *error = k_error_not_enough_memory;
    return nullptr;
  }
  const unsigned char* p = data->der.data();
  data->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(der_len)));
  const std::uint8_t* serial = nullptr;
  std::size_t serial_len = 0;
  // One certificate and nothing after it: a context is the whole of the bytes it was made from.
  if (data->x509 == nullptr || p != data->der.data() + der_len ||
      !find_serial(data->der.data(), der_len, &serial, &serial_len)) {
    return nullptr;
  }
  try {
    data->serial.assign(serial, serial + serial_len);
  } catch (...) {
    *error = k_error_not_enough_memory;
    return nullptr;
  }
  std::reverse(data->serial.begin(), data->serial.end());
  // The toolkit reads a certificate's extensions (its key identifiers among them) into the X509
  // on first use, and that first use, unlocked, writes what another thread may be reading: the
  // decoded certificate is shared by every context of it, so the extensions are read here, before
  // anyone else has it. A certificate whose extensions do not decode is kept as before; its key
  // identifiers are then absent to the searches.
  X509_check_purpose(data->x509.get(), -1, 0);
  *error = k_error_success;
  return data;
}

context_impl* make_context(std::shared_ptr<const certificate_data> data) noexcept {
  auto* context = new (std::nothrow) context_impl;
  if (context == nullptr) return nullptr;
  context->data = std::move(data);
  const certificate_data& d = *context->data;
  context->encoding_type = k_x509_asn_encoding;
  context->encoded = d.der.data();
  context->encoded_len = static_cast<std::uint32_t>(d.der.size());
  context->serial_number = d.serial.data();
  context->serial_number_len = static_cast<std::uint32_t>(d.serial.size());
  context->file_name = context->source_file.c_str();
  return context;
}

context_impl* make_context(const std::uint8_t* der, std::size_t der_len,
                           std::uint32_t* error) noexcept {
  std::shared_ptr<const certificate_data> data = decode_certificate(der, der_len, error);
  if (data == nullptr) return nullptr;
  context_impl* context = make_context(std::move(data));
  if (context == nullptr) *error = k_error_not_enough_memory;
  return context;
}

void add_ref(context_impl* context) noexcept {
  context->refs.fetch_add(1, std::memory_order_relaxed);
}

void drop_ref(context_impl* context) noexcept {
  if (context->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete context;
}

}  // namespace detail

const cert_context* create_certificate_context(std::uint32_t encoding, const std::uint8_t* der,
                                               std::uint32_t der_len) noexcept {
  if ((encoding & k_x509_asn_encoding) == 0) {
    set_last_error(k_e_invalidarg);
    return nullptr;
  }
  std::uint32_t error = 0;
  detail::context_impl* context = detail::make_context(der, der_len, &error);
  if (context == nullptr) set_last_error(error);
  return context;
}

const cert_context* duplicate_certificate_context(const cert_context* context) noexcept {
  if (context != nullptr) detail::add_ref(detail::impl_of(context));
  return context;
}

bool free_certificate_context(const cert_context* context) noexcept {
  if (context != nullptr) detail::drop_ref(detail::impl_of(context));
  return true;
}

int verify_time_validity(const std::time_t* time, const cert_context* context) noexcept {
  if (context == nullptr) return 1;
  detail::error_queue_scope errors;
  const std::time_t now = time != nullptr ? *time : std::time(nullptr);
  X509* x509 = detail::impl_of(context)->x509();
  // ASN1_TIME_cmp_time_t: -1, 0 or 1 as the certificate's time is before, at or after `now`;
  // -2 when the time cannot be read.
  const int before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(x509), now);
  if (before == -2) return 1;
  if (before > 0) return -1;
  const int after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(x509), now);
  if (after == -2 || after < 0) return 1;
  return 0;
}

}  // namespace qv::platform
