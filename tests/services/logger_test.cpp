/*
 * Drives the logger against real files and checks what lands in them and which status each call
 * returns. The fixture gives each test a closed logger at level 1 and a working directory of its
 * own, since the log names are relative. Most tests then open the logger, write events by category
 * and message number, close it so that the text reaches the disk, and read the file back. Rotation
 * is steered by giving the three log files chosen sizes and modification times before an open.
 */
#include "services/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Every test runs in a fresh working directory of its own, where the log files go.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string templ = (fs::temp_directory_path() / "qv-logger-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and templ holds the real name afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::current_path(dir_);
    ASSERT_EQ(qv_logger_new(&logger_), 0u);
  }
  void TearDown() override {
    qv_logger_free(logger_);
    // The process leaves the directory before it is deleted, so that the next test does not start
    // from a working directory that is gone.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  // A missing file gives an empty string, the same as an empty file.
  static std::string read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void make_file(const char* name, std::size_t size, time_t mtime) {
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the time is set; a later write would move the time again. A file that exists is replaced.
    std::ofstream(name, std::ios::binary) << std::string(size, 'x');
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(name, times), 0);
  }
  fs::path previous_;
  fs::path dir_;
  qv_logger* logger_ = nullptr;
};

// The size from which a log file counts as full: a file of exactly this many bytes gets no more
// events.
constexpr std::size_t k_mib = 1048576;

TEST_F(Logger, SetLevelAcceptsOnlyTheFourLevels) {
  EXPECT_EQ(logger_->level, 1u);
  // 3 is refused although it lies between the accepted 2 and 4, so the levels are a set and not a
  // range. A refused value leaves the old level in place.
  EXPECT_EQ(logger_->set_level(logger_, 3), 15u);
  EXPECT_EQ(logger_->set_level(logger_, -1), 15u);
  EXPECT_EQ(logger_->level, 1u);
  EXPECT_EQ(logger_->set_level(logger_, 4), 0u);
  EXPECT_EQ(logger_->level, 4u);
}

TEST_F(Logger, LevelFilter) {
  // The numbers do not simply rise with the amount of output: 0 lets everything through, 1 errors
  // alone, 2 adds warnings and 4 adds info.
  struct row {
    int level;
    const char* expected;  // tags that appear, in the order written: debug, info, warn, error
  } rows[] = {
      {1, "<error>"},
      {2, "<warn> <error>"},
      {4, "<info> <warn> <error>"},
      {0, "<debug><info> <warn> <error>"},
  };
  for (const row& r : rows) {
    ASSERT_EQ(logger_->open(logger_), 0u);
    ASSERT_EQ(logger_->set_level(logger_, r.level), 0u);
    logger_->debug(logger_, 0, 3, "op");
    logger_->info(logger_, 0, 3, "op");
    logger_->warn(logger_, 0, 3, "op");
    logger_->error(logger_, 0, 3, "op");
    ASSERT_EQ(logger_->close(logger_), 0u);
    std::string tags;
    std::istringstream lines(read("quorvex-0.log"));
    // Takes the 7 characters after the first " - ". <debug> and <error> fill them, while <info>
    // and <warn> bring one padding space, which is why the expected tags are spaced unevenly.
    for (std::string line; std::getline(lines, line);) tags += line.substr(line.find(" - ") + 3, 7);
    EXPECT_EQ(tags, r.expected) << r.level;
    // Removed so that the next level starts with an empty file instead of appending to this one.
    fs::remove("quorvex-0.log");
  }
}

TEST_F(Logger, LineLayoutAndUtf8Texts) {
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->set_level(logger_, 0);
  // The message number decides which arguments follow and in what order: message 2 takes a number
  // and then a text, 5 takes two texts, and 24 takes one number. Numbers are passed as unsigned
  // long long.
  logger_->error(logger_, 3, 2, 22ull, "op");
  logger_->debug(logger_, 0, 5, "obter componente instalado", "sign");
  logger_->info(logger_, 4, 24, 32581ull);
  logger_->close(logger_);
  const std::string pid = std::to_string(getpid());
  std::istringstream lines(read("quorvex-0.log"));
  std::string line;
  std::getline(lines, line);
  // The whole line must match; just the time in front is left open.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(".+ - <error> Assinatura digital\\[" + pid +
                       "\\]: Ocorreu o erro 22 na execu\xc3\xa7\xc3\xa3o da opera\xc3\xa7\xc3\xa3o op")))
      << line;
  std::getline(lines, line);
  EXPECT_NE(line.find(" - <debug> Infraestrutura de produto[" + pid +
                      "]: Opera\xc3\xa7\xc3\xa3o de obter componente instalado com o valor sign realizada com sucesso"),
            std::string::npos)
      << line;
  std::getline(lines, line);
  // Two spaces, because the shorter tag is padded to the width of <error>.
  EXPECT_NE(line.find("<info>  Valida\xc3\xa7\xc3\xa3o de assinatura[" + pid +
                      "]: Falha na obten\xc3\xa7\xc3\xa3o do componente de processamento: 32581"),
            std::string::npos)
      << line;
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(Logger, DropsUnknownCategoryMessageAndClosedFile) {
  logger_->error(logger_, 0, 3, "closed");  // no file: nothing, no failure
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->error(logger_, 6, 3, "op");
  logger_->error(logger_, 0, 25, "op");
  // The largest unsigned value would be -1 if it were taken as signed, and so pass a check of the
  // upper bound alone.
  logger_->error(logger_, 0xFFFFFFFFu, 3, "op");
  logger_->close(logger_);
  EXPECT_EQ(read("quorvex-0.log"), "");
}

TEST_F(Logger, OutsideTextCannotStartALineOfItsOwn) {
  // A page's decoded text (a component name, a parameter) reaches the log as an argument: its
  // line breaks and other control bytes must not forge a second event line.
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->error(logger_, 0, 6, "obter componente instalado",
                 "x\nSun Dec 27 00:00:00 2026 - <error> forged\r\x1b[2Jy\tz", 13ull);
  logger_->close(logger_);
  const std::string text = read("quorvex-0.log");
  // Needed for the next check: on an empty text, find returns npos and size() - 1 wraps round to
  // the same value, so the two would agree.
  ASSERT_FALSE(text.empty());
  // The first line feed is also the last byte, so the event takes exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // Each control byte becomes one space, so \r and \x1b leave two before [2J, while the tab is
  // kept.
  EXPECT_NE(text.find("com o valor x Sun Dec 27 00:00:00 2026 - <error> forged  [2Jy\tz foi mal"), std::string::npos)
      << text;
}

// A message too long for its line is cut, its line feed kept, so the next event has a line of
// its own.
TEST_F(Logger, LongMessageIsCutBeforeItsLineFeed) {
  ASSERT_EQ(logger_->open(logger_), 0u);
  const std::string big(5000, 'a');
  logger_->error(logger_, 0, 3, big.c_str());
  logger_->error(logger_, 0, 3, "next");
  logger_->close(logger_);
  std::istringstream lines(read("quorvex-0.log"));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.size(), 4094u);  // with its line feed, 4095 bytes
  // The cut falls inside the argument, so the words that follow it in the message are lost.
  EXPECT_EQ(line.back(), 'a');
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find("<error> Infraestrutura de produto["), std::string::npos) << line;
  EXPECT_NE(line.find("Opera\xc3\xa7\xc3\xa3o next realizada com sucesso"), std::string::npos) << line;
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(Logger, OpenAndCloseAlternate) {
  EXPECT_EQ(logger_->close(logger_), 10u);
  ASSERT_EQ(logger_->open(logger_), 0u);
  std::FILE* first = logger_->file;
  EXPECT_EQ(logger_->open(logger_), 10u);
  // The refused second open keeps the stream it had, so the handle is neither replaced nor leaked.
  EXPECT_EQ(logger_->file, first);
  EXPECT_EQ(logger_->close(logger_), 0u);
  EXPECT_EQ(logger_->file, nullptr);
  EXPECT_TRUE(fs::exists("quorvex-0.log"));
}

TEST_F(Logger, RotationChoosesTheFirstRoomyFileElseTheOldest) {
  // Exactly one MiB already counts as full, so the event goes to the next file and this one keeps
  // its size.
  make_file("quorvex-0.log", k_mib, 1000);
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->error(logger_, 0, 20);
  logger_->close(logger_);
  EXPECT_EQ(fs::file_size("quorvex-0.log"), k_mib);
  EXPECT_GT(fs::file_size("quorvex-1.log"), 0u);

  // All full: t1 later than t0, t0 equal to t2: the lower index of the oldest is emptied.
  make_file("quorvex-0.log", k_mib, 1000);
  make_file("quorvex-1.log", k_mib + 5, 2000);
  make_file("quorvex-2.log", k_mib, 1000);
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->error(logger_, 0, 20);
  logger_->close(logger_);
  // Less than 200 bytes means that the old content is gone and the new line alone is left.
  EXPECT_LT(fs::file_size("quorvex-0.log"), 200u);
  EXPECT_EQ(fs::file_size("quorvex-1.log"), k_mib + 5);
  EXPECT_EQ(fs::file_size("quorvex-2.log"), k_mib);

  // File 0 is filled again, or open would choose it for its free room. The times are now 3000,
  // 2000 and 1000.
  make_file("quorvex-0.log", k_mib, 3000);  // now 2 is the oldest
  ASSERT_EQ(logger_->open(logger_), 0u);
  logger_->close(logger_);
  // Emptied by the open itself, as no event was written.
  EXPECT_EQ(fs::file_size("quorvex-2.log"), 0u);
}

TEST_F(Logger, OpenFailsWhenTheFileCannotBeOpened) {
  fs::create_directory("quorvex-0.log");  // a directory: its status is readable, it cannot be opened
  // The status may carry the system's reason as well, so its kind alone is compared.
  EXPECT_EQ(qv::status_kind(logger_->open(logger_)), 16u);
  EXPECT_EQ(logger_->file, nullptr);
}

TEST_F(Logger, GetPath) {
  char* path = nullptr;
  EXPECT_EQ(logger_->get_path(logger_, &path), 10u);
  ASSERT_EQ(logger_->open(logger_), 0u);
  ASSERT_EQ(logger_->get_path(logger_, &path), 0u);
  const qv::owned<char> owner(path);
  // The returned path has its symbolic links resolved, and the temporary directory may be reached
  // through one, so the expected side is resolved too.
  EXPECT_EQ(fs::path(path), fs::canonical(dir_) / "quorvex-0.log");
  logger_->close(logger_);
}

TEST_F(Logger, GetPathFailsWithoutAReadablePath) {
  char* path = nullptr;
  char memory[16];
  // The stream is put in place directly, bypassing open; the logger's close still closes it.
  // Without a descriptor there is no system error to add, so the status is the plain 67.
  logger_->file = fmemopen(memory, sizeof memory, "w");  // a stream without a system handle
  ASSERT_NE(logger_->file, nullptr);
  EXPECT_EQ(logger_->get_path(logger_, &path), 67u);
  logger_->close(logger_);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  logger_->file = fdopen(fds[1], "w");  // a handle whose object has no path
  const qv_status status = logger_->get_path(logger_, &path);
  EXPECT_EQ(qv::status_kind(status), 67u);
  EXPECT_NE(status, 67u);  // the system's reason rides along
  // A failed call leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(path, nullptr);
  logger_->close(logger_);
  ::close(fds[0]);
}

}  // namespace
