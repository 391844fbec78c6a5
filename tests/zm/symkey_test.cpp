// The symmetric key handler: openssl enc as the oracle both ways for every cipher, the edge cases
// of the key sizes, IVs, states and padding, and exporting and importing a key, plain and wrapped.
#include "tests/test_files.h"
#include "zm/keys/symkey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zm/keys/random.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::hex;
namespace fs = std::filesystem;

// In each pair the first value creates a handler and is recorded with an exported key, and the
// second is what encrypt_init and decrypt_init take. The two are not interchangeable.
constexpr std::uint32_t k_rc2 = 0x100, k_rc2_cbc = 0x102;
constexpr std::uint32_t k_des3 = 0x131, k_des3_cbc = 0x133;
constexpr std::uint32_t k_aes = 0x1080, k_aes_cbc = 0x1082;

// Passing 0xFFFFFFFF makes a handler with no mechanism yet. It cannot generate a key, but it can
// import one and takes its mechanism from the record.
zm::owned<zm_symkey_handler> make_handler(std::uint32_t mechanism) {
  zm_symkey_handler* raw = nullptr;
  EXPECT_EQ(ZM_new_symkey_handler(mechanism, &raw), zm::k_ok);
  return zm::owned<zm_symkey_handler>(raw);
}

// A handler holding exactly these key bytes, through a plain import.
zm::owned<zm_symkey_handler> handler_with_key(std::uint32_t mechanism, const bytes& key);

bytes random_bytes(std::size_t n) {
  bytes b(n);
  // An empty vector's data() may be null, so the generator is not called for zero bytes.
  if (n != 0) {
    EXPECT_EQ(zm::zm_noise_random(b.data(), static_cast<std::uint32_t>(n)), zm::k_ok);
  }
  return b;
}

// Runs a whole operation: init, a size query with a null output, then the real call. The query
// must leave the cipher state alone, because the same input is passed again.
bytes run_cipher(zm_symkey_handler* h, std::uint32_t mechanism, const bytes& iv, const bytes& in,
                 bool encrypt) {
  // The blob's pointer is not const, hence the cast; the vector itself must outlive the init call.
  zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), static_cast<std::uint32_t>(iv.size())};
  const auto len = static_cast<std::uint32_t>(in.size());
  EXPECT_EQ((encrypt ? h->encrypt_init : h->decrypt_init)(h, mechanism, &iv_blob), zm::k_ok);
  auto one_shot = encrypt ? h->encrypt : h->decrypt;
  const std::uint8_t none = 0;
  const std::uint8_t* data = in.empty() ? &none : in.data();  // empty input, yet not NULL
  std::uint32_t size = 0;
  EXPECT_EQ(one_shot(h, data, len, nullptr, &size), zm::k_ok);
  bytes out(size);
  // size goes in as the room available and comes back as the bytes written, which can be fewer
  // than the query asked for, so the buffer is cut down afterwards.
  EXPECT_EQ(one_shot(h, data, len, out.data(), &size), zm::k_ok);
  out.resize(size);
  return out;
}

// A key of a DER element SEQUENCE { INTEGER, OCTET STRING } for the export and import tests.
constexpr zm_der_item k_key_alternatives[] = {
    {.path = 0, .flags = zm::k_tag_octet_string | zm::k_flag_choice, .nested = nullptr, .nested_count = 0},
    {.path = 0, .flags = zm::k_tag_sequence | zm::k_flag_choice | zm::k_flag_choice_last, .nested = nullptr, .nested_count = 0},
};
// Used for parsing. The key element may be an OCTET STRING, which is a plain key, or a SEQUENCE,
// which is a wrapped one, so one template reads both exports.
constexpr zm_der_item k_key_record[] = {
    {.path = 0, .flags = zm::k_tag_sequence, .nested = nullptr, .nested_count = 0},
    {.path = 0x41, .flags = zm::k_tag_integer | zm::k_flag_more, .nested = nullptr, .nested_count = 0},
    {.path = 0x81, .flags = zm::k_flag_choice, .nested = k_key_alternatives, .nested_count = 2},
};
// Used for building, where no choice can be left open. A wrapped export still ends up with a
// SEQUENCE in the last place, so the handler's export_key has to turn the OCTET STRING into one.
constexpr zm_der_item k_key_record_to_build[] = {
    {.path = 0, .flags = zm::k_tag_sequence, .nested = nullptr, .nested_count = 0},
    {.path = 0x41, .flags = zm::k_tag_integer | zm::k_flag_more, .nested = nullptr, .nested_count = 0},
    {.path = 0x81, .flags = zm::k_tag_octet_string, .nested = nullptr, .nested_count = 0},
};

// A plain export passes mechanism 0 and a null wrapping handler. The empty record is built first,
// because export_key fills in elements that already exist under the given path.
bytes export_key(zm_symkey_handler* h, std::uint32_t wrap_mechanism, zm_symkey_handler* wrapping) {
  zm_encoder* raw = nullptr;
  EXPECT_EQ(ZM_new_encoder(8, 256, &raw), zm::k_ok);
  zm::owned<zm_encoder> encoder(raw);
  zm_der_node* root = nullptr;
  EXPECT_EQ(encoder->build(encoder.get(), k_key_record_to_build, 3, &root), zm::k_ok);
  EXPECT_EQ(h->export_key(h, wrap_mechanism, wrapping, encoder.get(), 0), zm::k_ok);
  // Lengths are computed after the export, since they depend on the content it added, and before
  // the write, which needs a buffer of that size.
  const std::uint32_t size = encoder->compute_length(encoder.get(), root);
  EXPECT_NE(size, 0u);
  bytes der(size);
  EXPECT_EQ(encoder->write(encoder.get(), root, der.data()), zm::k_ok);
  return der;
}

// Returns the status instead of checking it, so that tests can expect a refusal. A decoding error
// comes back the same way as an error from the import itself.
zm_status import_key(zm_symkey_handler* h, zm_symkey_handler* unwrapping, const bytes& der) {
  zm_parser* raw = nullptr;
  EXPECT_EQ(ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 8, 256, &raw), zm::k_ok);
  zm::owned<zm_parser> parser(raw);
  if (const zm_status st = parser->decode(parser.get(), k_key_record, 3); st != zm::k_ok) return st;
  return h->import_key(h, unwrapping, parser.get(), 0);
}

// Writes the record by hand, which allows key sizes that generate_key refuses. The outer length is
// a single byte, so the key can have at most 246 bytes.
zm::owned<zm_symkey_handler> handler_with_key(std::uint32_t mechanism, const bytes& key) {
  // 30 len 02 len mechanism 04 len key
  bytes der = {0x02, 0x04, static_cast<std::uint8_t>(mechanism >> 24),
               static_cast<std::uint8_t>(mechanism >> 16), static_cast<std::uint8_t>(mechanism >> 8),
               static_cast<std::uint8_t>(mechanism), 0x04};
  // A length of 128 or more needs the 81 prefix: a 128-byte key is written as 04 81 80.
  if (key.size() >= 128) der.push_back(0x81);
  der.push_back(static_cast<std::uint8_t>(key.size()));
  der.insert(der.end(), key.begin(), key.end());
  // The header goes in last, when the content length is known. The size is read before the
  // insertion, so the three new bytes are not counted: an 8-byte key gives 30 81 10, for 7 + 1 + 8
  // = 16 bytes.
  der.insert(der.begin(), {0x30, 0x81, static_cast<std::uint8_t>(der.size())});
  auto h = make_handler(0xFFFFFFFF);
  EXPECT_EQ(import_key(h.get(), nullptr, der), zm::k_ok);
  // The import must keep the length as given, even where the cipher will later refuse the key.
  EXPECT_EQ(h->key->length, key.size());
  return h;
}

class OpensslEnc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zm_symkey_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Passes the key and IV to openssl as raw hex, so no password derivation is involved. Input and
  // output go through files in dir_, which each call overwrites. The tool pads CBC data by
  // default, as the handler must too.
  bytes enc(const std::string& cipher, const std::string& extra, const bytes& key, const bytes& iv,
            const bytes& in, bool decrypt) {
    const fs::path input = dir_ / "in", output = dir_ / "out";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    const std::string command = "openssl enc " + std::string(decrypt ? "-d " : "-e ") + "-" +
                                cipher + " " + extra + " -K " + hex(key) + " -iv " + hex(iv) +
                                " -in '" + input.string() + "' -out '" + output.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(output, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(result), {});
  }
  fs::path dir_;
};

// CBC with a given key, IV and padding has exactly one right output, so ciphertexts can be
// compared byte for byte. Each size is checked as our encryption against openssl's, our
// decryption, and openssl's decryption of our output.
TEST_F(OpensslEnc, EveryCipherMatchesBothWays) {
  struct row {
    const char* cipher;
    // RC2 lives in OpenSSL's legacy provider. Once a provider is named, the default one is no
    // longer loaded by itself, so both are listed.
    const char* extra;
    std::uint32_t keygen, cbc, key_len, iv_len;
  };
  const row rows[] = {
      {"aes-128-cbc", "", k_aes, k_aes_cbc, 16, 16},
      {"aes-192-cbc", "", k_aes, k_aes_cbc, 24, 16},
      {"aes-256-cbc", "", k_aes, k_aes_cbc, 32, 16},
      {"des-ede3-cbc", "", k_des3, k_des3_cbc, 24, 8},
      {"rc2-cbc", "-provider legacy -provider default", k_rc2, k_rc2_cbc, 16, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cipher);
    auto h = make_handler(r.keygen);
    // generate_key refuses an RC2 key below 40 bytes, so 40 are made although openssl is given 16.
    ASSERT_EQ(h->generate_key(h.get(), r.key_len == 16 && r.keygen == k_rc2 ? 40 : r.key_len), zm::k_ok);
    const bytes key(h->key->data, h->key->data + h->key->length);
    // RC2 takes effect through the key's first 16 bytes.
    const bytes used_key(key.begin(), key.begin() + r.key_len);
    // The sizes lie around the block boundary. Empty input and whole blocks matter most: padding
    // then adds a full block, so 0 bytes encrypt to one block and 16 bytes to two under AES.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      const bytes iv = random_bytes(r.iv_len), plain = random_bytes(n);
      const bytes ours = run_cipher(h.get(), r.cbc, iv, plain, true);
      EXPECT_EQ(ours, enc(r.cipher, r.extra, used_key, iv, plain, false));
      EXPECT_EQ(run_cipher(h.get(), r.cbc, iv, ours, false), plain);
      EXPECT_EQ(enc(r.cipher, r.extra, used_key, iv, ours, true), plain);
    }
  }
}

TEST(Symkey, Aes192OneShotSizes) {
  auto h = make_handler(k_aes);
  ASSERT_EQ(h->generate_key(h.get(), 24), zm::k_ok);
  const bytes iv = random_bytes(16), plain = random_bytes(20);
  zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), 16};
  ASSERT_EQ(h->encrypt_init(h.get(), k_aes_cbc, &iv_blob), zm::k_ok);
  std::uint32_t size = 0;
  ASSERT_EQ(h->encrypt(h.get(), plain.data(), 20, nullptr, &size), zm::k_ok);
  // The query answers with an upper bound, the input plus one block: 20 + 16 = 36. The real output
  // is 20 padded to the next multiple of 16, which is 32. The 24-byte key has no part in either
  // figure.
  EXPECT_EQ(size, 36u);
  bytes out(size);
  ASSERT_EQ(h->encrypt(h.get(), plain.data(), 20, out.data(), &size), zm::k_ok);
  EXPECT_EQ(size, 32u);
  out.resize(size);
  EXPECT_EQ(run_cipher(h.get(), k_aes_cbc, iv, out, false), plain);
}

// Walks through the refusals. Where a call could fail for several reasons, the other arguments are
// kept valid so that the status points to a single cause.
TEST(Symkey, KeySizesStatesAndIvs) {
  auto rc2 = make_handler(k_rc2);
  // RC2 keys may have 40 to 128 bytes, tried on both sides of each limit. A refused size must
  // leave the handler empty, as the 128-byte call then succeeds; once a key is held, another
  // generate_key is a state error.
  EXPECT_EQ(rc2->generate_key(rc2.get(), 39), zm::k_key_size);
  EXPECT_EQ(rc2->generate_key(rc2.get(), 129), zm::k_key_size);
  ASSERT_EQ(rc2->generate_key(rc2.get(), 128), zm::k_ok);
  EXPECT_EQ(rc2->generate_key(rc2.get(), 40), zm::k_bad_state);
  auto rc2_small = make_handler(k_rc2);
  EXPECT_EQ(rc2_small->generate_key(rc2_small.get(), 40), zm::k_ok);

  auto none = make_handler(0xFFFFFFFF);
  EXPECT_EQ(none->generate_key(none.get(), 16), zm::k_unsupported_mechanism);
  zm_symkey_handler* bad = nullptr;
  EXPECT_EQ(ZM_new_symkey_handler(0x1081, &bad), zm::k_unsupported_mechanism);

  auto des3 = make_handler(k_des3);
  EXPECT_EQ(des3->generate_key(des3.get(), 16), zm::k_key_size);
  ASSERT_EQ(des3->generate_key(des3.get(), 24), zm::k_ok);
  std::uint8_t out[64];
  std::uint32_t out_len = sizeof out;
  const bytes data = random_bytes(32);
  // The key is there but no init has started an operation, so this is a matter of state and not of
  // arguments.
  EXPECT_EQ(des3->encrypt_update(des3.get(), data.data(), 8, out, &out_len), zm::k_bad_state);

  auto aes = make_handler(k_aes);
  ASSERT_EQ(aes->generate_key(aes.get(), 16), zm::k_ok);
  const bytes iv8 = random_bytes(8), iv16 = random_bytes(16);
  zm_blob b8{const_cast<std::uint8_t*>(iv8.data()), 8}, b16{const_cast<std::uint8_t*>(iv16.data()), 16};
  EXPECT_EQ(aes->encrypt_init(aes.get(), k_aes_cbc, &b8), zm::k_iv_size);
  EXPECT_EQ(aes->encrypt_init(aes.get(), k_aes_cbc, nullptr), zm::k_bad_argument);
  EXPECT_EQ(aes->encrypt_init(aes.get(), 0x1081, &b16), zm::k_unsupported_mechanism);
  // Any held key with the cipher the CBC mechanism names: Triple DES refuses a 16-byte key.
  EXPECT_EQ(aes->encrypt_init(aes.get(), k_des3_cbc, &b8), zm::k_cipher_key_length);

  ASSERT_EQ(des3->decrypt_init(des3.get(), k_des3_cbc, &b8), zm::k_ok);
  // Seven bytes are less than one Triple DES block. The refusal comes even for a size query with
  // no output.
  EXPECT_EQ(des3->decrypt_update(des3.get(), data.data(), 7, nullptr, &out_len), zm::k_bad_argument);

  // An imported RC2 key shorter than the 16 bytes the cipher reads is refused.
  auto short_rc2 = handler_with_key(k_rc2, random_bytes(8));
  EXPECT_EQ(short_rc2->encrypt_init(short_rc2.get(), k_rc2_cbc, &b8), zm::k_cipher_key_length);

  // Bad padding ends the operation with 0x42b.
  const bytes garbage = random_bytes(16);
  ASSERT_EQ(aes->decrypt_init(aes.get(), k_aes_cbc, &b16), zm::k_ok);
  out_len = sizeof out;
  zm_status st = aes->decrypt(aes.get(), garbage.data(), 16, out, &out_len);
  if (st == zm::k_ok) {  // one garbage block in 256 ends in valid padding; try a second
    // The first decrypt ended its operation, so the retry needs a new init, and out_len is reset
    // because the call overwrote it. Both blocks passing by chance is about 1 in 65,536.
    ASSERT_EQ(aes->decrypt_init(aes.get(), k_aes_cbc, &b16), zm::k_ok);
    const bytes other = random_bytes(16);
    out_len = sizeof out;
    st = aes->decrypt(aes.get(), other.data(), 16, out, &out_len);
  }
  EXPECT_EQ(st, zm::k_cipher_update);
  // The failed decrypt has closed the operation, so there is nothing left to finish.
  EXPECT_EQ(aes->decrypt_final(aes.get(), out, &out_len), zm::k_bad_state);

  // Lengths the toolkit cannot pad are refused before it sees them.
  ASSERT_EQ(aes->encrypt_init(aes.get(), k_aes_cbc, &b16), zm::k_ok);
  std::uint32_t need = 0;
  // 0x7FFFFFF8 plus a 16-byte block is 2,147,483,656, past the largest signed 32-bit value. The
  // output is null, so this is a size query and the 32 bytes of data must not be read to that
  // length.
  EXPECT_EQ(aes->encrypt(aes.get(), data.data(), 0x7FFFFFF8u, nullptr, &need), zm::k_bad_argument);
}

// A decrypter cannot tell whether the latest block is the last and carries the padding, so it
// holds it back. The 48 bytes here come out as 16 from the first update, 16 from the second and 8
// from the final call, 40 in all.
TEST(Symkey, StreamedDecryptionNeverWritesPastTheRoomItAskedFor) {
  auto h = make_handler(k_aes);
  ASSERT_EQ(h->generate_key(h.get(), 32), zm::k_ok);
  const bytes iv = random_bytes(16), plain = random_bytes(40);
  const bytes cipher = run_cipher(h.get(), k_aes_cbc, iv, plain, true);  // 48 bytes
  zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), 16};
  ASSERT_EQ(h->decrypt_init(h.get(), k_aes_cbc, &iv_blob), zm::k_ok);
  bytes out;
  for (std::uint32_t at = 0; const std::uint32_t step : {32u, 16u}) {
    std::uint32_t need = 0;
    // The query and the real call get the same bytes, so the query must not advance the cipher;
    // otherwise the block would be decrypted twice and the chain broken.
    ASSERT_EQ(h->decrypt_update(h.get(), cipher.data() + at, step, nullptr, &need), zm::k_ok);
    bytes part(need);
    std::uint32_t got = need;
    ASSERT_EQ(h->decrypt_update(h.get(), cipher.data() + at, step, part.data(), &got), zm::k_ok);
    ASSERT_LE(got, need);
    out.insert(out.end(), part.begin(), part.begin() + got);
    at += step;
  }
  // One block is enough for the final call, which has at most the held block to give out, less its
  // padding.
  bytes last(16);
  std::uint32_t got = 16;
  ASSERT_EQ(h->decrypt_final(h.get(), last.data(), &got), zm::k_ok);
  out.insert(out.end(), last.begin(), last.begin() + got);
  EXPECT_EQ(out, plain);
}

// An update before a one-shot call leaves a partial block held in the context, and the one-shot
// writes it out with its own input. Its size query must count those octets: the output buffer is
// a heap block of exactly the size asked for, so that a sanitizer build sees any octet past it.
TEST(Symkey, OneShotAfterAnUpdateStaysInTheRoomItAskedFor) {
  struct row {
    const char* name;
    std::uint32_t keygen, key_len, cbc;
    std::uint32_t block;
  };
  const row rows[] = {{"AES", k_aes, 32, k_aes_cbc, 16}, {"Triple DES", k_des3, 24, k_des3_cbc, 8}};
  for (const row& r : rows) {
    auto h = make_handler(r.keygen);
    ASSERT_EQ(h->generate_key(h.get(), r.key_len), zm::k_ok);
    const std::uint32_t b = r.block;
    const bytes iv = random_bytes(b);
    zm_blob iv_blob{const_cast<std::uint8_t*>(iv.data()), b};
    // Feeds `fed` octets of in to an update, then the rest to the one-shot; the two outputs,
    // joined, are the whole message's.
    const auto update_then_one_shot = [&](bool encrypt, const bytes& in, std::uint32_t fed,
                                          bytes& joined) {
      // The result goes through a parameter because ASSERT needs a function returning void. A
      // failure leaves the lambda alone, and the caller then compares whatever was joined so far.
      joined.clear();
      ASSERT_EQ((encrypt ? h->encrypt_init : h->decrypt_init)(h.get(), r.cbc, &iv_blob), zm::k_ok);
      auto update = encrypt ? h->encrypt_update : h->decrypt_update;
      if (fed != 0) {
        std::uint32_t need = 0;
        ASSERT_EQ(update(h.get(), in.data(), fed, nullptr, &need), zm::k_ok);
        bytes part(need);
        // need serves twice, as the room on entry and as the count written on return.
        ASSERT_EQ(update(h.get(), in.data(), fed, part.data(), &need), zm::k_ok);
        joined.assign(part.begin(), part.begin() + need);
      }
      auto one_shot = encrypt ? h->encrypt : h->decrypt;
      const auto rest = static_cast<std::uint32_t>(in.size() - fed);
      std::uint32_t need = 0;
      // With AES, 15 bytes fed and 1 left, the whole message is 16 bytes and pads to 32, all of it
      // written by the one-shot. A bound from the remaining byte alone would be 1 + 16 = 17, too
      // small.
      ASSERT_EQ(one_shot(h.get(), in.data() + fed, rest, nullptr, &need), zm::k_ok);
      const auto out = std::make_unique<std::uint8_t[]>(need);
      std::uint32_t got = need;
      ASSERT_EQ(one_shot(h.get(), in.data() + fed, rest, out.get(), &got), zm::k_ok);
      ASSERT_LE(got, need);
      joined.insert(joined.end(), out.get(), out.get() + got);
    };
    // For AES these are 1, 15, 16, 17 and 31, so the update leaves 1, 15, 0, 1 and 15 bytes
    // pending. Together with the rests below, the joined length falls short of, on and past a
    // block boundary.
    for (const std::uint32_t fed : {1u, b - 1, b, b + 1, 2 * b - 1}) {
      for (const std::uint32_t rest : {0u, 1u, b - 1, b, b + 1, 2 * b + 1}) {
        SCOPED_TRACE(std::string(r.name) + ": encrypt_update of " + std::to_string(fed) +
                     ", encrypt of " + std::to_string(rest));
        const bytes plain = random_bytes(fed + rest);
        bytes joined;
        update_then_one_shot(true, plain, fed, joined);
        // How the input is divided must not change the ciphertext, so a single call over the whole
        // message serves as the reference.
        EXPECT_EQ(joined, run_cipher(h.get(), r.cbc, iv, plain, true));
      }
    }
    // decrypt_update takes a block at least; the rest of the ciphertext goes to the one-shot.
    const bytes plain = random_bytes(3 * b + 5);
    const bytes cipher = run_cipher(h.get(), r.cbc, iv, plain, true);  // 4 blocks
    // The last value feeds the whole ciphertext to the update. The one-shot then gets no input and
    // still has to give out the held block without its padding.
    for (const std::uint32_t fed : {b, b + 1, 2 * b - 1, 2 * b, 3 * b + 1, 4 * b}) {
      SCOPED_TRACE(std::string(r.name) + ": decrypt_update of " + std::to_string(fed) +
                   ", decrypt of the rest");
      bytes joined;
      update_then_one_shot(false, cipher, fed, joined);
      EXPECT_EQ(joined, plain);
    }
  }
}

// The key type is a view of the mechanism: setting one changes the other, and reading it back maps
// the mechanism to a type again.
TEST(Symkey, KeyTypes) {
  auto h = make_handler(0xFFFFFFFF);
  h->set_key_type(h.get(), 0x15);
  EXPECT_EQ(h->mechanism, k_des3);
  EXPECT_EQ(h->get_key_type(h.get()), 0x15);
  h->set_key_type(h.get(), 0x1f);
  EXPECT_EQ(h->get_key_type(h.get()), 0x1f);
  h->set_key_type(h.get(), 0x11);
  EXPECT_EQ(h->get_key_type(h.get()), 0x11);
  // An unknown type clears the mechanism instead of keeping the earlier one, and the getter then
  // answers -1.
  h->set_key_type(h.get(), 0x12);
  EXPECT_EQ(h->mechanism, 0xFFFFFFFFu);
  EXPECT_EQ(h->get_key_type(h.get()), -1);
}

TEST(Symkey, ExportAndImportPlainAndWrapped) {
  auto des3 = make_handler(k_des3);
  ASSERT_EQ(des3->generate_key(des3.get(), 24), zm::k_ok);
  const bytes key(des3->key->data, des3->key->data + 24);

  const bytes plain = export_key(des3.get(), 0, nullptr);
  // Created without a mechanism, so the check that it becomes k_des3 proves that the value came
  // from the record.
  auto back = make_handler(0xFFFFFFFF);
  ASSERT_EQ(import_key(back.get(), nullptr, plain), zm::k_ok);
  EXPECT_EQ(back->mechanism, k_des3);
  EXPECT_EQ(bytes(back->key->data, back->key->data + back->key->length), key);
  // A handler that holds a key refuses another, even the same one, so an import cannot replace a
  // key in use.
  EXPECT_EQ(import_key(back.get(), nullptr, plain), zm::k_bad_state);

  auto wrapper = make_handler(k_aes);
  ASSERT_EQ(wrapper->generate_key(wrapper.get(), 32), zm::k_ok);
  const bytes wrapped = export_key(des3.get(), k_aes_cbc, wrapper.get());
  // 30 3E { 02 02 01 31, 30 38 { 02 02 10 82, 04 10 <IV>, 04 20 <24 bytes padded to 32> } }:
  // the mechanisms in the INTEGER setter's minimal form.
  ASSERT_EQ(wrapped.size(), 64u);
  EXPECT_EQ(bytes(wrapped.begin(), wrapped.begin() + 14),
            (bytes{0x30, 0x3E, 0x02, 0x02, 0x01, 0x31, 0x30, 0x38, 0x02, 0x02, 0x10, 0x82, 0x04, 0x10}));
  // Bytes 14 to 29 are the IV, which is left out of the comparison, so the encrypted key's tag
  // stands at 30.
  EXPECT_EQ(wrapped[30], 0x04);
  EXPECT_EQ(wrapped[31], 32);  // (24 / 16 + 1) x 16

  auto unwrapped = make_handler(0xFFFFFFFF);
  // A wrapped record without an unwrapping handler has to be refused, not taken as a plain key.
  EXPECT_EQ(import_key(unwrapped.get(), nullptr, wrapped), zm::k_bad_argument);
  // A new handler keeps this import independent of what the refused one may have left behind.
  auto unwrapped2 = make_handler(0xFFFFFFFF);
  ASSERT_EQ(import_key(unwrapped2.get(), wrapper.get(), wrapped), zm::k_ok);
  EXPECT_EQ(bytes(unwrapped2->key->data, unwrapped2->key->data + unwrapped2->key->length), key);
  // The mechanism restored is the outer INTEGER's, that of the key itself, and not the inner one,
  // which names the wrapping cipher.
  EXPECT_EQ(unwrapped2->mechanism, k_des3);

  auto keyless = make_handler(k_aes);
  zm_encoder* raw = nullptr;
  ASSERT_EQ(ZM_new_encoder(8, 64, &raw), zm::k_ok);
  zm::owned<zm_encoder> encoder(raw);
  // The encoder has no tree yet, but the missing key is what must be reported, so the handler
  // checks its own state before it looks for the path.
  EXPECT_EQ(keyless->export_key(keyless.get(), 0, nullptr, encoder.get(), 0), zm::k_bad_state);
  EXPECT_EQ(des3->export_key(des3.get(), 0, nullptr, nullptr, 0), zm::k_bad_argument);
}

}  // namespace
