// What the private-key handler's three files share: rsa_privkey.cpp (the handler: its key, signing,
// decryption, copies, ZM_generate_RSA_keys), rsa_privkey_form.cpp (the library's own private-key
// form) and rsa_privkey_pkcs8.cpp (PKCS #8 PrivateKeyInfo). Internal to the key layer.
#pragma once
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "zm/core/owner.h"
#include "zm/core/secret.h"
#include "zm/core/status.h"
#include "zm/keys/rsa_privkey.h"

namespace zm {

// The eight components in their RFC 8017 order.
enum component : std::size_t { k_n, k_e, k_d, k_p, k_q, k_dp, k_dq, k_qinv, k_component_count };

using components = std::array<owned<BIGNUM>, k_component_count>;

// Copies of the key's components; a component the key does not hold stays NULL.
components components_of(const EVP_PKEY* key) noexcept;

// Components read from a form: plain ones point into the parser's input, decrypted ones into
// their own wiping buffers.
struct read_parts {
  std::array<zm_blob, k_component_count> blobs{};
  std::array<bool, k_component_count> present{};
  std::array<secret_bytes, k_component_count> decrypted;

  void set(component c, const zm_blob& blob) noexcept {
    blobs[c] = blob;
    present[c] = true;
  }
  void set_decrypted(component c) noexcept {
    blobs[c] = {decrypted[c].data(), static_cast<std::uint32_t>(decrypted[c].size())};
    present[c] = true;
  }
  const zm_blob* get(component c) const noexcept { return present[c] ? &blobs[c] : nullptr; }
};

// Sets the handler's key from the parts read, through set_private and its key check.
zm_status set_from(zm_rsa_privkey_handler* handler, const read_parts& parts) noexcept;

// The slots of the two forms, in the handler's template.
zm_status rsa_export_private(zm_rsa_privkey_handler* handler, std::uint32_t mechanism,
                             zm_symkey_handler* wrapping, zm_encoder* encoder,
                             zm_der_path path) noexcept;
zm_status rsa_import_private(zm_rsa_privkey_handler* handler, zm_symkey_handler* wrapping,
                             zm_parser* parser, zm_der_path path) noexcept;
zm_status rsa_import_pkcs8(zm_rsa_privkey_handler* handler, const std::uint8_t* der,
                           std::uint32_t length) noexcept;
zm_status rsa_export_pkcs8(zm_rsa_privkey_handler* handler, zm_encoder* encoder,
                           zm_der_path path) noexcept;

}  // namespace zm
