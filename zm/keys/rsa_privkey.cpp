#include "zm/keys/rsa_privkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zm/core/ossl.h"
#include "zm/core/secret.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"

namespace zm {
namespace {

// The largest length or count the toolkit's int parameters take.
constexpr std::uint32_t k_int_max = static_cast<std::uint32_t>(INT_MAX);

// The eight components in their RFC 8017 order, and the toolkit's names for them.
enum component : std::size_t { k_n, k_e, k_d, k_p, k_q, k_dp, k_dq, k_qinv, k_component_count };
// Indexed by component, so the entries have to follow the enum: position 3 (k_p) is FACTOR1,
// position 7 (k_qinv) is COEFFICIENT1. An entry out of place would read or load a value under
// another component's name.
constexpr const char* k_param_names[k_component_count] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
};

using components = std::array<owned<BIGNUM>, k_component_count>;

// Copies of the key's components; a component the key does not hold stays NULL.
components components_of(const EVP_PKEY* key) noexcept {
  components out;
  for (std::size_t i = 0; i < k_component_count; ++i) {
    // Starts as NULL so that the toolkit allocates the BIGNUM; the owner in out then frees it.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, k_param_names[i], &number) == 1) out[i].reset(number);
  }
  ERR_clear_error();  // an absent component queues an error that no status reports
  return out;
}

// A key pair object from the components; NULL with the toolkit's error queued.
owned<EVP_PKEY> key_from_components(const components& numbers) noexcept {
  // The builder refers to the numbers until OSSL_PARAM_BLD_to_param copies them into params, so
  // they have to stay alive up to that call. Components that are NULL are not pushed, and the
  // toolkit then sees a key without them.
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

// Takes signature mechanisms, not digest ones: 0x40 gives SHA-256, while the digest number 0x250
// gives NULL, which rsa_sign reports as k_unsupported_mechanism.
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

// The modulus length in octets, 256 for a 2048-bit key. It bounds both a signature and a decrypted
// message, so sign and decrypt use it as the required capacity. handler->rsa must not be NULL;
// both callers test it first.
std::uint32_t key_size(const zm_rsa_privkey_handler* handler) noexcept {
  return static_cast<std::uint32_t>(EVP_PKEY_get_size(handler->rsa));
}

// Signs a digest the caller has already computed; nothing is hashed here. A call with signature
// NULL stores the key size and returns before the mechanism is looked at, so an unsupported
// mechanism shows only on the call that really signs.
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
  // For a 2048-bit key a capacity of 255 is refused and 256 accepted; on refusal *signature_length
  // keeps the caller's value.
  if (*signature_length < k) return make_status(k_buffer_too_small);
  const EVP_MD* md = signature_digest(mechanism);
  if (md == nullptr) return make_status(k_unsupported_mechanism);
  // Empties the error queue, so that an error left by earlier toolkit work is not taken for one of
  // this call's.
  ERR_clear_error();
  // With the signature digest set the toolkit builds the DigestInfo and pads it (RFC 8017 9.2).
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, handler->rsa, nullptr));
  // Goes in as the capacity of signature and comes back as the number of octets written.
  std::size_t written = *signature_length;
  // The order matters: padding and digest can be set only on a context initialised for signing,
  // and the chain stops at the first step that fails. With the digest set, the toolkit also
  // refuses a digest_length that does not fit it, for example anything but 32 for SHA-256.
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), md) != 1 ||
      EVP_PKEY_sign(context.get(), signature, &written, digest, digest_length) != 1)
    return toolkit_status(k_rsa_sign);
  *signature_length = static_cast<std::uint32_t>(written);
  return k_ok;
}

// Follows the same size-query pattern as rsa_sign, but the size it gives is an upper bound: the
// real message length is known only after the padding is removed, and is stored at the end.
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
  // The full key size is required even when the message is shorter. With a 2048-bit key and PKCS
  // #1 v1.5 padding a message has at most 245 octets, yet a buffer below 256 is refused.
  if (*out_length < k) return make_status(k_buffer_too_small);
  int padding = 0;
  // Raw RSA strips nothing, so the caller gets the whole block. For OAEP no digest is set on the
  // context, which leaves the toolkit's default, SHA-1, in force.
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

// ---- the own private-key form ----

// The secret parts after d: [n] IMPLICIT, each OPTIONAL, so that a form may leave any out.
constexpr zm_der_flags optional_part(std::uint32_t n, std::uint32_t tag) noexcept {
  // Part 4 as an INTEGER, for example, is 0x8400 for the implicit tag, 0x4000 for OPTIONAL and
  // 0x02 for INTEGER, together 0xc402, the value the assertion on k_plain_parts expects.
  return implicit_tag(n) | tag | k_flag_optional;
}

// Five items for a node with three children: n, an optional e, and the secret parts as a choice.
// The last item stays on the same node as the one before it and gives the second alternative, so
// the parts are tagged [0] when plain and [1] when encrypted. Export and import both pass the
// count 5.
constexpr zm_der_item k_key_body[] = {
    der_item(k_path_here, k_implicit0_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_integer_optional_more),
    der_item(k_path_next, k_choice_implicit0_sequence),
    der_item(k_path_here, k_choice_last_implicit1_sequence),
};
// Pins the composed flags at build time: a change to the DER constants that would alter the stored
// form stops the build instead of making old keys unreadable.
static_assert(k_key_body[0].flags == 0x8030 && k_key_body[1].flags == 0x40002 &&
              k_key_body[2].flags == 0x44002 && k_key_body[3].flags == 0x108030 &&
              k_key_body[4].flags == 0x188130);

// The [0] alternative: d, then p, q, dp, dq and qinv tagged [0] to [4]. Item 0 describes the
// container itself; export builds all seven, while import has already matched the container and
// starts at item 1 with a count of 6.
constexpr zm_der_item k_plain_parts[] = {
    der_item(k_path_here, k_implicit0_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, optional_part(0, k_tag_integer) | k_flag_more),
    der_item(k_path_next, optional_part(1, k_tag_integer) | k_flag_more),
    der_item(k_path_next, optional_part(2, k_tag_integer) | k_flag_more),
    der_item(k_path_next, optional_part(3, k_tag_integer) | k_flag_more),
    der_item(k_path_next, optional_part(4, k_tag_integer)),
};
static_assert(k_plain_parts[0].flags == 0x8030 && k_plain_parts[1].flags == 0x40002 &&
              k_plain_parts[2].flags == 0x4c002 && k_plain_parts[3].flags == 0x4c102 &&
              k_plain_parts[4].flags == 0x4c202 && k_plain_parts[5].flags == 0x4c302 &&
              k_plain_parts[6].flags == 0xc402);

// The [1] alternative: the cipher mechanism, the IV, the encrypted d, then the encrypted p, q, dp,
// dq and qinv tagged [0] to [4]. As with the plain table, export uses all nine items and import
// the eight after the container.
constexpr zm_der_item k_encrypted_parts[] = {
    der_item(k_path_here, k_implicit1_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_octet_string_more),
    der_item(k_path_next, k_octet_string_more),
    der_item(k_path_next, optional_part(0, k_tag_octet_string) | k_flag_more),
    der_item(k_path_next, optional_part(1, k_tag_octet_string) | k_flag_more),
    der_item(k_path_next, optional_part(2, k_tag_octet_string) | k_flag_more),
    der_item(k_path_next, optional_part(3, k_tag_octet_string) | k_flag_more),
    der_item(k_path_next, optional_part(4, k_tag_octet_string)),
};
static_assert(k_encrypted_parts[0].flags == 0x8130 && k_encrypted_parts[1].flags == 0x40002 &&
              k_encrypted_parts[2].flags == 0x40004 && k_encrypted_parts[3].flags == 0x40004 &&
              k_encrypted_parts[4].flags == 0x4c004 && k_encrypted_parts[5].flags == 0x4c104 &&
              k_encrypted_parts[6].flags == 0x4c204 && k_encrypted_parts[7].flags == 0x4c304 &&
              k_encrypted_parts[8].flags == 0xc404);

// The secret parts after d, in the order the forms keep them.
constexpr component k_optional_parts[] = {k_p, k_q, k_dp, k_dq, k_qinv};

// The minimal big-endian magnitude of number, in a buffer that wipes itself.
bool magnitude_of(const BIGNUM* number, secret_bytes& out) noexcept {
  // Zero has no magnitude octets and gives an empty buffer; 256 gives two, 01 00. There is no sign
  // octet as in a DER INTEGER.
  if (!secret_resize(out, static_cast<std::size_t>(BN_num_bytes(number)))) return false;
  BN_bn2bin(number, out.data());
  return true;
}

// Gives the IV back to the handler that made it, on whichever path the export returns. For a plain
// export wrapping is NULL, but iv stays NULL as well, so the destructor does not touch it.
struct iv_holder {
  zm_symkey_handler* wrapping;
  zm_blob* iv = nullptr;
  ~iv_holder() {
    if (iv != nullptr) wrapping->free_blob(iv);
  }
};

}  // namespace

// Encrypts one number as a message of its own and stores the result as the node's octet string.
// The cipher is started again with the given IV on each call, so each part can be decrypted
// without the others; zm_rsa_read_encrypted restarts it in the same way and the two have to stay
// in step.
zm_status zm_rsa_put_encrypted_bignum(zm_encoder* encoder, zm_der_node* node, const BIGNUM* number,
                                      zm_symkey_handler* wrapping, std::uint32_t mechanism,
                                      const zm_blob* iv) noexcept {
  secret_bytes plain;
  if (!magnitude_of(number, plain)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->encrypt_init(wrapping, mechanism, iv); st != k_ok) return st;
  const std::uint8_t none = 0;
  // A zero number leaves plain empty, and its data pointer may then be NULL; the address of a real
  // octet is passed instead, with length 0.
  const std::uint8_t* in = plain.empty() ? &none : plain.data();
  const auto in_len = static_cast<std::uint32_t>(plain.size());
  std::uint32_t size = 0;
  // The first call, without an output buffer, only asks for the size; the second encrypts, with
  // size as its capacity.
  if (const zm_status st = wrapping->encrypt(wrapping, in, in_len, nullptr, &size); st != k_ok)
    return st;
  secret_bytes encrypted;
  if (!secret_resize(encrypted, size)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->encrypt(wrapping, in, in_len, encrypted.data(), &size);
      st != k_ok)
    return st;
  return encoder->set_octet_string(encoder, node, encrypted.data(), size);
}

// Reads the node's value and value_size, so get_octet_string has to have run on the node first, as
// read_encrypted_part makes sure. The decrypted octets go into the caller's buffer, which has to
// outlive every blob that points into it.
zm_status zm_rsa_read_encrypted(const zm_der_node* node, zm_symkey_handler* wrapping,
                                std::uint32_t mechanism, const zm_blob* iv,
                                secret_bytes& out) noexcept {
  if (node->value == nullptr) return make_status(k_der_missing);
  if (const zm_status st = wrapping->decrypt_init(wrapping, mechanism, iv); st != k_ok) return st;
  const auto* data = static_cast<const std::uint8_t*>(node->value);
  std::uint32_t size = 0;
  if (const zm_status st = wrapping->decrypt(wrapping, data, node->value_size, nullptr, &size);
      st != k_ok)
    return st;
  if (!secret_resize(out, size)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->decrypt(wrapping, data, node->value_size, out.data(), &size);
      st != k_ok)
    return st;
  // Cuts the buffer to the length the second call stored, so that octets past the end of the
  // plaintext do not become part of the number.
  out.resize(size);
  return k_ok;
}

namespace {

// Fills an element the caller has already built: its first child has to be the version and the
// next one the body, which is expanded here. A NULL wrapping selects the plain form and mechanism
// is then not used. A failure part way returns at once and leaves the nodes filled so far in the
// encoder.
zm_status rsa_export_private(zm_rsa_privkey_handler* handler, std::uint32_t mechanism,
                             zm_symkey_handler* wrapping, zm_encoder* encoder,
                             zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  if (encoder == nullptr) return make_status(k_bad_argument);
  zm_der_node* element = encoder->navigate(encoder->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  zm_der_node* version = element->first_child;
  if (version == nullptr) return make_status(k_der_missing);
  if (const zm_status st = encoder->set_integer(encoder, version, 0); st != k_ok) return st;
  zm_der_node* body = version->next;
  if (body == nullptr) return make_status(k_der_missing);
  if (const zm_status st = encoder->build_items(encoder, body, k_key_body, 5); st != k_ok)
    return st;

  // Owned copies, freed when the export returns; the handler's key is not changed.
  const components numbers = components_of(handler->rsa);
  zm_der_node* modulus = body->first_child;
  if (modulus == nullptr) return make_status(k_der_missing);
  if (const zm_status st = zm_rsa_put_bignum(encoder, modulus, numbers[k_n].get()); st != k_ok)
    return st;
  zm_der_node* exponent = modulus->next;
  if (exponent == nullptr) return make_status(k_der_missing);
  // The exponent is optional in the form. refresh_identifier is called on an optional node only
  // when it is about to be filled; without a value the node stays as build_items left it.
  if (numbers[k_e]) {
    encoder->refresh_identifier(exponent);
    if (const zm_status st = zm_rsa_put_bignum(encoder, exponent, numbers[k_e].get()); st != k_ok)
      return st;
  }
  zm_der_node* parts = exponent->next;
  if (parts == nullptr) return make_status(k_der_missing);

  // Plain parts begin with d; encrypted ones with the CBC mechanism and the IV, then d. From d on
  // both write the same components, each as it is or encrypted under the wrapping key.
  iv_holder iv{wrapping};
  zm_der_node* node = nullptr;
  if (wrapping == nullptr) {
    if (const zm_status st = encoder->build_items(encoder, parts, k_plain_parts, 7); st != k_ok)
      return st;
    node = parts->first_child;
  } else {
    if (const zm_status st = encoder->build_items(encoder, parts, k_encrypted_parts, 9);
        st != k_ok)
      return st;
    node = parts->first_child;
    if (node == nullptr) return make_status(k_der_missing);
    // The form carries the mechanism, so that import can choose the cipher from the data and not
    // from an argument. set_integer takes a signed value; AES-CBC, 0x1082, passes through the cast
    // unchanged.
    if (const zm_status st =
            encoder->set_integer(encoder, node, static_cast<std::int32_t>(mechanism));
        st != k_ok)
      return st;
    // One IV is made for each export and used for every part in it; it is stored next to the
    // mechanism because each decryption needs it.
    if (const zm_status st = wrapping->generate_iv(mechanism, &iv.iv); st != k_ok) return st;
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    if (const zm_status st = encoder->set_octet_string(encoder, node, iv.iv->data, iv.iv->length);
        st != k_ok)
      return st;
    node = node->next;
  }
  if (node == nullptr) return make_status(k_der_missing);
  // Hides the choice of form, so that the walk over d and the optional parts is written once.
  const auto put = [&](zm_der_node* at, const BIGNUM* number) noexcept {
    return wrapping == nullptr
               ? zm_rsa_put_bignum(encoder, at, number)
               : zm_rsa_put_encrypted_bignum(encoder, at, number, wrapping, mechanism, iv.iv);
  };
  // d is not optional in either table, so its node needs no refresh_identifier.
  if (const zm_status st = put(node, numbers[k_d].get()); st != k_ok) return st;
  for (const component part : k_optional_parts) {
    // Moves on before testing whether the key has the part, which keeps values and tags aligned:
    // without q, the node tagged [1] is passed over and dp still lands on [2].
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    if (!numbers[part]) continue;
    encoder->refresh_identifier(node);
    if (const zm_status st = put(node, numbers[part].get()); st != k_ok) return st;
  }
  return k_ok;
}

// Components read from a form: plain ones point into the parser's input, decrypted ones into
// their own wiping buffers.
struct read_parts {
  // A blob counts only when its present flag is set, which tells a component that was read as
  // empty from one that was not in the input. Blobs may point into the parser's input or into
  // decrypted, so both this object and the parser have to live until set_private returns.
  std::array<zm_blob, k_component_count> blobs{};
  std::array<bool, k_component_count> present{};
  std::array<secret_bytes, k_component_count> decrypted;

  void set(component c, const zm_blob& blob) noexcept {
    blobs[c] = blob;
    present[c] = true;
  }
  void set_decrypted(component c) noexcept {
    // Takes the pointer after decryption has given the buffer its final size; resizing the buffer
    // later would leave the blob pointing at freed memory.
    blobs[c] = {decrypted[c].data(), static_cast<std::uint32_t>(decrypted[c].size())};
    present[c] = true;
  }
  // NULL for a component that was not read, which is how set_private learns that it is missing.
  const zm_blob* get(component c) const noexcept { return present[c] ? &blobs[c] : nullptr; }
};

// Reads d and then the tagged parts in the order of k_optional_parts, which has to match the order
// of the template.
zm_status read_plain_parts(zm_parser* parser, zm_der_node* parts, read_parts& out) noexcept {
  if (parts->first_child == nullptr) return make_status(k_der_missing);
  if (const zm_status st = parser->match_template(parser, parts, k_plain_parts + 1, 6); st != k_ok)
    return st;
  zm_der_node* node = parts->first_child;
  zm_blob blob{};
  if (const zm_status st = zm_rsa_read_integer(parser, node, &blob); st != k_ok) return st;
  out.set(k_d, blob);
  for (const component part : k_optional_parts) {
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    // The form lets a part be absent, so this is no error here; the component stays unset and
    // set_private later refuses the key with k_rsa_key_build.
    if (der_is_absent(node)) continue;
    if (const zm_status st = zm_rsa_read_integer(parser, node, &blob); st != k_ok) return st;
    out.set(part, blob);
  }
  return k_ok;
}

// The order is fixed: get_octet_string sets the node's value, zm_rsa_read_encrypted decrypts it
// into the part's own buffer, and only then is the blob pointed at that buffer.
zm_status read_encrypted_part(zm_parser* parser, zm_der_node* node, zm_symkey_handler* wrapping,
                              std::uint32_t mechanism, const zm_blob* iv, component part,
                              read_parts& out) noexcept {
  if (const zm_status st = parser->get_octet_string(parser, node); st != k_ok) return st;
  if (const zm_status st = zm_rsa_read_encrypted(node, wrapping, mechanism, iv, out.decrypted[part]);
      st != k_ok)
    return st;
  out.set_decrypted(part);
  return k_ok;
}

zm_status read_encrypted_parts(zm_parser* parser, zm_der_node* parts, zm_symkey_handler* wrapping,
                               read_parts& out) noexcept {
  // Only the encrypted form needs a wrapping key; without one the import ends here, before any
  // part is read.
  if (wrapping == nullptr) return make_status(k_bad_argument);
  if (parts->first_child == nullptr) return make_status(k_der_missing);
  if (const zm_status st = parser->match_template(parser, parts, k_encrypted_parts + 1, 8);
      st != k_ok)
    return st;
  zm_der_node* node = parts->first_child;
  if (const zm_status st = parser->get_integer(parser, node); st != k_ok) return st;
  // get_integer leaves the number in the node as a 32-bit value. It is the mechanism the export
  // stored, and it is used for every part that follows.
  const std::uint32_t mechanism = *static_cast<const std::uint32_t*>(node->value);
  node = node->next;
  if (node == nullptr) return make_status(k_der_missing);
  if (const zm_status st = parser->get_octet_string(parser, node); st != k_ok) return st;
  // Points at the octets held by the node, without a copy, so the IV is valid as long as the
  // parser is.
  const zm_blob iv{static_cast<std::uint8_t*>(node->value), node->value_size};
  node = node->next;
  if (node == nullptr) return make_status(k_der_missing);
  if (const zm_status st = read_encrypted_part(parser, node, wrapping, mechanism, &iv, k_d, out);
      st != k_ok)
    return st;
  for (const component part : k_optional_parts) {
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    if (der_is_absent(node)) continue;
    if (const zm_status st = read_encrypted_part(parser, node, wrapping, mechanism, &iv, part, out);
        st != k_ok)
      return st;
  }
  return k_ok;
}

// Goes through the handler's slot, so that both import routes share the checks in set_private.
zm_status set_from(zm_rsa_privkey_handler* handler, const read_parts& parts) noexcept {
  return handler->set_private(handler, parts.get(k_n), parts.get(k_e), parts.get(k_d),
                              parts.get(k_p), parts.get(k_q), parts.get(k_dp), parts.get(k_dq),
                              parts.get(k_qinv));
}

// Expects a tree the caller has decoded down to the version and body of the element; the rest is
// matched here. The handler is changed only by the final set_private, so an import that fails
// earlier leaves it empty and it can be tried again.
zm_status rsa_import_private(zm_rsa_privkey_handler* handler, zm_symkey_handler* wrapping,
                             zm_parser* parser, zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->rsa != nullptr) return make_status(k_bad_state);
  if (parser == nullptr) return make_status(k_bad_argument);
  zm_der_node* element = parser->navigate(parser->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  zm_der_node* version = element->first_child;
  if (version == nullptr || der_is_absent(version)) return make_status(k_der_missing);
  if (const zm_status st = parser->get_integer(parser, version); st != k_ok) return st;
  // Version 0 is the one rsa_export_private writes; another value is refused with k_bad_state.
  if (*static_cast<const std::uint32_t*>(version->value) != 0) return make_status(k_bad_state);
  zm_der_node* body = version->next;
  if (body == nullptr || der_is_absent(body)) return make_status(k_der_missing);
  if (const zm_status st = parser->match_template(parser, body, k_key_body, 5); st != k_ok)
    return st;

  read_parts parts;
  zm_der_node* modulus = body->first_child;
  if (modulus == nullptr) return make_status(k_der_missing);
  zm_blob blob{};
  if (const zm_status st = zm_rsa_read_integer(parser, modulus, &blob); st != k_ok) return st;
  parts.set(k_n, blob);
  zm_der_node* exponent = modulus->next;
  if (exponent == nullptr) return make_status(k_der_missing);
  // A missing exponent passes here and is refused later by set_private, which wants all eight
  // components.
  if (!der_is_absent(exponent)) {
    if (const zm_status st = zm_rsa_read_integer(parser, exponent, &blob); st != k_ok) return st;
    parts.set(k_e, blob);
  }
  zm_der_node* secret = exponent->next;
  if (secret == nullptr || der_is_absent(secret)) return make_status(k_der_missing);
  // 0xA0 is the identifier octet of a constructed [0], the plain alternative; the other
  // alternative, [1], has 0xA1. A wrapping key passed along with a plain form is ignored.
  if (const zm_status st = *secret->identifier == 0xA0
                               ? read_plain_parts(parser, secret, parts)
                               : read_encrypted_parts(parser, secret, wrapping, parts);
      st != k_ok)
    return st;
  return set_from(handler, parts);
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

// The key is copied before the new handler is made, so a failure in either step leaves nothing
// behind: the owner frees the copy when no handler can be had. *out is written only on success,
// and the two handlers can then be released independently.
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

// Adds the magnitude lengths of the components to a fixed base. For a 2048-bit key with exponent
// 65537 and full-width parts that is 40 + 256 (n) + 3 (e) + 256 (d) + 5 * 128 = 1195. An empty or
// NULL handler gives 40. The sum is not a measured DER length.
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

// ---- PKCS #8 ----

constexpr zm_der_item k_private_key_info[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),
    der_item(k_path_next, k_octet_string_more),
};
static_assert(k_private_key_info[0].flags == 0x30 && k_private_key_info[1].flags == 0x40002 &&
              k_private_key_info[2].flags == 0x30 && k_private_key_info[3].flags == 0x40004);

constexpr zm_der_item k_rsa_private_key[] = {
    der_item(k_path_here, k_tag_sequence), der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
};
// Ten items: the sequence, the version and the eight components in the order of the component
// enum, on which the loops that read and write this structure depend.
static_assert(k_rsa_private_key[9].flags == 0x40002);

constexpr std::uint32_t k_pkcs8_nodes = 16;
constexpr std::uint32_t k_pkcs8_bytes = 128;
constexpr std::uint32_t k_scratch_bytes = 4096;

// Decodes the outer PrivateKeyInfo, checks that its algorithm is rsaEncryption, then decodes the
// RSAPrivateKey inside the octet string with the same parser. The handler's own state is tested
// only in set_private, after the parsing.
zm_status rsa_import_pkcs8(zm_rsa_privkey_handler* handler, const std::uint8_t* der,
                           std::uint32_t length) noexcept {
  if (handler == nullptr || der == nullptr) return make_status(k_bad_argument);
  zm_parser* raw = nullptr;
  if (const zm_status st = ZM_new_parser(der, length, k_pkcs8_nodes, k_pkcs8_bytes, &raw);
      st != k_ok)
    return st;
  // Has to outlive set_from at the end, because the component blobs point into memory the parser
  // works on.
  const owned<zm_parser> parser(raw);
  if (const zm_status st = parser->decode(parser.get(), k_private_key_info, 4); st != k_ok)
    return st;
  // From the root to its first child (the version), on to the next node (the algorithm) and down
  // to its first child (the OID).
  zm_der_node* oid = parser->navigate(parser->root, make_path(0x41, 0x81, 0x41));
  if (oid == nullptr || der_is_absent(oid)) return make_status(k_der_missing);
  if (const zm_status st = parser->get_oid(parser.get(), oid); st != k_ok) return st;
  // value_size counts arcs here, not octets. It is compared first, so memcmp reads the 28 octets
  // of seven arcs only when the node holds that many.
  if (oid->value_size != k_rsa_encryption_arc_count ||
      std::memcmp(oid->value, k_rsa_encryption_arcs, sizeof k_rsa_encryption_arcs) != 0)
    return make_status(k_pkcs8_not_rsa);

  zm_der_node* private_key = parser->navigate(parser->root, make_path(0x41, 0x82));
  if (private_key == nullptr || der_is_absent(private_key)) return make_status(k_der_missing);
  // The inner RSAPrivateKey is decoded in place, bounded by the input: a segmented OCTET STRING,
  // whose joined octets live in the arena, cannot be, and an empty one holds no key.
  if ((*private_key->identifier & 0x20) != 0) return make_status(k_der_wrong_type);
  if (private_key->length == 0) return make_status(k_der_missing);
  if (const zm_status st = parser->get_octet_string(parser.get(), private_key); st != k_ok)
    return st;
  // Hangs a node under the octet string and points its identifier at the first content octet, so
  // that match_template reads the contents as an element of their own without a second parser.
  zm_der_node* inner = parser->add_child(parser->arena, private_key);
  if (inner == nullptr) return make_status(k_der_missing);
  inner->identifier = static_cast<std::uint8_t*>(private_key->value);
  if (const zm_status st = parser->match_template(parser.get(), inner, k_rsa_private_key, 10);
      st != k_ok)
    return st;

  read_parts parts;
  zm_der_node* node = inner->first_child;  // the version
  // Starts on the version, so the first step lands on n and index i stays in line with the enum: 0
  // is n, 7 is qinv. A list that ends early gives k_der_missing.
  for (std::size_t i = 0; i < k_component_count; ++i) {
    node = node != nullptr ? node->next : nullptr;
    if (node == nullptr) return make_status(k_der_missing);
    zm_blob blob{};
    if (const zm_status st = zm_rsa_read_integer(parser.get(), node, &blob); st != k_ok) return st;
    parts.set(static_cast<component>(i), blob);
  }
  return set_from(handler, parts);
}

// Wipes every value of a scratch tree that held key parts, by the system's rule, before its
// arena is freed.
void cleanse_tree(zm_der_node* node) noexcept {
  for (; node != nullptr; node = node->next) {
    if (node->value != nullptr) wipe_secret(node->value, node->value_size);
    cleanse_tree(node->first_child);
  }
}

// Writes the RSAPrivateKey in a scratch encoder of its own, because PKCS #8 carries it as the
// contents of an octet string and so needs the finished DER first. The result goes to a buffer
// that wipes itself.
zm_status write_rsa_private_key(const components& numbers, secret_bytes& out) noexcept {
  zm_encoder* raw = nullptr;
  if (const zm_status st = ZM_new_encoder(k_pkcs8_nodes, k_scratch_bytes, &raw); st != k_ok)
    return st;
  const owned<zm_encoder> scratch(raw);
  struct wipe_on_exit {
    zm_encoder* encoder;
    // wipe is declared after scratch and so is destroyed before it: the tree is cleansed while its
    // memory still belongs to the encoder, on every return from here on.
    ~wipe_on_exit() { cleanse_tree(encoder->root); }
  } const wipe{scratch.get()};
  zm_der_node* root = nullptr;
  if (const zm_status st = scratch->build(scratch.get(), k_rsa_private_key, 10, &root); st != k_ok)
    return st;
  zm_der_node* node = root->first_child;
  if (node == nullptr) return make_status(k_der_no_node);
  if (const zm_status st = scratch->set_integer(scratch.get(), node, 0); st != k_ok) return st;
  for (const owned<BIGNUM>& number : numbers) {
    node = node->next;
    if (node == nullptr) return make_status(k_der_no_node);
    // Every component is mandatory in this structure, so a key that lacks one cannot be exported
    // as PKCS #8, whereas the own form may leave out e or a part after d.
    if (!number) return make_status(k_rsa_key_build);
    if (const zm_status st = zm_rsa_put_bignum(scratch.get(), node, number.get()); st != k_ok)
      return st;
  }
  // The length is computed first because the output buffer is sized from it before write fills it;
  // 0 is treated as a failure.
  const std::uint32_t size = scratch->compute_length(scratch.get(), root);
  if (size == 0) return make_status(k_der_missing);
  if (!secret_resize(out, size)) return make_status(k_memory_short);
  return scratch->write(scratch.get(), root, out.data());
}

// Builds the whole PrivateKeyInfo at the node the path leads to; unlike rsa_export_private it does
// not expect children there.
zm_status rsa_export_pkcs8(zm_rsa_privkey_handler* handler, zm_encoder* encoder,
                           zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  if (encoder == nullptr) return make_status(k_bad_argument);
  secret_bytes inner;
  // Done before the caller's encoder is touched, so a key that cannot be serialised leaves that
  // tree as it was.
  if (const zm_status st = write_rsa_private_key(components_of(handler->rsa), inner); st != k_ok)
    return st;
  zm_der_node* element = encoder->navigate(encoder->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  if (const zm_status st = encoder->build_items(encoder, element, k_private_key_info, 4); st != k_ok)
    return st;
  zm_der_node* version = element->first_child;
  if (version == nullptr) return make_status(k_der_no_node);
  if (const zm_status st = encoder->set_integer(encoder, version, 0); st != k_ok) return st;
  // Relative to the version: the next node is the algorithm, and its first child the OID.
  zm_der_node* oid = encoder->navigate(version, make_path(0x81, 0x41));
  if (oid == nullptr) return make_status(k_der_no_node);
  if (const zm_status st =
          encoder->set_oid(encoder, oid, k_rsa_encryption_arcs, k_rsa_encryption_arc_count, 0);
      st != k_ok)
    return st;
  // Relative to the OID: up to the algorithm, then on to the next node, the octet string for the
  // key.
  zm_der_node* private_key = encoder->navigate(oid, make_path(0x01, 0x81));
  if (private_key == nullptr) return make_status(k_der_no_node);
  return encoder->set_octet_string(encoder, private_key, inner.data(),
                                   static_cast<std::uint32_t>(inner.size()));
}

// Copied whole into each new handler. rsa as NULL marks the handler as empty, the state that
// set_private and import_private require.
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
}  // namespace zm

extern "C" {

zm_status ZM_new_RSA_privkey_handler(zm_rsa_privkey_handler** out) noexcept {
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  // A C-heap object, as the public-key handler is: one release function frees both.
  auto* handler = static_cast<zm_rsa_privkey_handler*>(std::malloc(sizeof(zm_rsa_privkey_handler)));
  if (handler == nullptr) return zm::make_status(zm::k_memory_short);
  *handler = zm::k_privkey_template;
  *out = handler;
  return zm::k_ok;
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
