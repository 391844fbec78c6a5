// Base64 decoding of arbitrary text, then a round trip of the decoded bytes, whose text holds no
// empty line.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/owned.h"
#include "services/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL
  unsigned char* out = nullptr;
  int length = 0;
  if (qv_base64_decode(text.c_str(), &out, &length) != 0) return 0;
  const qv::owned<unsigned char> owner(out);
  if (length < 0 || static_cast<std::size_t>(length) > text.size()) std::abort();
  char* again = nullptr;
  if (qv_base64_encode(out, length, &again) == 0) {
    const qv::owned<char> again_owner(again);
    unsigned char* back = nullptr;
    int back_length = 0;
    // Every line ends with one line feed: an empty line would end a PEM body for OpenSSL.
    if (length > 0 && std::strstr(again, "\n\n") != nullptr) std::abort();
    if (qv_base64_decode(again, &back, &back_length) != 0) std::abort();
    const qv::owned<unsigned char> back_owner(back);
    if (back_length != length || std::memcmp(back, out, static_cast<std::size_t>(length)) != 0)
      std::abort();
  }
  return 0;
}
