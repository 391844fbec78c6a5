// quorvex-host: a browser native messaging host over the component services. Framed requests
// arrive on standard input and framed responses leave on standard output, where nothing else is
// ever written. Each request names its component in the top-level member "component".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "services/codec.h"
#include "services/config.h"
#include "services/host.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"

namespace {

// The host logs its own lines in the services' category.
constexpr std::uint32_t k_category = qv_log_cat_infrastructure;
// What browsers accept from a host in one message; used when "config.json" names no limit.
constexpr int k_default_max_response = 1024 * 1024;
// The longest request the host takes in: the host's own limit, not the browser's, which passes a
// page's messages of up to 4 GiB. A parse holds up to 16 bytes per byte of its text (one node per
// two bytes), so a frame at the limit costs about 1 GiB; a longer one is answered with an error
// and its body skipped unread.
constexpr std::uint32_t k_max_request = 64u * 1024 * 1024;

// The services object and everything it holds, released in reverse order.
struct services {
  qv_host host = qv_host_template;
  int max_response = k_default_max_response;

  services() = default;
  services(const services&) = delete;
  services& operator=(const services&) = delete;
  ~services() {
    qv_component_map_free(host.components);
    qv_config_free(host.config);
    std::free(host.directory);
    qv_logger_free(host.logger);
  }
  qv_logger* log() const { return host.logger; }
};

// QUORVEX_HOME, or else the folder that holds the executable.
std::string home_directory() {
  if (const char* home = std::getenv("QUORVEX_HOME"); home != nullptr && *home != '\0') return home;
  char path[4096];
  const std::uint32_t n = qv::platform::executable_path(path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".";
  std::string folder(path);
  const auto slash = folder.rfind('/');
  return slash == 0 ? "/" : folder.substr(0, slash);
}

void set_level_from_environment(qv_logger* log) {
  int level = qv_log_information;
  if (const char* text = std::getenv("QUORVEX_LOG_LEVEL"); text != nullptr && *text != '\0')
    level = std::atoi(text);
  if (log->set_level(log, level) != 0) log->set_level(log, qv_log_information);
}

qv_status start(services& s) {
  qv_status status = qv_logger_new(&s.host.logger);
  if (status != 0) return status;
  set_level_from_environment(s.host.logger);
  // Without a log file the host still serves; its lines are dropped.
  s.host.logger->open(s.host.logger);
  const std::string home = home_directory();
  s.host.directory = strdup(home.c_str());
  if (s.host.directory == nullptr) return qv::make_status(qv::k_kind_memory_short);
  status = qv_config_new(&s.host.config);
  if (status == 0) status = s.host.config->load(s.host.config, home.c_str());
  if (status == 0) status = qv_component_map_new(&s.host.components);
  if (status != 0) return status;
  s.host.codec = const_cast<qv_codec*>(&qv_codec_table);
  int limit = 0;
  if (s.host.config->max_response_size(s.host.config, &limit) == 0) s.max_response = limit;
  return 0;
}

// The answer to a request that produced no response: {"result":1,"reason":N}.
qv_status send_failure(qv_status reason) {
  qv_json_writer* raw = nullptr;
  qv_status status = qv_json_writer_new(&raw);
  if (status != 0) return status;
  const qv::owned<qv_json_writer> writer(raw);
  char number[24];
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(reason));
  status = writer->begin_object(writer.get());
  if (status == 0) status = writer->put_raw(writer.get(), "result", "1");
  if (status == 0) status = writer->put_raw(writer.get(), "reason", number);
  if (status == 0) status = writer->finish(writer.get());
  if (status == 0) status = writer->send(writer.get());
  return status;
}

// The component's name: a scalar top-level member "component" of the request object.
qv_status component_name(qv_json_document* request, const char** name) {
  const qv_json_node* root = &request->tree->nodes[0];
  const qv_json_node* member = qv::json_kind(*root) == qv_json_object ? request->get_key(root, "component") : nullptr;
  if (member == nullptr || qv::json_is_container(*member)) return qv::make_status(qv::k_kind_null_argument);
  *name = member->value.text;
  return 0;
}

// What an error line says of a request in place of its text: a request to sign carries the
// document itself, which has no place in a log kept at the default level, so the line names the
// component, the command identifier and the frame's length, and the text is logged only at the
// debug level (when the message is received). The two names come from the page as well: each is
// cut at k_name_cut bytes, on a UTF-8 character's start, so that neither can carry a document in.
constexpr std::size_t k_name_cut = 64;
constexpr std::size_t k_summary_size = 2 * k_name_cut + 96;

struct request_summary {
  char text[k_summary_size] = "";
};

// The text of a scalar node, or null for a container or a missing node.
const char* scalar_text(const qv_json_node* node) {
  return node == nullptr || qv::json_is_container(*node) ? nullptr : node->value.text;
}

// Appends "label text, " with the text cut at k_name_cut bytes (a cut one ends in "...").
void append_name(std::string_view label, const char* text, char* out, std::size_t size) {
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  const bool cut = n > k_name_cut;
  if (cut) {
    n = k_name_cut;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  const std::size_t at = std::strlen(out);
  std::snprintf(out + at, size - at, "%.*s %.*s%s, ", static_cast<int>(label.size()), label.data(),
                static_cast<int>(n), text, cut ? "..." : "");
}

// The summary of a request whose frame was length bytes long; request may hold no text (a frame
// refused unread) or a text that did not parse, which names neither component nor command.
request_summary summarise(const qv_json_document* request, std::uint64_t length) {
  request_summary s;
  const qv_json_tree* tree = request != nullptr ? request->tree : nullptr;
  if (tree != nullptr && tree->nodes != nullptr && qv::json_kind(tree->nodes[0]) == qv_json_object) {
    qv_json_document* doc = const_cast<qv_json_document*>(request);
    append_name("componente", scalar_text(doc->get_key(&tree->nodes[0], "component")), s.text, sizeof s.text);
    append_name("comando", scalar_text(doc->get_path(doc, 3, "payload", "payload", "commandID")), s.text,
                sizeof s.text);
  }
  const std::size_t at = std::strlen(s.text);
  std::snprintf(s.text + at, sizeof s.text - at, "%llu bytes", static_cast<unsigned long long>(length));
  return s;
}

// The error line of a request that failed with status.
void log_failure(services& s, const qv_json_document* request, std::uint64_t length, qv_status status) {
  s.log()->error(s.log(), k_category, qv_log_msg_request_failed, summarise(request, length).text,
                 static_cast<unsigned long long>(status));
}

// 0 when "config.json" names a library for the component, else the configuration's status (13).
qv_status listed_component(services& s, const char* name) {
  char* file = nullptr;
  const qv_status status = s.host.config->component_file(s.host.config, name, &file);
  const qv::owned<char> owner(file);
  return status;
}

// Parses the request and runs its component; on success *writer holds the response. The parse
// leaves long values where the frame holds them: a page's content of megabytes is held once.
qv_status execute(services& s, qv_json_document* request, qv_json_writer** writer) {
  qv_status status = qv::json_parse_in_place(request);
  if (status != 0) return status;
  const char* name = nullptr;
  status = component_name(request, &name);
  // Only a name that "config.json" lists goes on to the services' lookup, whose error line carries
  // the name whole: any other is the page's text, named only, cut, in this host's error line.
  if (status == 0) status = listed_component(s, name);
  qv_component* component = nullptr;
  if (status == 0) status = qv_host_obtain_component(&s.host, name, &component);
  // A component that was unloaded is not there to answer.
  if (status == 0 && component == nullptr) status = qv::make_status(qv::k_kind_component_load);
  if (status != 0) {
    s.log()->error(s.log(), k_category, qv_log_msg_component_failed,
                   static_cast<unsigned long long>(status));
    return status;
  }
  status = component->entry(&s.host, request, writer);
  // A zero result hands a writer over; an entry that broke that contract produced no response.
  if (status == 0 && *writer == nullptr) status = qv::make_status(qv::k_kind_state);
  return status;
}

// Sends the response, or an error answer in place of one that the browser would not accept.
// length is the request frame's, as read (its text, parsed in place, holds NUL bytes by now).
qv_status answer(services& s, qv_json_document* request, std::uint32_t length,
                 qv_json_writer* writer) {
  const std::size_t limit = s.max_response < 0 ? 0 : static_cast<std::size_t>(s.max_response);
  qv_status reason = 0;
  if (writer->text == nullptr) {
    reason = qv::make_status(qv::k_kind_state);  // the writer lost its text to a growth failure
  } else if (const std::size_t n = std::strlen(writer->text); n == 0 || n > limit) {
    // An empty frame is no message that a browser accepts, and send would have written its
    // length before refusing it, leaving the host unable to answer.
    reason = qv::make_status(qv::k_kind_send_size);
  }
  if (reason != 0) {
    log_failure(s, request, length, reason);
    return send_failure(reason);
  }
  const qv_status status = writer->send(writer);
  if (status == 0) {
    s.log()->debug(s.log(), k_category, qv_log_msg_response_sent, writer->text);
    s.log()->debug(s.log(), k_category, qv_log_msg_request_done, request->text);
  } else {
    // Nobody reads the answers any more, or the output cannot take them: the host ends.
    log_failure(s, request, length, status);
  }
  return status;
}

// One framed message and its answer. Returns 0 to go on; a nonzero status ends the host.
qv_status serve_one(services& s) {
  qv_json_document* raw = nullptr;
  qv_status status = s.host.new_document(&raw);
  if (status != 0) return status;
  const qv::owned<qv_json_document> request(raw);
  std::uint32_t refused = 0;
  std::uint32_t length = 0;
  status = qv::json_read_message(request.get(), stdin, k_max_request, &refused, &length);
  if (status != 0) {
    if (qv::status_kind(status) == qv::k_kind_end_of_input) return status;
    // The frame's header was read: its line names the length (a refused frame's, or one that
    // could not be held).
    log_failure(s, nullptr, length, status);
    const qv_status sent = send_failure(status);
    // A frame refused for its length is skipped and the host goes on with the next one; a frame
    // whose text could not be held part way leaves the stream where it cannot be followed.
    if (refused == 0) return status;
    if (sent != 0) return sent;
    return qv::json_skip_bytes(stdin, refused) ? 0 : qv::make_status(qv::k_kind_end_of_input);
  }
  s.log()->debug(s.log(), k_category, qv_log_msg_message_received, request->text);
  qv_json_writer* writer = nullptr;
  status = execute(s, request.get(), &writer);
  if (status == 0) {
    const qv::owned<qv_json_writer> response(writer);
    return answer(s, request.get(), length, response.get());
  }
  log_failure(s, request.get(), length, status);
  return send_failure(status);  // only a failure to write standard output is left here
}

// The logger rotates its files only when it opens, and a host serves for as long as its page keeps
// the channel open: without this a page sending failing requests in a loop, each logged with its
// text, could fill the disk through one file. Past the size at which the logger counts a file as
// full, it is closed and opened again, which moves on to the next file or empties the oldest.
constexpr long k_log_file_full = 1048576;

void rotate_full_log(qv_logger* log) {
  if (log->file == nullptr || std::ftell(log->file) < k_log_file_full) return;
  log->close(log);
  log->open(log);  // without a file the host still serves; its lines are dropped
}

// True at a clean end of input: no byte of a next frame.
bool input_ended() {
  const int c = std::getchar();
  if (c == EOF) return true;
  std::ungetc(c, stdin);
  return false;
}

// The caller that started the host, as the browser names it. Chromium passes the caller's origin
// ("chrome-extension://ID/"; on Windows a "--parent-window=N" follows it); Firefox passes the
// path of the host's manifest, then the extension's id, which is the caller.
const char* caller(int argc, char** argv) {
  if (argc < 2) return "";
  if (argc >= 3 && std::strstr(argv[1], "://") == nullptr) return argv[2];
  return argv[1];
}

}  // namespace

int main(int argc, char** argv) {
  // The host holds private keys and the documents it signs: no core file and no other process of
  // the user may see its memory. A host that cannot keep it private does not serve.
  if (!qv::platform::keep_memory_private()) return 1;
  // Before anything is opened: a standard stream that the browser left closed would otherwise be
  // taken by the log file, and answer frames written into the log.
  if (!qv::platform::open_missing_standard_streams()) return 1;
  // A browser that goes away closes the pipe: writing then fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  services s;
  qv_status status = start(s);
  qv_logger* log = s.log();
  if (log == nullptr) return 1;
  log->info(log, k_category, qv_log_msg_started, caller(argc, argv));
  if (status != 0) {
    log->error(log, k_category, qv_log_msg_exiting_after_error, static_cast<unsigned long long>(status));
    return 1;
  }
  log->info(log, k_category, qv_log_msg_initialised);
  while (status == 0 && !input_ended()) {
    status = serve_one(s);
    rotate_full_log(log);
  }
  if (status != 0 || std::ferror(stdin)) {
    log->error(log, k_category, qv_log_msg_exiting_after_error, static_cast<unsigned long long>(status));
    return 1;
  }
  log->info(log, k_category, qv_log_msg_exiting);
  return 0;
}
