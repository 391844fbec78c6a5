// The browser message frame reader over any bytes from a memory stream, then the parser over
// whatever text it kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  qv_json_document* first = nullptr;
  if (qv_json_document_new(&first) == 0) {
    const qv::owned<qv_json_document> doc(first);
    if (qv::json_read_message(first, in) == 0) {
      // The text is exactly the frame's body: never longer than the bytes after the length.
      if (size < 4 || std::strlen(doc->text) > size - 4) std::abort();
      doc->parse(first);
    } else if (doc->text != nullptr) {
      std::abort();  // a failed read keeps no partial text
    }
  }
  std::fclose(in);

  // The host's loop: frames read with a bound, a refused one skipped, until the bytes run out.
  in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  std::size_t consumed = 0;
  for (;;) {
    qv_json_document* raw = nullptr;
    if (qv_json_document_new(&raw) != 0) break;
    std::uint32_t refused = 0;
    std::uint32_t length = 0;
    qv_status status = 0;
    {
      const qv::owned<qv_json_document> next(raw);
      status = qv::json_read_message(raw, in, 64, &refused, &length);
      if (status == 0) {
        // The bound holds for every text kept, and the length told is the text's.
        if (length > 64 || std::strlen(next->text) > length) std::abort();
        // Parsed in place as the host parses, here with every quoted text left where it lies.
        qv::json_parse_in_place(raw, 0);
      }
    }
    if (status != 0 && (refused == 0 || !qv::json_skip_bytes(in, refused))) break;
    if (++consumed > size) std::abort();  // every round takes at least the 4 length bytes
  }
  std::fclose(in);
  return 0;
}
