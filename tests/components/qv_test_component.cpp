// A component for the loading and host tests. It answers through the services object alone, as
// the real components do, by the request's "payload"."payload"."commandID":
//   "echo"  the text at "payload"."payload"."payload" as the response's "payload";
//   "big"   a "payload" of as many characters as the number at "payload"."payload"."payload";
//   "fail"  no response, status 0x1234;
//   "lost"  result 0 with no response handed over, breaking the entry's contract;
//   "empty" result 0 with a writer emptied by reset, a response with no text;
//   other   the response {"result":1,"reason":1}, as for an unknown command.
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/api.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "services/response.h"

namespace {

constexpr char k_operation[] = "executar comando de assinatura";

qv_status run(qv_json_document* request, qv_json_writer* writer, const char* command) noexcept {
  const qv_json_node* payload = request->get_path(request, 3, "payload", "payload", "payload");
  const char* text = payload != nullptr && !qv::json_is_container(*payload) ? payload->value.text : "";
  if (std::strcmp(command, "echo") == 0) return writer->put_string(writer, "payload", text);
  if (std::strcmp(command, "big") == 0) {
    try {
      const std::string big(static_cast<std::size_t>(std::atol(text)), 'x');
      return writer->put_string(writer, "payload", big.c_str());
    } catch (...) {
      return qv::make_status(qv::k_kind_memory_short);
    }
  }
  return 1;
}

}  // namespace

extern "C" QV_EXPORT qv_status QV_execute_command(qv_host* host, qv_json_document* request,
                                                  qv_json_writer** out) noexcept {
  qv_logger* log = host->logger;
  if (log != nullptr) log->debug(log, qv_log_cat_signing, qv_log_msg_operation_start, k_operation, request->text);
  qv_response* resp = nullptr;
  qv_status status = host->new_response(&resp);
  if (status == 0) status = resp->begin(resp, request);
  const qv_json_node* id = status == 0 ? resp->command_id(resp) : nullptr;
  if (status == 0 && (id == nullptr || qv::json_is_container(*id))) status = 1;
  if (status == 0 && std::strcmp(id->value.text, "fail") == 0) status = 0x1234;
  if (status == 0 && std::strcmp(id->value.text, "empty") == 0) {
    resp->writer->reset(resp->writer);
    *out = resp->writer;
    host->free_response(resp);
    return 0;
  }
  if (status == 0 && std::strcmp(id->value.text, "lost") == 0) {
    host->free_writer(resp->writer);
    host->free_response(resp);
    return 0;
  }
  if (status == 0) status = resp->finish(resp, run(request, resp->writer, id->value.text));
  if (status != 0) {
    if (resp != nullptr) host->free_writer(resp->writer);
    if (log != nullptr) {
      log->error(log, qv_log_cat_signing, qv_log_msg_operation_failed,
                 static_cast<unsigned long long>(status), k_operation);
    }
    host->free_response(resp);
    return status;
  }
  if (log != nullptr) log->info(log, qv_log_cat_signing, qv_log_msg_operation_done, k_operation);
  *out = resp->writer;
  host->free_response(resp);
  return 0;
}
