#include "zm/keys/symkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "zm/core/object.h"
#include "zm/core/ossl.h"
#include "zm/core/secret.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/random.h"

namespace zm {
namespace {

// Each key-generation mechanism and the key type of the keys it makes, as the key-type slots
// take it (an int32_t).
struct key_kind {
  std::uint32_t mechanism;
  std::int32_t key_type;
};
constexpr key_kind k_key_kinds[] = {
    {k_ckm_rc2_key_gen, static_cast<std::int32_t>(k_ckk_rc2)},
    {k_ckm_des3_key_gen, static_cast<std::int32_t>(k_ckk_des3)},
    {k_ckm_aes_key_gen, static_cast<std::int32_t>(k_ckk_aes)},
};
// RC2 takes effect through its first 16 bytes, with 128 effective key bits: keys stored by earlier
// versions were made that way.
constexpr std::uint32_t k_rc2_effective_key = 16;

// RC2 lives in the toolkit's legacy provider. Loading that provider into the default context
// alone would take SHA-256 and AES away from the whole process, so the library keeps a context of
// its own with both the legacy and the default provider, used only to fetch RC2.
const EVP_CIPHER* rc2_cbc() noexcept {
  static const EVP_CIPHER* cipher = nullptr;
  static std::once_flag once;
  // There is one attempt per process. If it fails, cipher stays null for good and each later RC2
  // init reports k_cipher_setup. The fetched cipher is shared by all handlers and is not freed.
  std::call_once(once, [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr ||
        OSSL_PROVIDER_load(context, "default") == nullptr)
      return;  // the context stays for the process: providers may be half loaded
    cipher = EVP_CIPHER_fetch(context, "RC2-CBC", nullptr);
  });
  return cipher;
}

struct symkey_impl : zm_symkey_handler {
  explicit symkey_impl(const zm_symkey_handler& base) noexcept : zm_symkey_handler(base) {}
  bool fed = false;        // input given to the operation under way since its init
  std::uint32_t held = 0;  // octets of that input the context holds back, not yet written out
};

// The downcast holds only for objects made by ZM_new_symkey_handler. A plain zm_symkey_handler
// copied by value has no fed field behind it.
symkey_impl* impl(zm_symkey_handler* handler) noexcept { return static_cast<symkey_impl*>(handler); }

// Gives 8 for RC2 and Triple DES and 16 for AES. The cipher must be set, so callers test
// handler->cipher first.
std::uint32_t block_of(const zm_symkey_handler* handler) noexcept {
  return static_cast<std::uint32_t>(EVP_CIPHER_get_block_size(handler->cipher));
}

// The toolkit takes int lengths and fails badly near INT_MAX: refuse what cannot be padded.
bool length_fits(std::uint32_t in_len) noexcept {
  // EVP_MAX_BLOCK_LENGTH is 32, so the largest accepted length is 2147483647 - 32 = 2147483615.
  // This check is also what makes the cast to int in cipher_update lossless.
  return in_len <= static_cast<std::uint32_t>(INT_MAX) - EVP_MAX_BLOCK_LENGTH;
}

// The release path for blobs that hold key bytes. The wipe must come before the free, while the
// memory still belongs to the blob.
void wipe_and_free(zm_blob* blob) noexcept {
  if (blob == nullptr) return;
  ZM_safe_zeroize(blob->data, blob->length);
  std::free(blob->data);
  std::free(blob);
}

// A blob of length bytes copied from data (which may be NULL for zeroed bytes).
zm_blob* new_blob(const std::uint8_t* data, std::uint32_t length) noexcept {
  auto* blob = static_cast<zm_blob*>(std::malloc(sizeof(zm_blob)));
  if (blob == nullptr) return nullptr;
  // Asks for at least one byte, because calloc(0) may return null and an empty blob would then
  // look like an allocation failure. The recorded length remains 0.
  blob->data = static_cast<std::uint8_t*>(std::calloc(length == 0 ? 1 : length, 1));
  if (blob->data == nullptr) {
    std::free(blob);
    return nullptr;
  }
  blob->length = length;
  if (data != nullptr && length != 0) std::memcpy(blob->data, data, length);
  return blob;
}

// A new blob of size random bytes from a noise device, in *out only on success. Bytes a failing
// generator left are wiped before they are freed: they were to be a key.
zm_status random_blob(std::uint32_t size, zm_blob** out) noexcept {
  zm_noise_device* raw = nullptr;
  if (const zm_status st = ZM_new_noise_device(&raw); st != k_ok) return st;
  // Owns the device from here on, so each return below releases it.
  const owned<zm_noise_device> device(raw);
  zm_blob* blob = new_blob(nullptr, size);
  if (blob == nullptr) return make_status(k_memory_short);
  if (const zm_status st = device->random(blob->data, size); st != k_ok) {
    wipe_and_free(blob);
    return st;
  }
  *out = blob;
  return k_ok;
}

// Meant for IVs, which are stored in the clear beside the wrapped key and need no wipe. Key blobs
// go through wipe_and_free instead.
void symkey_free_blob(zm_blob* blob) noexcept {
  if (blob == nullptr) return;
  std::free(blob->data);
  std::free(blob);
}

zm_status symkey_generate_key(zm_symkey_handler* handler, std::uint32_t size) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->key != nullptr) return make_status(k_bad_state);
  switch (handler->mechanism) {
    case k_ckm_rc2_key_gen:
      if (size < 40 || size > 128) return make_status(k_key_size);
      break;
    case k_ckm_des3_key_gen:
      if (size != 24) return make_status(k_key_size);
      break;
    case k_ckm_aes_key_gen:
      if (size != 16 && size != 24 && size != 32) return make_status(k_key_size);
      break;
    default:
      return make_status(k_unsupported_mechanism);
  }
  return random_blob(size, &handler->key);
}

zm_status symkey_generate_iv(std::uint32_t mechanism, zm_blob** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  std::uint32_t size = 0;
  switch (mechanism) {
    case k_ckm_rc2_cbc:
    case k_ckm_des3_cbc:
      size = 8;
      break;
    case k_ckm_aes_cbc:
      size = 16;
      break;
    default:
      return make_status(k_unsupported_mechanism);
  }
  return random_blob(size, out);
}

void end_operation(zm_symkey_handler* handler) noexcept {
  EVP_CIPHER_CTX_reset(handler->context);
  handler->cipher = nullptr;
  impl(handler)->fed = false;
  impl(handler)->held = 0;
}

// The octets the context holds back once in_len more have been fed. With block padding the
// toolkit encrypts every whole block it has and keeps the rest (0 to one block less one octet);
// decrypting, it also keeps a last whole block back, since that one may carry the padding (1 to
// one block once anything was fed).
std::uint32_t held_after(zm_symkey_handler* handler, std::uint32_t in_len) noexcept {
  const std::uint64_t block = block_of(handler);
  const std::uint64_t total = std::uint64_t{impl(handler)->held} + in_len;
  if (EVP_CIPHER_CTX_is_encrypting(handler->context) == 1)
    return static_cast<std::uint32_t>(total % block);
  return total == 0 ? 0 : static_cast<std::uint32_t>((total - 1) % block + 1);
}

zm_status symkey_cipher_init(zm_symkey_handler* handler, std::uint32_t mechanism,
                             const zm_blob* iv, int encrypt) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->key == nullptr) return make_status(k_bad_state);
  if (iv == nullptr || iv->data == nullptr) return make_status(k_bad_argument);
  const EVP_CIPHER* cipher = nullptr;
  std::uint32_t key_len = handler->key->length;
  switch (mechanism) {
    case k_ckm_rc2_cbc:
      if (iv->length != 8) return make_status(k_iv_size);
      cipher = rc2_cbc();
      if (cipher == nullptr) return make_status(k_cipher_setup);
      break;
    case k_ckm_des3_cbc:
      if (iv->length != 8) return make_status(k_iv_size);
      cipher = EVP_des_ede3_cbc();
      break;
    case k_ckm_aes_cbc:
      if (iv->length != 16) return make_status(k_iv_size);
      cipher = key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
      break;
    default:
      return make_status(k_unsupported_mechanism);
  }
  end_operation(handler);
  handler->cipher = cipher;
  if (EVP_CipherInit_ex(handler->context, cipher, nullptr, nullptr, nullptr, encrypt) != 1) {
    end_operation(handler);
    return make_status(k_cipher_setup);
  }
  if (key_len > INT_MAX ||
      EVP_CIPHER_CTX_set_key_length(handler->context, static_cast<int>(key_len)) != 1) {
    end_operation(handler);
    return make_status(k_cipher_key_length);
  }
  if (mechanism == k_ckm_rc2_cbc) {
    // The cipher reads 16 key bytes whatever the key's length: a shorter key would be read past
    // its end.
    if (key_len < k_rc2_effective_key) {
      end_operation(handler);
      return make_status(k_cipher_key_length);
    }
    key_len = k_rc2_effective_key;
    if (EVP_CIPHER_CTX_set_key_length(handler->context, static_cast<int>(key_len)) != 1) {
      end_operation(handler);
      return make_status(k_cipher_key_length);
    }
    unsigned int effective_bits = k_rc2_effective_key * 8;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &effective_bits),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(handler->context, params) != 1) {
      end_operation(handler);
      return make_status(k_cipher_key_length);
    }
  }
  if (EVP_CipherInit_ex(handler->context, nullptr, nullptr, handler->key->data, iv->data,
                        encrypt) != 1) {
    end_operation(handler);
    return make_status(k_cipher_setup);
  }
  return k_ok;
}

zm_status symkey_encrypt_init(zm_symkey_handler* handler, std::uint32_t mechanism,
                              const zm_blob* iv) noexcept {
  return symkey_cipher_init(handler, mechanism, iv, 1);
}

zm_status symkey_decrypt_init(zm_symkey_handler* handler, std::uint32_t mechanism,
                              const zm_blob* iv) noexcept {
  return symkey_cipher_init(handler, mechanism, iv, 0);
}

// One EVP_CipherUpdate into out, whose room the caller checked.
zm_status cipher_update(zm_symkey_handler* handler, const std::uint8_t* in, std::uint32_t in_len,
                        std::uint8_t* out, std::uint32_t* out_len) noexcept {
  int written = 0;
  if (EVP_CipherUpdate(handler->context, out, &written, in, static_cast<int>(in_len)) != 1) {
    end_operation(handler);
    return make_status(k_cipher_update);
  }
  impl(handler)->held = held_after(handler, in_len);
  impl(handler)->fed = true;
  *out_len = static_cast<std::uint32_t>(written);
  return k_ok;
}

zm_status cipher_final(zm_symkey_handler* handler, std::uint8_t* out,
                       std::uint32_t* out_len) noexcept {
  int written = 0;
  const int ok = EVP_CipherFinal_ex(handler->context, out, &written);
  // Runs before the result is looked at, so the operation is over for good and bad padding alike.
  end_operation(handler);
  if (ok != 1) return make_status(k_cipher_update);
  *out_len = static_cast<std::uint32_t>(written);
  return k_ok;
}

// The size protocol of every update, final and one-shot call for `needed` octets, which may pass
// 32 bits before the toolkit is asked (then 0x402). 0 with proceed set means: do the work.
zm_status begin_call(std::uint8_t* out, std::uint32_t* out_len, std::uint64_t needed,
                     bool& proceed) noexcept {
  // Cleared first so that the early refusal below cannot leave a stale true in the caller's flag.
  proceed = false;
  if (needed > 0xFFFFFFFFu) return make_status(k_bad_argument);
  return size_step(out, out_len, static_cast<std::uint32_t>(needed), &proceed);
}

// The size asked for is an upper bound, and *out_len afterwards holds what was really written.
// With AES and 20 bytes as the first input, 36 bytes of room are required, 16 are written and 4
// wait in the context. A size query returns before the cipher sees any input.
zm_status symkey_encrypt_update(zm_symkey_handler* handler, const std::uint8_t* in,
                                std::uint32_t in_len, std::uint8_t* out,
                                std::uint32_t* out_len) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->cipher == nullptr) return make_status(k_bad_state);
  if (in == nullptr || !length_fits(in_len)) return make_status(k_bad_argument);
  bool proceed = false;
  if (const zm_status st =
          begin_call(out, out_len, std::uint64_t{in_len} + block_of(handler), proceed);
      st != k_ok || !proceed)
    return st;
  return cipher_update(handler, in, in_len, out, out_len);
}

// Example with AES: a first update of 32 bytes writes 16 and holds back the last block, since it
// might be the padded one. A second update of 17 bytes then releases the held block and one more,
// 32 bytes in all, within the 17 + 16 = 33 required.
zm_status symkey_decrypt_update(zm_symkey_handler* handler, const std::uint8_t* in,
                                std::uint32_t in_len, std::uint8_t* out,
                                std::uint32_t* out_len) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->cipher == nullptr) return make_status(k_bad_state);
  if (in_len < block_of(handler)) return make_status(k_bad_argument);
  if (in == nullptr || !length_fits(in_len)) return make_status(k_bad_argument);
  // Decryption holds back the last block of each update, which comes out with the next one:
  // after the first update the output may reach in_len + one block.
  const std::uint64_t needed = std::uint64_t{in_len} + (impl(handler)->fed ? block_of(handler) : 0);
  bool proceed = false;
  if (const zm_status st = begin_call(out, out_len, needed, proceed); st != k_ok || !proceed)
    return st;
  return cipher_update(handler, in, in_len, out, out_len);
}

// Serves both encrypt_final and decrypt_final, because the direction is stored in the context. A
// size query or a buffer that is too small returns before cipher_final, so the operation stays
// open and the call can be repeated with enough room.
zm_status symkey_final(zm_symkey_handler* handler, std::uint8_t* out,
                       std::uint32_t* out_len) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->cipher == nullptr) return make_status(k_bad_state);
  bool proceed = false;
  if (const zm_status st = begin_call(out, out_len, block_of(handler), proceed);
      st != k_ok || !proceed)
    return st;
  return cipher_final(handler, out, out_len);
}

zm_status symkey_encrypt(zm_symkey_handler* handler, const std::uint8_t* in, std::uint32_t in_len,
                         std::uint8_t* out, std::uint32_t* out_len) noexcept {
  if (handler == nullptr || in == nullptr) return make_status(k_bad_argument);
  if (handler->cipher == nullptr) return make_status(k_bad_state);
  if (!length_fits(in_len)) return make_status(k_bad_argument);
  // Updates before this call may have left octets held back, which come out with this input:
  // the room counts them, so that a caller who fed an update first is not written past.
  const std::uint64_t needed = std::uint64_t{in_len} + impl(handler)->held + block_of(handler);
  bool proceed = false;
  if (const zm_status st = begin_call(out, out_len, needed, proceed); st != k_ok || !proceed)
    return st;
  std::uint32_t first = 0;
  if (const zm_status s = cipher_update(handler, in, in_len, out, &first); s != k_ok) return s;
  std::uint32_t last = 0;
  if (const zm_status s = cipher_final(handler, out + first, &last); s != k_ok) return s;
  *out_len = first + last;
  return k_ok;
}

zm_status symkey_decrypt(zm_symkey_handler* handler, const std::uint8_t* in, std::uint32_t in_len,
                         std::uint8_t* out, std::uint32_t* out_len) noexcept {
  if (handler == nullptr || in == nullptr) return make_status(k_bad_argument);
  if (handler->cipher == nullptr) return make_status(k_bad_state);
  if (!length_fits(in_len)) return make_status(k_bad_argument);
  // The plaintext of the input and of what updates before this call held back.
  const std::uint64_t needed = std::uint64_t{in_len} + impl(handler)->held;
  bool proceed = false;
  if (const zm_status st = begin_call(out, out_len, needed, proceed); st != k_ok || !proceed)
    return st;
  // The toolkit writes the whole blocks of the update and the last one at the final step, padding
  // included; a scratch buffer one block larger keeps that inside the caller's room, and is
  // cleansed since it holds plaintext.
  secret_bytes scratch;
  if (!secret_resize(scratch, static_cast<std::size_t>(needed) + EVP_MAX_BLOCK_LENGTH))
    return make_status(k_memory_short);
  std::uint32_t first = 0;
  if (const zm_status s = cipher_update(handler, in, in_len, scratch.data(), &first); s != k_ok)
    return s;
  std::uint32_t last = 0;
  if (const zm_status s = cipher_final(handler, scratch.data() + first, &last); s != k_ok) return s;
  if (first + last > needed) return make_status(k_cipher_update);
  std::memcpy(out, scratch.data(), first + last);
  *out_len = first + last;
  return k_ok;
}

// The wrapped key's SEQUENCE { INTEGER wrap mechanism, OCTET STRING IV, OCTET STRING key }.
constexpr zm_der_item k_wrapped_key[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_octet_string_more),
    der_item(k_path_next, k_tag_octet_string),
};
// Pins the numeric flags the DER code receives. The low bits are the tags (0x30 SEQUENCE, 2
// INTEGER, 4 OCTET STRING), and 0x40000 is set on the two children that another one follows and
// absent from the last.
static_assert(k_wrapped_key[0].flags == 0x30 && k_wrapped_key[1].flags == 0x40002 &&
              k_wrapped_key[2].flags == 0x40004 && k_wrapped_key[3].flags == 0x4);

zm_status symkey_export(zm_symkey_handler* handler, std::uint32_t wrap_mechanism,
                        zm_symkey_handler* wrapping, zm_encoder* encoder, zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->key == nullptr) return make_status(k_bad_state);
  if (encoder == nullptr) return make_status(k_bad_argument);
  zm_der_node* element = encoder->navigate(encoder->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  zm_der_node* mechanism = element->first_child;
  if (mechanism == nullptr) return make_status(k_der_missing);
  if (const zm_status st = encoder->set_integer(encoder, mechanism,
                                                static_cast<std::int32_t>(handler->mechanism));
      st != k_ok)
    return st;
  zm_der_node* key = mechanism->next;
  if (key == nullptr) return make_status(k_der_missing);

  if (wrapping == nullptr) {
    key->flags = k_tag_octet_string | k_flag_choice;
    encoder->refresh_identifier(key);
    return encoder->set_octet_string(encoder, key, handler->key->data, handler->key->length);
  }

  if (const zm_status st =
          encoder->build_items(encoder, key, k_wrapped_key, std::size(k_wrapped_key));
      st != k_ok)
    return st;
  zm_der_node* wrap = key->first_child;
  zm_der_node* iv_node = wrap != nullptr ? wrap->next : nullptr;
  zm_der_node* secret_node = iv_node != nullptr ? iv_node->next : nullptr;
  if (secret_node == nullptr) return make_status(k_der_missing);
  if (const zm_status st =
          encoder->set_integer(encoder, wrap, static_cast<std::int32_t>(wrap_mechanism));
      st != k_ok)
    return st;
  zm_blob* iv = nullptr;
  if (const zm_status st = wrapping->generate_iv(wrap_mechanism, &iv); st != k_ok) return st;
  struct iv_owner {
    zm_symkey_handler* handler;
    zm_blob* iv;
    ~iv_owner() { handler->free_blob(iv); }
  } const iv_guard{wrapping, iv};
  if (const zm_status st = encoder->set_octet_string(encoder, iv_node, iv->data, iv->length);
      st != k_ok)
    return st;
  if (const zm_status st = wrapping->encrypt_init(wrapping, wrap_mechanism, iv); st != k_ok)
    return st;
  std::uint32_t size = 0;
  if (const zm_status st = wrapping->encrypt(wrapping, handler->key->data, handler->key->length,
                                             nullptr, &size);
      st != k_ok)
    return st;
  secret_bytes encrypted;
  if (!secret_resize(encrypted, size)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->encrypt(wrapping, handler->key->data, handler->key->length,
                                             encrypted.data(), &size);
      st != k_ok)
    return st;
  return encoder->set_octet_string(encoder, secret_node, encrypted.data(), size);
}

// The octets of an OCTET STRING node that a getter decoded.
bool octets_of(const zm_der_node* node, const std::uint8_t** data, std::uint32_t* length) noexcept {
  // A null value is accepted when its size is 0, which stands for an empty string. Callers must
  // therefore be ready for null data with length 0.
  if (node == nullptr || (node->value == nullptr && node->value_size != 0)) return false;
  *data = static_cast<const std::uint8_t*>(node->value);
  *length = node->value_size;
  return true;
}

zm_status symkey_import(zm_symkey_handler* handler, zm_symkey_handler* unwrapping,
                        zm_parser* parser, zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->key != nullptr) return make_status(k_bad_state);
  if (parser == nullptr) return make_status(k_bad_argument);
  zm_der_node* element = parser->navigate(parser->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  zm_der_node* mechanism = element->first_child;
  if (mechanism == nullptr || *mechanism->identifier == 0) return make_status(k_der_missing);
  if (const zm_status st = parser->get_integer(parser, mechanism); st != k_ok) return st;
  handler->mechanism = *static_cast<const std::uint32_t*>(mechanism->value);
  zm_der_node* key = mechanism->next;
  if (key == nullptr || *key->identifier == 0) return make_status(k_der_missing);

  secret_bytes bytes;
  if ((key->flags & k_flag_tag_mask) == k_tag_octet_string) {
    if (const zm_status st = parser->get_octet_string(parser, key); st != k_ok) return st;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (!octets_of(key, &data, &length)) return make_status(k_der_missing);
    if (!secret_resize(bytes, length)) return make_status(k_memory_short);
    if (length != 0) std::memcpy(bytes.data(), data, length);
  } else {
    if (unwrapping == nullptr) return make_status(k_bad_argument);
    if (key->first_child == nullptr) return make_status(k_der_missing);
    if (const zm_status st =
            parser->match_template(parser, key, k_wrapped_key + 1, std::size(k_wrapped_key) - 1);
        st != k_ok)
      return st;
    zm_der_node* wrap = key->first_child;
    zm_der_node* iv_node = wrap->next;
    zm_der_node* secret_node = iv_node != nullptr ? iv_node->next : nullptr;
    if (secret_node == nullptr) return make_status(k_der_missing);
    if (const zm_status st = parser->get_integer(parser, wrap); st != k_ok) return st;
    if (const zm_status st = parser->get_octet_string(parser, iv_node); st != k_ok) return st;
    if (const zm_status st = parser->get_octet_string(parser, secret_node); st != k_ok) return st;
    const std::uint32_t wrap_mechanism = *static_cast<const std::uint32_t*>(wrap->value);
    zm_blob iv{static_cast<std::uint8_t*>(iv_node->value), iv_node->value_size};
    const std::uint8_t* encrypted = nullptr;
    std::uint32_t encrypted_len = 0;
    if (!octets_of(secret_node, &encrypted, &encrypted_len)) return make_status(k_der_missing);
    if (encrypted == nullptr) return make_status(k_bad_argument);
    if (const zm_status st = unwrapping->decrypt_init(unwrapping, wrap_mechanism, &iv); st != k_ok)
      return st;
    std::uint32_t size = 0;
    if (const zm_status st = unwrapping->decrypt(unwrapping, encrypted, encrypted_len, nullptr, &size);
        st != k_ok)
      return st;
    if (!secret_resize(bytes, size)) return make_status(k_memory_short);
    if (const zm_status st =
            unwrapping->decrypt(unwrapping, encrypted, encrypted_len, bytes.data(), &size);
        st != k_ok)
      return st;
    bytes.resize(size);
  }
  zm_blob* blob = new_blob(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (blob == nullptr) return make_status(k_memory_short);
  handler->key = blob;
  return k_ok;
}

std::int32_t symkey_get_key_type(zm_symkey_handler* handler) noexcept {
  if (handler == nullptr) return -1;
  for (const key_kind& kind : k_key_kinds) {
    if (kind.mechanism == handler->mechanism) return kind.key_type;
  }
  return -1;
}

void symkey_set_key_type(zm_symkey_handler* handler, std::int32_t key_type) noexcept {
  if (handler == nullptr) return;
  handler->mechanism = k_no_mechanism;
  for (const key_kind& kind : k_key_kinds) {
    if (kind.key_type == key_type) handler->mechanism = kind.mechanism;
  }
}

constexpr zm_symkey_handler k_symkey_template = {
    .mechanism = k_no_mechanism,
    .key = nullptr,
    .cipher = nullptr,
    .context = nullptr,
    .generate_key = symkey_generate_key,
    .generate_iv = symkey_generate_iv,
    .free_blob = symkey_free_blob,
    .encrypt_init = symkey_encrypt_init,
    .encrypt_update = symkey_encrypt_update,
    .encrypt_final = symkey_final,
    .decrypt_init = symkey_decrypt_init,
    .decrypt_update = symkey_decrypt_update,
    .decrypt_final = symkey_final,
    .encrypt = symkey_encrypt,
    .decrypt = symkey_decrypt,
    .export_key = symkey_export,
    .import_key = symkey_import,
    .get_key_type = symkey_get_key_type,
    .set_key_type = symkey_set_key_type,
};

}  // namespace
}  // namespace zm

extern "C" {

zm_status ZM_new_symkey_handler(uint32_t mechanism, zm_symkey_handler** out) noexcept {
  (void)zm::zm_noise_ensure_seeded();
  if (out == nullptr) return zm::make_status(zm::k_bad_argument);
  if (mechanism != zm::k_ckm_rc2_key_gen && mechanism != zm::k_ckm_des3_key_gen &&
      mechanism != zm::k_ckm_aes_key_gen && mechanism != zm::k_no_mechanism)
    return zm::make_status(zm::k_unsupported_mechanism);
  zm::owned<EVP_CIPHER_CTX> context(EVP_CIPHER_CTX_new());
  if (!context) return zm::make_status(zm::k_memory_short);
  EVP_CIPHER_CTX_reset(context.get());
  auto* handler = zm::make_object<zm::symkey_impl>(zm::k_symkey_template);
  if (handler == nullptr) return zm::make_status(zm::k_memory_short);
  handler->mechanism = mechanism;
  handler->context = context.release();
  *out = handler;
  return zm::k_ok;
}

zm_status ZM_release_symkey_handler(zm_symkey_handler* handler) noexcept {
  if (handler == nullptr) return zm::k_ok;
  EVP_CIPHER_CTX_free(handler->context);
  zm::wipe_and_free(handler->key);
  zm::release_object<zm::symkey_impl>(handler);
  return zm::k_ok;
}

}  // extern "C"
