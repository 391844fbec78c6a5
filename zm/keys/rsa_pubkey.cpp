/*
 * Implements an RSA public-key object as a table of functions over an OpenSSL EVP_PKEY. A handler
 * starts empty, receives its key once through rsa_set_public, directly or by way of
 * rsa_import_public, and then serves verification, encryption, export and duplication. Keys go in
 * and out as the two numbers n and e: key_from_numbers builds the toolkit object from them and
 * numbers_of reads them back. The DER side works on node trees described by item tables, with
 * zm_rsa_put_bignum and zm_rsa_read_integer converting between numbers and INTEGER contents.
 * Functions that need a key answer k_bad_state on an empty handler, except rsa_blob_size, which
 * returns its base size.
 */
#include "zm/keys/rsa_pubkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <iterator>

#include "zm/core/object.h"
#include "zm/core/secret.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/core/ossl.h"

namespace {

using namespace zm;

// The own public-key form's key body: [0] { modulus INTEGER, publicExponent INTEGER, spare
// INTEGER OPTIONAL }. The same items build it (build_items) and read it (match_template).
constexpr zm_der_item k_key_body_items[] = {
    der_item(k_path_here, k_implicit0_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_optional),
};

// The rsaEncryption arcs are the OID table's row; the parameters element stays absent, so an
// exported SubjectPublicKeyInfo carries no NULL parameters.
constexpr std::uint32_t k_spki_oid_path = 0x42;   // first child of the AlgorithmIdentifier
constexpr std::uint32_t k_spki_key_path = 0x181;  // from the OID: up, then the BIT STRING

// The scratch encoder that writes an RSAPublicKey: four nodes and room for a 16384-bit modulus.
constexpr std::uint32_t k_scratch_nodes = 4;
constexpr std::uint32_t k_scratch_bytes = 4096;

// What each mechanism tells the toolkit.
const EVP_MD* signature_digest(std::uint32_t mechanism) noexcept {
  switch (mechanism) {
    case zm::k_ckm_md5_rsa_pkcs: return EVP_md5();
    case zm::k_ckm_sha1_rsa_pkcs: return EVP_sha1();
    case zm::k_ckm_sha256_rsa_pkcs: return EVP_sha256();
    case zm::k_ckm_sha384_rsa_pkcs: return EVP_sha384();
    case zm::k_ckm_sha512_rsa_pkcs: return EVP_sha512();
    // A null digest is how rsa_verify learns that the mechanism is not a signature mechanism it
    // supports.
    default: return nullptr;
  }
}

// With a 2048-bit key (256 octets) the overheads leave room for 245 octets under PKCS #1 v1.5, 256
// raw and 214 under OAEP.
struct encryption_padding {
  int padding;
  std::uint32_t overhead;  // octets of the key size that the padding takes
};
// OAEP with SHA-1 takes 2 * 20 + 2 = 42 octets (RFC 8017 section 7.1.1); the toolkit refuses
// anything longer, so the limit here is the same.
bool padding_of(std::uint32_t mechanism, encryption_padding* out) noexcept {
  switch (mechanism) {
    case zm::k_ckm_rsa_pkcs: *out = {RSA_PKCS1_PADDING, 11}; return true;
    case zm::k_ckm_rsa_x_509: *out = {RSA_NO_PADDING, 0}; return true;
    case zm::k_ckm_rsa_pkcs_oaep: *out = {RSA_PKCS1_OAEP_PADDING, 42}; return true;
    default: return false;
  }
}

// A public key object from n and e. NULL on failure, the toolkit's error queued.
owned<EVP_PKEY> key_from_numbers(const BIGNUM* n, const BIGNUM* e) noexcept {
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so both numbers must
  // outlive that call. The callers keep them in owners for the whole of this function.
  owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    return nullptr;
  }
  owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_PUBLIC_KEY selects the public parts alone, so n and e are enough to make the key.
  const int made = EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  // The owner takes the pointer before the result is examined, so each return below frees whatever
  // was made.
  owned<EVP_PKEY> result(key);
  if (made != 1) return nullptr;
  return result;
}

struct rsa_numbers {
  owned<BIGNUM> n;
  owned<BIGNUM> e;
};

// Copies of the key's n and e; either stays NULL when the toolkit cannot give it.
rsa_numbers numbers_of(const EVP_PKEY* key) noexcept {
  // EVP_PKEY_get_bn_param allocates a fresh number when the pointer it is given is NULL, so both
  // start that way. The copies belong to the caller and do not depend on the key's lifetime.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) e = nullptr;
  return {owned<BIGNUM>(n), owned<BIGNUM>(e)};
}

// The handler takes the key; size is the modulus length in octets.
void hold_key(zm_rsa_pubkey_handler* handler, owned<EVP_PKEY> key) noexcept {
  // The size has to be read before release() empties the owner. The old handler->rsa is
  // overwritten without being freed, so the handler must be empty here: rsa_set_public checks for
  // that, and rsa_duplicate passes a new handler.
  handler->size = static_cast<std::uint32_t>(EVP_PKEY_get_size(key.get()));
  handler->rsa = key.release();
}

// Each operation gets its own context, so padding and digest settings do not carry over from one
// call to the next. The context takes its own reference to the key, and the handler's ownership is
// unchanged.
owned<EVP_PKEY_CTX> operation_context(EVP_PKEY* key) noexcept {
  return owned<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// Takes the finished digest, not the message: the toolkit compares it with the digest wrapped
// inside the signature. A mismatch and a toolkit failure both leave through k_rsa_verify, so a
// caller tells them apart by the toolkit's reason, not by the status kind.
zm_status rsa_verify(zm_rsa_pubkey_handler* handler, std::uint32_t mechanism,
                     const std::uint8_t* digest, std::uint32_t digest_length,
                     const std::uint8_t* signature, std::uint32_t signature_length) noexcept {
  if (handler == nullptr || digest == nullptr || signature == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  if (handler->rsa == nullptr) return make_status(zm::k_bad_state);
  const EVP_MD* md = signature_digest(mechanism);
  if (md == nullptr) return make_status(zm::k_unsupported_mechanism);
  // Errors queued earlier on this thread would otherwise be mixed with the reason reported for
  // this operation.
  ERR_clear_error();
  // Only a result of 1 is a valid signature: 0 is a mismatch and a negative value an error.
  owned<EVP_PKEY_CTX> context = operation_context(handler->rsa);
  // The order matters: the settings are accepted after verify_init has chosen the operation, and
  // the chain stops at the first step that does not return 1.
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), md) != 1 ||
      EVP_PKEY_verify(context.get(), signature, signature_length, digest, digest_length) != 1) {
    return zm::toolkit_status(zm::k_rsa_verify);
  }
  return zm::k_ok;
}

zm_status rsa_encrypt(zm_rsa_pubkey_handler* handler, std::uint32_t mechanism,
                      const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* out_length) noexcept {
  // data is required even for the size query, while out may be NULL.
  if (handler == nullptr || data == nullptr || out_length == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  if (handler->rsa == nullptr) return make_status(zm::k_bad_state);
  const std::uint32_t key_size = handler->size;
  // The size query answers before the mechanism is looked at.
  if (out == nullptr) {
    *out_length = key_size;
    return zm::k_ok;
  }
  // The ciphertext is as long as the modulus whatever the length of data, so the full key size is
  // demanded before anything is computed.
  if (*out_length < key_size) return make_status(zm::k_buffer_too_small);
  encryption_padding padding{};
  if (!padding_of(mechanism, &padding)) return make_status(zm::k_unsupported_mechanism);
  // The comparison keeps the unsigned subtraction from wrapping. A 256-octet key with OAEP gives
  // 256 - 42 = 214; a 32-octet key gives 0 instead of a huge limit. Raw input must also fill the
  // whole modulus length, which the toolkit checks itself.
  const std::uint32_t limit = key_size > padding.overhead ? key_size - padding.overhead : 0;
  if (length > limit) return make_status(zm::k_bad_argument);
  ERR_clear_error();
  owned<EVP_PKEY_CTX> context = operation_context(handler->rsa);
  // EVP_PKEY_encrypt reads the capacity from a size_t and writes the length used back to it. This
  // local takes that update, so the caller's 32-bit *out_length stays as it was.
  std::size_t written = *out_length;
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), padding.padding) != 1 ||
      EVP_PKEY_encrypt(context.get(), out, &written, data, length) != 1) {
    return zm::toolkit_status(zm::k_rsa_encrypt);
  }
  return zm::k_ok;
}

zm_status rsa_export_public(zm_rsa_pubkey_handler* handler, zm_encoder* encoder,
                            zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(zm::k_bad_argument);
  if (handler->rsa == nullptr) return make_status(zm::k_bad_state);
  if (encoder == nullptr) return make_status(zm::k_bad_argument);
  zm_der_node* element = encoder->navigate(encoder->root, path);
  if (element == nullptr) return make_status(zm::k_der_no_node);
  zm_der_node* version = element->first_child;
  if (version == nullptr) return make_status(zm::k_der_missing);
  // rsa_import_public refuses a version other than 0, so this value and its check must change
  // together.
  if (const zm_status s = encoder->set_integer(encoder, version, 0); s != zm::k_ok) return s;
  zm_der_node* body = version->next;
  if (body == nullptr) return make_status(zm::k_der_missing);
  // Shapes the second child as the key body. The optional spare INTEGER gets its place from the
  // table but no value is set for it here.
  if (const zm_status s =
          encoder->build_items(encoder, body, k_key_body_items, std::size(k_key_body_items));
      s != zm::k_ok) {
    return s;
  }
  zm_der_node* modulus = body->first_child;
  if (modulus == nullptr) return make_status(zm::k_der_missing);
  zm_der_node* exponent = modulus->next;
  if (exponent == nullptr) return make_status(zm::k_der_missing);
  // The tree has already been altered at this point: a failure from here on leaves the version and
  // the body items behind in the caller's encoder.
  const rsa_numbers numbers = numbers_of(handler->rsa);
  if (!numbers.n || !numbers.e) return make_status(zm::k_memory_short);
  if (const zm_status s = zm_rsa_put_bignum(encoder, modulus, numbers.n.get()); s != zm::k_ok) {
    return s;
  }
  return zm_rsa_put_bignum(encoder, exponent, numbers.e.get());
}

// The DER of RSAPublicKey { modulus, publicExponent } (RFC 8017 A.1.1), written by a scratch
// encoder into a C-heap buffer.
zm_status write_rsa_public_key(const rsa_numbers& numbers, owned<std::uint8_t>* der,
                               std::uint32_t* der_length) noexcept {
  zm_encoder* e = nullptr;
  if (const zm_status s = ZM_new_encoder(k_scratch_nodes, k_scratch_bytes, &e); s != zm::k_ok) {
    return s;
  }
  // The owner ends the scratch encoder on every return below; e stays as the plain pointer for the
  // calls.
  const owned<zm_encoder> scratch(e);
  zm_der_node* root = nullptr;
  if (const zm_status s =
          e->build(e, zm_rsa_public_key_items, std::size(zm_rsa_public_key_items), &root);
      s != zm::k_ok)
    return s;
  zm_der_node* modulus = root->first_child;
  zm_der_node* exponent = modulus != nullptr ? modulus->next : nullptr;
  if (exponent == nullptr) return make_status(zm::k_der_missing);
  if (const zm_status s = zm_rsa_put_bignum(e, modulus, numbers.n.get()); s != zm::k_ok) return s;
  if (const zm_status s = zm_rsa_put_bignum(e, exponent, numbers.e.get()); s != zm::k_ok) {
    return s;
  }
  // The length is computed first so that the buffer fits exactly. With a 2048-bit n and e = 65537
  // the INTEGERs take 4 + 257 and 2 + 3 octets, and the SEQUENCE header 4 more: 270 in all. Both
  // numbers must be set before this call, since they determine the length.
  const std::uint32_t length = e->compute_length(e, root);
  if (length == 0) return make_status(zm::k_der_missing);
  der->reset(static_cast<std::uint8_t*>(std::malloc(length)));
  if (*der == nullptr) return make_status(zm::k_memory_short);
  // If writing fails, the buffer stays in the caller's owner, which frees it, and *der_length
  // keeps its earlier value.
  if (const zm_status s = e->write(e, root, der->get()); s != zm::k_ok) return s;
  *der_length = length;
  return zm::k_ok;
}

zm_status rsa_export_spki(zm_rsa_pubkey_handler* handler, zm_encoder* encoder,
                          zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(zm::k_bad_argument);
  if (handler->rsa == nullptr) return make_status(zm::k_bad_state);
  if (encoder == nullptr) return make_status(zm::k_bad_argument);
  // The numbers and the inner DER are finished before the caller's tree is touched, so a failure
  // up to that point leaves the encoder unchanged.
  const rsa_numbers numbers = numbers_of(handler->rsa);
  if (!numbers.n || !numbers.e) return make_status(zm::k_memory_short);
  owned<std::uint8_t> key_der;
  std::uint32_t key_length = 0;
  if (const zm_status s = write_rsa_public_key(numbers, &key_der, &key_length); s != zm::k_ok) {
    return s;
  }
  zm_der_node* spki = encoder->navigate(encoder->root, path);
  if (spki == nullptr) return make_status(zm::k_der_no_node);
  if (const zm_status s =
          encoder->build_items(encoder, spki, zm_spki_items, std::size(zm_spki_items));
      s != zm::k_ok) {
    return s;
  }
  zm_der_node* oid = encoder->navigate(spki, k_spki_oid_path);
  if (oid == nullptr) return make_status(zm::k_der_no_node);
  if (const zm_status s = encoder->set_oid(encoder, oid, zm::k_rsa_encryption_arcs,
                                           zm::k_rsa_encryption_arc_count, 0);
      s != zm::k_ok) {
    return s;
  }
  // This path is relative to the OID node, not to spki; starting from another node would lead
  // elsewhere.
  zm_der_node* key = encoder->navigate(oid, k_spki_key_path);
  if (key == nullptr) return make_status(zm::k_der_no_node);
  // DER fills whole octets, so no bits are unused. key_der is freed when this function returns, so
  // the encoder must not go on referring to it afterwards.
  const zm_bit_string bits = {.unused_bits = 0, .data = key_der.get(), .length = key_length};
  return encoder->set_bit_string(encoder, key, &bits);
}

zm_status rsa_set_public(zm_rsa_pubkey_handler* handler, const zm_blob* modulus,
                         const zm_blob* exponent) noexcept {
  if (handler == nullptr || modulus == nullptr || exponent == nullptr || modulus->data == nullptr ||
      exponent->data == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  // A held key is not replaced: hold_key would drop the old pointer without freeing it. Another
  // key needs another handler.
  if (handler->rsa != nullptr) return make_status(zm::k_bad_state);
  // BN_bin2bn takes its length as an int, and a larger value would not survive the casts below.
  if (modulus->length > INT32_MAX || exponent->length > INT32_MAX) {
    return make_status(zm::k_bad_argument);
  }
  ERR_clear_error();
  owned<BIGNUM> n(BN_bin2bn(modulus->data, static_cast<int>(modulus->length), nullptr));
  owned<BIGNUM> e(BN_bin2bn(exponent->data, static_cast<int>(exponent->length), nullptr));
  if (!n || !e) return zm::toolkit_status(zm::k_rsa_key_build);
  // The handler is touched only once the key is complete, so after a failure it is still empty and
  // can be given another key.
  owned<EVP_PKEY> key = key_from_numbers(n.get(), e.get());
  if (!key) return zm::toolkit_status(zm::k_rsa_key_build);
  hold_key(handler, std::move(key));
  return zm::k_ok;
}

zm_status rsa_import_public(zm_rsa_pubkey_handler* handler, zm_parser* parser,
                            zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(zm::k_bad_argument);
  if (handler->rsa != nullptr) return make_status(zm::k_bad_state);
  if (parser == nullptr) return make_status(zm::k_bad_argument);
  zm_der_node* element = parser->navigate(parser->root, path);
  if (element == nullptr) return make_status(zm::k_der_no_node);
  zm_der_node* version = element->first_child;
  if (version == nullptr) return make_status(zm::k_der_missing);
  if (const zm_status s = parser->get_integer(parser, version); s != zm::k_ok) return s;
  // get_integer has left the decoded number behind version->value, so this read is valid only
  // after that call succeeded.
  if (*static_cast<const std::uint32_t*>(version->value) != 0) return make_status(zm::k_bad_state);
  zm_der_node* body = version->next;
  if (body == nullptr) return make_status(zm::k_der_missing);
  if (const zm_status s =
          parser->match_template(parser, body, k_key_body_items, std::size(k_key_body_items));
      s != zm::k_ok) {
    return s;
  }
  zm_der_node* modulus_node = body->first_child;
  if (modulus_node == nullptr) return make_status(zm::k_der_missing);
  zm_der_node* exponent_node = modulus_node->next;
  if (exponent_node == nullptr) return make_status(zm::k_der_missing);
  // The blobs borrow the parser's octets, so the input must stay in place until set_public has
  // turned them into numbers.
  zm_blob modulus{};
  zm_blob exponent{};
  if (const zm_status s = zm_rsa_read_integer(parser, modulus_node, &modulus); s != zm::k_ok) {
    return s;
  }
  if (const zm_status s = zm_rsa_read_integer(parser, exponent_node, &exponent); s != zm::k_ok) {
    return s;
  }
  // Goes through the slot, so import and direct setting share the same length checks, key building
  // and error status.
  return handler->set_public(handler, &modulus, &exponent);
}

zm_status rsa_duplicate(zm_rsa_pubkey_handler* handler, zm_rsa_pubkey_handler** out) noexcept {
  if (handler == nullptr || out == nullptr) return make_status(zm::k_bad_argument);
  if (handler->rsa == nullptr) return make_status(zm::k_bad_state);
  ERR_clear_error();
  // The copy is rebuilt from the numbers instead of sharing the EVP_PKEY, so either handler can be
  // released first.
  const rsa_numbers numbers = numbers_of(handler->rsa);
  if (!numbers.n || !numbers.e) return zm::toolkit_status(zm::k_rsa_dup);
  owned<EVP_PKEY> key = key_from_numbers(numbers.n.get(), numbers.e.get());
  if (!key) return zm::toolkit_status(zm::k_rsa_dup);
  zm_rsa_pubkey_handler* copy = nullptr;
  // The new handler is made last, when nothing after it can fail, so no error path has to release
  // it. If this call fails, the owner frees the key and *out is untouched.
  if (const zm_status s = ZM_new_RSA_pubkey_handler(&copy); s != zm::k_ok) return s;
  hold_key(copy, std::move(key));
  *out = copy;
  return zm::k_ok;
}

// For a 2048-bit n and e = 65537 the result is 40 + 256 + 3 = 299. There is no status to return,
// so a number that cannot be read simply adds nothing.
std::uint32_t rsa_blob_size(zm_rsa_pubkey_handler* handler) noexcept {
  constexpr std::uint32_t k_base = 40;
  if (handler == nullptr || handler->rsa == nullptr) return k_base;
  const rsa_numbers numbers = numbers_of(handler->rsa);
  // Empties the thread's error queue after the reads, so a failed read leaves no trace for a later
  // call to report. Errors queued before this call go with it.
  ERR_clear_error();
  std::uint32_t size = k_base;
  if (numbers.n) size += static_cast<std::uint32_t>(BN_num_bytes(numbers.n.get()));
  if (numbers.e) size += static_cast<std::uint32_t>(BN_num_bytes(numbers.e.get()));
  return size;
}

// Each new handler starts as a copy of this object, which is how the functions above are reached
// from outside. rsa stays the first member because release_rsa_handler finds the key at that
// offset.
constexpr zm_rsa_pubkey_handler k_pubkey_template = {
    .rsa = nullptr,
    .size = 0,
    .verify = rsa_verify,
    .encrypt = rsa_encrypt,
    .export_public = rsa_export_public,
    .export_spki = rsa_export_spki,
    .import_public = rsa_import_public,
    .set_public = rsa_set_public,
    .duplicate = rsa_duplicate,
    .blob_size = rsa_blob_size,
};

}  // namespace

// SubjectPublicKeyInfo (RFC 5280 4.1): algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING.
const zm_der_item zm_algorithm_identifier_items[3] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_any_optional),
};
// The second item carries the AlgorithmIdentifier table, so one build or match covers the nested
// SEQUENCE as well.
const zm_der_item zm_spki_items[3] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_tag_sequence, zm_algorithm_identifier_items),
    der_item(k_path_next, k_tag_bit_string),
};
// RSAPublicKey (RFC 8017 A.1.1): modulus INTEGER, publicExponent INTEGER.
const zm_der_item zm_rsa_public_key_items[3] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_tag_integer),
};

zm_status zm_rsa_put_bignum(zm_encoder* encoder, zm_der_node* node, const BIGNUM* number) noexcept {
  if (encoder == nullptr || node == nullptr || number == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  const int bits = BN_num_bits(number);
  // Rounds the bit count up to octets. 65537 has 17 bits: n = 24 / 8 = 3, and 17 is not 24, so no
  // lead octet. 128 has 8 bits: n = 1, lead = 1, giving 00 80. Zero has 0 bits: n = 0, lead = 1,
  // giving 00.
  const std::uint32_t n = static_cast<std::uint32_t>(bits + 7) / 8;
  // A set top bit would read as a negative INTEGER (X.690 8.3.3): put one 00 in front. Zero has
  // no magnitude octets and is written as the single octet 00 the same way.
  const std::uint32_t lead = static_cast<std::uint32_t>(bits) == 8 * n ? 1 : 0;
  const std::uint32_t size = n + lead;
  // The private-key handler writes its secret parts through here: the octets live in a secret
  // container, cleansed when it goes.
  secret_bytes buffer;
  if (!secret_resize(buffer, size)) return make_status(zm::k_memory_short);
  // Writes the n magnitude octets after the lead position only, so the 00 in front depends on the
  // resized buffer being zero-filled.
  BN_bn2bin(number, buffer.data() + lead);
  // buffer is wiped on return, so the node must not be left pointing into it.
  return encoder->set_integer_raw(encoder, node, buffer.data(), size);
}

zm_status zm_rsa_read_integer(zm_parser* parser, zm_der_node* node, zm_blob* out) noexcept {
  if (parser == nullptr || node == nullptr || out == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  if (const zm_status s = parser->get_integer_raw(node); s != zm::k_ok) return s;
  // An INTEGER has at least one content octet (X.690 8.3.1); without one there is no first octet
  // to look at.
  if (node->value == nullptr || node->value_size == 0) return make_status(zm::k_der_wrong_type);
  auto* octets = static_cast<std::uint8_t*>(node->value);
  std::uint32_t length = node->value_size;
  // At most one octet is dropped: 00 80 becomes 80 with length 1. The INTEGER zero, a lone 00,
  // becomes length 0 with a pointer that is still not NULL.
  if (octets[0] == 0x00) {
    ++octets;
    --length;
  }
  *out = {octets, length};
  return zm::k_ok;
}

extern "C" ZM_EXPORT zm_status ZM_new_RSA_pubkey_handler(zm_rsa_pubkey_handler** out) noexcept {
  if (out == nullptr) return make_status(zm::k_bad_argument);
  // The result is an empty handler with its slots filled in. The caller owns it and ends it with
  // ZM_release_RSA_pubkey_handler.
  auto* handler = make_object<zm_rsa_pubkey_handler>(k_pubkey_template);
  if (handler == nullptr) return make_status(zm::k_memory_short);
  *out = handler;
  return zm::k_ok;
}

extern "C" ZM_EXPORT zm_status
ZM_release_RSA_pubkey_handler(zm_rsa_pubkey_handler* handler) noexcept {
  return release_rsa_handler(handler);
}
