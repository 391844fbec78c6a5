// A host that keeps running between requests, as a page's open port keeps one, sees each change of
// its "Root" folder at the next request: a file added, removed, renamed over, and rewritten in
// place with the same size and its modification time put back, even into a certificate of
// another name. With a few files and with thousands.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/host_frames.h"
#include "tests/certstore/pki_util.h"
#include "tests/verify/verify_test_util.h"

namespace {

using namespace qv::test;
using qv_test::attribute;
using qv_test::ec_key;
using qv_test::make_cert;
using qv_test::pem_of;
using qv_test::rsa_key;

constexpr char k_trusted[] = R"({"result":0,"reason":0})";
constexpr char k_untrusted[] = R"({"result":1,"reason":74})";

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes over a file in place (the same inode) and puts its modification time back.
void rewrite_keeping_time(const fs::path& path, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::uintmax_t>(before.st_size), text.size());
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

class StoreChanges : public VerifyTest, public ::testing::WithParamInterface<int> {};

TEST_P(StoreChanges, ARunningHostSeesEachChangeAtTheNextRequest) {
  const fs::path root = root_ / "store" / "Root";
  const std::vector<attribute> issuer_name = {{"CN", "Issuer 00000"}};
  const std::string issuer = pem_of(make_cert({.subject = issuer_name, .key = rsa_key(1)}));
  // Another authority of the same encoded size, under another name and key.
  const std::string twin =
      pem_of(make_cert({.subject = {{"CN", "Twins  00000"}}, .key = rsa_key(2)}));
  ASSERT_EQ(issuer.size(), twin.size());
  const std::string leaf = pem_of(make_cert({.subject = {{"CN", "Leaf"}},
                                             .issuer = issuer_name,
                                             .key = rsa_key(0),
                                             .signer = rsa_key(1)}));
  for (int i = 0; i < GetParam() - 2; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Noise %05d", i);
    write_text(root / (std::string(name) + ".pem"),
               pem_of(make_cert({.subject = {{"CN", name}}, .key = ec_key()})));
  }
  write_text(root / "issuer.pem", issuer);
  write_text(root / "twin.pem", twin);

  qv_frames::live_host host(QV_HOST_PROGRAM, QV_HOME_DIR);
  const std::string trust = request(k_trust, leaf);
  EXPECT_EQ(host.ask(trust), k_trusted);

  fs::remove(root / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_untrusted) << "removed";
  write_text(root / "issuer.pem", issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "added";

  write_text(root / "next.tmp", twin);
  fs::rename(root / "next.tmp", root / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_untrusted) << "renamed over by another";
  write_text(root / "next.tmp", issuer);
  fs::rename(root / "next.tmp", root / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_trusted) << "renamed over by the issuer";

  rewrite_keeping_time(root / "issuer.pem", twin);
  EXPECT_EQ(host.ask(trust), k_untrusted) << "rewritten in place";
  rewrite_keeping_time(root / "issuer.pem", issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "rewritten back in place";

  // Another file, under another name, becomes the issuer: the index must follow its new subject.
  fs::remove(root / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_untrusted);
  rewrite_keeping_time(root / "twin.pem", issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "another file rewritten into the issuer";
  EXPECT_EQ(host.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreChanges, ::testing::Values(10, 5000),
                         [](const ::testing::TestParamInfo<int>& size) {
                           return "Files" + std::to_string(size.param);
                         });

}  // namespace
