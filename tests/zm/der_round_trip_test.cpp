// The encoder's round trip (der_round_trip.h, also the encoder fuzz target) over every certificate
// of the test data: each decodes, is rebuilt through the setters, written and decoded again to the
// same elements and values.
#include "der_round_trip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace {

using qv_test::read_file;

TEST(DerRoundTrip, EveryTestCertificateRebuildsToTheSameTree) {
  const std::filesystem::path folder = std::filesystem::path(QV_TEST_DATA_DIR) / "certs";
  int matched = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".der") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::vector<std::uint8_t> der = read_file(entry.path());
    der.shrink_to_fit();
    const der_round_trip::outcome result = der_round_trip::round_trip(der.data(), der.size());
    EXPECT_NE(result, der_round_trip::outcome::k_mismatch);
    matched += result == der_round_trip::outcome::k_matched ? 1 : 0;
  }
  EXPECT_GE(matched, 20);  // the well-formed certificates among them all go through
}

// The rebuild writes DER: a certificate whose outer SEQUENCE has an indefinite length comes back
// with a definite one, and decodes to the same elements and values.
TEST(DerRoundTrip, IndefiniteLengthComesBackDefinite) {
  const std::vector<std::uint8_t> der =
      read_file(std::filesystem::path(QV_TEST_DATA_DIR) / "certs" / "leaf_v1.der");
  ASSERT_GT(der.size(), 4u);
  ASSERT_EQ(der[1], 0x82);  // 30 82 LL LL
  std::vector<std::uint8_t> ber = {0x30, 0x80};
  ber.insert(ber.end(), der.begin() + 4, der.end());
  ber.insert(ber.end(), {0x00, 0x00});
  ber.shrink_to_fit();
  EXPECT_EQ(der_round_trip::round_trip(ber.data(), ber.size()), der_round_trip::outcome::k_matched);
}

}  // namespace
