// QV_execute_command of the verification component: the frame that every command entry shares
// (start line, response record, command identifier, "result" and "reason", end line), and the
// dispatch of its six commands, whose outcome becomes the response's reason.
#include <cstring>

#include "components/verify/verify.h"
#include "services/api.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "services/response.h"

namespace {

// Both component entries log their frame under this operation text, in the signing category.
constexpr char k_frame_operation[] = "executar comando de assinatura";

enum class command {
  signer_identification,
  signer_certificate,
  signed_content,
  certificate_trust,
  document_signature,
  signature_and_attributes,
};

struct command_entry {
  const char* id;
  command which;
};

// Tested in this order; an identifier matches when its whole text equals the GUID.
constexpr command_entry qv_verify_commands[] = {
    {"cf18e965-ddec-4a15-beb4-567744052cd7", command::signer_identification},
    {"9fe3492a-5a85-45b9-b586-6ca535249fd5", command::signer_certificate},
    {"f2112590-0868-4872-b112-c0c00f339f78", command::signed_content},
    {"2e420e7e-be8e-403a-9ced-674e0467b12f", command::certificate_trust},
    {"308e30e3-cf68-48a1-9476-47319ca72560", command::document_signature},
    {"83d9121c-7913-414e-a590-6794c5be2ff3", command::signature_and_attributes},
};

const command_entry* find_command(const qv_json_node* id) noexcept {
  if (qv::json_is_container(*id) || id->value.text == nullptr) return nullptr;
  for (const command_entry& entry : qv_verify_commands) {
    if (std::strcmp(id->value.text, entry.id) == 0) return &entry;
  }
  return nullptr;
}

// The text of a scalar node; NULL for a missing node, an array or an object.
const char* scalar_text(const qv_json_node* node) noexcept {
  if (node == nullptr || qv::json_is_container(*node)) return nullptr;
  return node->value.text;
}

// The parameter node at "payload", "payload", "payload", walked by keys alone: the request's shape
// is the page's, and a key handed to the path lookup where an array stands would be read as an
// index. A scalar ends the walk and is the result, as with the path lookup.
const qv_json_node* parameter(qv_json_document* request) noexcept {
  if (request->tree == nullptr || request->tree->nodes == nullptr) return nullptr;
  const qv_json_node* node = &request->tree->nodes[0];
  for (int i = 0; i < 3 && node != nullptr; ++i) {
    const std::uint32_t kind = qv::json_kind(*node);
    if (kind == qv_json_array) return nullptr;
    if (kind != qv_json_object) break;
    node = request->get_key(node, "payload");
  }
  return node;
}

// What a command hands back for the response's "payload": a private writer (identification) or a
// heap text (certificate, content).
struct command_result {
  qv::owned<qv_json_writer> identification;
  qv::owned<char> text;
};

qv_status run_document_signature(qv_host* host, const qv_json_node* params, qv_json_document* request) noexcept {
  if (params == nullptr || qv::json_kind(*params) != qv_json_object) return qv::make_status(qv::k_kind_null_argument);
  const char* cms = scalar_text(request->get_key(params, "cms"));
  const char* content = scalar_text(request->get_key(params, "content"));
  const char* is_base64 = scalar_text(request->get_key(params, "isBase64"));
  const char* certificate = scalar_text(request->get_key(params, "certificate"));
  if (cms == nullptr || content == nullptr || is_base64 == nullptr || certificate == nullptr) {
    return qv::make_status(qv::k_kind_null_argument);
  }
  // The JSON value true and the string "true" both count; anything else is plain text.
  const int flag = std::strcmp(is_base64, "true") == 0 ? 1 : 0;
  return qv_verify_document_signature(host, cms, content, flag, certificate);
}

// Runs the command; its status is the response's reason.
qv_status run(qv_host* host, qv_json_document* request, command which, command_result& result) noexcept {
  const qv_json_node* params = parameter(request);
  if (which == command::document_signature) return run_document_signature(host, params, request);
  const char* text = scalar_text(params);
  if (text == nullptr) return qv::make_status(qv::k_kind_null_argument);
  char* out = nullptr;
  qv_status status = 0;
  switch (which) {
    case command::signer_identification: {
      qv_json_writer* identification = nullptr;
      status = qv_get_signer_identification(host, text, &identification);
      result.identification.reset(identification);
      return status;
    }
    case command::signer_certificate:
      status = qv_get_signer_certificate(host, text, &out);
      break;
    case command::signed_content:
      status = qv_get_signed_content(host, text, &out);
      break;
    case command::certificate_trust:
      return qv_verify_certificate_trust(host, text);
    case command::signature_and_attributes:
      return qv_verify_signature_and_attributes(host, text);
    case command::document_signature:
      break;  // handled above
  }
  result.text.reset(out);
  return status;
}

// Copies the identification into the response under "payload" and "signer-certificate". The
// member writes are not examined one by one: a failed write leaves the writer's sticky status
// set, so the closing end_object reports it.
qv_status write_identification(qv_host* host, qv_json_writer* response, const qv_json_writer* identification) noexcept {
  qv_json_document* raw = nullptr;
  if (const qv_status status = host->new_document(&raw); status != 0) return status;
  const qv::owned<qv_json_document> doc(raw);
  qv_status status =
      doc->set_text(doc.get(), "%s", identification->text != nullptr ? identification->text : "");
  if (status == 0) status = doc->parse(doc.get());
  if (status == 0) status = response->begin_member_object(response, "payload");
  if (status == 0) status = response->begin_member_object(response, "signer-certificate");
  if (status == 0) {
    const qv_json_node* issuer = doc->get_path(doc.get(), 1, "issuer");
    const qv_json_node* serial = doc->get_path(doc.get(), 1, "serial");
    const qv_json_node* key_id = doc->get_path(doc.get(), 1, "subjectKeyIdentifier");
    if (scalar_text(issuer) != nullptr && scalar_text(serial) != nullptr) {
      response->put_string(response, "issuer", issuer->value.text);
      response->put_string(response, "serial", serial->value.text);
    } else if (scalar_text(key_id) != nullptr) {
      response->put_string(response, "subjectKeyIdentifier", key_id->value.text);
    }
    response->end_object(response);
    status = response->end_object(response);
  }
  return status;
}

// Writes what a successful command hands back; a failure here ends the entry without a response.
qv_status write_payload(qv_host* host, qv_json_writer* response, const command_result& result) noexcept {
  if (result.identification != nullptr)
    return write_identification(host, response, result.identification.get());
  if (result.text != nullptr) return response->put_string(response, "payload", result.text.get());
  return 0;  // the verifications answer with "result" and "reason" alone
}

void log_failure(qv_logger* log, qv_status status) noexcept {
  if (log == nullptr) return;
  log->error(log, qv_log_cat_signing, qv_log_msg_operation_failed, static_cast<unsigned long long>(status),
             k_frame_operation);
}

}  // namespace

extern "C" QV_EXPORT qv_status QV_execute_command(qv_host* host, qv_json_document* request,
                                                  qv_json_writer** out) noexcept {
  if (host == nullptr || request == nullptr || out == nullptr) return qv::make_status(qv::k_kind_null_argument);
  qv_logger* log = host->logger;
  if (log != nullptr) {
    log->debug(log, qv_log_cat_signing, qv_log_msg_operation_start, k_frame_operation,
               request->text != nullptr ? request->text : "");
  }
  qv_response* raw = nullptr;
  qv_status status = host->new_response(&raw);
  const qv::owned<qv_response> resp(raw);
  if (status == 0) status = resp->begin(resp.get(), request);
  const qv_json_node* id = status == 0 ? resp->command_id(resp.get()) : nullptr;
  // No command identifier: no response at all.
  if (status == 0 && id == nullptr) status = qv::make_status(qv::k_kind_null_argument);
  if (status == 0) {
    qv_status reason = qv::make_status(qv::k_kind_null_argument);  // an unknown command
    command_result result;
    if (const command_entry* entry = find_command(id); entry != nullptr) {
      reason = run(host, request, entry->which, result);
      if (reason == 0) status = write_payload(host, resp->writer, result);
    }
    if (status == 0) status = resp->finish(resp.get(), reason);
  }
  if (status != 0) {
    // The record is freed alone: the writer it opened goes with it here.
    const qv::owned<qv_json_writer> unanswered(resp != nullptr ? resp->writer : nullptr);
    log_failure(log, status);
    return status;
  }
  if (log != nullptr) {
    log->info(log, qv_log_cat_signing, qv_log_msg_operation_done, k_frame_operation);
    log->debug(log, qv_log_cat_signing, qv_log_msg_command_output, resp->writer->text);
  }
  *out = resp->writer;
  return 0;
}
