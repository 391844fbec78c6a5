// The RSA private-key handler: signing against openssl pkeyutl, PKCS #8 both ways with openssl,
// the own private-key form plain and wrapped, the key check, copies, key generation, and the
// states and statuses at the edges.
#include "tests/test_files.h"
#include "zm/keys/rsa_privkey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zm/core/ossl.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/symkey.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::read_file;
namespace fs = std::filesystem;

// The folder of keys this test reads: leaf.key is the main RSA key, other_ca.key a second RSA key,
// and leaf_ec.key a key of another algorithm.
const fs::path k_data = fs::path(QV_TEST_DATA_DIR) / "certs";

// The stream is a temporary that closes at the end of the statement, so the octets are in the file
// before a later openssl command opens it.
void write_file(const fs::path& path, const bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The PKCS #8 DER of a PEM key file, as openssl writes it (rsaEncryption with NULL parameters).
bytes pkcs8_of(const fs::path& pem) {
  // -nocrypt keeps the PKCS #8 structure unencrypted, which is the form import_pkcs8 is given
  // here. The path stands in single quotes so that the shell takes it as one word even with spaces
  // in it.
  const std::string command = "openssl pkcs8 -topk8 -nocrypt -outform DER -in '" + pem.string() + "'";
  // If the command cannot be started the pipe is null, the loop and pclose are both skipped, and
  // the result is an empty vector; leaf_handler checks for that.
  FILE* pipe = popen(command.c_str(), "r");
  bytes out;
  // An int, not an octet type: fgetc returns EOF outside the range 0 to 255, so an octet 0xFF in
  // the DER does not end the loop early.
  int c;
  while (pipe != nullptr && (c = std::fgetc(pipe)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// Returns a handler that holds no key, the state that the import and set_private calls below start
// from. The owner releases it at the end of the caller's scope.
zm::owned<zm_rsa_privkey_handler> empty_handler() {
  zm_rsa_privkey_handler* raw = nullptr;
  // EXPECT rather than ASSERT, here and in the other helpers: ASSERT_EQ returns without a value,
  // so it compiles only in functions that return void.
  EXPECT_EQ(ZM_new_RSA_privkey_handler(&raw), zm::k_ok);
  return zm::owned<zm_rsa_privkey_handler>(raw);
}

// The key of leaf.key in a handler, loaded through import_pkcs8. Most tests start here, so a break
// in the PKCS #8 import shows up in them as well.
zm::owned<zm_rsa_privkey_handler> leaf_handler() {
  auto handler = empty_handler();
  const bytes der = pkcs8_of(k_data / "leaf.key");
  EXPECT_FALSE(der.empty());
  EXPECT_EQ(handler->import_pkcs8(handler.get(), der.data(), static_cast<std::uint32_t>(der.size())),
            zm::k_ok);
  return handler;
}

// Signs with the two-call pattern of the interface: a null output asks for the size, and the
// second call fills a buffer of that size. The size variable is the capacity on the way in and the
// length written on the way out, hence the resize afterwards.
bytes sign(zm_rsa_privkey_handler* h, std::uint32_t mechanism, const bytes& digest) {
  std::uint32_t size = 0;
  EXPECT_EQ(h->sign(h, mechanism, digest.data(), static_cast<std::uint32_t>(digest.size()), nullptr, &size), zm::k_ok);
  bytes out(size);
  EXPECT_EQ(h->sign(h, mechanism, digest.data(), static_cast<std::uint32_t>(digest.size()), out.data(), &size), zm::k_ok);
  out.resize(size);
  return out;
}

// The eight components of a handler's key, big-endian.
std::vector<bytes> components(const zm_rsa_privkey_handler* h) {
  // The order is n, e, d, p, q, dp, dq, qinv, the same as the arguments of set_private. The tests
  // rely on it when they pick a component by index, such as 4 for q.
  static const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<bytes> out;
  for (const char* name : names) {
    // With a null pointer going in, the toolkit allocates the number and the caller has to free
    // it; the owner two lines down does that on each pass of the loop.
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(h->rsa, name, &raw), 1) << name;
    zm::owned<BIGNUM> number(raw);
    // BN_num_bytes counts no leading zero octets, so each component comes out at its shortest
    // length. The blob_size test adds up these lengths, and the comparisons between keys need no
    // normalising.
    bytes b(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), b.data());
    out.push_back(b);
  }
  return out;
}

// A view, not a copy: the vector must stay alive and keep its size while the blob is in use. The
// const_cast is there because the blob's data pointer is not const.
zm_blob blob(const bytes& b) { return {const_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(b.size())}; }

// An encoder whose root SEQUENCE has the two children the own form needs.
zm::owned<zm_encoder> form_encoder() {
  zm_encoder* raw = nullptr;
  EXPECT_EQ(ZM_new_encoder(32, 4096, &raw), zm::k_ok);
  zm::owned<zm_encoder> encoder(raw);
  // Path 0 is the root, 0x41 its first child and 0x81 its second; import_form uses the same three
  // paths to read the form back.
  static constexpr zm_der_item items[] = {
      {.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0},
      {.path = 0x41, .flags = 0x40002, .nested = nullptr, .nested_count = 0},
      {.path = 0x81, .flags = 0x8030, .nested = nullptr, .nested_count = 0},
  };
  // This local is not read again: write_root reaches the tree through encoder->root.
  zm_der_node* root = nullptr;
  EXPECT_EQ(encoder->build(encoder.get(), items, 3, &root), zm::k_ok);
  return encoder;
}

// Writes the whole tree below the encoder's root. The write call takes no capacity, so the buffer
// must be sized by compute_length first, with no change to the tree in between.
bytes write_root(zm_encoder* encoder) {
  const std::uint32_t size = encoder->compute_length(encoder, encoder->root);
  EXPECT_NE(size, 0u);
  bytes der(size);
  EXPECT_EQ(encoder->write(encoder, encoder->root, der.data()), zm::k_ok);
  return der;
}

// Reads the own form from DER (the caller's template: SEQUENCE { INTEGER, [0] ANY }).
zm_status import_form(zm_rsa_privkey_handler* h, zm_symkey_handler* wrapping, const bytes& der) {
  zm_parser* raw = nullptr;
  EXPECT_EQ(ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 32, 1024, &raw), zm::k_ok);
  zm::owned<zm_parser> parser(raw);
  static constexpr zm_der_item items[] = {
      {.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0},
      {.path = 0x41, .flags = 0x40002, .nested = nullptr, .nested_count = 0},
      {.path = 0x81, .flags = 0x10000, .nested = nullptr, .nested_count = 0},
  };
  // A decode failure is returned as it is, so the caller sees the status of whichever step refused
  // the form.
  if (const zm_status st = parser->decode(parser.get(), items, 3); st != zm::k_ok) return st;
  // The parser is released on return while the tests go on using the handler, so the imported key
  // must not depend on the parser's nodes.
  return h->import_private(h, wrapping, parser.get(), 0);
}

// A digest of the SHA-256 size. Its value is arbitrary, since signing takes a finished digest and
// not the message.
const bytes k_digest32(32, 0x5C);

// An exact comparison works because PKCS #1 v1.5 signatures have no random part: the same key,
// digest and mechanism give the same octets from both programs.
TEST(RsaPrivkey, SignsExactlyAsOpensslPkeyutl) {
  auto h = leaf_handler();
  // The process number in the name keeps test processes that run at the same time out of each
  // other's files.
  const fs::path dir = fs::temp_directory_path() / ("zm_rsa_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct row {
    std::uint32_t mechanism;
    const char* digest;
    std::size_t size;
  };
  for (const row& r : {row{zm::k_ckm_sha1_rsa_pkcs, "sha1", 20}, row{zm::k_ckm_sha256_rsa_pkcs, "sha256", 32},
                       row{zm::k_ckm_sha384_rsa_pkcs, "sha384", 48}, row{zm::k_ckm_sha512_rsa_pkcs, "sha512", 64},
                       row{zm::k_ckm_md5_rsa_pkcs, "md5", 16}}) {
    SCOPED_TRACE(r.digest);
    const bytes digest(r.size, 0xA7);
    write_file(dir / "digest", digest);
    const std::string command = "openssl pkeyutl -sign -inkey '" + (k_data / "leaf.key").string() +
                                "' -pkeyopt digest:" + r.digest + " -in '" + (dir / "digest").string() +
                                "' -out '" + (dir / "sig").string() + "'";
    // ASSERT matters here: the rows share one output file, so after a failed command the
    // comparison would read the signature of the row before.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(sign(h.get(), r.mechanism, digest), read_file(dir / "sig"));
  }
  fs::remove_all(dir);
}

// A digest whose length is not the mechanism's digest size (20 octets under SHA-256) is refused
// with the toolkit's status, as openssl pkeyutl refuses it, instead of being signed under a
// DigestInfo that no verifier would accept.
TEST(RsaPrivkey, DigestOfAnotherLengthIsRefused) {
  auto h = leaf_handler();
  const fs::path dir = fs::temp_directory_path() / ("zm_rsa_len_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct row {
    std::uint32_t mechanism;
    const char* digest;
    std::size_t size;
  };
  // Each row pairs a mechanism with a length that is not its own. Three of them are the size of
  // another digest (20 for SHA-1, 32 for SHA-256, 48 for SHA-384); the MD5 row is one octet over
  // its 16.
  for (const row& r : {row{zm::k_ckm_sha256_rsa_pkcs, "sha256", 20}, row{zm::k_ckm_sha1_rsa_pkcs, "sha1", 32},
                       row{zm::k_ckm_sha512_rsa_pkcs, "sha512", 48}, row{zm::k_ckm_md5_rsa_pkcs, "md5", 17}}) {
    SCOPED_TRACE(r.digest);
    const bytes digest(r.size, 0xA7);
    // 512 octets are more than the 256 of this key's signature, so the refusal cannot come from a
    // short buffer.
    std::uint8_t out[512];
    std::uint32_t len = sizeof out;
    // The low 16 bits hold the library's own code, and a reason from the toolkit may stand above
    // them. The mask compares the code without fixing the toolkit's reason.
    EXPECT_EQ(h->sign(h.get(), r.mechanism, digest.data(), static_cast<std::uint32_t>(digest.size()), out, &len) &
                  0xFFFF,
              zm::k_rsa_sign);
    write_file(dir / "digest", digest);
    const std::string command = "openssl pkeyutl -sign -inkey '" + (k_data / "leaf.key").string() +
                                "' -pkeyopt digest:" + r.digest + " -in '" + (dir / "digest").string() +
                                "' -out '" + (dir / "sig").string() + "' 2>/dev/null";
    // A non-zero exit is the expected result, which is why the command sends its error output to
    // /dev/null.
    EXPECT_NE(std::system(command.c_str()), 0);
  }
  fs::remove_all(dir);
}

TEST(RsaPrivkey, DecryptsWhatOpensslPkeyutlEncrypts) {
  auto h = leaf_handler();
  const fs::path dir = fs::temp_directory_path() / ("zm_rsa_enc_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The zero octet checks that the plaintext is measured by its length: PKCS #1 padding ends at
  // the first zero octet, and a later one belongs to the message.
  const bytes message = {'s', 'e', 'c', 'r', 'e', 't', 0x00, 0xFF};
  write_file(dir / "message", message);
  struct row {
    std::uint32_t mechanism;
    const char* padding;
  };
  // Both paddings are random, so the ciphertext cannot be compared, only what it decrypts to. No
  // OAEP digest is named to openssl, so the handler has to use the one that openssl takes by
  // default.
  for (const row& r : {row{zm::k_ckm_rsa_pkcs, "pkcs1"}, row{zm::k_ckm_rsa_pkcs_oaep, "oaep"}}) {
    SCOPED_TRACE(r.padding);
    const std::string command = "openssl pkeyutl -encrypt -inkey '" + (k_data / "leaf.key").string() +
                                "' -pkeyopt rsa_padding_mode:" + r.padding + " -in '" +
                                (dir / "message").string() + "' -out '" + (dir / "ct").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const bytes ct = read_file(dir / "ct");
    // 256 octets is the modulus size of this key, and no plaintext can be longer. The length goes
    // in as that capacity and comes back as 8 for this message.
    bytes out(256);
    std::uint32_t len = 256;
    ASSERT_EQ(h->decrypt(h.get(), r.mechanism, ct.data(), static_cast<std::uint32_t>(ct.size()), out.data(), &len),
              zm::k_ok);
    out.resize(len);
    EXPECT_EQ(out, message);
  }
  fs::remove_all(dir);
}

TEST(RsaPrivkey, EmptyHandlerAndSizeQueries) {
  auto h = empty_handler();
  std::uint8_t out[512];
  std::uint32_t len = sizeof out;
  auto encoder = form_encoder();
  zm_rsa_privkey_handler* copy = nullptr;
  // Without a key, the five operations that need one answer k_bad_state, although their other
  // arguments would do for a handler that holds a key.
  EXPECT_EQ(h->sign(h.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32.data(), 32, out, &len), zm::k_bad_state);
  EXPECT_EQ(h->decrypt(h.get(), zm::k_ckm_rsa_pkcs, out, 16, out, &len), zm::k_bad_state);
  EXPECT_EQ(h->export_private(h.get(), 0, nullptr, encoder.get(), 0), zm::k_bad_state);
  EXPECT_EQ(h->export_pkcs8(h.get(), encoder.get(), 0), zm::k_bad_state);
  EXPECT_EQ(h->duplicate(h.get(), &copy), zm::k_bad_state);
  // 40 is the fixed part of the size, with no key in the handler; the end of this test adds the
  // components to it.
  EXPECT_EQ(h->blob_size(h.get()), 40u);

  auto key = leaf_handler();
  len = 0;
  EXPECT_EQ(key->sign(key.get(), 0x1234, k_digest32.data(), 32, nullptr, &len), zm::k_ok);  // size first
  EXPECT_EQ(len, 256u);
  // One octet less than the 256 needed, the nearest size that must be refused.
  len = 255;
  EXPECT_EQ(key->sign(key.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32.data(), 32, out, &len), zm::k_buffer_too_small);
  // The length is set again because the calls also write to it. With enough room, the unknown
  // mechanism that the size query let through is now refused.
  len = sizeof out;
  EXPECT_EQ(key->sign(key.get(), 0x1234, k_digest32.data(), 32, out, &len), zm::k_unsupported_mechanism);
  EXPECT_EQ(key->sign(key.get(), zm::k_ckm_sha256_rsa_pkcs, nullptr, 32, out, &len), zm::k_bad_argument);
  EXPECT_EQ(key->decrypt(key.get(), 0x2, out, 256, out, &len), zm::k_unsupported_mechanism);
  // The expected size is the fixed 40 plus the shortest length of each of the eight components;
  // for this 2048-bit key, n alone adds 256.
  std::uint32_t expected = 40;
  for (const bytes& c : components(key.get())) expected += static_cast<std::uint32_t>(c.size());
  EXPECT_EQ(key->blob_size(key.get()), expected);
}

TEST(RsaPrivkey, SetPrivateNeedsEveryComponentAndAConsistentKey) {
  auto source = leaf_handler();
  const std::vector<bytes> c = components(source.get());
  // The blobs point into the vectors of c, so c has to outlive b and must not change.
  std::vector<zm_blob> b;
  for (const bytes& part : c) b.push_back(blob(part));

  // Here e and the five values after d are null pointers. A null pointer means that a component is
  // not given, and the answer is k_rsa_key_build; a blob that is given but has no data is
  // k_bad_argument, as the next test checks.
  auto only_nd = empty_handler();
  EXPECT_EQ(only_nd->set_private(only_nd.get(), &b[0], nullptr, &b[2], nullptr, nullptr, nullptr, nullptr, nullptr),
            zm::k_rsa_key_build);
  EXPECT_EQ(only_nd->rsa, nullptr);
  // n, e, d, p and q are enough to derive the other three, yet the call is refused: the handler
  // expects dp, dq and qinv from the caller.
  auto no_crt = empty_handler();
  EXPECT_EQ(no_crt->set_private(no_crt.get(), &b[0], &b[1], &b[2], &b[3], &b[4], nullptr, nullptr, nullptr),
            zm::k_rsa_key_build);

  // A q of another key: exactly 0x42f, no toolkit reason above it.
  auto other = empty_handler();
  const bytes other_der = pkcs8_of(k_data / "other_ca.key");
  ASSERT_EQ(other->import_pkcs8(other.get(), other_der.data(), static_cast<std::uint32_t>(other_der.size())), zm::k_ok);
  const std::vector<bytes> oc = components(other.get());
  // Index 4 is q. With the q of another key, n is no longer p times q, though each number taken
  // alone is well formed.
  zm_blob foreign_q = blob(oc[4]);
  auto mixed = empty_handler();
  EXPECT_EQ(mixed->set_private(mixed.get(), &b[0], &b[1], &b[2], &b[3], &foreign_q, &b[5], &b[6], &b[7]),
            zm::k_rsa_key_build);
  EXPECT_EQ(mixed->rsa, nullptr);

  auto whole = empty_handler();
  ASSERT_EQ(whole->set_private(whole.get(), &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]), zm::k_ok);
  // A handler takes one key: a second set_private is refused even when the components are the
  // same.
  EXPECT_EQ(whole->set_private(whole.get(), &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]), zm::k_bad_state);
  // Equal signatures show that the key built from components works as the imported one does.
  EXPECT_EQ(sign(whole.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32), sign(source.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32));
}

// A component given (not NULL) is read: its data must be there, whatever its length, and its
// length must fit the toolkit's int. Each case replaces one component of a consistent key.
TEST(RsaPrivkey, SetPrivateRefusesAGivenComponentItCannotRead) {
  auto source = leaf_handler();
  const std::vector<bytes> c = components(source.get());
  struct row {
    const char* name;
    std::size_t component;  // n, e, d, p, q, dp, dq, qinv
    bool null_data;
    std::uint32_t extra_length;  // added to the component's own length
  };
  const row rows[] = {
      {"n without data", 0, true, 0},
      {"e with NULL data and length 3", 1, true, 3},
      {"e as {NULL, 0}", 1, true, 0},
      {"p as {NULL, 0}", 3, true, 0},
      {"q as {NULL, 0}", 4, true, 0},
      {"dp as {NULL, 0}", 5, true, 0},
      {"dq as {NULL, 0}", 6, true, 0},
      {"qinv as {NULL, 0}", 7, true, 0},
      // Masked to 31 bits these lengths would be the component's own, and the key would be set.
      {"n longer than INT_MAX", 0, false, 0x80000000u},
      {"d longer than INT_MAX", 2, false, 0x80000000u},
      {"qinv longer than INT_MAX", 7, false, 0x80000000u},
  };
  for (const row& r : rows) {
    // The blobs are made afresh for each row, so that a change made for one row does not reach the
    // next.
    std::vector<zm_blob> b;
    for (const bytes& part : c) b.push_back(blob(part));
    // In a null row extra_length is the whole length, so the second row is {NULL, 3}. Otherwise it
    // is added: for n, 256 + 0x80000000 is 0x80000100, which an int cannot hold and which masked
    // to 31 bits would be 256 again.
    if (r.null_data) b[r.component] = {nullptr, r.extra_length};
    else b[r.component].length += r.extra_length;
    auto h = empty_handler();
    // The data behind the blobs is no longer than the component itself, so an oversized length has
    // to be refused before anything is read.
    EXPECT_EQ(h->set_private(h.get(), &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]),
              zm::k_bad_argument)
        << r.name;
    EXPECT_EQ(h->rsa, nullptr) << r.name;
  }
}

TEST(RsaPrivkey, Pkcs8BothWaysWithOpenssl) {
  auto h = leaf_handler();
  // Already holding a key: the input is parsed, then refused.
  const bytes der = pkcs8_of(k_data / "leaf.key");
  EXPECT_EQ(h->import_pkcs8(h.get(), der.data(), static_cast<std::uint32_t>(der.size())), zm::k_bad_state);

  zm_encoder* raw = nullptr;
  ASSERT_EQ(ZM_new_encoder(16, 4096, &raw), zm::k_ok);
  zm::owned<zm_encoder> encoder(raw);
  // The root SEQUENCE is all that the caller builds; export_pkcs8 puts the version, the algorithm
  // and the private key below it.
  static constexpr zm_der_item root_item[] = {{.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0}};
  zm_der_node* root = nullptr;
  ASSERT_EQ(encoder->build(encoder.get(), root_item, 1, &root), zm::k_ok);
  ASSERT_EQ(h->export_pkcs8(h.get(), encoder.get(), 0), zm::k_ok);
  const bytes ours = write_root(encoder.get());
  // What must follow the outer header: version 0, the algorithm, and the start of the OCTET
  // STRING. The algorithm's length 0x0B is 11, just the identifier's 2 + 9 octets; NULL parameters
  // would make it 13.
  const bytes head = {0x02, 0x01, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48,
                      0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x04, 0x82};
  // The 4 is the outer header, 30 82 and two length octets. The check comes first because the
  // iterators below reach 4 + head.size() octets into the vector.
  ASSERT_GT(ours.size(), 4 + head.size());
  EXPECT_EQ(ours[0], 0x30);
  EXPECT_EQ(ours[1], 0x82);
  EXPECT_EQ(bytes(ours.begin() + 4, ours.begin() + 4 + static_cast<std::ptrdiff_t>(head.size())), head);

  // openssl reads it as the same key.
  const fs::path dir = fs::temp_directory_path() / ("zm_pkcs8_" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_file(dir / "ours.der", ours);
  // Both keys go through openssl pkey to DER, so the files differ only if the keys do. The &&
  // makes a failure of either command fail the check.
  const std::string check = "openssl pkey -inform DER -in '" + (dir / "ours.der").string() +
                            "' -outform DER -out '" + (dir / "back.der").string() + "' && openssl pkey -in '" +
                            (k_data / "leaf.key").string() + "' -outform DER -out '" + (dir / "orig.der").string() + "'";
  ASSERT_EQ(std::system(check.c_str()), 0);
  EXPECT_EQ(read_file(dir / "back.der"), read_file(dir / "orig.der"));
  // ... and the form without parameters reads back here.
  auto again = empty_handler();
  EXPECT_EQ(again->import_pkcs8(again.get(), ours.data(), static_cast<std::uint32_t>(ours.size())), zm::k_ok);
  fs::remove_all(dir);

  // An EC key is not rsaEncryption.
  const bytes ec = pkcs8_of(k_data / "leaf_ec.key");
  auto ec_handler = empty_handler();
  EXPECT_EQ(ec_handler->import_pkcs8(ec_handler.get(), ec.data(), static_cast<std::uint32_t>(ec.size())), zm::k_pkcs8_not_rsa);
}

TEST(RsaPrivkey, Pkcs8PrivateKeyThatCannotBeDecodedInPlace) {
  // PrivateKeyInfo { 0, rsaEncryption, privateKey } with an empty, then a segmented, privateKey.
  const bytes algorithm = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  auto info = [&](const bytes& private_key) {
    bytes body = {0x02, 0x01, 0x00};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    body.insert(body.end(), private_key.begin(), private_key.end());
    // The length is taken before the header is inserted, so it counts the body alone. One length
    // octet is enough below 128: the bodies here are 3 + 13 octets plus a private key of 2, 10 or
    // 5, so 18, 26 or 21.
    body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
    return body;
  };
  struct row {
    const char* name;
    bytes private_key;
    zm_status status;
  };
  // The segmented value is a constructed OCTET STRING (0x24) of two pieces, so its contents are
  // not one run of octets that could be parsed where they lie. In the last row the inner SEQUENCE
  // claims 16 octets while one is left in the OCTET STRING.
  const row rows[] = {
      {"empty", {0x04, 0x00}, zm::k_der_missing},
      {"segmented", {0x24, 0x08, 0x04, 0x02, 0x30, 0x00, 0x04, 0x02, 0x02, 0x00}, zm::k_der_wrong_type},
      {"inner runs past it", {0x04, 0x03, 0x30, 0x10, 0x02}, zm::k_der_no_length},
  };
  for (const row& r : rows) {
    const bytes der = info(r.private_key);
    auto h = empty_handler();
    EXPECT_EQ(h->import_pkcs8(h.get(), der.data(), static_cast<std::uint32_t>(der.size())), r.status) << r.name;
  }
}

TEST(RsaPrivkey, OwnFormPlainAndWrapped) {
  auto h = leaf_handler();
  const std::vector<bytes> expected = components(h.get());

  auto plain_encoder = form_encoder();
  // Mechanism 0 with no wrapping key selects the plain form.
  ASSERT_EQ(h->export_private(h.get(), 0, nullptr, plain_encoder.get(), 0), zm::k_ok);
  const bytes plain = write_root(plain_encoder.get());
  auto from_plain = empty_handler();
  ASSERT_EQ(import_form(from_plain.get(), nullptr, plain), zm::k_ok);
  EXPECT_EQ(components(from_plain.get()), expected);

  zm_symkey_handler* raw = nullptr;
  ASSERT_EQ(ZM_new_symkey_handler(0x1080, &raw), zm::k_ok);
  zm::owned<zm_symkey_handler> aes(raw);
  ASSERT_EQ(aes->generate_key(aes.get(), 32), zm::k_ok);
  // Two encoders for the same key and the same wrapping key, so that a difference between the
  // outputs comes from the encryption and not from the input.
  auto first = form_encoder(), second = form_encoder();
  ASSERT_EQ(h->export_private(h.get(), 0x1082, aes.get(), first.get(), 0), zm::k_ok);
  ASSERT_EQ(h->export_private(h.get(), 0x1082, aes.get(), second.get(), 0), zm::k_ok);
  const bytes a = write_root(first.get()), b = write_root(second.get());
  EXPECT_NE(a, b);  // a fresh IV each time
  // The encrypted parts: A1, then INTEGER 10 82 and a 16-byte IV.
  const bytes marker = {0x02, 0x02, 0x10, 0x82, 0x04, 0x10};
  // A search rather than a fixed offset, because the position depends on how many octets the
  // lengths before it take.
  EXPECT_NE(std::search(a.begin(), a.end(), marker.begin(), marker.end()), a.end());
  // Both forms must open with the same symmetric key: each carries its own IV, so the importer
  // needs nothing else from the export.
  for (const bytes* form : {&a, &b}) {
    auto back = empty_handler();
    ASSERT_EQ(import_form(back.get(), aes.get(), *form), zm::k_ok);
    EXPECT_EQ(components(back.get()), expected);
  }
  auto no_key = empty_handler();
  // A wrapped form without a wrapping key is refused, not read as if it were plain.
  EXPECT_EQ(import_form(no_key.get(), nullptr, a), zm::k_bad_argument);

  // A key-generation mechanism is not a CBC one.
  auto third = form_encoder();
  EXPECT_EQ(h->export_private(h.get(), 0x1080, aes.get(), third.get(), 0), zm::k_unsupported_mechanism);
}

TEST(RsaPrivkey, DuplicateAndGeneration) {
  auto h = leaf_handler();
  zm_rsa_privkey_handler* raw = nullptr;
  // The copy is a separate handler with its own owner, so it and the original are each released
  // once.
  ASSERT_EQ(h->duplicate(h.get(), &raw), zm::k_ok);
  zm::owned<zm_rsa_privkey_handler> copy(raw);
  EXPECT_EQ(components(copy.get()), components(h.get()));
  EXPECT_EQ(sign(copy.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32), sign(h.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32));

  for (std::uint32_t bits : {1024u, 2048u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    zm_rsa_pubkey_handler* pub = nullptr;
    zm_rsa_privkey_handler* priv = nullptr;
    ASSERT_EQ(ZM_generate_RSA_keys(bits, 65537, &pub, &priv), zm::k_ok);
    zm::owned<zm_rsa_pubkey_handler> public_handler(pub);
    zm::owned<zm_rsa_privkey_handler> private_handler(priv);
    // The handler's size is in octets: 1024 bits give 128, and 4096 give 512.
    EXPECT_EQ(public_handler->size, bits / 8);
    // The two halves hold different toolkit objects. This is what lets the private handler be
    // released below while the public one still verifies.
    EXPECT_NE(static_cast<void*>(public_handler->rsa), static_cast<void*>(private_handler->rsa));
    // EVP_PKEY_check tests the components against each other, which a signature that verifies
    // would not show for each of them.
    zm::owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, private_handler->rsa, nullptr));
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    const bytes signature = sign(private_handler.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32);
    private_handler.reset();  // the public half stands alone
    EXPECT_EQ(public_handler->verify(public_handler.get(), zm::k_ckm_sha256_rsa_pkcs, k_digest32.data(), 32,
                                     signature.data(), static_cast<std::uint32_t>(signature.size())),
              zm::k_ok);
  }

  // Bit counts the toolkit's int cannot hold are refused, not masked into another key size
  // (0x80000400 would be 1024); the toolkit saw nothing, so no reason of its own is above.
  for (std::uint32_t bits : {0x80000000u, 0x80000400u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bits);
    zm_rsa_pubkey_handler* pub = nullptr;
    zm_rsa_privkey_handler* priv = nullptr;
    EXPECT_EQ(ZM_generate_RSA_keys(bits, 65537, &pub, &priv), zm::k_rsa_keygen);
    // The owners are taken before the null checks, so that handlers returned against expectation
    // are still released when the test fails.
    const zm::owned<zm_rsa_pubkey_handler> public_handler(pub);
    const zm::owned<zm_rsa_privkey_handler> private_handler(priv);
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(priv, nullptr);
  }
}

}  // namespace
