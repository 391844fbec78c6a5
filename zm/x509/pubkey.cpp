#include "zm/x509/pubkey.h"

#include <atomic>
#include <iterator>
#include <memory>
#include <new>

#include "zm/core/object.h"
#include "zm/keys/hash.h"
#include "zm/der/der_view.h"
#include "zm/keys/mechanism.h"
#include "zm/keys/oid.h"
#include "zm/keys/rsa_pubkey.h"

namespace {

using namespace zm;

constexpr std::uint32_t k_parser_nodes = 12;
constexpr std::uint32_t k_parser_extra = 1024;

// The key an RSA SubjectPublicKeyInfo keeps once it has verified a signature. Making the toolkit's
// key object and its Montgomery constants for every verification costs as much again as the
// verification itself; an issuer's key verifies many certificates. The cell lives in the arena;
// the handler is made by the first verification, without a lock (verification takes none), and
// a thread that loses the race to store its handler releases its own. Threads then verify with
// the one handler at once: its verify only reads the key (each call makes its own toolkit
// context), and the toolkit allows a key object to be used by several threads that do not
// change it.
struct spki_key_cache {
  static constexpr std::uint32_t k_magic = 0x6b657943;  // marks the cell as ours
  std::uint32_t magic;
  std::atomic<zm_rsa_pubkey_handler*> handler;
};

spki_key_cache* cache_of(const zm_der_node* rsa_key) noexcept {
  if (rsa_key == nullptr || rsa_key->value == nullptr ||
      rsa_key->value_size != sizeof(spki_key_cache)) {
    return nullptr;
  }
  auto* cache = static_cast<spki_key_cache*>(rsa_key->value);
  return cache->magic == spki_key_cache::k_magic ? cache : nullptr;
}

zm_status keep_key_cell(zm_parser* parser, zm_der_node* rsa_key) noexcept {
  if (cache_of(rsa_key) != nullptr) return k_ok;
  void* cell = nullptr;
  if (const zm_status s = parser->arena->alloc(parser->arena, sizeof(spki_key_cache), &cell);
      s != k_ok) {
    return s;
  }
  auto* cache = new (cell) spki_key_cache{spki_key_cache::k_magic, {nullptr}};
  rsa_key->value = cache;
  rsa_key->value_size = sizeof(spki_key_cache);
  return k_ok;
}

std::uint32_t tag_number(const zm_der_node* node) noexcept { return *node->identifier & 0x1Fu; }

// A node that template decoding read from the input (not absent, not left undecoded).
bool is_decoded(const zm_der_node* node) noexcept {
  return node != nullptr && !der_is_absent(node) && node->length != k_length_undecoded &&
         node->contents != nullptr;
}

// True when the node's value is the record the BIT STRING getter made. The getter decodes only a
// primitive element whose item is a BIT STRING, so the item's tag and the form decide it. The
// identifier's tag number does not: an element matched as ANY may carry tag number 3 in a
// constructed identifier and hold joined octets, which must not be read as a record.
bool holds_bit_string(const zm_der_node* node) noexcept {
  return (node->flags & k_flag_tag_mask) == k_tag_bit_string && (*node->identifier & 0x20) == 0 &&
         node->value_size == sizeof(zm_bit_string);
}

const zm_bit_string* bit_string_of(const zm_der_node* node) noexcept {
  return static_cast<const zm_bit_string*>(node->value);
}

// The raw INTEGER octets of a key part. An INTEGER has at least one content octet (X.690
// 8.3.1); an empty one is refused before anything reads its first octet.
zm_status read_key_integer(zm_parser* parser, zm_der_node* node) noexcept {
  if (node == nullptr || der_is_absent(node)) return make_status(k_der_no_node);
  if (const zm_status s = parser->get_integer_raw(node); s != k_ok) return s;
  if (node->value_size == 0) return make_status(k_der_wrong_type);
  return k_ok;
}

zm_status digest_element(const zm_der_node* element, std::uint32_t hash_mechanism,
                         std::unique_ptr<std::uint8_t[]>& digest, std::uint32_t& digest_length) {
  zm_hash* raw = nullptr;
  if (const zm_status s = ZM_new_hash(&raw); s != k_ok) return s;
  const owned<zm_hash> hash(raw);
  if (const zm_status s = hash->init(hash.get(), hash_mechanism); s != k_ok) return s;
  // The signed octets are the element as it stands in the input, header included.
  const bytes_view contents = der_contents(element);
  const auto length =
      static_cast<std::uint32_t>(contents.data() + contents.size() - element->identifier);
  if (const zm_status s = hash->update(hash.get(), element->identifier, length); s != k_ok) {
    return s;
  }
  std::uint32_t size = 0;
  if (const zm_status s = hash->final(hash.get(), nullptr, &size); s != k_ok) return s;
  digest.reset(new (std::nothrow) std::uint8_t[size]);
  if (digest == nullptr) return make_status(k_memory_short);
  digest_length = size;
  return hash->final(hash.get(), digest.get(), &digest_length);
}

}  // namespace

zm_status zm_new_owned_parser(const std::uint8_t* der, std::uint32_t len, std::uint32_t node_count,
                              std::uint32_t extra_bytes, owned<zm_parser>& owner) noexcept {
  zm_parser* parser = nullptr;
  const zm_status s = ZM_new_parser(der, len, node_count, extra_bytes, &parser);
  if (s == k_ok) owner.reset(parser);
  return s;
}

zm_status zm_x509_parse_spki(zm_parser* parser, zm_der_node* spki) noexcept {
  if (parser == nullptr || spki == nullptr) return make_status(k_bad_argument);
  zm_der_node* algorithm = spki->first_child;
  zm_der_node* oid = algorithm != nullptr ? algorithm->first_child : nullptr;
  if (oid == nullptr || der_is_absent(oid)) return make_status(k_der_no_node);
  if (const zm_status s = parser->get_oid(parser, oid); s != k_ok) return s;
  const std::uint32_t mechanism =
      zm_oid_to_mechanism(static_cast<const std::uint32_t*>(oid->value), oid->value_size);
  if (mechanism == k_no_mechanism) return make_status(k_unsupported_mechanism);
  zm_der_node* key = algorithm->next;
  if (key == nullptr || der_is_absent(key)) return make_status(k_der_no_node);
  if (const zm_status s = parser->get_bit_string(parser, key); s != k_ok) return s;
  const bool rsa = mechanism == k_ckm_rsa_pkcs_key_pair_gen;
  const zm_bit_string* bits = bit_string_of(key);
  // The key node is made only over key octets: nothing is decoded from beyond the BIT STRING.
  if (bits->length == 0 || bits->data == nullptr) {
    return rsa ? make_status(k_der_missing) : k_ok;
  }
  zm_der_node* child = key->first_child;
  if (child == nullptr) {
    if (const zm_status s = parser->new_node(parser->arena, &child); s != k_ok) return s;
    child->identifier = bits->data;
    child->parent = key;
    key->first_child = child;
  }
  if (!rsa) return k_ok;
  if (const zm_status s = parser->match_template(parser, child, zm_rsa_public_key_items,
                                                 std::size(zm_rsa_public_key_items));
      s != k_ok) {
    return s;
  }
  zm_der_node* modulus = child->first_child;
  if (const zm_status s = read_key_integer(parser, modulus); s != k_ok) return s;
  if (const zm_status s = read_key_integer(parser, modulus->next); s != k_ok) return s;
  return keep_key_cell(parser, child);
}

void zm_x509_release_spki_key(zm_der_node* spki) noexcept {
  if (spki == nullptr || spki->first_child == nullptr || spki->first_child->next == nullptr) return;
  spki_key_cache* cache = cache_of(spki->first_child->next->first_child);
  if (cache == nullptr) return;
  ZM_release_RSA_pubkey_handler(cache->handler.exchange(nullptr));
}

zm_status zm_rsa_verify_with_spki(zm_der_node* rsa_key, const std::uint8_t* digest,
                                  std::uint32_t digest_length, std::uint32_t signature_mechanism,
                                  zm_der_node* signature) noexcept {
  if (rsa_key == nullptr || signature == nullptr || signature->identifier == nullptr ||
      signature->value == nullptr) {
    return make_status(k_bad_argument);
  }
  const std::uint8_t* octets = static_cast<const std::uint8_t*>(signature->value);
  std::uint32_t octet_count = signature->value_size;
  if (holds_bit_string(signature)) {
    // The signature is the BIT STRING's data; the unused-bits octet is not part of it.
    octets = bit_string_of(signature)->data;
    octet_count = bit_string_of(signature)->length;
  }
  zm_der_node* modulus = rsa_key->first_child;
  zm_der_node* exponent = modulus != nullptr ? modulus->next : nullptr;
  if (exponent == nullptr || modulus->value == nullptr || exponent->value == nullptr ||
      modulus->value_size == 0 || exponent->value_size == 0) {
    return make_status(k_bad_argument);
  }
  zm_blob n{static_cast<std::uint8_t*>(modulus->value), modulus->value_size};
  // One sign octet at most is dropped; the toolkit takes the rest as they stand.
  if (n.data[0] == 0x00) {
    ++n.data;
    --n.length;
  }
  const zm_blob e{static_cast<std::uint8_t*>(exponent->value), exponent->value_size};
  spki_key_cache* cache = cache_of(rsa_key);
  zm_rsa_pubkey_handler* kept = cache != nullptr ? cache->handler.load() : nullptr;
  if (kept != nullptr) {
    return kept->verify(kept, signature_mechanism, digest, digest_length, octets, octet_count);
  }
  zm_rsa_pubkey_handler* raw = nullptr;
  if (const zm_status s = ZM_new_RSA_pubkey_handler(&raw); s != k_ok) return s;
  owned<zm_rsa_pubkey_handler> handler(raw);
  if (const zm_status s = handler->set_public(handler.get(), &n, &e); s != k_ok) return s;
  const zm_status s = handler->verify(handler.get(), signature_mechanism, digest, digest_length,
                                      octets, octet_count);
  if (cache != nullptr) {
    zm_rsa_pubkey_handler* expected = nullptr;
    if (cache->handler.compare_exchange_strong(expected, handler.get())) handler.release();
  }
  return s;
}

zm_status zm_verify_signed_der(zm_der_node* element, zm_der_node* spki,
                               std::uint32_t hash_mechanism, zm_der_node* signature) noexcept {
  const zm_status bad = make_status(k_bad_argument);
  if (!is_decoded(element) || !is_decoded(spki) || tag_number(spki) != k_tag_sequence_number) {
    return bad;
  }
  zm_der_node* algorithm = spki->first_child;
  if (!is_decoded(algorithm) || tag_number(algorithm) != k_tag_sequence_number) return bad;
  zm_der_node* oid = algorithm->first_child;
  if (!is_decoded(oid) || tag_number(oid) != k_tag_oid || oid->value == nullptr ||
      oid->value_size == 0) {
    return bad;
  }
  zm_der_node* key = algorithm->next;
  if (!is_decoded(key) || tag_number(key) != k_tag_bit_string || key->value == nullptr) return bad;
  if (signature == nullptr || signature->value == nullptr || signature->value_size == 0) {
    return bad;
  }
  return guarded([&]() -> zm_status {
    std::unique_ptr<std::uint8_t[]> digest;
    std::uint32_t digest_length = 0;
    if (const zm_status s = digest_element(element, hash_mechanism, digest, digest_length);
        s != k_ok) {
      return s;
    }
    const std::uint32_t key_mechanism =
        zm_oid_to_mechanism(static_cast<const std::uint32_t*>(oid->value), oid->value_size);
    if (key_mechanism != k_ckm_rsa_pkcs_key_pair_gen) return make_status(k_unsupported_mechanism);
    const std::uint32_t signature_mechanism = zm_digest_to_signature_mechanism(hash_mechanism);
    if (signature_mechanism == k_no_mechanism) return make_status(k_unsupported_mechanism);
    // The RSAPublicKey that zm_x509_parse_spki hung under the key.
    zm_der_node* rsa_key = key->first_child;
    if (!is_decoded(rsa_key)) return bad;
    return zm_rsa_verify_with_spki(rsa_key, digest.get(), digest_length, signature_mechanism,
                                   signature);
  });
}

extern "C" ZM_EXPORT zm_status ZMIX_pubkey_parser(const uint8_t* der, uint32_t len,
                                                  zmix_pubkey** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  owned<zm_parser> parser;
  if (const zm_status s = zm_new_owned_parser(der, len, k_parser_nodes, k_parser_extra, parser);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = parser->decode(parser.get(), zm_spki_items, std::size(zm_spki_items));
      s != k_ok)
    return s;
  zm_der_node* root = parser->root;
  if (const zm_status s = zm_x509_parse_spki(parser.get(), root); s != k_ok) return s;
  zm_der_node* algorithm = root->first_child != nullptr ? root->first_child->first_child : nullptr;
  zm_der_node* key = root->first_child != nullptr ? root->first_child->next : nullptr;
  if (algorithm == nullptr || key == nullptr) return make_status(k_der_no_node);
  auto* record = make_object<zmix_pubkey>(zmix_pubkey{parser.get(), algorithm, key});
  if (record == nullptr) return make_status(k_memory_short);
  parser.release();
  *out = record;
  return k_ok;
}

extern "C" ZM_EXPORT void ZMIX_release_pubkey(zmix_pubkey* record) noexcept {
  if (record == nullptr) return;
  if (record->parser != nullptr) {
    zm_x509_release_spki_key(record->parser->root);
    ZM_release_parser(record->parser);
  }
  release_object<zmix_pubkey>(record);
}
