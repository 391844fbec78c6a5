// Store folders, the system bundle, certificate contexts and the searches, against certificates
// that libcrypto made, in a temporary QUORVEX_CERTSTORE.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <latch>
#include <map>
#include <thread>

#include "tests/open_watch.h"
#include "pki_util.h"
#include "platform/last_error.h"
#include "platform/library.h"  // with mutex.h: both name k_error_invalid_handle, from one table
#include "platform/mutex.h"
#include "platform/win_error.h"

namespace {

using namespace qv::platform;
using namespace qv_test;

using store_test = store_fixture;

TEST_F(store_test, a_missing_folder_is_an_empty_store) {
  store_owner store{open_system_store("CA")};
  ASSERT_NE(store.get(), nullptr);
  set_last_error(0);
  EXPECT_EQ(find_certificate_in_store(store.get(), k_cert_find_any, nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), k_crypt_e_not_found);
}

TEST_F(store_test, a_store_path_that_is_not_a_folder_is_path_not_found) {
  write_file(root_ / "CA", std::string("not a folder"));
  set_last_error(0);
  EXPECT_EQ(open_system_store("CA"), nullptr);
  EXPECT_EQ(get_last_error(), k_error_path_not_found);
  EXPECT_EQ(get_last_error(), 3u);
}

TEST_F(store_test, a_folder_that_cannot_be_read_is_access_denied) {
  const auto ca = folder("CA");
  chmod(ca.c_str(), 0);
  const int fd = open(ca.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {  // root reads it anyway
    close(fd);
    chmod(ca.c_str(), 0700);
    GTEST_SKIP() << "running with the right to read any folder";
  }
  set_last_error(0);
  EXPECT_EQ(open_system_store("CA"), nullptr);
  EXPECT_EQ(get_last_error(), k_error_access_denied);
  chmod(ca.c_str(), 0700);
}

TEST_F(store_test, store_names_that_are_not_one_path_segment_are_refused) {
  for (const char* name : {"", ".", "..", "../CA", "a/b"}) {
    set_last_error(0);
    EXPECT_EQ(open_system_store(name), nullptr) << name;
    EXPECT_EQ(get_last_error(), k_error_invalid_parameter) << name;
  }
  EXPECT_EQ(open_system_store(nullptr), nullptr);
}

TEST_F(store_test, without_quorvex_certstore_the_folder_is_under_the_data_home) {
  unsetenv("QUORVEX_CERTSTORE");
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_xdg = old_xdg != nullptr ? old_xdg : "";
  setenv("XDG_DATA_HOME", root_.c_str(), 1);
  const bytes der = make_cert({.subject = {{"CN", "In data home"}}});
  const auto ca = root_ / "quorvex" / "certstore" / "CA";
  std::filesystem::create_directories(ca);
  write_file(ca / "a.der", der);
  std::vector<bytes> found = list("CA");
  if (old_xdg != nullptr) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], der);
}

TEST_F(store_test, file_rules) {
  const auto ca = folder("CA");
  const bytes a1 = make_cert({.subject = {{"CN", "a1"}}});
  const bytes a2 = make_cert({.subject = {{"CN", "a2"}}});
  const bytes b = make_cert({.subject = {{"CN", "b"}}});
  const bytes c = make_cert({.subject = {{"CN", "c"}}});
  const bytes d = make_cert({.subject = {{"CN", "d"}}});
  const bytes e = make_cert({.subject = {{"CN", "e"}}});
  const bytes z = make_cert({.subject = {{"CN", "z"}}});
  // Two certificates in one PEM file, between a key block and text.
  write_file(ca / "a.pem", "text before\n" + pem_of(a1) + pem_of({0x30, 0x00}, "PRIVATE KEY") +
                               pem_of(a2) + "text after\n");
  write_file(ca / "b.der", b);
  write_file(ca / "C.CRT", pem_of(c));               // the extension in any case
  write_file(ca / "d.cer", d);
  write_file(ca / "dup.pem", pem_of(b));             // offered once, at b's place
  write_file(ca / "e.txt", pem_of(e));               // not a certificate file name
  write_file(ca / "garbage.pem", std::string("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"));
  write_file(ca / "trailing.der", [&] { bytes t = e; t.push_back(0); return t; }());
  write_file(ca / ".hidden.pem", pem_of(e));
  std::string big = pem_of(e);
  big.resize((1u << 20) + 1, '\n');                  // over 1 MiB
  write_file(ca / "big.pem", big);
  std::string huge = pem_of(e);
  huge.resize(2u << 20, '\n');                       // 2 MiB
  write_file(ca / "huge.pem", huge);
  ASSERT_EQ(mkfifo((ca / "fifo.pem").c_str(), 0600), 0);  // would block if it were opened
  std::filesystem::create_directory(ca / "folder.pem");
  write_file(root_ / "outside.der", z);
  std::filesystem::create_symlink(root_ / "outside.der", ca / "link.der");
  std::filesystem::create_symlink(root_ / "missing.der", ca / "dangling.der");
  std::filesystem::create_symlink(ca / "fifo.pem", ca / "link-to-fifo.pem");
  std::filesystem::create_symlink("/dev/zero", ca / "device.pem");  // endless if it were read
  std::filesystem::create_symlink(ca / "loop-b.pem", ca / "loop-a.pem");
  std::filesystem::create_symlink(ca / "loop-a.pem", ca / "loop-b.pem");
  // A file this process may not read: passed over, unless the tests run with the right to read
  // any file (as root).
  write_file(ca / "locked.pem", pem_of(e));
  ASSERT_EQ(chmod((ca / "locked.pem").c_str(), 0), 0);
  const bool reads_anything = access((ca / "locked.pem").c_str(), R_OK) == 0;

  std::vector<std::string> files;
  const std::vector<bytes> found = list("CA", &files);
  // Byte order of the names: upper case before lower case.
  std::vector<bytes> expected = {c, a1, a2, b, d, z};
  std::vector<std::string> expected_files = {"C.CRT", "a.pem", "a.pem", "b.der", "d.cer", "link.der"};
  if (reads_anything) {
    expected.push_back(e);
    expected_files.emplace_back("locked.pem");
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(files, expected_files);
  // The same at a later opening, which the index answers.
  EXPECT_EQ(list("CA"), expected);
}

TEST_F(store_test, contexts_stay_valid_after_the_store_closes_and_count_references) {
  const bytes der = make_cert({});
  write_file(folder("CA") / "one.pem", pem_of(der));
  store_handle store = open_system_store("CA");
  ASSERT_NE(store, nullptr);
  const cert_context* c = find_certificate_in_store(store, k_cert_find_any, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  const cert_context* copy = duplicate_certificate_context(c);
  EXPECT_EQ(copy, c);
  EXPECT_TRUE(close_store(store, 0));
  EXPECT_TRUE(free_certificate_context(c));
  EXPECT_EQ(encoded_of(copy), der);  // the sanitizer build sees a freed context here
  EXPECT_EQ(std::string(copy->file_name), "one.pem");
  EXPECT_TRUE(free_certificate_context(copy));
  EXPECT_TRUE(free_certificate_context(nullptr));
  EXPECT_TRUE(close_store(nullptr, 0));
}

TEST_F(store_test, find_frees_the_previous_context_and_refuses_one_of_another_store) {
  const auto ca = folder("CA");
  write_file(ca / "1.der", make_cert({.subject = {{"CN", "1"}}}));
  const bytes second = make_cert({.subject = {{"CN", "2"}}});
  write_file(ca / "2.der", second);
  store_owner one{open_system_store("CA")};
  store_owner two{open_system_store("CA")};
  const cert_context* first =
      find_certificate_in_store(one.get(), k_cert_find_any, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  // One of another store: refused, and freed all the same (the leak check sees it otherwise).
  set_last_error(0);
  EXPECT_EQ(find_certificate_in_store(two.get(), k_cert_find_any, nullptr, first), nullptr);
  EXPECT_EQ(get_last_error(), k_e_invalidarg);

  const cert_context* c = find_certificate_in_store(one.get(), k_cert_find_any, nullptr, nullptr);
  c = find_certificate_in_store(one.get(), k_cert_find_any, nullptr, c);
  ASSERT_NE(c, nullptr);
  set_last_error(0);
  EXPECT_EQ(find_certificate_in_store(one.get(), k_cert_find_any, nullptr,
                                      duplicate_certificate_context(c)),
            nullptr);
  EXPECT_EQ(get_last_error(), k_crypt_e_not_found);
  EXPECT_EQ(encoded_of(c), second);
  free_certificate_context(c);

  set_last_error(0);
  EXPECT_EQ(find_certificate_in_store(one.get(), 0x12345, nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), k_e_invalidarg);
  EXPECT_EQ(find_certificate_in_store(one.get(), k_cert_find_issuer_of, nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), k_e_invalidarg);
  EXPECT_EQ(find_certificate_in_store(nullptr, k_cert_find_any, nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), k_error_invalid_handle);
}

struct context_case {
  const char* name;
  bytes (*make)(const bytes& der);
};

const context_case k_refused_contexts[] = {
    {"empty", [](const bytes&) { return bytes{}; }},
    {"a trailing octet", [](const bytes& d) { bytes b = d; b.push_back(0x00); return b; }},
    {"two certificates", [](const bytes& d) { bytes b = d; b.insert(b.end(), d.begin(), d.end()); return b; }},
    {"cut short", [](const bytes& d) { return bytes(d.begin(), d.end() - 1); }},
    {"not a certificate", [](const bytes&) { return bytes{0x30, 0x03, 0x02, 0x01, 0x01}; }},
    {"PEM text", [](const bytes& d) { const std::string p = pem_of(d); return bytes(p.begin(), p.end()); }},
};

TEST(certificate_context, exactly_one_der_certificate) {
  const bytes der = make_cert({});
  const cert_context* c = create_certificate_context(k_certificate_encoding, der.data(),
                                                     static_cast<std::uint32_t>(der.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(encoded_of(c), der);
  EXPECT_NE(c->encoded, der.data());  // a copy: the caller's buffer may go
  EXPECT_EQ(std::string(c->file_name), "");
  free_certificate_context(c);

  for (const context_case& k : k_refused_contexts) {
    const bytes b = k.make(der);
    // Exactly the bytes in a heap block of their size, so an overread shows under the sanitizer.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size() + (b.empty() ? 1 : 0)]);
    std::copy(b.begin(), b.end(), exact.get());
    set_last_error(0);
    EXPECT_EQ(create_certificate_context(k_certificate_encoding, exact.get(),
                                         static_cast<std::uint32_t>(b.size())), nullptr) << k.name;
    EXPECT_EQ(get_last_error(), k_crypt_e_asn1_badtag) << k.name;
    EXPECT_EQ(get_last_error(), 0x8009310Bu) << k.name;
  }
  EXPECT_EQ(create_certificate_context(k_certificate_encoding, nullptr, 10), nullptr);
  EXPECT_EQ(get_last_error(), k_crypt_e_asn1_badtag);
  EXPECT_EQ(create_certificate_context(k_pkcs_7_asn_encoding, der.data(), static_cast<std::uint32_t>(der.size())),
            nullptr);
  EXPECT_EQ(get_last_error(), k_e_invalidarg);
}

TEST(certificate_context, the_serial_is_held_least_significant_octet_first) {
  struct serial_case {
    bytes content;
    bytes held;
  };
  const serial_case cases[] = {
      {{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
      {{0x00, 0xFF, 0x0A}, {0x0A, 0xFF, 0x00}},  // the sign octet stays
      {{0xFF, 0x0A}, {0x0A, 0xFF}},              // a negative serial
      {{0x05}, {0x05}},
  };
  for (const serial_case& k : cases) {
    const bytes der = make_cert({.serial_content = k.content});
    context_owner c{create_certificate_context(k_certificate_encoding, der.data(),
                                               static_cast<std::uint32_t>(der.size()))};
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(bytes(c->serial_number, c->serial_number + c->serial_number_len), k.held);
  }
}

TEST(certificate_context, references_are_shared_between_threads) {
  const bytes der = make_cert({});
  const cert_context* c = create_certificate_context(k_certificate_encoding, der.data(),
                                                     static_cast<std::uint32_t>(der.size()));
  ASSERT_NE(c, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 1000; ++i) free_certificate_context(duplicate_certificate_context(c));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(encoded_of(c), der);
  free_certificate_context(c);
}

TEST(certificate_context, time_validity) {
  const std::time_t now = std::time(nullptr);
  const bytes der = make_cert({.not_before = -100, .not_after = 100});
  context_owner c{create_certificate_context(k_certificate_encoding, der.data(),
                                             static_cast<std::uint32_t>(der.size()))};
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(verify_time_validity(nullptr, c.get()), 0);
  struct time_case {
    long offset;
    int expected;
  };
  // The certificate's times are whole seconds around `now`; both ends belong to the period.
  for (const time_case& k : {time_case{-1000, -1}, {-101, -1}, {-100, 0}, {0, 0}, {100, 0}, {101, 1}, {1000, 1}}) {
    const std::time_t t = now + k.offset;
    EXPECT_EQ(verify_time_validity(&t, c.get()), k.expected) << k.offset;
  }
  const bytes expired = make_cert({.not_before = -200, .not_after = -100});
  const bytes future = make_cert({.not_before = 100, .not_after = 200});
  context_owner e{create_certificate_context(k_certificate_encoding, expired.data(),
                                             static_cast<std::uint32_t>(expired.size()))};
  context_owner f{create_certificate_context(k_certificate_encoding, future.data(),
                                             static_cast<std::uint32_t>(future.size()))};
  EXPECT_EQ(verify_time_validity(nullptr, e.get()), 1);
  EXPECT_EQ(verify_time_validity(nullptr, f.get()), -1);
  EXPECT_EQ(verify_time_validity(nullptr, nullptr), 1);
}

// Root, intermediate and leaf, with impostors and near misses for the issuer search.
TEST_F(store_test, issuer_of_matches_names_and_key_identifiers) {
  const std::vector<attribute> root_name = {{"C", "BR", V_ASN1_PRINTABLESTRING}, {"O", "Test"}, {"CN", "Root"}};
  const std::vector<attribute> ca_name = {{"C", "BR", V_ASN1_PRINTABLESTRING}, {"O", "Test"}, {"CN", "Issuing CA"}};
  const bytes ca_kid = {1, 2, 3, 4};
  const bytes root = make_cert({.subject = root_name, .key = rsa_key(1), .subject_key_id = bytes{9, 9}});
  const bytes ca = make_cert({.subject = ca_name, .issuer = root_name, .key = rsa_key(2), .signer = rsa_key(1),
                              .subject_key_id = ca_kid, .authority_key_id = bytes{9, 9}});
  // The same name and key identifier with another key: offered, the signature check tells it.
  const bytes impostor = make_cert({.subject = ca_name, .key = rsa_key(3), .subject_key_id = ca_kid});
  // The same name, another key identifier: not offered.
  const bytes other_kid = make_cert({.subject = ca_name, .key = rsa_key(3), .subject_key_id = bytes{7}});
  // The same name without a key identifier: offered, names decide.
  const bytes no_kid = make_cert({.subject = ca_name, .key = rsa_key(3)});
  // The name in other case, spacing and string type: equal under RFC 5280's comparison.
  const bytes folded = make_cert({.subject = {{"C", "br", V_ASN1_PRINTABLESTRING},
                                              {"O", "  TEST "},
                                              {"CN", "issuing   ca", V_ASN1_BMPSTRING}},
                                  .key = rsa_key(3)});
  const bytes other_name = make_cert({.subject = {{"CN", "Issuing CA"}}, .key = rsa_key(3)});
  const bytes leaf = make_cert({.subject = {{"CN", "Leaf"}}, .issuer = ca_name, .key = rsa_key(0),
                                .signer = rsa_key(2), .authority_key_id = ca_kid});
  const auto folder_ca = folder("CA");
  write_file(folder_ca / "1-ca.pem", pem_of(ca));
  write_file(folder_ca / "2-impostor.pem", pem_of(impostor));
  write_file(folder_ca / "3-other-kid.pem", pem_of(other_kid));
  write_file(folder_ca / "4-no-kid.pem", pem_of(no_kid));
  write_file(folder_ca / "4b-folded.pem", pem_of(folded));
  write_file(folder_ca / "5-other-name.pem", pem_of(other_name));
  write_file(folder_ca / "6-root.pem", pem_of(root));
  write_file(folder_ca / "7-leaf.pem", pem_of(leaf));

  const std::map<bytes, std::string> labels = {
      {root, "root"}, {ca, "ca"}, {impostor, "impostor"}, {other_kid, "other kid"}, {no_kid, "no kid"},
      {folded, "folded"}, {other_name, "other name"}, {leaf, "leaf"}};
  auto issuers_of = [&](const bytes& subject) {
    std::vector<std::string> out;
    context_owner s{create_certificate_context(k_certificate_encoding, subject.data(),
                                               static_cast<std::uint32_t>(subject.size()))};
    store_owner store{open_system_store("CA")};
    const cert_context* c = nullptr;
    while ((c = find_certificate_in_store(store.get(), k_cert_find_issuer_of, s.get(), c))) {
      out.push_back(labels.at(encoded_of(c)));
    }
    return out;
  };
  using names = std::vector<std::string>;
  EXPECT_EQ(issuers_of(leaf), (names{"ca", "impostor", "no kid", "folded"}));
  EXPECT_EQ(issuers_of(ca), (names{"root"}));
  EXPECT_EQ(issuers_of(root), (names{"root"}));  // self-signed: its own issuer

  // A subject without an authority key identifier: every name match.
  const bytes leaf_no_aki = make_cert({.subject = {{"CN", "Leaf 2"}}, .issuer = ca_name, .signer = rsa_key(2)});
  EXPECT_EQ(issuers_of(leaf_no_aki), (names{"ca", "impostor", "other kid", "no kid", "folded"}));
}

TEST_F(store_test, root_offers_the_system_bundle_after_its_folder_unless_disabled) {
  const bytes own = make_cert({.subject = {{"CN", "own root"}}});
  const bytes sys1 = make_cert({.subject = {{"CN", "system 1"}}});
  const bytes sys2 = make_cert({.subject = {{"CN", "system 2"}}});
  write_file(folder("Root") / "own.pem", pem_of(own));
  const auto bundle = root_ / "bundle.crt";
  write_file(bundle, pem_of(sys1) + pem_of(own) + pem_of(sys2));
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);

  EXPECT_EQ(list("Root"), (std::vector<bytes>{own}));  // QUORVEX_SYSTEM_ROOTS=0
  setenv("QUORVEX_SYSTEM_ROOTS", "1", 1);
  EXPECT_EQ(list("Root"), (std::vector<bytes>{own, sys1, sys2}));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{}));  // only "Root" has the bundle

  // Unchanged, the bundle is read once: every store's contexts share its decoded certificates.
  qv_test::open_watch opens;
  ASSERT_TRUE(opens.watch(bundle));
  auto second_encoding = [&] {
    store_owner store{open_system_store("Root")};
    const cert_context* c =
        find_certificate_in_store(store.get(), k_cert_find_any, nullptr, nullptr);
    c = find_certificate_in_store(store.get(), k_cert_find_any, nullptr, c);
    const std::uint8_t* seen = c == nullptr ? nullptr : c->encoded;
    free_certificate_context(c);
    return seen;
  };
  // The process takes a watch on the bundle at its second use, and reads a bundle written a
  // moment ago once more then; from there on the watch vouches for it.
  second_encoding();
  opens.take();
  const std::uint8_t* first = second_encoding();
  EXPECT_EQ(second_encoding(), first);
  EXPECT_EQ(opens.opens_of(bundle), 0);

  // Changed, it is read again.
  const bytes sys3 = make_cert({.subject = {{"CN", "system 3, a longer name"}}});
  write_file(bundle, pem_of(sys3));
  EXPECT_EQ(list("Root"), (std::vector<bytes>{own, sys3}));
  std::filesystem::remove(bundle);
  EXPECT_EQ(list("Root"), (std::vector<bytes>{own}));
  setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
}

// A "Root" store reads the bundle only when a search goes past its folder: a search whose answer
// the folder holds, and the caller stops there, never opens it.
TEST_F(store_test, the_bundle_is_read_only_when_a_search_goes_past_the_folder) {
  const std::vector<attribute> folder_root = {{"CN", "Folder Root"}};
  const std::vector<attribute> nobody = {{"CN", "Nobody"}};
  const bytes issuer = make_cert({.subject = folder_root, .key = rsa_key(1)});
  const bytes leaf = make_cert({.subject = {{"CN", "Leaf"}}, .issuer = folder_root, .signer = rsa_key(1)});
  const bytes stranger = make_cert({.subject = {{"CN", "Stranger"}}, .issuer = nobody});
  write_file(folder("Root") / "root.pem", pem_of(issuer));
  const auto bundle = root_ / "bundle.crt";
  write_file(bundle, pem_of(make_cert({.subject = nobody})));
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  setenv("QUORVEX_SYSTEM_ROOTS", "1", 1);
  qv_test::open_watch opens;
  ASSERT_TRUE(opens.watch(bundle));
  auto first_issuer = [&](const bytes& subject) {
    context_owner s{create_certificate_context(k_certificate_encoding, subject.data(),
                                               static_cast<std::uint32_t>(subject.size()))};
    store_owner store{open_system_store("Root")};
    context_owner found{
        find_certificate_in_store(store.get(), k_cert_find_issuer_of, s.get(), nullptr)};
    return found.get() == nullptr ? bytes{} : encoded_of(found.get());
  };
  EXPECT_EQ(first_issuer(leaf), issuer);
  EXPECT_EQ(opens.opens_of(bundle), 0);
  EXPECT_FALSE(first_issuer(stranger).empty());  // "Nobody" is in the bundle
  EXPECT_EQ(opens.opens_of(bundle), 1);
  setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
}

// ---- The process's cache of decoded store files

// Writes bytes over a file in place (same inode) and gives it a modification time.
void rewrite_in_place(const std::filesystem::path& path, const bytes& b, timespec mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

timespec seconds_ago(std::time_t s) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return {now.tv_sec - s, now.tv_nsec};
}

TEST_F(store_test, an_unchanged_file_is_decoded_once_and_each_opening_has_contexts_of_its_own) {
  const auto ca = folder("CA");
  const bytes settled = make_cert({.subject = {{"CN", "settled"}}});
  const bytes recent = make_cert({.subject = {{"CN", "recent"}}});
  write_file(ca / "a.der", settled);
  rewrite_in_place(ca / "a.der", settled, seconds_ago(3600));
  write_file(ca / "b.pem", pem_of(recent));  // just written
  qv_test::open_watch opens;
  ASSERT_TRUE(opens.watch(ca / "a.der"));
  ASSERT_TRUE(opens.watch(ca / "b.pem"));

  const std::map<std::string, int> both_read = {{(ca / "a.der").string(), 1}, {(ca / "b.pem").string(), 1}};
  close_store(open_system_store("CA"), 0);
  EXPECT_EQ(opens.take(), both_read);
  // The second opening takes the folder's watch and checks every file once more: files changed
  // a moment ago (both, by their status-change times) are read again. From there on the watch
  // vouches for them.
  close_store(open_system_store("CA"), 0);
  EXPECT_EQ(opens.take(), both_read);
  store_owner one{open_system_store("CA")};
  store_owner two{open_system_store("CA")};
  store_owner three{open_system_store("CA")};
  EXPECT_EQ(opens.take(), (std::map<std::string, int>{}));

  const cert_context* in_one = nullptr;
  const cert_context* in_two = nullptr;
  for (int i = 0; i < 2; ++i) {
    in_one = find_certificate_in_store(one.get(), k_cert_find_any, nullptr, in_one);
    in_two = find_certificate_in_store(two.get(), k_cert_find_any, nullptr, in_two);
    ASSERT_NE(in_one, nullptr);
    ASSERT_NE(in_two, nullptr);
    EXPECT_NE(in_one, in_two);                    // contexts of their own ...
    EXPECT_EQ(in_one->encoded, in_two->encoded);  // ... over the same decoded certificate
    EXPECT_EQ(in_one->serial_number, in_two->serial_number);
    EXPECT_STREQ(in_one->file_name, in_two->file_name);
    EXPECT_EQ(encoded_of(in_one), i == 0 ? settled : recent);
  }
  // The shared certificate outlives every store and context but one.
  one.reset();
  three.reset();
  free_certificate_context(in_one);
  EXPECT_EQ(encoded_of(in_two), recent);
  free_certificate_context(in_two);
}

TEST_F(store_test, a_changed_replaced_or_removed_file_is_seen_at_the_next_opening) {
  const auto ca = folder("CA");
  const auto a = ca / "a.der";
  const bytes keep = make_cert({.subject = {{"CN", "kept"}}});
  const bytes one = make_cert({.subject = {{"CN", "one"}}});
  const bytes two = make_cert({.subject = {{"CN", "two"}}});
  ASSERT_EQ(one.size(), two.size());  // so that only the content and the time can tell them apart
  write_file(ca / "k.der", keep);
  write_file(a, one);
  rewrite_in_place(a, one, seconds_ago(3600));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{one, keep}));

  // In place, same size, a later modification time.
  rewrite_in_place(a, two, seconds_ago(3599));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{two, keep}));

  // In place, same size, and the same modification time as the last read, as two writes in one
  // clock tick give: a file modified so recently is compared byte for byte.
  const timespec tick = seconds_ago(0);
  rewrite_in_place(a, one, tick);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{one, keep}));
  rewrite_in_place(a, two, tick);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{two, keep}));

  // Replaced by another file (another inode) under the same name.
  write_file(ca / "next.tmp", one);
  std::filesystem::rename(ca / "next.tmp", a);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{one, keep}));

  // Removed, and made again.
  std::filesystem::remove(a);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{keep}));
  write_file(a, pem_of(two));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{two, keep}));
}

// A file rewritten in place with its size and its old modification time put back (touch -r, a
// restored backup) is still seen: the status-change time cannot be set back.
TEST_F(store_test, a_file_rewritten_with_its_time_put_back_is_seen) {
  const auto ca = folder("CA");
  const auto a = ca / "a.der";
  const bytes one = make_cert({.subject = {{"CN", "one"}}});
  const bytes two = make_cert({.subject = {{"CN", "two"}}});
  ASSERT_EQ(one.size(), two.size());
  const timespec old = seconds_ago(3600);
  write_file(a, one);
  rewrite_in_place(a, one, old);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{one}));
  rewrite_in_place(a, two, old);
  EXPECT_EQ(list("CA"), (std::vector<bytes>{two}));
  rewrite_in_place(a, bytes{0x30, 0x03, 0x02, 0x01, 0x00}, old);  // no certificate any more
  EXPECT_EQ(list("CA"), (std::vector<bytes>{}));
}

// Of several copies of one certificate the store offers one: the first with a key file, else the
// first in name order.
TEST_F(store_test, copies_of_a_certificate_are_offered_once_with_the_key_if_any_has_one) {
  const auto my = folder("MY");
  const bytes cert = make_cert({});
  const bytes other = make_cert({.subject = {{"CN", "other"}}});
  write_file(my / "0.pem", pem_of(cert));
  write_file(my / "1.der", other);
  write_file(my / "m.der", cert);
  write_file(my / "m.key", key_file(rsa_key(0), key_form::pkcs8_pem));
  write_file(my / "z.pem", pem_of(cert));
  write_file(my / "z.key", key_file(rsa_key(0), key_form::pkcs8_pem));
  store_owner store{open_system_store("MY")};
  std::vector<std::pair<bytes, std::string>> offered;
  for (const cert_context* c = nullptr;
       (c = find_certificate_in_store(store.get(), k_cert_find_any, nullptr, c)) != nullptr;) {
    offered.emplace_back(encoded_of(c), c->file_name);
  }
  EXPECT_EQ(offered, (std::vector<std::pair<bytes, std::string>>{{cert, "m.der"}, {other, "1.der"}}));
  context_owner keyed{
      find_certificate_in_store(store.get(), k_cert_find_has_private_key, nullptr, nullptr)};
  ASSERT_NE(keyed.get(), nullptr);
  EXPECT_STREQ(keyed->file_name, "m.der");

  std::filesystem::remove(my / "m.key");
  std::filesystem::remove(my / "z.key");
  store_owner keyless{open_system_store("MY")};
  context_owner first{find_certificate_in_store(keyless.get(), k_cert_find_any, nullptr, nullptr)};
  ASSERT_NE(first.get(), nullptr);
  EXPECT_STREQ(first->file_name, "0.pem");
}

// A store file that is a link, or that has another name elsewhere, may change through a path the
// folder's watch does not see: it is checked at each opening.
TEST_F(store_test, a_file_changed_through_another_path_is_seen) {
  const auto ca = folder("CA");
  const bytes a1 = make_cert({.subject = {{"CN", "a1"}}});
  const bytes a2 = make_cert({.subject = {{"CN", "a2"}}});
  const bytes b1 = make_cert({.subject = {{"CN", "b1"}}});
  const bytes b2 = make_cert({.subject = {{"CN", "b2"}}});
  ASSERT_EQ(a1.size(), a2.size());
  ASSERT_EQ(b1.size(), b2.size());
  const auto target = root_ / "target.der";
  const auto other_name = root_ / "other-name.der";
  write_file(target, a1);
  std::filesystem::create_symlink(target, ca / "link.der");
  write_file(other_name, b1);
  std::filesystem::create_hard_link(other_name, ca / "hard.der");
  EXPECT_EQ(list("CA"), (std::vector<bytes>{b1, a1}));
  rewrite_in_place(target, a2, seconds_ago(3600));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{b1, a2}));
  rewrite_in_place(other_name, b2, seconds_ago(3600));
  EXPECT_EQ(list("CA"), (std::vector<bytes>{b2, a2}));
}

// A link stays a name of the folder whatever it leads to now, and is looked at again at each
// opening: a target that turns up after the folder's watch was taken (where nothing was, where a
// FIFO or a folder stood, or in place of a file over the size limit) is read at the next opening.
TEST_F(store_test, a_link_whose_target_turns_up_later_is_read_at_the_next_opening) {
  struct late_target {
    const char* store;  // each case in a folder of its own
    void (*before)(const std::filesystem::path& target);
    bool in_place;      // the certificate written over what is there, not in its place
  };
  const late_target cases[] = {
      {"missing-folder", [](const std::filesystem::path&) {}, false},
      {"missing",
       [](const std::filesystem::path& t) { std::filesystem::create_directory(t.parent_path()); },
       false},
      {"fifo",
       [](const std::filesystem::path& t) {
         std::filesystem::create_directory(t.parent_path());
         ASSERT_EQ(mkfifo(t.c_str(), 0600), 0);
       },
       false},
      {"folder",
       [](const std::filesystem::path& t) { std::filesystem::create_directories(t); }, false},
      {"too-large",
       [](const std::filesystem::path& t) {
         std::filesystem::create_directory(t.parent_path());
         write_file(t, std::string((1u << 20) + 1, '\n'));
       },
       true},
  };
  const bytes plain = make_cert({.subject = {{"CN", "plain"}}});
  const bytes late = make_cert({.subject = {{"CN", "late"}}});
  for (const late_target& k : cases) {
    const auto store = folder(k.store);
    const auto target = root_ / (std::string("targets-") + k.store) / "target.der";
    k.before(target);
    write_file(store / "a.der", plain);
    std::filesystem::create_symlink(target, store / "link.der");
    auto files_of = [&] {
      std::vector<std::string> files;
      const std::vector<bytes> found = list(k.store, &files);
      EXPECT_EQ(found.size(), files.size());
      EXPECT_TRUE(found.empty() || found.front() == plain) << k.store;
      EXPECT_TRUE(found.size() < 2 || found[1] == late) << k.store;
      return files;
    };
    // The second opening takes the folder's watch, which sees nothing of the target's folder.
    EXPECT_EQ(files_of(), (std::vector<std::string>{"a.der"})) << k.store;
    EXPECT_EQ(files_of(), (std::vector<std::string>{"a.der"})) << k.store;
    if (!k.in_place) {
      std::filesystem::remove_all(target);
      std::filesystem::create_directories(target.parent_path());
    }
    write_file(target, late);
    EXPECT_EQ(files_of(), (std::vector<std::string>{"a.der", "link.der"})) << k.store;
  }
}

TEST_F(store_test, a_key_file_added_beside_an_unchanged_certificate_is_found) {
  const auto my = folder("MY");
  write_file(my / "a.pem", pem_of(make_cert({})));
  auto with_key = [] {
    store_owner store{open_system_store("MY")};
    const cert_context* c =
        find_certificate_in_store(store.get(), k_cert_find_has_private_key, nullptr, nullptr);
    free_certificate_context(c);
    return c != nullptr;
  };
  EXPECT_FALSE(with_key());
  write_file(my / "a.key", key_file(rsa_key(0), key_form::pkcs8_pem));
  EXPECT_TRUE(with_key());
  std::filesystem::remove(my / "a.key");
  EXPECT_FALSE(with_key());
}

TEST_F(store_test, threads_open_stores_while_a_file_changes) {
  const auto ca = folder("CA");
  const bytes fixed = make_cert({.subject = {{"CN", "fixed"}}});
  const bytes one = make_cert({.subject = {{"CN", "one"}}});
  const bytes two = make_cert({.subject = {{"CN", "two"}}});
  write_file(ca / "a.der", fixed);
  write_file(ca / "b.der", one);
  std::atomic<int> bad{0};
  std::thread writer([&] {
    // Whole files by rename, so that a reader never meets half of one.
    for (int i = 0; i < 40; ++i) {
      write_file(ca / "b.tmp", pem_of(i % 2 == 0 ? two : one));
      std::filesystem::rename(ca / "b.tmp", ca / "b.der");
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const std::uint32_t x500 = k_cert_x500_name_str;
      for (int i = 0; i < 50; ++i) {
        store_owner store{open_system_store("CA")};
        const cert_context* c =
            find_certificate_in_store(store.get(), k_cert_find_any, nullptr, nullptr);
        if (c == nullptr || encoded_of(c) != fixed) ++bad;
        c = find_certificate_in_store(store.get(), k_cert_find_any, nullptr, c);
        if (c == nullptr || (encoded_of(c) != one && encoded_of(c) != two)) ++bad;
        char name[64];
        if (c != nullptr && get_name_string(c, k_cert_name_rdn_type, 0, &x500, name, sizeof name) <= 1) ++bad;
        free_certificate_context(c);
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Threads that search stores of one folder at once share the certificates that the store
// decoded, and the subject they search for: the first reads of each certificate's key identifiers
// come from every thread together and must not race (the ThreadSanitizer build runs this). Each
// round has a folder of its own, so its certificates are decoded afresh.
TEST_F(store_test, threads_search_a_folder_at_once) {
  constexpr int k_threads = 16;
  constexpr int k_rounds = 4;
  const std::vector<attribute> root_name = {{"CN", "Threads root"}};
  const std::vector<attribute> ca_name = {{"CN", "Threads CA"}};
  for (int round = 0; round < k_rounds; ++round) {
    const std::string name = "threads-" + std::to_string(round);
    const bytes root_kid = {1, static_cast<std::uint8_t>(round)};
    const bytes ca_kid = {2, static_cast<std::uint8_t>(round)};
    const bytes root = make_cert({.subject = root_name, .subject_key_id = root_kid});
    const bytes ca = make_cert({.subject = ca_name, .issuer = root_name,
                                .subject_key_id = ca_kid, .authority_key_id = root_kid});
    const bytes leaf = make_cert({.subject = {{"CN", "Threads leaf"}}, .issuer = ca_name,
                                  .authority_key_id = ca_kid});
    write_file(folder(name.c_str()) / "ca.pem", pem_of(ca));
    write_file(folder(name.c_str()) / "root.pem", pem_of(root));
    context_owner subject{create_certificate_context(k_certificate_encoding, leaf.data(),
                                                     static_cast<std::uint32_t>(leaf.size()))};
    ASSERT_NE(subject.get(), nullptr);
    std::latch start(k_threads);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([&] {
        store_owner store{open_system_store(name.c_str())};
        start.arrive_and_wait();
        context_owner issuer{find_certificate_in_store(store.get(), k_cert_find_issuer_of,
                                                       subject.get(), nullptr)};
        if (issuer == nullptr || encoded_of(issuer.get()) != ca) {
          ++bad;
          return;
        }
        context_owner top{find_certificate_in_store(store.get(), k_cert_find_issuer_of,
                                                    issuer.get(), nullptr)};
        if (top == nullptr || encoded_of(top.get()) != root) ++bad;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
  }
}

TEST_F(store_test, root_reads_the_real_system_bundle) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(bundle);
  // scripts/setup.sh installs ca-certificates, which writes the bundle.
  ASSERT_TRUE(in.good()) << "no system trust bundle at " << bundle;
  std::size_t blocks = 0;
  for (std::string line; std::getline(in, line);) blocks += line == "-----BEGIN CERTIFICATE-----" ? 1u : 0u;
  setenv("QUORVEX_SYSTEM_ROOTS", "1", 1);
  const std::size_t offered = list("Root").size();
  setenv("QUORVEX_SYSTEM_ROOTS", "0", 1);
  EXPECT_GT(offered, 0u);
  EXPECT_LE(offered, blocks);
}

TEST(win_error, errno_values_map_to_one_table) {
  EXPECT_EQ(win_error_from_errno(EACCES), 5u);
  EXPECT_EQ(win_error_from_errno(EPERM), 5u);
  EXPECT_EQ(win_error_from_errno(ENOTDIR), 3u);
  EXPECT_EQ(win_error_from_errno(ENOENT), 2u);
  EXPECT_EQ(win_error_from_errno(ENOMEM), 8u);
  EXPECT_EQ(win_error_from_errno(EIO), k_error_gen_failure);
  // The mutex and library calls set the table's value.
  EXPECT_FALSE(close_handle(nullptr));
  EXPECT_EQ(get_last_error(), k_error_invalid_handle);
  EXPECT_EQ(get_proc_address(nullptr, "x"), nullptr);
  EXPECT_EQ(get_last_error(), 6u);
}

}  // namespace
