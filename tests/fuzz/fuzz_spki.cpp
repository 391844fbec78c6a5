// The key and digest decoders on arbitrary octets: ZMIX_pubkey_parser followed by a signature
// check with what it parsed, ZM_parse_digest_info with its getters' results touched, and the RSA
// handler's import of its own public-key form followed by a verification and both exports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "zm/der/der_encoder.h"
#include "zm/keys/digest_info.h"
#include "zm/keys/mechanism.h"
#include "zm/x509/pubkey.h"
#include "zm/keys/rsa_pubkey.h"

namespace {

// Reads every octet of a value a getter handed out, so that the sanitizer sees a bad range.
void touch(const void* p, std::uint32_t n) {
  const auto* octets = static_cast<const volatile std::uint8_t*>(p);
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; p != nullptr && i < n; ++i) sum ^= octets[i];
  (void)sum;
}

void run_spki(const std::uint8_t* data, std::uint32_t size) {
  zmix_pubkey* key = nullptr;
  if (ZMIX_pubkey_parser(data, size, &key) != 0) return;
  const zm::owned<zmix_pubkey> owner(key);
  touch(key->algorithm->value, key->algorithm->value_size * 4);
  // A signature of the key's own octets: it fails to verify, and must do so cleanly, twice (the
  // second time with the key that the first kept).
  zm_der_node* signature = key->key;
  for (int i = 0; i < 2; ++i) {
    zm_verify_signed_der(key->parser->root, key->parser->root, zm::k_ckm_sha256, signature);
  }
}

void run_digest_info(const std::uint8_t* data, std::uint32_t size) {
  zm_parser* parser = nullptr;
  if (ZM_parse_digest_info(data, size, &parser) != 0) return;
  const zm::owned<zm_parser> owner(parser);
  const zm_der_node* algorithm = parser->navigate(parser->root, zm::k_digest_info_algorithm_path);
  const zm_der_node* digest = parser->navigate(parser->root, zm::k_digest_info_digest_path);
  if (algorithm != nullptr) touch(algorithm->value, algorithm->value_size * 4);
  if (digest != nullptr) touch(digest->value, digest->value_size);
}

// SEQUENCE { version INTEGER, body ANY }: the body is left whole to import_public.
constexpr zm_der_item k_own_form_outer[] = {
    zm::der_item(zm::k_path_here, zm::k_tag_sequence),
    zm::der_item(zm::k_path_first_child, zm::k_integer_more),
    zm::der_item(zm::k_path_next, zm::k_any),
};

void run_own_form(const std::uint8_t* data, std::uint32_t size) {
  zm_parser* parser = nullptr;
  if (ZM_new_parser(data, size, 8, 64, &parser) != 0) return;
  const zm::owned<zm_parser> parser_owner(parser);
  zm_rsa_pubkey_handler* handler = nullptr;
  if (parser->decode(parser, k_own_form_outer, 3) != 0 ||
      ZM_new_RSA_pubkey_handler(&handler) != 0) {
    return;
  }
  const zm::owned<zm_rsa_pubkey_handler> handler_owner(handler);
  if (handler->import_public(handler, parser, 0) == 0) {
    const std::uint8_t digest[32] = {};
    const std::uint8_t signature[1] = {0x01};
    handler->verify(handler, zm::k_ckm_sha256_rsa_pkcs, digest, sizeof digest, signature, 1);
    handler->blob_size(handler);
    zm_encoder* encoder = nullptr;
    if (ZM_new_encoder(8, 64, &encoder) == 0) {
      const zm::owned<zm_encoder> encoder_owner(encoder);
      zm_der_node* root = nullptr;
      constexpr zm_der_item k_spki_root[] = {zm::der_item(zm::k_path_here, zm::k_tag_sequence)};
      if (encoder->build(encoder, k_spki_root, 1, &root) == 0 &&
          handler->export_spki(handler, encoder, 0) == 0) {
        const std::uint32_t n = encoder->compute_length(encoder, root);
        if (n != 0) {
          std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
          encoder->write(encoder, root, out.get());
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 16) return 0;
  // A copy of exactly the input's size: a read past it is reported, not hidden by slack.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const auto n = static_cast<std::uint32_t>(size);
  run_spki(copy.get(), n);
  run_digest_info(copy.get(), n);
  run_own_form(copy.get(), n);
  return 0;
}
