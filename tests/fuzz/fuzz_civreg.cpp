// The national-PKI identifier parser on arbitrary octets: a GeneralNames value, as the signing
// component hands it the subjectAltName of each certificate it lists. Every collected value is
// read whole, so that the sanitizer sees a range that runs past the input or the arena.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "zm/x509/civreg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 16) return 0;
  // A copy of exactly the input's size: a read past it is reported, not hidden by slack.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  zm_civreg_extension* record = nullptr;
  const zm_status st = ZM_parse_civreg_extension(copy.get(), static_cast<std::uint32_t>(size), &record);
  if (st != 0) {
    if (record != nullptr) __builtin_trap();  // nothing is stored on failure
    return 0;
  }
  std::uint8_t sum = 0;
  for (const zm_der_node* value : record->values) {
    if (value == nullptr) continue;
    const auto* p = static_cast<const volatile std::uint8_t*>(value->value);
    for (std::uint32_t i = 0; p != nullptr && i < value->value_size; ++i) sum ^= p[i];
  }
  (void)sum;
  ZM_release_civreg_extension(record);
  return 0;
}
