#include "services/codec.h"

#include "platform/owned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// As 7 is odd, the first 256 bytes all differ before the pattern repeats: index 36 gives 253,
// index 37 gives 260, stored as 4.
bytes counting(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

std::string encode(const bytes& b) {
  char* t_raw = nullptr;
  EXPECT_EQ(qv_base64_encode(b.data(), static_cast<int>(b.size()), &t_raw), 0u);
  const qv::owned<char> t(t_raw);
  return t.get() != nullptr ? std::string(t.get()) : std::string();
}

// Decodes through fn; the output buffer is checked to be exactly as long as the bytes produced
// where it matters under AddressSanitizer.
bytes decode_with(qv_status (*fn)(const char*, unsigned char**, int*), const char* text) {
  unsigned char* out = nullptr;
  int length = -1;
  EXPECT_EQ(fn(text, &out, &length), 0u);
  EXPECT_NE(out, nullptr);
  EXPECT_GE(length, 0);
  const qv::owned<unsigned char> owner(out);
  return bytes(out, out + (length > 0 ? length : 0));
}

TEST(Base64, EncodeSizesAndLines) {
  EXPECT_EQ(encode({}), "\n");
  EXPECT_EQ(encode({'a', 'b', 'c'}), "YWJj\n");
  EXPECT_EQ(encode({'a'}), "YQ==\n");
  const std::string full = encode(counting(54));
  ASSERT_EQ(full.size(), 73u);
  EXPECT_EQ(full.find('\n'), 72u);
  const std::string more = encode(counting(55));
  ASSERT_EQ(more.size(), 72u + 1 + 4 + 1);
  EXPECT_EQ(more[72], '\n');
  EXPECT_EQ(more.substr(75, 3), "==\n");
}

// Lines of 72 characters but the last, each ended by one line feed and none empty, at the lengths
// where a line fills up: the text that OpenSSL's PEM reader takes (it stops at an empty line).
TEST(Base64, EveryLineEndsWithOneLineFeed) {
  for (const std::size_t n : {1u, 2u, 3u, 52u, 53u, 54u, 55u, 56u, 107u, 108u, 109u, 162u, 540u, 541u}) {
    const std::string text = encode(counting(n));
    ASSERT_FALSE(text.empty()) << n;
    EXPECT_EQ(text.back(), '\n') << n;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << n;
    const std::size_t characters = 4 * ((n + 2) / 3);
    EXPECT_EQ(text.size(), characters + (characters + 71) / 72) << n;
    for (std::size_t at = 0; at < text.size(); at += 73) {
      const std::size_t end = text.find('\n', at);
      EXPECT_EQ(end - at, std::min<std::size_t>(72, characters - at / 73 * 72)) << n << " line at " << at;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 300; ++n) {
    const bytes b = counting(n);
    EXPECT_EQ(decode_with(qv_base64_decode, encode(b).c_str()), b) << n;
  }
}

// Each character carries 6 bits and only whole bytes come out: YQ has 12 bits and gives one byte,
// Y has 6 and gives none, YWJ has 18 and gives two. Missing padding is no error.
TEST(Base64, DecodeSkipsOutsideAlphabetAndCountsWholeBytes) {
  EXPECT_EQ(decode_with(qv_base64_decode, "YQ"), bytes{'a'});
  EXPECT_EQ(decode_with(qv_base64_decode, "Y"), bytes{});
  EXPECT_EQ(decode_with(qv_base64_decode, ""), bytes{});
  EXPECT_EQ(decode_with(qv_base64_decode, "YW\r\nJ j-=\x80\xff"), (bytes{'a', 'b', 'c'}));
  EXPECT_EQ(decode_with(qv_base64_decode, "YWJ"), (bytes{'a', 'b'}));
  EXPECT_EQ(decode_with(qv_base64_decode, "YWJj"), (bytes{'a', 'b', 'c'}));
}

// Decoded where it lies, a text gives the bytes that the copying decoder gives, at its start, and
// the rest of its buffer is left as it was: also where libb64's groups, its skipped characters and
// its carried partial byte meet the pieces the text is decoded in.
TEST(Base64, DecodesInPlaceAsTheCopyingDecoderDoes) {
  std::vector<std::string> texts = {"", "Y", "YQ", "YQ==", "YWJ", "YWJj", "YW\r\nJ j-=\x80\xff"};
  for (std::size_t n = 0; n < 300; n += 7) texts.push_back(encode(counting(n)));
  texts.push_back(encode(counting(3 << 20)));  // lines of 72, across many pieces
  // Groups that straddle the pieces' ends at every offset, and a piece of skipped characters alone.
  for (std::size_t pad = 4090; pad < 4100; ++pad)
    texts.push_back(std::string(pad, '-') + encode(counting(5000)));
  texts.push_back(encode(counting(3000)) + std::string(9000, '\n') + encode(counting(10)));
  for (const std::string& text : texts) {
    const bytes expected = decode_with(qv_base64_decode, text.c_str());
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    int length = -1;
    ASSERT_EQ(qv_base64_decode_in_place(buffer.data(), &length), 0u);
    ASSERT_EQ(length, static_cast<int>(expected.size())) << text.substr(0, 40);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + length), expected) << text.substr(0, 40);
    EXPECT_EQ(std::string(buffer.data() + length), text.substr(static_cast<std::size_t>(length)));
  }
  int length = 0;
  EXPECT_EQ(qv_base64_decode_in_place(nullptr, &length), 1u);
}

TEST(Base64, RefusesMissingArguments) {
  char* text = nullptr;
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_EQ(qv_base64_encode(nullptr, 3, &text), 1u);
  EXPECT_EQ(qv_base64_encode(reinterpret_cast<const unsigned char*>("a"), -1, &text), 1u);
  EXPECT_EQ(qv_base64_decode(nullptr, &out, &length), 1u);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(out, nullptr);
}

TEST(Pem, ArmourLines) {
  const bytes der = counting(10);
  struct row {
    qv_status (*fn)(const unsigned char*, int, char**);
    const char* header;
    const char* footer;
  } rows[] = {
      {qv_pem_encode_certificate, "-----BEGIN CERTIFICATE -----\n", "-----END CERTIFICATE -----"},
      {qv_pem_encode_pkcs7, "-----BEGIN PKCS7-----\n", "-----END PKCS7-----"},
      {qv_pem_encode_csr, "-----BEGIN CERTIFICATE REQUEST-----\n", "-----END CERTIFICATE REQUEST-----"},
  };
  for (const row& r : rows) {
    char* t_raw = nullptr;
    ASSERT_EQ(r.fn(der.data(), static_cast<int>(der.size()), &t_raw), 0u);
    const qv::owned<char> t(t_raw);
    const std::string pem = t.get();
    EXPECT_EQ(pem, std::string(r.header) + encode(der) + r.footer);
    EXPECT_EQ(decode_with(qv_pem_decode, t.get()), der);
  }
  char* empty_raw = nullptr;
  ASSERT_EQ(qv_pem_encode_pkcs7(nullptr, 0, &empty_raw), 0u);
  const qv::owned<char> empty(empty_raw);
  EXPECT_STREQ(empty.get(), "-----BEGIN PKCS7-----\n\n-----END PKCS7-----");
}

// The footer follows the last Base64 line directly whatever the length: a DER of 54 or 108 bytes
// fills its last line, and no empty line comes before the footer. The texts that earlier versions
// wrote there, with the empty line, still decode.
TEST(Pem, NoEmptyLineBeforeTheFooter) {
  struct armour {
    qv_status (*fn)(const unsigned char*, int, char**);
    const char* footer;
  } const armours[] = {
      {qv_pem_encode_certificate, "-----END CERTIFICATE -----"},
      {qv_pem_encode_pkcs7, "-----END PKCS7-----"},
      {qv_pem_encode_csr, "-----END CERTIFICATE REQUEST-----"},
  };
  for (const armour& a : armours) {
    for (const std::size_t n : {1u, 53u, 54u, 55u, 108u, 1080u}) {
      const bytes der = counting(n);
      char* t_raw = nullptr;
      ASSERT_EQ(a.fn(der.data(), static_cast<int>(n), &t_raw), 0u);
      const qv::owned<char> t(t_raw);
      const std::string pem = t.get();
      EXPECT_EQ(pem.find("\n\n"), std::string::npos) << a.footer << " " << n;
      EXPECT_TRUE(pem.ends_with(std::string("\n") + a.footer)) << pem;
      EXPECT_EQ(decode_with(qv_pem_decode, t.get()), der) << a.footer << " " << n;
      std::string old_form = pem;
      old_form.insert(old_form.size() - std::strlen(a.footer), "\n");
      EXPECT_EQ(decode_with(qv_pem_decode, old_form.c_str()), der) << a.footer << " " << n;
    }
  }
}

TEST(Pem, DecodeForms) {
  const bytes der = counting(100);
  char* t_raw = nullptr;
  ASSERT_EQ(qv_pem_encode_certificate(der.data(), 100, &t_raw), 0u);
  const qv::owned<char> t(t_raw);
  std::string crlf;
  for (const char* c = t.get(); *c != '\0'; ++c) {
    if (*c == '\n') crlf += '\r';
    crlf += *c;
  }
  EXPECT_EQ(decode_with(qv_pem_decode, crlf.c_str()), der);
  EXPECT_EQ(decode_with(qv_codec_table.pem_decode_pkcs7, t.get()),
            der);  // the label is not looked at
  const std::string no_blank = "-----BEGIN CERTIFICATE-----\n" + encode(der) + "-----END CERTIFICATE-----";
  EXPECT_EQ(decode_with(qv_pem_decode, no_blank.c_str()), der);
  EXPECT_EQ(decode_with(qv_pem_decode, encode(der).c_str()), der);  // bare Base64
  // A leading line feed means no armour: the whole text is the body, and the armour's letters are
  // decoded as Base64 too, as qv_base64_decode decodes them.
  const std::string leading = std::string("\n") + t.get();
  const bytes whole = decode_with(qv_base64_decode, leading.c_str());
  // 16 letters of the header, 134 Base64 characters and 14 letters of the footer: 41 groups.
  EXPECT_EQ(whole.size(), 123u);
  EXPECT_EQ(decode_with(qv_pem_decode, leading.c_str()), whole);
  // "BEGINX", "QUJD" and "ENDX": BEGINXQUJDENDX.
  EXPECT_EQ(decode_with(qv_pem_decode, "\n-----BEGIN X-----\nQUJD\n-----END X-----"),
            (bytes{0x04, 0x41, 0x88, 0x35, 0x74, 0x14, 0x24, 0x31, 0x0D, 0x0D}));
  // In bare Base64 a dash is skipped like any other character outside the alphabet.
  EXPECT_EQ(decode_with(qv_pem_decode, "QUJD-QUJD"), (bytes{'A', 'B', 'C', 'A', 'B', 'C'}));
  const char* body = nullptr;
  int length = -1;
  EXPECT_EQ(qv_pem_find_body("QUJD-QUJD", &body, &length), 0);
  EXPECT_EQ(length, 9);
}

// A leading dash marks the text as armoured, so a header that is cut short or has nothing after it
// decodes to zero bytes with status 0.
TEST(Pem, HeaderWithoutBodyGivesEmptyResult) {
  for (const char* text : {"-", "-----", "-----BEGIN PKCS7", "-----BEGIN PKCS7-----", "-----BEGIN PKCS7-----\n",
                           "-----BEGIN PKCS7-----\n-----END PKCS7-----", "--a-"}) {
    EXPECT_EQ(decode_with(qv_pem_decode, text), bytes{}) << text;
  }
  const char* body = nullptr;
  int length = 99;
  EXPECT_EQ(qv_pem_find_body("-----BEGIN PKCS7-----", &body, &length), -1);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(length, 99);
  // With armour the result is the body's offset: two dashes, X and two dashes put it at 5. The
  // body runs up to the next dash.
  EXPECT_EQ(qv_pem_find_body("--X--YQ==\n--", &body, &length), 5);
  EXPECT_EQ(std::string(body, static_cast<std::size_t>(length)), "YQ==\n");
}

}  // namespace
