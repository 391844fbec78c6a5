// The key importers on arbitrary octets: a PKCS #8 PrivateKeyInfo into the RSA private-key handler,
// the library's own private-key form (plain, or wrapped under a fixed AES key), and a symmetric
// key, plain or wrapped. Whatever imports is then used once: a key that came in must work or fail
// cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zm/der/der_parser.h"
#include "zm/keys/rsa_privkey.h"
#include "zm/keys/symkey.h"

namespace {

constexpr zm_der_item k_form[] = {
    {.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0},
    {.path = 0x41, .flags = 0x40002, .nested = nullptr, .nested_count = 0},
    {.path = 0x81, .flags = 0x10000, .nested = nullptr, .nested_count = 0},
};
constexpr zm_der_item k_key_alternatives[] = {
    {.path = 0, .flags = 0x100004, .nested = nullptr, .nested_count = 0},
    {.path = 0, .flags = 0x180030, .nested = nullptr, .nested_count = 0},
};
constexpr zm_der_item k_symkey_record[] = {
    {.path = 0, .flags = 0x30, .nested = nullptr, .nested_count = 0},
    {.path = 0x41, .flags = 0x40002, .nested = nullptr, .nested_count = 0},
    {.path = 0x81, .flags = 0x100000, .nested = k_key_alternatives, .nested_count = 2},
};

zm::owned<zm_symkey_handler> fixed_aes() {
  // A plain AES-256 key record: 30 29 02 02 10 80 04 20 <32 x 0x11>.
  static std::vector<std::uint8_t> record = [] {
    std::vector<std::uint8_t> r = {0x30, 0x28, 0x02, 0x02, 0x10, 0x80, 0x04, 0x20};
    r.resize(r.size() + 32, 0x11);
    return r;
  }();
  zm_symkey_handler* raw = nullptr;
  ZM_new_symkey_handler(0xFFFFFFFF, &raw);
  zm::owned<zm_symkey_handler> handler(raw);
  zm_parser* parser = nullptr;
  if (ZM_new_parser(record.data(), static_cast<std::uint32_t>(record.size()), 8, 64, &parser) == 0) {
    if (parser->decode(parser, k_symkey_record, 3) == 0) handler->import_key(handler.get(), nullptr, parser, 0);
    ZM_release_parser(parser);
  }
  return handler;
}

void use_private(zm_rsa_privkey_handler* handler) {
  if (handler->rsa == nullptr) return;
  std::uint8_t digest[32] = {1};
  std::uint8_t out[1024];
  std::uint32_t len = sizeof out;
  handler->sign(handler, 0x40, digest, sizeof digest, out, &len);
}

void run_pkcs8(const std::uint8_t* data, std::uint32_t size) {
  zm_rsa_privkey_handler* raw = nullptr;
  if (ZM_new_RSA_privkey_handler(&raw) != 0) return;
  zm::owned<zm_rsa_privkey_handler> handler(raw);
  if (handler->import_pkcs8(handler.get(), data, size) == 0) use_private(handler.get());
}

void run_own_form(const std::uint8_t* data, std::uint32_t size, zm_symkey_handler* wrapping) {
  zm_parser* raw_parser = nullptr;
  if (ZM_new_parser(data, size, 32, 256, &raw_parser) != 0) return;
  zm::owned<zm_parser> parser(raw_parser);
  if (parser->decode(parser.get(), k_form, 3) != 0) return;
  zm_rsa_privkey_handler* raw = nullptr;
  if (ZM_new_RSA_privkey_handler(&raw) != 0) return;
  zm::owned<zm_rsa_privkey_handler> handler(raw);
  if (handler->import_private(handler.get(), wrapping, parser.get(), 0) == 0) use_private(handler.get());
}

void run_symkey(const std::uint8_t* data, std::uint32_t size, zm_symkey_handler* wrapping) {
  zm_parser* raw_parser = nullptr;
  if (ZM_new_parser(data, size, 16, 128, &raw_parser) != 0) return;
  zm::owned<zm_parser> parser(raw_parser);
  if (parser->decode(parser.get(), k_symkey_record, 3) != 0) return;
  zm_symkey_handler* raw = nullptr;
  if (ZM_new_symkey_handler(0xFFFFFFFF, &raw) != 0) return;
  zm::owned<zm_symkey_handler> handler(raw);
  if (handler->import_key(handler.get(), wrapping, parser.get(), 0) != 0) return;
  // The imported key with each cipher: refused or working, never read past its end.
  std::uint8_t iv_bytes[16] = {0};
  zm_blob iv{iv_bytes, 8};
  zm_blob iv16{iv_bytes, 16};
  std::uint8_t in[20] = {0}, out[64];
  for (const std::uint32_t mechanism : {0x102u, 0x133u, 0x1082u}) {
    if (handler->encrypt_init(handler.get(), mechanism, mechanism == 0x1082 ? &iv16 : &iv) != 0) continue;
    std::uint32_t len = sizeof out;
    handler->encrypt(handler.get(), in, sizeof in, out, &len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zm::owned<zm_symkey_handler> wrapping = fixed_aes();
  if (size > (1u << 20)) return 0;
  // A heap copy of exactly the input's octets, so that any overread is seen.
  std::vector<std::uint8_t> copy(data, data + size);
  const auto n = static_cast<std::uint32_t>(size);
  run_pkcs8(copy.data(), n);
  run_own_form(copy.data(), n, nullptr);
  run_own_form(copy.data(), n, wrapping.get());
  run_symkey(copy.data(), n, nullptr);
  run_symkey(copy.data(), n, wrapping.get());
  return 0;
}
