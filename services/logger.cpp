#include "services/logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/last_error.h"
#include "platform/owned.h"
#include "platform/process.h"

extern "C" {

const char* const qv_log_categories[6] = {
    "Infraestrutura de produto",
    "Controle de versão",
    "Emissão de certificados",
    "Assinatura digital",
    "Validação de assinatura",
    "Desenvolvimento de produto",
};

const char* const qv_log_messages[25] = {
    "Objeto %s criado com sucesso",
    "Ocorreu um erro código %llu na criação do objeto %s",
    "Ocorreu o erro %llu na execução da operação %s",
    "Operação %s realizada com sucesso",
    "Falha %d na redefinição da entrada e saída padrão",
    "Operação de %s com o valor %s realizada com sucesso",
    "Operação de %s com o valor %s foi mal sucedida pelo erro %llu",
    "Início de operação %s. Parâmetros recebidos: [%s]",
    "Slot [%s] enumerado",
    "Para a requisição do certificado será gerada chave de %lu bits e assinada com o algoritmo %s",
    "Não foi possível instalar o certificado da AC %s pelo motivo %llu",
    "Certificados [%s] enumerados",
    "Identificação do assinante obtida: [%s]",
    "Certificado do assinante obtido: [%s]",
    "Conteúdo assinado obtido: [%s]",
    "Comando executado com a saída [%s]",
    "Enviada a resposta [%s] ao navegador",
    "A requisição [%s] foi executada",
    "O processamento da requisição [%s] falhou com o erro %llu",
    "O aplicativo foi iniciado com o argumento [%s]",
    "O aplicativo está sendo finalizado",
    "Inicialização finalizada com sucesso",
    "Mensagem [%s] recebida para processamento",
    "Aplicativo finalizado em vista do erro %llu",
    "Falha na obtenção do componente de processamento: %llu",
};

}  // extern "C"

namespace {

constexpr int k_log_file_count = 3;
constexpr off_t k_full_size = 1048576;
// Later than any real modification time: 3001-01-01 07:59:59 UTC.
constexpr std::int64_t k_no_time = 32535244799LL;
constexpr std::size_t k_name_size = 260;
constexpr std::size_t k_head_size = 256;
constexpr std::size_t k_text_size = qv::k_log_line_size;
constexpr std::size_t k_time_size = 48;

const char* tag_of(std::uint32_t kind) noexcept {
  switch (kind) {
    case qv_log_debug: return "<debug>";
    case qv_log_error: return "<error>";
    case qv_log_warning: return "<warn> ";
    default: return "<info> ";
  }
}

bool passes(std::uint32_t level, std::uint32_t kind) noexcept {
  if (level == qv_log_debug) return true;
  return kind != qv_log_debug && kind <= level;
}

void write_line(std::FILE* file, const char* line) noexcept {
  char when[k_time_size] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%c", &local);
  char whole[k_text_size];
  // The line feed stays out of the cut: a line too long for the buffer loses the end of its
  // message, never its terminator, which would glue the next event to it.
  const int n = std::snprintf(whole, sizeof whole - 1, "%s - %s", when, line);
  if (n < 0) return;
  const std::size_t length = static_cast<std::size_t>(n) < sizeof whole - 2 ? static_cast<std::size_t>(n) : sizeof whole - 2;
  whole[length] = '\n';
  whole[length + 1] = '\0';
  // Neither result is looked at: a failure sets the stream's error indicator, which stops every
  // later line until the logger is opened again.
  std::fputs(whole, file);
  std::fflush(file);
}

// The formats hold no control byte, so any in a formatted message came with an argument: a page's
// decoded text, for one. A line break there would let it write a line of its own, with a time,
// tag and category of its choosing, and an escape byte could drive the terminal of whoever reads
// the file; each such byte becomes a blank, so that every event stays one line. Tabs are kept.
void neutralise_controls(char* text) noexcept {
  for (char* p = text; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if ((b < 0x20 && b != '\t') || b == 0x7f) *p = ' ';
  }
}

void log_message(qv_logger* logger, std::uint32_t kind, std::uint32_t category, std::uint32_t message,
                 std::va_list args) noexcept {
  if (logger == nullptr || !passes(logger->level, kind)) return;
  if (category > qv_log_cat_development || message > qv_log_msg_component_failed) return;
  if (logger->file == nullptr || std::ferror(logger->file)) return;
  char head[k_head_size];
  std::snprintf(head, sizeof head, "%s %s[%d]", tag_of(kind), qv_log_categories[category],
                static_cast<int>(qv::platform::current_process_id()));
  char text[k_text_size] = "";
  std::vsnprintf(text, sizeof text, qv_log_messages[message], args);
  neutralise_controls(text);
  char line[k_text_size];
  // A message cut at its buffer is written all the same; write_line ends it with its line feed.
  if (std::snprintf(line, sizeof line, "%s: %s", head, text) < 0) return;
  write_line(logger->file, line);
}

// The four writers differ only in the kind of message they write.
template <std::uint32_t kind>
void logger_write(qv_logger* logger, std::uint32_t category, std::uint32_t message, ...) noexcept {
  std::va_list args;
  va_start(args, message);
  log_message(logger, kind, category, message, args);
  va_end(args);
}

qv_status logger_set_level(qv_logger* logger, int level) noexcept {
  if (level != 0 && level != 1 && level != 2 && level != 4) return qv::make_status(qv::k_kind_log_level);
  logger->level = static_cast<std::uint32_t>(level);
  return 0;
}

// Appends to the first file that is missing or below 1 MiB; when all three are full, empties the
// one modified longest ago (the lower index on equal times).
qv_status open_file(qv_logger* logger) noexcept {
  std::int64_t oldest_time = k_no_time;
  int oldest = 0;
  int chosen = -1;
  char name[k_name_size];
  for (int i = 0; i < k_log_file_count && chosen < 0; ++i) {
    std::snprintf(name, sizeof name, "quorvex-%i.log", i);
    struct stat st{};
    if (stat(name, &st) != 0) {
      if (errno != ENOENT) return qv::make_status_crt(qv::k_kind_log_open, errno);
      chosen = i;
    } else if (st.st_size < k_full_size) {
      chosen = i;
    } else if (static_cast<std::int64_t>(st.st_mtime) < oldest_time) {
      oldest_time = st.st_mtime;
      oldest = i;
    }
  }
  const char* mode = "a+";
  if (chosen < 0) {
    chosen = oldest;
    mode = "w";
  }
  std::snprintf(name, sizeof name, "quorvex-%i.log", chosen);
  std::FILE* file = std::fopen(name, mode);
  if (file == nullptr) return qv::make_status_crt(qv::k_kind_log_open, errno);
  logger->file = file;
  return 0;
}

qv_status logger_open(qv_logger* logger) noexcept {
  if (logger->file != nullptr) return qv::make_status(qv::k_kind_state);
  return open_file(logger);
}

qv_status logger_close(qv_logger* logger) noexcept {
  if (logger->file == nullptr) return qv::make_status(qv::k_kind_state);
  const int result = std::fclose(logger->file);
  logger->file = nullptr;  // forgotten even when fclose failed: the stream is gone either way
  return result == 0 ? 0 : qv::make_status(qv::k_kind_state);
}

qv_status logger_get_path(qv_logger* logger, char** out) noexcept {
  if (logger->file == nullptr) return qv::make_status(qv::k_kind_state);
  const int fd = fileno(logger->file);
  if (fd < 0) return qv::make_status(qv::k_kind_log_no_handle);
  // A path that cannot be read through the handle is a failure of the handle, with the system's
  // reason as detail; the caller never gets a buffer without a path in it.
  const std::uint32_t needed = qv::platform::final_path_of_descriptor(fd, nullptr, 0);
  if (needed == 0) return qv::make_status_os(qv::k_kind_log_no_handle, qv::platform::get_last_error());
  qv::owned<char> path(static_cast<char*>(std::malloc(needed + 1)));
  if (path == nullptr) return qv::make_status(qv::k_kind_memory_short);
  const std::uint32_t length = qv::platform::final_path_of_descriptor(fd, path.get(), needed + 1);
  if (length == 0 || length > needed) {  // failed, or the path grew between the two calls
    const std::uint32_t reason = length == 0 ? qv::platform::get_last_error() : 0;
    return qv::make_status_os(qv::k_kind_log_no_handle, reason);
  }
  *out = path.release();
  return 0;
}

}  // namespace

extern "C" {

const qv_logger qv_logger_template = {
    .file = nullptr,
    .level = qv_log_error,
    .set_level = logger_set_level,
    .open = logger_open,
    .close = logger_close,
    .debug = logger_write<qv_log_debug>,
    .info = logger_write<qv_log_information>,
    .warn = logger_write<qv_log_warning>,
    .error = logger_write<qv_log_error>,
    .get_path = logger_get_path,
};

qv_status qv_logger_new(qv_logger** out) noexcept {
  auto* logger = static_cast<qv_logger*>(std::malloc(sizeof(qv_logger)));
  if (logger == nullptr) return qv::make_status(qv::k_kind_memory_short);
  *logger = qv_logger_template;
  *out = logger;
  return 0;
}

void qv_logger_free(qv_logger* logger) noexcept {
  if (logger == nullptr) return;
  if (logger->file != nullptr) std::fclose(logger->file);
  std::free(logger);
}

}  // extern "C"
