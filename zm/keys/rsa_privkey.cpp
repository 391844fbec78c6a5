#include "zm/keys/rsa_privkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>

#include "zm/core/object.h"
#include "zm/core/ossl.h"
#include "zm/core/secret.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/rsa_privkey_parts.h"

namespace zm {
namespace {

// The largest length or count the toolkit's int parameters take.
constexpr std::uint32_t k_int_max = static_cast<std::uint32_t>(INT_MAX);

// The toolkit's names for the components, in their order.
constexpr const char* k_param_names[k_component_count] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

// A key pair object from the components; NULL with the toolkit's error queued.
owned<EVP_PKEY> key_from_components(const components& numbers) noexcept {
  owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder) return nullptr;
  for (std::size_t i = 0; i < k_component_count; ++i) {
    if (numbers[i] && OSSL_PARAM_BLD_push_BN(builder.get(), k_param_names[i], numbers[i].get()) != 1)
      return nullptr;
  }
  owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  const int result = EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get());
  owned<EVP_PKEY> key(made);  // what a failing call left behind is freed too
  if (result != 1) return nullptr;
  return key;
}

const EVP_MD* signature_digest(std::uint32_t mechanism) noexcept {
  switch (mechanism) {
    case k_ckm_md5_rsa_pkcs: return EVP_md5();
    case k_ckm_sha1_rsa_pkcs: return EVP_sha1();
    case k_ckm_sha256_rsa_pkcs: return EVP_sha256();
    case k_ckm_sha384_rsa_pkcs: return EVP_sha384();
    case k_ckm_sha512_rsa_pkcs: return EVP_sha512();
    default: return nullptr;
  }
}

std::uint32_t key_size(const zm_rsa_privkey_handler* handler) noexcept {
  return static_cast<std::uint32_t>(EVP_PKEY_get_size(handler->rsa));
}

zm_status rsa_sign(zm_rsa_privkey_handler* handler, std::uint32_t mechanism,
                   const std::uint8_t* digest, std::uint32_t digest_length,
                   std::uint8_t* signature, std::uint32_t* signature_length) noexcept {
  if (handler == nullptr || digest == nullptr || signature_length == nullptr)
    return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  const std::uint32_t k = key_size(handler);
  if (signature == nullptr) {
    *signature_length = k;
    return k_ok;
  }
  if (*signature_length < k) return make_status(k_buffer_too_small);
  const EVP_MD* md = signature_digest(mechanism);
  if (md == nullptr) return make_status(k_unsupported_mechanism);
  ERR_clear_error();
  // With the signature digest set the toolkit builds the DigestInfo and pads it (RFC 8017 9.2).
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, handler->rsa, nullptr));
  std::size_t written = *signature_length;
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), md) != 1 ||
      EVP_PKEY_sign(context.get(), signature, &written, digest, digest_length) != 1)
    return toolkit_status(k_rsa_sign);
  *signature_length = static_cast<std::uint32_t>(written);
  return k_ok;
}

zm_status rsa_decrypt(zm_rsa_privkey_handler* handler, std::uint32_t mechanism,
                      const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* out_length) noexcept {
  if (handler == nullptr || data == nullptr || out_length == nullptr)
    return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  const std::uint32_t k = key_size(handler);
  if (out == nullptr) {
    *out_length = k;
    return k_ok;
  }
  if (*out_length < k) return make_status(k_buffer_too_small);
  int padding = 0;
  switch (mechanism) {
    case k_ckm_rsa_pkcs: padding = RSA_PKCS1_PADDING; break;
    case k_ckm_rsa_x_509: padding = RSA_NO_PADDING; break;
    case k_ckm_rsa_pkcs_oaep: padding = RSA_PKCS1_OAEP_PADDING; break;
    default: return make_status(k_unsupported_mechanism);
  }
  ERR_clear_error();
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, handler->rsa, nullptr));
  std::size_t written = *out_length;
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1 ||
      EVP_PKEY_decrypt(context.get(), out, &written, data, length) != 1)
    return toolkit_status(k_rsa_decrypt);
  *out_length = static_cast<std::uint32_t>(written);
  return k_ok;
}
zm_status rsa_set_private(zm_rsa_privkey_handler* handler, const zm_blob* n, const zm_blob* e,
                          const zm_blob* d, const zm_blob* p, const zm_blob* q, const zm_blob* dp,
                          const zm_blob* dq, const zm_blob* qinv) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  const zm_blob* given[k_component_count] = {n, e, d, p, q, dp, dq, qinv};
  if (n == nullptr || d == nullptr) return make_status(k_bad_argument);
  // Only a NULL component is absent. One that is given is read, so its octets must be there
  // (an empty one's too), in a length that the toolkit's int can hold.
  for (const zm_blob* blob : given) {
    if (blob != nullptr && (blob->data == nullptr || blob->length > k_int_max))
      return make_status(k_bad_argument);
  }
  if (handler->rsa != nullptr) return make_status(k_bad_state);
  // The toolkit would take a key of n, e and d alone and sign without the CRT parts; keys of this
  // library always carry all eight, so a missing one is refused here.
  for (const zm_blob* blob : given) {
    if (blob == nullptr) return make_status(k_rsa_key_build);
  }
  ERR_clear_error();
  components numbers;
  for (std::size_t i = 0; i < k_component_count; ++i) {
    numbers[i].reset(BN_bin2bn(given[i]->data, static_cast<int>(given[i]->length), nullptr));
    if (!numbers[i]) return toolkit_status(k_rsa_key_build);
    BN_set_flags(numbers[i].get(), BN_FLG_CONSTTIME);
  }
  owned<EVP_PKEY> key = key_from_components(numbers);
  if (!key) return toolkit_status(k_rsa_key_build);
  // The full check: EVP_PKEY_private_check alone would pass a q that does not belong to the key.
  owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    ERR_clear_error();
    return make_status(k_rsa_key_build);
  }
  handler->rsa = key.release();
  return k_ok;
}

zm_status rsa_dup_private(zm_rsa_privkey_handler* handler, zm_rsa_privkey_handler** out) noexcept {
  if (handler == nullptr || out == nullptr) return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  ERR_clear_error();
  owned<EVP_PKEY> copy(EVP_PKEY_dup(handler->rsa));
  if (!copy) return toolkit_status(k_rsa_dup);
  zm_rsa_privkey_handler* made = nullptr;
  if (const zm_status st = ZM_new_RSA_privkey_handler(&made); st != k_ok) return st;
  made->rsa = copy.release();
  *out = made;
  return k_ok;
}

std::uint32_t rsa_private_blob_size(zm_rsa_privkey_handler* handler) noexcept {
  constexpr std::uint32_t k_base = 40;
  if (handler == nullptr || handler->rsa == nullptr) return k_base;
  const components numbers = components_of(handler->rsa);
  std::uint32_t size = k_base;
  for (const owned<BIGNUM>& number : numbers) {
    if (number) size += static_cast<std::uint32_t>(BN_num_bytes(number.get()));
  }
  return size;
}

constexpr zm_rsa_privkey_handler k_privkey_template = {
    .rsa = nullptr,
    .sign = rsa_sign,
    .decrypt = rsa_decrypt,
    .export_private = rsa_export_private,
    .import_private = rsa_import_private,
    .set_private = rsa_set_private,
    .duplicate = rsa_dup_private,
    .blob_size = rsa_private_blob_size,
    .import_pkcs8 = rsa_import_pkcs8,
    .export_pkcs8 = rsa_export_pkcs8,
};

}  // namespace

components components_of(const EVP_PKEY* key) noexcept {
  components out;
  for (std::size_t i = 0; i < k_component_count; ++i) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, k_param_names[i], &number) == 1) out[i].reset(number);
  }
  ERR_clear_error();  // an absent component queues an error that no status reports
  return out;
}

zm_status set_from(zm_rsa_privkey_handler* handler, const read_parts& parts) noexcept {
  return handler->set_private(handler, parts.get(k_n), parts.get(k_e), parts.get(k_d),
                              parts.get(k_p), parts.get(k_q), parts.get(k_dp), parts.get(k_dq),
                              parts.get(k_qinv));
}

}  // namespace zm

extern "C" {

zm_status ZM_new_RSA_privkey_handler(zm_rsa_privkey_handler** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  auto* handler = zm::make_object<zm_rsa_privkey_handler>(zm::k_privkey_template);
  if (handler == nullptr) return zm::make_status(zm::k_memory_short);
  *out = handler;
  return zm::k_ok;
}

zm_status ZM_release_RSA_privkey_handler(zm_rsa_privkey_handler* handler) noexcept {
  return zm::release_rsa_handler(handler);
}

zm_status ZM_generate_RSA_keys(uint32_t bits, uint32_t public_exponent,
                               zm_rsa_pubkey_handler** out_public,
                               zm_rsa_privkey_handler** out_private) noexcept {
  using zm::owned;
  if (out_public == nullptr || out_private == nullptr) return zm::make_status(zm::k_bad_argument);
  // The toolkit takes the bit count as an int: a larger count is refused, not cut down to
  // another key size.
  if (bits > zm::k_int_max) return zm::make_status(zm::k_rsa_keygen);
  ERR_clear_error();
  owned<BIGNUM> exponent(BN_new());
  if (!exponent) return zm::toolkit_status(zm::k_rsa_keygen);
  if (BN_set_word(exponent.get(), public_exponent) != 1) {
    ERR_clear_error();
    return zm::make_status(zm::k_rsa_keygen);
  }
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &generated) != 1)
    return zm::toolkit_status(zm::k_rsa_keygen);
  owned<EVP_PKEY> key(generated);

  // The public half is a key object of its own, built from copies of n and e.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  const owned<BIGNUM> n_copy(n), e_copy(e);
  if (!n_copy || !e_copy) return zm::toolkit_status(zm::k_rsa_keygen);
  zm_rsa_pubkey_handler* pub = nullptr;
  if (const zm_status st = ZM_new_RSA_pubkey_handler(&pub); st != zm::k_ok) return st;
  owned<zm_rsa_pubkey_handler> public_handler(pub);
  zm_blob modulus{nullptr, 0}, public_e{nullptr, 0};
  zm::secret_bytes n_bytes, e_bytes;
  if (!zm::secret_resize(n_bytes, static_cast<std::size_t>(BN_num_bytes(n_copy.get()))) ||
      !zm::secret_resize(e_bytes, static_cast<std::size_t>(BN_num_bytes(e_copy.get()))))
    return zm::make_status(zm::k_memory_short);
  BN_bn2bin(n_copy.get(), n_bytes.data());
  BN_bn2bin(e_copy.get(), e_bytes.data());
  modulus = {n_bytes.data(), static_cast<uint32_t>(n_bytes.size())};
  public_e = {e_bytes.data(), static_cast<uint32_t>(e_bytes.size())};
  if (public_handler->set_public(public_handler.get(), &modulus, &public_e) != zm::k_ok)
    return zm::toolkit_status(zm::k_rsa_keygen);

  zm_rsa_privkey_handler* priv = nullptr;
  if (const zm_status st = ZM_new_RSA_privkey_handler(&priv); st != zm::k_ok) return st;
  priv->rsa = key.release();
  *out_private = priv;
  *out_public = public_handler.release();
  return zm::k_ok;
}

}  // extern "C"
