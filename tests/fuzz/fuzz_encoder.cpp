// The encoder on arbitrary octets: what decodes as a certificate-shaped tree is rebuilt through
// the setters, written, and decoded again (der_round_trip.h); a rebuilt tree that decodes to other
// elements or values than the input's stops the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/zm/der_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  // A copy of exactly the input's size: a read past it is reported, not hidden by slack.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  if (der_round_trip::round_trip(copy.get(), size) == der_round_trip::outcome::k_mismatch) {
    __builtin_trap();
  }
  return 0;
}
