#include "services/response.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "services/json_document.h"
#include "services/json_writer.h"

namespace {

using qv::k_kind_memory_short;
using qv::k_kind_state;
using qv::make_status;

qv_status response_begin(qv_response* resp, qv_json_document* request) noexcept {
  qv_json_writer* writer = nullptr;
  if (const qv_status status = qv_json_writer_new(&writer); status != 0) return status;
  if (const qv_status status = writer->begin_object(writer); status != 0) {
    qv_json_writer_free(writer);
    return status;  // the record keeps what it held
  }
  qv_json_writer_free(resp->writer);
  resp->request = request;
  resp->writer = writer;
  return 0;
}

// The path "payload", "payload", "commandID" walked by keys alone. The request's shape is the
// page's: where get_path would take the next element of an array step as an int, a key passed there
// would be read as an index, so an array on the way finds nothing. A scalar ends the walk and is
// the result, as in get_path.
qv_json_node* response_command_id(qv_response* resp) noexcept {
  qv_json_document* request = resp->request;
  if (request == nullptr || request->tree == nullptr || request->tree->nodes == nullptr) return nullptr;
  const qv_json_node* node = &request->tree->nodes[0];
  for (const char* key : {"payload", "payload", "commandID"}) {
    const std::uint32_t kind = qv::json_kind(*node);
    if (kind == qv_json_array) return nullptr;
    if (kind != qv_json_object) break;
    node = request->get_key(node, key);
    if (node == nullptr) return nullptr;
  }
  return const_cast<qv_json_node*>(node);
}

// "result" and "reason", then the closing brace. The writer's own outcome is the result: a
// response whose text could not be completed must never reach the host as a success.
qv_status response_finish(qv_response* resp, qv_status code) noexcept {
  qv_json_writer* writer = resp->writer;
  if (writer == nullptr) return make_status(k_kind_state);
  char reason[24];
  std::snprintf(reason, sizeof reason, "%" PRIu64, code);
  if (const qv_status status = writer->put_raw(writer, "result", code == 0 ? "0" : "1"); status != 0) {
    return status;
  }
  if (const qv_status status = writer->put_raw(writer, "reason", reason); status != 0) return status;
  return writer->finish(writer);
}

}  // namespace

extern "C" {

const qv_response qv_response_template = {
    .request = nullptr,
    .writer = nullptr,
    .begin = response_begin,
    .command_id = response_command_id,
    .finish = response_finish,
};

qv_status qv_response_new(qv_response** out) noexcept {
  auto* resp = static_cast<qv_response*>(std::malloc(sizeof(qv_response)));
  if (resp == nullptr) return make_status(k_kind_memory_short);
  *resp = qv_response_template;
  *out = resp;
  return 0;
}

void qv_response_free(qv_response* resp) noexcept { std::free(resp); }

}  // extern "C"
