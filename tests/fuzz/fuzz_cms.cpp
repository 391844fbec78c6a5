// ZM_cms_parse_signed_data on arbitrary octets, and every operation of what parses. The message
// sits in a heap copy of exactly the input's size: the signature checks write into the buffer
// (and must leave it as they found it), and the sanitizer sees any access past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zm/cms/sd_parser.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/certificate.h"

namespace {

// Signers beyond these are left alone: each one costs a certificate search.
constexpr std::uint32_t k_max_signers = 8;

// Reads every octet of a node's value, as a caller would.
void touch(const zm_der_node* n) {
  if (n == nullptr || n->value == nullptr) return;
  const auto* v = static_cast<const volatile std::uint8_t*>(n->value);
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < n->value_size; ++i) sum ^= v[i];
  (void)sum;
}

void touch_id(const zm_cms_signer_id* id) {
  if (id->issuer != nullptr && id->issuer->normalized != nullptr) {
    volatile std::size_t n = std::strlen(id->issuer->normalized);
    (void)n;
  }
  touch(id->serial);
  touch(id->subject_key_id);
}

// A handler with the certificate's RSA key, when it has one that the handler takes.
zm::owned<zm_rsa_pubkey_handler> handler_for(const zm_certificate* c) {
  const zm_der_node* key = c->spki->first_child != nullptr ? c->spki->first_child->next : nullptr;
  const zm_der_node* rsa = key != nullptr ? key->first_child : nullptr;
  const zm_der_node* n = rsa != nullptr ? rsa->first_child : nullptr;
  const zm_der_node* e = n != nullptr ? n->next : nullptr;
  if (e == nullptr || n->value == nullptr || e->value == nullptr || n->value_size == 0 ||
      e->value_size == 0) {
    return nullptr;
  }
  zm_rsa_pubkey_handler* raw = nullptr;
  if (ZM_new_RSA_pubkey_handler(&raw) != 0) return nullptr;
  zm::owned<zm_rsa_pubkey_handler> handler(raw);
  const zm_blob modulus{static_cast<std::uint8_t*>(n->value), n->value_size};
  const zm_blob exponent{static_cast<std::uint8_t*>(e->value), e->value_size};
  if (handler->set_public(handler.get(), &modulus, &exponent) != 0) return nullptr;
  return handler;
}

void exercise_signer(zm_cms_sd_parser* sd, std::uint32_t index, const std::uint8_t* original,
                     const std::uint8_t* buffer, std::size_t size) {
  zm_cms_signer_id* id = nullptr;
  zm_certificate* raw = nullptr;
  if (sd->get_signer_id(sd, index, &id) == 0) {
    touch_id(id);
    sd->find_signer_cert(sd, id, &raw);
  }
  const zm::owned<zm_certificate> certificate(raw);
  sd->verify_signer(sd, index, certificate != nullptr ? certificate->spki : nullptr);
  if (certificate != nullptr) {
    if (const auto handler = handler_for(certificate.get())) {
      sd->verify_signer_with_handler(sd, index, handler.get());
    }
  }
  // The checks turn one identifier octet into the SET tag and back.
  if (std::memcmp(original, buffer, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const auto length = static_cast<std::uint32_t>(size);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(buffer.get(), data, size);
  (void)ZM_cms_discover(buffer.get(), length);
  zm_cms_sd_parser* raw = nullptr;
  if (ZM_cms_parse_signed_data(buffer.get(), length, &raw) != 0) return 0;
  const zm::owned<zm_cms_sd_parser> sd(raw);
  const std::uint32_t signers = sd->signer_count < k_max_signers ? sd->signer_count : k_max_signers;
  // One past the last signer too: it must be refused.
  for (std::uint32_t i = 0; i <= signers; ++i) {
    exercise_signer(sd.get(), i, data, buffer.get(), size);
  }
  // Twice: the second run finds the attribute values the first decoded.
  for (int round = 0; round < 2; ++round) {
    sd->verify_embedded_content(sd.get());
    sd->verify_content(sd.get(), data, length);
  }
  return 0;
}
