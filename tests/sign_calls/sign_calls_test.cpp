// The platform calls of the signing component, counted: this program links the component's
// sources, and the linker's --wrap (tests/CMakeLists.txt) sends the component's calls to open a
// store, acquire a key and release it through the counters below before they reach the store. A
// sign request opens "MY" once and acquires the chosen certificate's key once, when the search
// chooses it; both calls of the encoder's callback sign with that key, released once afterwards.
#include <string>
#include <vector>

#include "../sign/sign_test_util.h"
#include "certstore/certstore.h"

namespace plat = qv::platform;

namespace {

struct platform_calls {
  std::vector<std::string> opened;  // the store names
  int acquired = 0;
  int acquired_failed = 0;
  int cng_freed = 0;
  int capi_freed = 0;
};

platform_calls& calls() {
  static platform_calls counted;
  return counted;
}

}  // namespace

// The names are the store functions' own symbols; __real_ reaches the function itself.
extern "C" {
plat::store_handle __real__ZN2qv8platform17open_system_storeEPKc(const char* name) noexcept;
bool __real__ZN2qv8platform31acquire_certificate_private_keyEPKNS0_12cert_contextEjPvPPNS0_10key_objectEPjPb(
    const plat::cert_context* context, std::uint32_t flags, void* parameters, plat::key_handle* key,
    std::uint32_t* key_spec, bool* caller_must_free) noexcept;
std::uint32_t __real__ZN2qv8platform18ncrypt_free_objectEPNS0_10key_objectE(
    plat::key_handle key) noexcept;
bool __real__ZN2qv8platform21crypt_release_contextEPNS0_10key_objectEj(
    plat::key_handle provider, std::uint32_t flags) noexcept;

plat::store_handle __wrap__ZN2qv8platform17open_system_storeEPKc(const char* name) noexcept {
  calls().opened.emplace_back(name);
  return __real__ZN2qv8platform17open_system_storeEPKc(name);
}

bool __wrap__ZN2qv8platform31acquire_certificate_private_keyEPKNS0_12cert_contextEjPvPPNS0_10key_objectEPjPb(
    const plat::cert_context* context, std::uint32_t flags, void* parameters, plat::key_handle* key,
    std::uint32_t* key_spec, bool* caller_must_free) noexcept {
  const bool acquired =
      __real__ZN2qv8platform31acquire_certificate_private_keyEPKNS0_12cert_contextEjPvPPNS0_10key_objectEPjPb(
          context, flags, parameters, key, key_spec, caller_must_free);
  ++(acquired ? calls().acquired : calls().acquired_failed);
  return acquired;
}

std::uint32_t __wrap__ZN2qv8platform18ncrypt_free_objectEPNS0_10key_objectE(
    plat::key_handle key) noexcept {
  ++calls().cng_freed;
  return __real__ZN2qv8platform18ncrypt_free_objectEPNS0_10key_objectE(key);
}

bool __wrap__ZN2qv8platform21crypt_release_contextEPNS0_10key_objectEj(
    plat::key_handle provider, std::uint32_t flags) noexcept {
  ++calls().capi_freed;
  return __real__ZN2qv8platform21crypt_release_contextEPNS0_10key_objectEj(provider, flags);
}

qv_status QV_execute_command(qv_host* host, qv_json_document* request,
                             qv_json_writer** out) noexcept;
}

namespace {

class SignCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = qvt::fs::current_path();
    qvt::fs::current_path(work_.path());
  }
  void TearDown() override { qvt::fs::current_path(previous_); }

  qvt::cert_stores stores_;
  qvt::temp_dir work_{"qv-sign-calls"};
  qvt::fs::path previous_;
  qvt::component component_{QV_execute_command};
};

TEST_F(SignCalls, OneStoreOpeningAndOneKeyPerSignRequest) {
  const struct {
    const char* name;
    const char* cert;
    const char* key;
    const char* key_suffix;
    bool listed;  // else named by the texts below
    const char* subject;
    const char* serial;
    std::uint64_t reason;
    int acquired;
    int acquired_failed;
    int cng_freed;
    int capi_freed;
  } cases[] = {
      {"CNG key", "alice", "rsa1.key", ".key", true, "", "", 0, 1, 0, 1, 0},
      {"CryptoAPI key", "bob", "rsa2.key", ".capi.key", true, "", "", 0, 1, 0, 0, 1},
      // Another certificate's key: tried once, nothing to release, and no certificate is chosen.
      {"key that cannot be acquired", "erin", "rsa2.key", ".key", false,
       "C=BR, O=Quorvex Teste, CN=Erin", "0D", 22, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvt::fs::remove_all(stores_.my());
    qvt::fs::create_directory(stores_.my());
    stores_.add(c.cert, c.cert, c.key, c.key_suffix);
    qvt::listed_certificate chosen;
    if (c.listed) {
      const std::vector<qvt::listed_certificate> list = component_.list();
      ASSERT_EQ(list.size(), 1u);
      chosen = list[0];
    } else {
      chosen.members = {{"subject", c.subject},
                        {"issuer", "C=BR, O=Quorvex Teste, CN=Quorvex Test CA"},
                        {"serial", c.serial}};
    }
    for (const char* attach : {"true", "false"}) {
      calls() = {};
      const qvt::response r(
          component_.answer(qvt::sign_request(chosen, "conteúdo", "false", attach)));
      EXPECT_EQ(r.reason(), c.reason) << r.text();
      EXPECT_EQ(calls().opened, std::vector<std::string>{"MY"});
      EXPECT_EQ(calls().acquired, c.acquired);
      EXPECT_EQ(calls().acquired_failed, c.acquired_failed);
      EXPECT_EQ(calls().cng_freed, c.cng_freed);
      EXPECT_EQ(calls().capi_freed, c.capi_freed);
    }
  }
}

}  // namespace
