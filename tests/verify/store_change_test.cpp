// A host that keeps running between requests, as a page's open port keeps one, sees each change of
// its "Root" folder at the next request: a file added, removed, renamed over, and rewritten in
// place with the same size and its modification time put back, even into a certificate of
// another name. With a few files and with thousands. Then the files that change through a path
// outside the folder: a symbolic link whose target comes and goes, and a file that gains a
// second name elsewhere while the host runs.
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

// An issuer, another authority of the same encoded size, and a leaf of the issuer.
struct authorities {
  std::string issuer;
  std::string twin;
  std::string leaf;
};

const authorities& some_authorities() {
  static const authorities a = [] {
    const std::vector<attribute> issuer_name = {{"CN", "Issuer 00000"}};
    authorities made;
    made.issuer = pem_of(make_cert({.subject = issuer_name, .key = rsa_key(1)}));
    made.twin = pem_of(make_cert({.subject = {{"CN", "Twins  00000"}}, .key = rsa_key(2)}));
    made.leaf = pem_of(make_cert({.subject = {{"CN", "Leaf"}},
                                  .issuer = issuer_name,
                                  .key = rsa_key(0),
                                  .signer = rsa_key(1)}));
    return made;
  }();
  return a;
}

using StoreLinks = VerifyTest;

// A store file that is a symbolic link stays a name of the folder whether or not its target can
// be read, and is read again at each request: a target written after the host started, removed,
// and written again is seen at the next request each time.
TEST_F(StoreLinks, ALinkWhoseTargetIsMissingIsReadOnceTheTargetIsThere) {
  const authorities& a = some_authorities();
  const fs::path root = root_ / "store" / "Root";
  const fs::path target = root_ / "elsewhere" / "issuer.pem";
  fs::create_directories(target.parent_path());
  fs::create_symlink(target, root / "link.pem");
  write_text(root / "twin.pem", a.twin);

  qv_frames::live_host host(QV_HOST_PROGRAM, QV_HOME_DIR);
  const std::string trust = request(k_trust, a.leaf);
  // The second request takes the folder's watch, which sees nothing of the target's folder.
  EXPECT_EQ(host.ask(trust), k_untrusted);
  EXPECT_EQ(host.ask(trust), k_untrusted);
  write_text(target, a.issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "the target written";
  fs::remove(target);
  EXPECT_EQ(host.ask(trust), k_untrusted) << "the target removed";
  EXPECT_EQ(host.ask(trust), k_untrusted) << "the target still missing";
  write_text(target, a.issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "the target written again";
  EXPECT_EQ(host.finish(), 0);
}

// A store file that gains a second name elsewhere after the host read it. A search that hands the
// file out checks it by its identity, which the new name changed (its status-change time), and
// from then on the file is checked at each request, as a file read with two names is. One that
// no search hands out keeps what the index read of it, its subject included, until its name in
// the folder changes or the host ends: a running host does not look at every file of a folder at
// every request.
TEST_F(StoreLinks, AFileThatGainsASecondNameIsCheckedOnceASearchHandsItOut) {
  const authorities& a = some_authorities();
  const fs::path root = root_ / "store" / "Root";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(root / "issuer.pem", a.issuer);
  write_text(root / "twin.pem", a.twin);

  qv_frames::live_host host(QV_HOST_PROGRAM, QV_HOME_DIR);
  const std::string trust = request(k_trust, a.leaf);
  EXPECT_EQ(host.ask(trust), k_trusted);
  EXPECT_EQ(host.ask(trust), k_trusted);  // the folder's watch taken, the files vouched for by it

  fs::create_hard_link(root / "issuer.pem", elsewhere / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_trusted) << "handed out with its second name";
  rewrite_keeping_time(elsewhere / "issuer.pem", a.twin);
  EXPECT_EQ(host.ask(trust), k_untrusted) << "rewritten through the other name";
  rewrite_keeping_time(elsewhere / "issuer.pem", a.issuer);
  EXPECT_EQ(host.ask(trust), k_trusted) << "rewritten back through the other name";

  // The twin gains its second name and is rewritten into the issuer through it; the index still
  // holds the twin's subject, under which no search for the issuer looks.
  fs::remove(root / "issuer.pem");
  EXPECT_EQ(host.ask(trust), k_untrusted);
  fs::create_hard_link(root / "twin.pem", elsewhere / "twin.pem");
  rewrite_keeping_time(elsewhere / "twin.pem", a.issuer);
  EXPECT_EQ(host.ask(trust), k_untrusted) << "not seen: no search handed the file out";
  // A change through the folder's own name reaches the watch.
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "twin.pem").c_str(), nullptr, 0), 0);
  EXPECT_EQ(host.ask(trust), k_trusted) << "touched in the folder";
  rewrite_keeping_time(elsewhere / "twin.pem", a.twin);
  EXPECT_EQ(host.ask(trust), k_untrusted) << "from then on checked at each request";
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
