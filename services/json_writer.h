// qv_json_writer: builds one compact JSON text in a growing heap buffer and sends it as one
// browser message frame. The layout crosses library boundaries: data members first, then the
// operation slots, in this order.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/owned.h"
#include "services/status.h"

extern "C" {

struct qv_json_node;
struct qv_json_emitter;  // the writer's private event machine

struct qv_json_writer {
  char* text;               // heap output, NUL-terminated after every append; null before the first
  std::uint32_t capacity;   // bytes allocated for text; a power of two once allocated
  std::uint32_t length;     // bytes of output, not counting the NUL
  qv_json_emitter* emitter;
  qv_status status;         // sticky: 0 open, 4 after a growth failure, 25 after finish

  qv_status (*begin_object)(qv_json_writer* writer);
  qv_status (*finish)(qv_json_writer* writer);
  qv_status (*begin_member_object)(qv_json_writer* writer, const char* key);
  qv_status (*end_object)(qv_json_writer* writer);
  qv_status (*begin_member_array)(qv_json_writer* writer, const char* key);
  qv_status (*end_array)(qv_json_writer* writer);
  qv_status (*put_string)(qv_json_writer* writer, const char* key, const char* text);
  qv_status (*put_raw)(qv_json_writer* writer, const char* key, const char* text);
  qv_status (*reset)(qv_json_writer* writer);
  qv_status (*send)(qv_json_writer* writer);
  qv_status (*put_bool)(qv_json_writer* writer, const char* key, int value);
  qv_status (*put_node)(qv_json_writer* writer, const qv_json_node* node, int with_key);
};

extern const qv_json_writer qv_json_writer_template;

// Emitter events.
enum qv_json_event : int {
  qv_json_event_open_array = 1,
  qv_json_event_open_object = 2,
  qv_json_event_close_array = 3,
  qv_json_event_close_object = 4,
  qv_json_event_token = 5,
  qv_json_event_token_same = 6,
  qv_json_event_string = 7,
  qv_json_event_key = 8,
  qv_json_event_true = 9,
  qv_json_event_false = 10,
  qv_json_event_null = 11,
  qv_json_event_byte_string = 12,
};

typedef int (*qv_json_sink)(void* context, const void* bytes, std::uint32_t count);

struct qv_json_emitter {
  qv_json_sink sink;  // always qv_json_writer_append
  void* context;      // the owning writer
  int after_key;
  int just_opened;
};

// How each byte value is written inside a byte-quoted string.
extern const char* const qv_json_escape_table[256];

qv_status qv_json_writer_new(qv_json_writer** out) noexcept;
void qv_json_writer_free(qv_json_writer* writer) noexcept;
int qv_json_writer_append(void* writer, const void* bytes, std::uint32_t count) noexcept;
int qv_json_emitter_init(qv_json_emitter* emitter, qv_json_writer* writer) noexcept;
int qv_json_emit(qv_json_emitter* emitter, int event, const void* bytes, std::uint32_t count) noexcept;
// A heap copy of text with quotes, backslashes and control bytes escaped; the caller frees *out.
qv_status qv_json_escape(const char* text, char** out) noexcept;

}  // extern "C"

template <>
struct qv::release<qv_json_writer> {
  static void free(qv_json_writer* p) noexcept { qv_json_writer_free(p); }
};

namespace qv {

// send over any stream: the writer's slot writes to standard output through it.
qv_status json_send(qv_json_writer* writer, std::FILE* out) noexcept;

}  // namespace qv
