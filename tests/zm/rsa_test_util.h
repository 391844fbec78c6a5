// Helpers shared by the RSA public-key handler's tests: an encoder to build into, and the
// SubjectPublicKeyInfo a handler exports, as DER.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zm/der/der_encoder.h"
#include "zm/keys/rsa_pubkey.h"

namespace rsa_test {

using bytes = std::vector<std::uint8_t>;

// A fresh encoder whose root is a SEQUENCE with no children yet.
inline zm::owned<zm_encoder> encoder_with_root() {
  zm_encoder* made = nullptr;
  EXPECT_EQ(ZM_new_encoder(8, 64, &made), 0);
  zm::owned<zm_encoder> encoder(made);
  if (encoder == nullptr) return nullptr;
  const zm_der_item root_item[] = {zm::der_item(zm::k_path_here, zm::k_tag_sequence)};
  zm_der_node* root = nullptr;
  EXPECT_EQ(encoder->build(encoder.get(), root_item, 1, &root), 0);
  return encoder;
}

// The DER of the encoder's whole tree.
inline bytes write_tree(zm_encoder* encoder) {
  const std::uint32_t size = encoder->compute_length(encoder, encoder->root);
  bytes der(size);
  EXPECT_EQ(encoder->write(encoder, encoder->root, der.data()), 0);
  return der;
}

// The SubjectPublicKeyInfo the handler builds at the root of a fresh encoder; empty when the
// export fails.
inline bytes export_spki_der(zm_rsa_pubkey_handler* handler) {
  const zm::owned<zm_encoder> encoder = encoder_with_root();
  if (encoder == nullptr) return {};
  const zm_status s = handler->export_spki(handler, encoder.get(), 0);
  EXPECT_EQ(s, 0);
  return s == 0 ? write_tree(encoder.get()) : bytes{};
}

}  // namespace rsa_test
