// qv_response, the record through which a command entry opens its response, reads the request's
// command identifier and closes the response; and the type of the command entry itself.
#pragma once
#include "platform/owned.h"
#include "services/status.h"

extern "C" {

struct qv_host;
struct qv_json_document;
struct qv_json_node;
struct qv_json_writer;

// The command entry that every component library exports, undecorated, as "QV_execute_command".
// Result 0: a response writer was stored in *out, whatever its "result"; any other result: no
// response exists, nothing was stored, and the value is the failure's status.
typedef qv_status (*qv_execute_command_fn)(qv_host* host, qv_json_document* request,
                                           qv_json_writer** out);

struct qv_response {
  qv_json_document* request;  // borrowed, never freed through the record
  qv_json_writer* writer;     // owned from begin until handed to the host or freed

  qv_status (*begin)(qv_response* resp, qv_json_document* request);
  qv_json_node* (*command_id)(qv_response* resp);
  qv_status (*finish)(qv_response* resp, qv_status code);
};

extern const qv_response qv_response_template;

// Behind the services operations new_response and free_response: a heap copy of the template
// (kind 4 when memory is short, *out untouched), and freeing the record alone (null ignored).
qv_status qv_response_new(qv_response** out) noexcept;
void qv_response_free(qv_response* resp) noexcept;

}  // extern "C"

// The record alone: a writer it still holds is the holder's to free.
template <>
struct qv::release<qv_response> {
  static void free(qv_response* p) noexcept { qv_response_free(p); }
};
