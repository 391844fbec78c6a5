/*
 * Exercises the configuration object against real files in a temporary directory and against text
 * handed to it directly. The fixture gives each test a fresh directory and a fresh object, so what
 * one test loads can't reach another. Text comes in through load or set_text, getters then read
 * values out of the parsed document, and save writes the held text back to the loaded path. Order
 * matters: getters need a document that parsed, and save needs a path that load has set. The
 * status tells the cases apart: 10 for a call made in the wrong state, 8 for text that does not
 * parse, 13 for a missing member.
 */
#include "services/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/json_document.h"

namespace {

namespace fs = std::filesystem;

class Config : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside the buffer it gets, so the template is a writable
  // string and dir_ is taken from it only afterwards.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qv-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ASSERT_EQ(qv_config_new(&config_), 0u);
  }
  void TearDown() override {
    qv_config_free(config_);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // following load opens it.
  void write_file(const std::string& text) const { std::ofstream(dir_ / "config.json") << text; }
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  void set(const char* text) { ASSERT_EQ(config_->set_text(config_, text), 0u) << text; }
  // The start value -777 shows whether the getter wrote: a failing getter must leave it there.
  int number(qv_status (*getter)(qv_config*, int*), qv_status expected = 0) {
    int value = -777;
    EXPECT_EQ(getter(config_, &value), expected);
    return value;
  }
  std::string text(qv_status (*getter)(qv_config*, char**), qv_status expected = 0) {
    char* value = nullptr;
    EXPECT_EQ(getter(config_, &value), expected);
    const qv::owned<char> owner(value);
    return value != nullptr ? value : "<none>";
  }
  fs::path dir_;
  qv_config* config_ = nullptr;
};

TEST_F(Config, LoadReadsConfigJsonOnce) {
  write_file(R"({"sign":{"signProfile":{"signAlg":64,"policy":"CAdES-BES"}}})");
  ASSERT_EQ(config_->load(config_, dir_.c_str()), 0u);
  EXPECT_EQ(std::string(config_->path), dir_.string() + "/config.json");
  // A second load is refused with 10, and the values of the first stay readable.
  EXPECT_EQ(config_->load(config_, dir_.c_str()), 10u);
  EXPECT_EQ(number(config_->sign_alg), 64);
  EXPECT_EQ(text(config_->sign_policy), "CAdES-BES");
  EXPECT_EQ(number(config_->max_response_size, 13), -777);  // missing: no default, *out untouched
  EXPECT_EQ(text(config_->enroll_sign_alg_oid, 13), "<none>");
}

// A byte order mark before the document is not part of it.
TEST_F(Config, ByteOrderMarkIsSkipped) {
  write_file("\xEF\xBB\xBF{\"components\":{\"sign\":\"qv_sign\"},\"maxResponseSize\":1000}");
  ASSERT_EQ(config_->load(config_, dir_.c_str()), 0u);
  EXPECT_EQ(number(config_->max_response_size), 1000);
  char* file = nullptr;
  ASSERT_EQ(config_->component_file(config_, "sign", &file), 0u);
  const qv::owned<char> owner(file);
  EXPECT_STREQ(file, "qv_sign");
  // The held text starts at the brace, so the mark's three bytes are dropped from it and not
  // merely passed over by the parser.
  EXPECT_EQ(config_->document->text[0], '{');
}

TEST_F(Config, DirectoryIsUsedAsGiven) {
  write_file("{}");
  const std::string slash = dir_.string() + "/";
  ASSERT_EQ(config_->load(config_, slash.c_str()), 0u);
  // The separator is added even after a trailing slash, hence the two slashes.
  EXPECT_EQ(std::string(config_->path), dir_.string() + "//config.json");
  qv_config* raw = nullptr;
  ASSERT_EQ(qv_config_new(&raw), 0u);
  // A separate object, since config_ has already loaded and would refuse another load with 10.
  const qv::owned<qv_config> other(raw);
  EXPECT_EQ(other->load(other.get(), nullptr), 1u);
}

TEST_F(Config, PathThatDoesNotFitFails) {
  // 247 characters and "/config.json" fill the 260-byte buffer: the file is looked for (and is
  // missing). One more would cut the path, which could open another file: refused as too long.
  EXPECT_EQ(config_->load(config_, ("/" + std::string(246, 'd')).c_str()), (2u << 8) | 6u);
  // The system's errno sits above the low byte: 2 is ENOENT and 36 is ENAMETOOLONG on Linux. Here
  // 248 + 12 characters and the NUL make 261 bytes.
  EXPECT_EQ(config_->load(config_, ("/" + std::string(247, 'd')).c_str()), (36u << 8) | 6u);
  EXPECT_EQ(config_->path, nullptr);
}

TEST_F(Config, MissingFileLeavesItEmpty) {
  EXPECT_EQ(config_->load(config_, dir_.c_str()), (2u << 8) | 6u);
  EXPECT_EQ(config_->path, nullptr);
  EXPECT_EQ(config_->document->text, nullptr);
  write_file(R"({"maxResponseSize":1000})");
  // The failed open left no path, so this load is not refused as a second one.
  ASSERT_EQ(config_->load(config_, dir_.c_str()), 0u);
  EXPECT_EQ(number(config_->max_response_size), 1000);
}

TEST_F(Config, InvalidJsonThenSetTextThenSave) {
  write_file("{\"maxResponseSize\":");
  EXPECT_EQ(config_->load(config_, dir_.c_str()), 8u);
  EXPECT_NE(config_->path, nullptr);  // loaded all the same
  EXPECT_EQ(number(config_->max_response_size, 10), -777);
  EXPECT_EQ(text(config_->sign_policy, 10), "<none>");
  EXPECT_EQ(config_->set_text(config_, "[x"), 8u);
  EXPECT_EQ(number(config_->sign_alg, 10), -777);
  set(R"({"maxResponseSize":"2048"})");
  EXPECT_EQ(number(config_->max_response_size), 2048);
  // The path kept from the failed parse is what lets save work here. It writes the text as set,
  // with the quotes around 2048.
  ASSERT_EQ(config_->save(config_), 0u);
  std::ifstream in(dir_ / "config.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), R"({"maxResponseSize":"2048"})");
  set("%s %d");  // taken literally, not as a format
  EXPECT_STREQ(config_->document->text, "%s %d");
}

TEST_F(Config, SaveNeedsALoadedPath) {
  EXPECT_EQ(config_->save(config_), 10u);
  set("{}");
  // set_text supplies a document but no path, so there is still nowhere to save.
  EXPECT_EQ(config_->save(config_), 10u);
}

// Quoted numbers are read up to the first character that does not fit: "0x41" stops at the x and
// gives 0, " -12abc" gives -12. Values outside int are clamped, so 99999999999 becomes INT_MAX.
TEST_F(Config, NumbersReadLikeAtol) {
  struct row {
    const char* value;
    int expected;
  } rows[] = {
      {"64", 64},          {"\"65\"", 65},   {"\"0x41\"", 0},        {"\" -12abc\"", -12},
      {"'+7'", 7},         {"\"abc\"", 0},   {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  for (const row& r : rows) {
    const std::string json = std::string(R"({"sign":{"signProfile":{"signAlg":)") + r.value + "}}}";
    set(json.c_str());
    EXPECT_EQ(number(config_->sign_alg), r.expected) << r.value;
  }
}

TEST_F(Config, EveryGetterAndItsPath) {
  set(R"({"maxResponseSize":512,"components":{"sign":"ambrel"},)"
      R"("enroll":{"issueProfile":{"keySize":2048,"signAlgOID":"1.2.840.113549.1.1.11"}},)"
      R"("sign":{"signProfile":{"signAlg":66,"policy":"plain"}}})");
  // The values all differ, so a getter that followed another's path would be caught.
  EXPECT_EQ(number(config_->max_response_size), 512);
  EXPECT_EQ(number(config_->enroll_key_size), 2048);
  EXPECT_EQ(text(config_->enroll_sign_alg_oid), "1.2.840.113549.1.1.11");
  EXPECT_EQ(number(config_->sign_alg), 66);
  EXPECT_EQ(text(config_->sign_policy), "plain");
  char* file = nullptr;
  ASSERT_EQ(config_->component_file(config_, "sign", &file), 0u);
  const qv::owned<char> owner(file);
  EXPECT_STREQ(file, "ambrel");
  char* missing = nullptr;
  EXPECT_EQ(config_->component_file(config_, "verify", &missing), 13u);
}

TEST_F(Config, ContainersAndScalarsOnTheWayAreMissingMembers) {
  // A container's children are not its text, and a scalar has no members.
  set(R"({"maxResponseSize":[1,2],"components":{"sign":{"file":"ambrel"}},)"
      R"("enroll":"2048","sign":{"signProfile":{"policy":["CAdES-BES"],"signAlg":{}}}})");
  EXPECT_EQ(number(config_->max_response_size, 13), -777);
  EXPECT_EQ(number(config_->enroll_key_size, 13), -777);
  EXPECT_EQ(number(config_->sign_alg, 13), -777);
  EXPECT_EQ(text(config_->sign_policy, 13), "<none>");
  char* file = nullptr;
  EXPECT_EQ(config_->component_file(config_, "sign", &file), 13u);
  EXPECT_EQ(file, nullptr);
  set(R"(["maxResponseSize",1])");  // a root that is not an object
  // The array holds the member's name followed by 1, so a lookup that ignored the root's type
  // could wrongly find a value.
  EXPECT_EQ(number(config_->max_response_size, 13), -777);
}

}  // namespace
