// PEM decoding of arbitrary text (armour lines, bodies, or neither), then a round trip through
// each armour.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/owned.h"
#include "services/codec.h"

namespace {

// Wraps the DER in one armour and decodes it again: a refusal to encode ends the trip quietly, but
// text that was produced must give back the same length and octets.
void round_trip(qv_status (*wrap)(const unsigned char*, int, char**), const unsigned char* der, int length) {
  char* pem = nullptr;
  if (wrap(der, length, &pem) != 0) return;
  const qv::owned<char> pem_owner(pem);
  unsigned char* back = nullptr;
  int back_length = 0;
  if (qv_pem_decode(pem, &back, &back_length) != 0) std::abort();
  const qv::owned<unsigned char> back_owner(back);
  if (back_length != length || std::memcmp(back, der, static_cast<std::size_t>(length)) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The copy adds the terminating NUL that the raw input lacks.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* body = nullptr;
  int body_length = 0;
  const int at = qv_pem_find_body(text.c_str(), &body, &body_length);
  // A body at offset 10 of length 20 must point at text + 10 and needs 30 octets of text; a
  // negative offset skips the check.
  if (at >= 0 && (body != text.c_str() + at || static_cast<std::size_t>(at) + static_cast<std::size_t>(body_length) > text.size()))
    std::abort();
  unsigned char* out = nullptr;
  int length = 0;
  if (qv_pem_decode(text.c_str(), &out, &length) != 0) return 0;
  const qv::owned<unsigned char> owner(out);
  // The three trips borrow one buffer, which owner holds until return.
  round_trip(qv_pem_encode_certificate, out, length);
  round_trip(qv_pem_encode_pkcs7, out, length);
  round_trip(qv_pem_encode_csr, out, length);
  return 0;
}
