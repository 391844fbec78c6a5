// The signing component's command entry, QV_execute_command: the common frame of every command
// entry (start line, response record, command identifier, "result" and "reason") around the two
// commands of this library, the certificate list and the content signing.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "components/sign/sign.h"
#include "services/api.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "services/response.h"

namespace qv::sign {

// Both functions are defined below the unnamed namespace whose commands call them, so they are
// declared ahead of it.
int qv_parse_bool(const char* text) noexcept;
qv_status qv_copy_civreg_members(qv_json_document* list, const qv_json_node* element,
                                 qv_json_writer* writer) noexcept;

namespace {

constexpr char k_enumerate_id[] = "a35bc7b0-9fca-4350-8f6f-b915bf23be85";
constexpr char k_sign_id[] = "e14f5034-b3a8-4400-bdae-715c0981df2a";

// The text of a scalar node; an array or an object has none and counts as missing.
char* scalar_text(const qv_json_node* node) noexcept {
  if (node == nullptr || qv::json_is_container(*node)) return nullptr;
  return node->value.text;
}

char* member_text(qv_json_document* doc, const qv_json_node* node, const char* key) noexcept {
  return scalar_text(doc->get_key(node, key));
}

// Copies the string members "subject", "issuer" and "serial" of node, in this order; a missing
// one is kind 8.
qv_status copy_certificate_members(qv_json_document* doc, const qv_json_node* node, qv_json_writer* w) noexcept {
  // A failure part way leaves the members already copied in w, so the caller has to give the
  // writer up rather than finish it.
  for (const char* key : {"subject", "issuer", "serial"}) {
    const char* text = member_text(doc, node, key);
    if (text == nullptr) return qv::make_status(k_kind_member_missing);
    if (const qv_status status = w->put_string(w, key, text); status != 0) return status;
  }
  return 0;
}

// Each command returns the status that ends the entry (no response) and stores the command's own
// outcome, the response's reason, in *reason.

qv_status run_enumerate(qv_host* host, qv_json_writer* w, qv_status* reason) noexcept {
  qv_json_writer* raw_list = nullptr;
  *reason = qv_sign_enumerate(host, &raw_list);
  if (*reason != 0) return 0;
  const qv::owned<qv_json_writer> list(raw_list);

  qv_json_document* raw_doc = nullptr;
  qv_status status = host->new_document(&raw_doc);
  if (status != 0) return status;
  const qv::owned<qv_json_document> doc(raw_doc);
  // "%s": a "%" in a certificate's name is text, not a conversion.
  status = doc->set_text(doc.get(), "%s", list->text);
  if (status == 0) status = doc->parse(doc.get());
  if (status != 0) return status;
  const qv_json_node* certificates = doc->get_path(doc.get(), 1, "certificates");
  if (certificates == nullptr) return qv::make_status(k_kind_member_missing);

  status = w->begin_member_object(w, "payload");
  if (status == 0) status = w->begin_member_array(w, "certificates");
  for (int i = 0; status == 0; ++i) {
    const qv_json_node* element = doc->get_index(certificates, i);
    if (element == nullptr) break;
    status = w->begin_member_object(w, nullptr);
    if (status == 0) status = copy_certificate_members(doc.get(), element, w);
    if (status == 0) status = qv_copy_civreg_members(doc.get(), element, w);
    if (status == 0) status = w->end_object(w);
  }
  if (status == 0) status = w->end_array(w);
  if (status == 0) status = w->end_object(w);
  return status;
}

qv_status run_sign(qv_host* host, qv_json_document* request, qv_json_writer* w, qv_status* reason) noexcept {
  *reason = qv::make_status(k_kind_bad_request);
  const qv_json_node* parameters = request->get_path(request, 3, "payload", "payload", "payload");
  if (parameters == nullptr) return 0;
  const qv_json_node* certificate = request->get_key(parameters, "certificate");
  if (certificate == nullptr) return 0;

  qv_json_writer* raw_selection = nullptr;
  qv_status status = host->new_writer(&raw_selection);
  if (status != 0) return status;
  const qv::owned<qv_json_writer> selection(raw_selection);
  status = selection->begin_object(selection.get());
  if (status == 0) status = copy_certificate_members(request, certificate, selection.get());
  if (status != 0) return status;
  selection->finish(selection.get());

  // The content is signed where the request holds it, not from a copy: the request lives until the
  // host has the answer, and nothing reads this member after the command (Base64 is decoded over
  // it).
  char* transaction = member_text(request, parameters, "transaction");
  if (transaction == nullptr) return 0;
  const char* base64_text = member_text(request, parameters, "isBase64");
  const int is_base64 = base64_text == nullptr ? -1 : qv_parse_bool(base64_text);
  if (is_base64 < 0) return 0;
  const char* attach_text = member_text(request, parameters, "attach");
  const int attach = attach_text == nullptr ? -1 : qv_parse_bool(attach_text);
  if (attach < 0) return 0;

  char* pem = nullptr;
  *reason = qv_sign_content(host, selection->text, transaction, is_base64, attach, &pem);
  if (*reason != 0) return 0;
  const qv::owned<char> owner(pem);
  return w->put_string(w, "payload", pem);
}

}  // namespace

// Returns 1 for true, 0 for false and -1 for anything else. Only spaces around the word are
// skipped and case matters: " true " gives 1, while "True", "1" and an empty text give -1. The
// text must not be null.
int qv_parse_bool(const char* text) noexcept {
  while (*text == ' ') ++text;
  const char* word = nullptr;
  int result = -1;
  if (*text == 't') {
    word = "true";
    result = 1;
  } else if (*text == 'f') {
    word = "false";
    result = 0;
  } else {
    return -1;
  }
  for (; *word != '\0'; ++word, ++text) {
    // A text that ends early stops here too: for "tru" the terminator differs from 'e', so nothing
    // past the end is read.
    if (*text != *word) return -1;
  }
  while (*text == ' ') ++text;
  // Whatever remains after the trailing spaces spoils the match, so "true x" and "falsey" give -1.
  return *text == '\0' ? result : -1;
}

qv_status qv_copy_civreg_members(qv_json_document* list, const qv_json_node* element, qv_json_writer* w) noexcept {
  for (const char* key : {"company_id", "sponsor_id", "subject_id"}) {
    const char* text = member_text(list, element, key);
    // These members are optional: an absent one is skipped, unlike in copy_certificate_members,
    // where it is an error.
    if (text == nullptr) continue;
    if (const qv_status status = w->put_string(w, key, text); status != 0) return status;
  }
  return 0;
}

}  // namespace qv::sign

extern "C" QV_EXPORT qv_status QV_execute_command(qv_host* host, qv_json_document* request,
                                                  qv_json_writer** out) noexcept {
  using namespace qv::sign;
  qv_logger* log = host->logger;
  log->debug(log, qv_log_cat_signing, qv_log_msg_operation_start, k_operation_entry, request->text);
  qv_response* raw = nullptr;
  qv_status status = host->new_response(&raw);
  const qv::owned<qv_response> resp(raw);
  if (status == 0) status = resp->begin(resp.get(), request);
  const qv_json_node* id = status == 0 ? resp->command_id(resp.get()) : nullptr;
  if (status == 0 && id == nullptr) status = qv::make_status(k_kind_bad_request);
  if (status == 0) {
    // The identifier must equal a command's GUID as a whole; an array or object matches none.
    const char* text = qv::json_is_container(*id) ? nullptr : id->value.text;
    qv_status reason = qv::make_status(k_kind_bad_request);
    if (text != nullptr && std::strcmp(text, k_enumerate_id) == 0) {
      status = run_enumerate(host, resp->writer, &reason);
    } else if (text != nullptr && std::strcmp(text, k_sign_id) == 0) {
      status = run_sign(host, request, resp->writer, &reason);
    }
    if (status == 0) status = resp->finish(resp.get(), reason);
  }
  if (status != 0) {
    // The record is freed alone: the writer it opened goes with it here.
    const qv::owned<qv_json_writer> unanswered(resp != nullptr ? resp->writer : nullptr);
    log->error(log, qv_log_cat_signing, qv_log_msg_operation_failed,
               static_cast<unsigned long long>(status), k_operation_entry);
    return status;
  }
  log->info(log, qv_log_cat_signing, qv_log_msg_operation_done, k_operation_entry);
  log->debug(log, qv_log_cat_signing, qv_log_msg_command_output, resp->writer->text);
  *out = resp->writer;
  return 0;
}
