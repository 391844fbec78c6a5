#include "services/host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "services/codec.h"
#include "services/config.h"
#include "services/json_document.h"
#include "services/json_writer.h"
#include "services/logger.h"
#include "services/response.h"

namespace {

namespace fs = std::filesystem;

const std::string k_dir = QV_TEST_COMPONENT_DIR;
const std::string k_component = k_dir + "/qv_test_component.so";

constexpr char k_config[] =
    R"({"components":{"test":"qv_test_component","bare":"qv_test_component_noentry",)"
    R"("absent":"no_such_library","list":["qv_test_component"]}})";

// True while the library at path is mapped into the process.
bool is_loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A services object as the host builds it, logging at level 0 into a working directory of its own.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string templ = (fs::temp_directory_path() / "qv-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    work_ = templ;
    fs::current_path(work_);
    host_ = qv_host_template;
    ASSERT_EQ(qv_logger_new(&host_.logger), 0u);
    ASSERT_EQ(host_.logger->open(host_.logger), 0u);
    host_.logger->set_level(host_.logger, 0);
    ASSERT_EQ(qv_config_new(&host_.config), 0u);
    ASSERT_EQ(host_.config->set_text(host_.config, k_config), 0u);
    ASSERT_EQ(qv_component_map_new(&host_.components), 0u);
    host_.codec = const_cast<qv_codec*>(&qv_codec_table);
    host_.directory = strdup(k_dir.c_str());
  }
  void TearDown() override {
    qv_component_map_free(host_.components);
    qv_config_free(host_.config);
    qv_logger_free(host_.logger);
    std::free(host_.directory);
    fs::current_path(previous_);
    fs::remove_all(work_);
  }
  std::string log_text() const {
    std::ifstream in(work_ / "quorvex-0.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qv_status obtain(const char* name) {
    qv_component* record = nullptr;
    return qv_host_obtain_component(&host_, name, &record);
  }
  // Runs the component's entry on an echo request and returns the response text.
  std::string echo(qv_component* record) {
    qv_json_document* raw = nullptr;
    EXPECT_EQ(host_.new_document(&raw), 0u);
    const qv::owned<qv_json_document> request(raw);
    request->set_text(request.get(), "%s",
                      R"({"payload":{"payload":{"commandID":"echo","payload":"hi"}}})");
    EXPECT_EQ(request->parse(request.get()), 0u);
    qv_json_writer* writer = nullptr;
    EXPECT_EQ(record->entry(&host_, request.get(), &writer), 0u);
    const qv::owned<qv_json_writer> response(writer);
    return writer != nullptr && writer->text != nullptr ? writer->text : "";
  }
  fs::path previous_;
  fs::path work_;
  qv_host host_{};
};

TEST_F(Host, ComponentPath) {
  char* path = nullptr;
  ASSERT_EQ(host_.component_path(&host_, "test", &path), 0u);
  const qv::owned<char> owner(path);
  EXPECT_EQ(path, k_component);
  path = nullptr;
  EXPECT_EQ(host_.component_path(&host_, "unknown", &path), 13u);
  EXPECT_EQ(host_.component_path(&host_, "list", &path), 13u);  // not a file name
}

TEST_F(Host, ComponentPathThatDoesNotFitFails) {
  // dir + "/" + "qv_test_component" + ".so" is 259 characters with a directory of 238: it fits.
  std::free(host_.directory);
  host_.directory = strdup(std::string(238, 'd').c_str());
  char* path = nullptr;
  ASSERT_EQ(host_.component_path(&host_, "test", &path), 0u);
  const qv::owned<char> fits(path);
  EXPECT_EQ(std::strlen(path), 259u);
  path = nullptr;
  // One more character and the path would be cut, naming another file: refused, nothing returned.
  std::free(host_.directory);
  host_.directory = strdup(std::string(239, 'd').c_str());
  EXPECT_EQ(host_.component_path(&host_, "test", &path), (206u << 8) | 69u);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(host_.get_component(&host_, "test"), nullptr);
}

TEST_F(Host, GetComponentLoadsOnceAndLogs) {
  qv_component* first = host_.get_component(&host_, "test");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "test");
  EXPECT_EQ(first->state, 0u);
  EXPECT_TRUE(is_loaded(k_component));
  EXPECT_EQ(host_.get_component(&host_, "test"), first);
  EXPECT_EQ(echo(first), R"({"payload":"hi","result":0,"reason":0})");
  const std::string log = log_text();
  const std::string done =
      "<debug> Infraestrutura de produto[" + std::to_string(getpid()) +
      "]: Opera\xc3\xa7\xc3\xa3o de obter componente instalado com o valor test realizada com sucesso\n";
  const auto at = log.find(done);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(done, at + 1), std::string::npos);  // logged again on the second lookup
}

TEST_F(Host, GetComponentFailuresLeaveNothing) {
  struct row {
    const char* name;
    qv_status status;
  } rows[] = {
      {"unknown", 13},
      {"bare", (127u << 8) | 69u},   // loads, but has no command entry
      {"absent", (126u << 8) | 69u}, // cannot be loaded
      // A request names its component: only keys of "components" lead to a library, so neither a
      // file name, a relative or absolute path, nor a key whose value is no text loads anything.
      {"qv_test_component", 13},
      {"../qv_test_component", 13},
      {"test/../test", 13},
      {k_component.c_str(), 13},
      {"list", 13},
      {"components", 13},
  };
  for (const row& r : rows) {
    EXPECT_EQ(obtain(r.name), r.status) << r.name;
    EXPECT_EQ(host_.get_component(&host_, r.name), nullptr);
    EXPECT_EQ(qv_component_map_find(host_.components, r.name), nullptr) << r.name;
    const std::string failed = "<error> Infraestrutura de produto[" + std::to_string(getpid()) +
                               "]: Opera\xc3\xa7\xc3\xa3o de obter componente instalado com o valor " +
                               r.name + " foi mal sucedida pelo erro " + std::to_string(r.status) + "\n";
    EXPECT_NE(log_text().find(failed), std::string::npos) << failed;
  }
  EXPECT_FALSE(is_loaded(k_dir + "/qv_test_component_noentry.so"));  // released after the failed bind
  EXPECT_FALSE(is_loaded(k_component));
}

TEST_F(Host, UnloadAndReload) {
  qv_component* record = host_.get_component(&host_, "test");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(host_.unload_component(&host_, "test"), 0u);
  EXPECT_EQ(record->state, 0xFFu);
  EXPECT_EQ(record->module, nullptr);
  EXPECT_FALSE(is_loaded(k_component));
  EXPECT_EQ(host_.get_component(&host_, "test"), nullptr);
  EXPECT_EQ(obtain("test"), 0u);  // an unloaded component is no failure of the lookup
  EXPECT_EQ(host_.reload_component(&host_, "test"), 0u);
  EXPECT_EQ(host_.get_component(&host_, "test"), record);
  EXPECT_EQ(echo(record), R"({"payload":"hi","result":0,"reason":0})");
  EXPECT_EQ(host_.unload_component(&host_, "unknown"), 0u);
  EXPECT_EQ(host_.reload_component(&host_, "unknown"), 0u);
  EXPECT_EQ(qv_component_map_find(host_.components, "unknown"), nullptr);
}

TEST_F(Host, LibraryIsReleasedOnce) {
  // An outside reference shows how many times the services release the library.
  void* outside = dlopen(k_component.c_str(), RTLD_NOW);
  ASSERT_NE(outside, nullptr);
  ASSERT_NE(host_.get_component(&host_, "test"), nullptr);
  host_.unload_component(&host_, "test");
  host_.unload_component(&host_, "test");
  EXPECT_TRUE(is_loaded(k_component));
  // Freeing the map frees the unloaded record, which must not release the library again.
  qv_component_map_free(host_.components);
  host_.components = nullptr;
  EXPECT_TRUE(is_loaded(k_component));
  dlclose(outside);
  EXPECT_FALSE(is_loaded(k_component));
}

TEST_F(Host, MapRefusesADuplicateName) {
  qv_component* record = nullptr;
  ASSERT_EQ(qv_component_create("test", k_component.c_str(), &record), 0u);
  ASSERT_EQ(qv_component_map_insert(host_.components, record), 0u);
  qv_component* twin = nullptr;
  ASSERT_EQ(qv_component_create("test", k_component.c_str(), &twin), 0u);
  EXPECT_EQ(qv_component_map_insert(host_.components, twin), 18u);
  EXPECT_EQ(qv_component_map_find(host_.components, "test"), record);
  qv_component_free(twin);
  qv_component_free(nullptr);
}

TEST_F(Host, FreeStringArray) {
  host_.free_string_array(nullptr, 3);
  host_.free_string_array(static_cast<char**>(std::malloc(sizeof(char*))), 0);
  host_.free_string_array(static_cast<char**>(std::malloc(sizeof(char*))), -1);
  auto** array = static_cast<char**>(std::malloc(3 * sizeof(char*)));
  array[0] = strdup("a");
  array[1] = nullptr;
  array[2] = strdup("c");
  host_.free_string_array(array, 3);  // the leak checker sees what is left
}

TEST_F(Host, ObjectsThroughTheServices) {
  qv_response* resp = nullptr;
  ASSERT_EQ(host_.new_response(&resp), 0u);
  EXPECT_EQ(resp->request, nullptr);
  EXPECT_EQ(resp->writer, nullptr);
  host_.free_response(resp);
  host_.free_response(nullptr);
  qv_json_writer* writer = nullptr;
  ASSERT_EQ(host_.new_writer(&writer), 0u);
  host_.free_writer(writer);
}

}  // namespace
