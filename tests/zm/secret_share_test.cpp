// Secret sharing: the edge cases of splitting and combining, and libgfshare's own gfsplit and
// gfcombine as the oracle both ways.
#include "zm/keys/secret_share.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libgfshare.h>
}

#include "zm/keys/random.h"

namespace {

using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// gtest's ASSERT macros return without a value, so a helper that returns something has to use
// EXPECT. A failed creation is recorded here and the test goes on with what raw holds.
zm::owned<zm_secret_share> make_object(std::uint8_t count, std::uint32_t size) {
  zm_secret_share* raw = nullptr;
  EXPECT_EQ(ZM_new_secret_share(count, size, &raw), zm::k_ok);
  return zm::owned<zm_secret_share>(raw);
}

// A share made here carries number 0 until it is filled or numbered by hand; set_share refuses it
// in that state.
zm::owned<zm_share> make_share(std::uint32_t size) {
  zm_share* raw = nullptr;
  EXPECT_EQ(ZM_new_share(size, &raw), zm::k_ok);
  return zm::owned<zm_share>(raw);
}

bytes random_secret(std::size_t size) {
  bytes secret(size);
  EXPECT_EQ(zm::zm_noise_random(secret.data(), static_cast<std::uint32_t>(size)), zm::k_ok);
  return secret;
}

// Copies the chosen held shares of `from` into `to`, at the positions given.
void copy_shares(zm_secret_share* from, zm_secret_share* to,
                 const std::vector<std::pair<std::uint8_t, std::uint8_t>>& from_to) {
  // One scratch share serves all the pairs: get_share overwrites its number and data, so set_share
  // has to keep its own copy. `from` must hold at least one share, since the size is read from its
  // first.
  auto share = make_share(from->shares[0]->size);
  for (auto [src, dst] : from_to) {
    // A failed ASSERT leaves copy_shares but not the calling test, which then goes on with a
    // partly filled object.
    ASSERT_EQ(from->get_share(from, src, share.get()), zm::k_ok);
    ASSERT_EQ(to->set_share(to, dst, share.get()), zm::k_ok);
  }
}

// Sizes the buffer from the first share, so the object must have been made with a count above 0.
bytes combined(zm_secret_share* object) {
  bytes out(object->shares[0]->size);
  EXPECT_EQ(object->combine(object, out.data()), zm::k_ok);
  return out;
}

// Splits 3 of 5 and tries all ten subsets of three. A share's number is the point at which the
// polynomial was evaluated, and the secret lies at point 0, so the numbers must differ and none
// may be 0.
TEST(SecretShare, AnyThresholdSubsetRecoversTheSecretAndFewerDoNot) {
  const bytes secret = random_secret(16);
  auto five = make_object(5, 16);
  ASSERT_EQ(five->split(five.get(), secret.data(), 16, 3, 5), zm::k_ok);
  std::set<std::uint8_t> numbers;
  for (std::uint8_t i = 0; i < 5; ++i) numbers.insert(five->shares[i]->number);
  EXPECT_EQ(numbers.size(), 5u);
  EXPECT_EQ(numbers.count(0), 0u);

  // a < b < c visits each subset once, from {0, 1, 2} to {2, 3, 4}.
  for (std::uint8_t a = 0; a < 5; ++a)
    for (std::uint8_t b = static_cast<std::uint8_t>(a + 1); b < 5; ++b)
      for (std::uint8_t c = static_cast<std::uint8_t>(b + 1); c < 5; ++c) {
        auto three = make_object(3, 16);
        copy_shares(five.get(), three.get(), {{a, 0}, {b, 1}, {c, 2}});
        EXPECT_EQ(combined(three.get()), secret);
        // Two shares of a threshold of three say nothing of the secret.
        auto two = make_object(2, 16);
        copy_shares(five.get(), two.get(), {{a, 0}, {b, 1}});
        // Two points fix a line, not the parabola the split used. A single byte may still match by
        // chance, 1 in 256, but all 16 matching is out of reach.
        EXPECT_NE(combined(two.get()), secret);
      }

  // Three set in an object of five, two left numbered 0: the empty ones take no part.
  auto partial = make_object(5, 16);
  // Positions 0, 2 and 4 receive shares 4, 1 and 2, out of order on purpose: a share carries its
  // own number, so its position has no part in the result.
  copy_shares(five.get(), partial.get(), {{4, 0}, {1, 2}, {2, 4}});
  EXPECT_EQ(combined(partial.get()), secret);
}

// With threshold 1 the polynomial is its constant term, so the data of each share equals the
// secret whatever its number.
TEST(SecretShare, ThresholdOneMakesEveryShareTheSecretAndAllNumbersCanBeDrawn) {
  const bytes secret = random_secret(8);
  auto object = make_object(4, 8);
  ASSERT_EQ(object->split(object.get(), secret.data(), 8, 1, 4), zm::k_ok);
  for (std::uint8_t i = 0; i < 4; ++i)
    EXPECT_EQ(bytes(object->shares[i]->data, object->shares[i]->data + 8), secret);

  // A byte has 255 nonzero values, so 255 shares must use each of them exactly once. The split has
  // to go on drawing until the last free number is found.
  auto all = make_object(255, 4);
  const bytes small = random_secret(4);
  ASSERT_EQ(all->split(all.get(), small.data(), 4, 2, 255), zm::k_ok);
  std::set<std::uint8_t> numbers;
  // The 8-bit index stops at 255 without wrapping; a bound of 256 would loop forever.
  for (std::uint8_t i = 0; i < 255; ++i) numbers.insert(all->shares[i]->number);
  EXPECT_EQ(numbers.size(), 255u);
  EXPECT_EQ(numbers.count(0), 0u);
}

TEST(SecretShare, BadArgumentsAreRefused) {
  const bytes secret = random_secret(16);
  auto object = make_object(5, 16);
  auto empty = make_object(0, 16);
  auto short_share = make_share(15);
  auto share = make_share(16);
  bytes out(16);
  struct row {
    const char* name;
    zm_status status;
  };
  // The calls run in row order while the table is being built. The row for combining with no
  // numbered share therefore also needs the refused splits above it to have left the shares at
  // number 0.
  const row rows[] = {
      {"threshold above count", object->split(object.get(), secret.data(), 16, 6, 5)},
      {"count other than the object's", object->split(object.get(), secret.data(), 16, 3, 4)},
      {"threshold 0", object->split(object.get(), secret.data(), 16, 0, 5)},
      {"size other than the shares'", object->split(object.get(), secret.data(), 15, 3, 5)},
      {"no secret", object->split(object.get(), nullptr, 16, 3, 5)},
      {"split with no shares", empty->split(empty.get(), secret.data(), 16, 1, 0)},
      {"combine with no shares", empty->combine(empty.get(), out.data())},
      {"combine with no numbered share", object->combine(object.get(), out.data())},
      {"combine into nothing", object->combine(object.get(), nullptr)},
      {"share of another size", object->set_share(object.get(), 0, short_share.get())},
      {"share numbered 0", object->set_share(object.get(), 0, share.get())},
      {"index past the end", object->get_share(object.get(), 5, share.get())},
      {"no share to fill", object->get_share(object.get(), 0, nullptr)},
  };
  for (const row& r : rows) EXPECT_EQ(r.status, zm::k_bad_argument) << r.name;

  // Two held shares with one number would recover a wrong secret silently.
  ASSERT_EQ(object->split(object.get(), secret.data(), 16, 2, 5), zm::k_ok);
  auto twice = make_object(3, 16);
  // Share 0 goes in twice and set_share accepts it, so the duplicate has to be caught by combine.
  // Interpolation divides by the difference of two numbers, which is zero here.
  copy_shares(object.get(), twice.get(), {{0, 0}, {0, 1}, {1, 2}});
  EXPECT_EQ(twice->combine(twice.get(), out.data()), zm::k_bad_argument);

  zm_secret_share* huge = nullptr;
  // 255 shares of 0x01020305 bytes come to 4,311,810,555, above 2^32. A 32-bit product would wrap
  // to 16,843,259 and pass for a modest size, so the constructor has to check before it
  // multiplies.
  EXPECT_EQ(ZM_new_secret_share(255, 0x01020305u, &huge), zm::k_bad_argument);
  EXPECT_EQ(huge, nullptr);
  EXPECT_EQ(ZM_release_secret_share(nullptr), zm::k_bad_argument);
  EXPECT_EQ(ZM_release_share(nullptr), zm::k_ok);
}

TEST(SecretShare, CombineBeforeAnySplitIsSafe) {
  // libgfshare frees a context through its fill function: the library's is in place already.
  auto object = make_object(2, 8);
  auto share = make_share(8);
  // The number is set by hand, since no split has given one and set_share refuses 0. Combine does
  // not know the threshold, so one numbered share out of two is enough for it to succeed.
  share->number = 7;
  share->data[0] = 42;
  ASSERT_EQ(object->set_share(object.get(), 0, share.get()), zm::k_ok);
  bytes out(8);
  EXPECT_EQ(object->combine(object.get(), out.data()), zm::k_ok);
}

// A fill function of another user of libgfshare in the process: it writes zeros, so that a split
// drawing its coefficients from it would hand out the secret itself as every share.
int g_zero_fill_calls = 0;
// Has the signature of libgfshare's global fill hook, so it can be assigned to it. The counter
// shows whether even one call arrived here.
void zero_fill(unsigned char* buffer, unsigned int length) {
  ++g_zero_fill_calls;
  std::memset(buffer, 0, length);
}

TEST(SecretShare, AFillFunctionSetElsewhereIsNotUsed) {
  const bytes secret = random_secret(32);
  auto object = make_object(3, 32);
  // This first split puts the library's fill function in the hook, so that `restore` below saves
  // that one.
  ASSERT_EQ(object->split(object.get(), secret.data(), 32, 2, 3), zm::k_ok);
  // The library's own fill function is in place now; it is put back whatever this test leaves.
  struct restore {
    // Saved on construction and put back by the destructor, so a failed ASSERT that returns early
    // cannot leave zero_fill in place for later tests in the process.
    gfshare_rand_func_t fill = gfshare_fill_rand;
    ~restore() { gfshare_fill_rand = fill; }
  } const ours;

  g_zero_fill_calls = 0;
  gfshare_fill_rand = zero_fill;
  // The hook now holds zero_fill, so this split has to install its own function again before it
  // draws coefficients; doing so once per process would not be enough.
  ASSERT_EQ(object->split(object.get(), secret.data(), 32, 2, 3), zm::k_ok);
  for (std::uint8_t i = 0; i < 3; ++i)
    EXPECT_NE(bytes(object->shares[i]->data, object->shares[i]->data + 32), secret) << int{i};
  auto two = make_object(2, 32);
  copy_shares(object.get(), two.get(), {{0, 0}, {2, 1}});
  // A combine frees its context through the fill function too.
  gfshare_fill_rand = zero_fill;
  // zero_fill had to be set again above, because the split replaced it. The count checked next
  // covers both the split and the combine.
  EXPECT_EQ(combined(two.get()), secret);
  EXPECT_EQ(g_zero_fill_calls, 0);
}

// gfsplit and gfcombine keep each share in a file named by its number: stem.NNN.
class GfshareTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // libgfshare-bin, which scripts/setup.sh installs, brings them.
    ASSERT_EQ(std::system("command -v gfsplit >/dev/null && command -v gfcombine >/dev/null"), 0)
        << "gfsplit and gfcombine (libgfshare-bin) are not installed";
    // The process id keeps test runs going on at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zm_share_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp fails on missing tools, and dir_ is still empty then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static void write(const fs::path& path, const bytes& data) {
    // The temporary stream closes at the end of the statement, so the data is on file before a
    // tool is started to read it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(GfshareTools, SharesMadeHereCombineThereAndTheirsCombineHere) {
  const bytes secret = random_secret(1000);
  auto object = make_object(5, 1000);
  ASSERT_EQ(object->split(object.get(), secret.data(), 1000, 3, 5), zm::k_ok);
  std::string names;
  for (std::uint8_t i = 1; i < 4; ++i) {
    char name[16];
    // The suffix is how gfcombine learns a share's number: 7 becomes ours.007. The longest name
    // has 8 characters, well within the buffer.
    std::snprintf(name, sizeof name, "ours.%03u", object->shares[i]->number);
    write(dir_ / name, bytes(object->shares[i]->data, object->shares[i]->data + 1000));
    names += " '" + (dir_ / name).string() + "'";
  }
  const fs::path recovered = dir_ / "recovered";
  ASSERT_EQ(std::system(("gfcombine -o '" + recovered.string() + "'" + names).c_str()), 0);
  EXPECT_EQ(read(recovered), secret);

  write(dir_ / "secret", secret);
  // -n is the threshold and -m the number of shares, matching the split of 3 out of 5 above.
  ASSERT_EQ(std::system(("gfsplit -n 3 -m 5 '" + (dir_ / "secret").string() + "' '" +
                         (dir_ / "theirs").string() + "'")
                            .c_str()),
            0);
  auto three = make_object(3, 1000);
  std::uint8_t index = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    // The directory also holds the secret, the recovered file and our own shares. Its order is
    // unspecified, so which three of the five are taken can vary, and any three must do.
    if (name.rfind("theirs.", 0) != 0 || index == 3) continue;
    auto share = make_share(1000);
    const bytes data = read(entry.path());
    ASSERT_EQ(data.size(), 1000u);
    std::copy(data.begin(), data.end(), share->data);
    // "theirs." has 7 characters, so theirs.042 gives "042", which stoi reads in base 10 as 42.
    share->number = static_cast<std::uint8_t>(std::stoi(name.substr(7)));
    ASSERT_EQ(three->set_share(three.get(), index++, share.get()), zm::k_ok);
  }
  // With fewer than three shares the combine would still report success but give another secret,
  // so the count is checked first.
  ASSERT_EQ(index, 3);
  EXPECT_EQ(combined(three.get()), secret);
}

}  // namespace
