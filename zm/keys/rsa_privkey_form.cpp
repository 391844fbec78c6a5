// The library's own private-key form, at a path of the caller's tree: version INTEGER 0, then the
// key body [0] { modulus INTEGER, publicExponent INTEGER OPTIONAL, secret parts }. The secret
// parts are plain, [0] { d INTEGER, then p, q, dp, dq and qinv as [0] to [4] IMPLICIT INTEGER,
// each OPTIONAL }, or encrypted under a symmetric key handler, [1] { the CBC mechanism INTEGER,
// the IV OCTET STRING, then d and the same five, each the OCTET STRING of its encrypted octets }.
#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <iterator>

#include "zm/keys/rsa_privkey_parts.h"

namespace zm {
namespace {

// The secret parts after d: [n] IMPLICIT, each OPTIONAL, so that a form may leave any out.
constexpr zm_der_flags optional_part(std::uint32_t n, std::uint32_t tag) noexcept {
  // Example: optional_part(3, k_tag_octet_string) gives 0x8300 for [3] IMPLICIT, 0x04 for the type
  // and 0x4000 for OPTIONAL, so 0xc304; with k_flag_more it is the 0x4c304 asserted for
  // k_encrypted_parts[7].
  return implicit_tag(n) | tag | k_flag_optional;
}

// The last two entries describe one and the same element: the second stays at k_path_here instead
// of moving on, so the secret parts are either [0] or [1]. rsa_import_private later tells them
// apart by the identifier octet.
constexpr zm_der_item k_key_body[] = {
    der_item(k_path_here, k_implicit0_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_integer_optional_more),
    der_item(k_path_next, k_choice_implicit0_sequence),
    der_item(k_path_here, k_choice_last_implicit1_sequence),
};
// Pins the combined flag words, so a changed flag or tag constant stops the build instead of
// silently changing the encoding of stored keys.
static_assert(k_key_body[0].flags == 0x8030 && k_key_body[1].flags == 0x40002 &&
              k_key_body[2].flags == 0x44002 && k_key_body[3].flags == 0x108030 &&
              k_key_body[4].flags == 0x188130);

// Entry 0 is the container itself. Export builds from entry 0, while import starts at entry 1,
// because k_key_body has already matched the container. The tags [0] to [4] must follow the order
// of k_optional_parts, as both directions walk the elements and that array in step.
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

// Three mandatory elements come before the optional ones: mechanism, IV and the encrypted d. The
// readers and the writer reach them by stepping from sibling to sibling, so an entry added or
// moved here needs the same change in read_encrypted_parts and rsa_export_private.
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
  // A zero number has BN_num_bytes 0 and gives an empty buffer; 65537 gives the three octets 01 00
  // 01. Leading zero octets are never kept, so a component may come out shorter than its nominal
  // size.
  if (!secret_resize(out, static_cast<std::size_t>(BN_num_bytes(number)))) return false;
  BN_bn2bin(number, out.data());
  return true;
}

// Returns a generated IV to the handler that made it, on whichever path the export leaves. For
// plain parts iv stays NULL, so the NULL wrapping pointer is not touched. Keep one holder per IV,
// since the destructor of each copy would free it.
struct iv_holder {
  zm_symkey_handler* wrapping;
  zm_blob* iv = nullptr;
  ~iv_holder() {
    if (iv != nullptr) wrapping->free_blob(iv);
  }
};

// Encrypts one component by itself: encrypt_init restarts the cipher from the given IV on each
// call, so a reader can decrypt any component without the ones before it, or skip those that are
// absent.
zm_status put_encrypted_bignum(zm_encoder* encoder, zm_der_node* node, const BIGNUM* number,
                               zm_symkey_handler* wrapping, std::uint32_t mechanism,
                               const zm_blob* iv) noexcept {
  secret_bytes plain;
  if (!magnitude_of(number, plain)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->encrypt_init(wrapping, mechanism, iv); st != k_ok) return st;
  // A zero number leaves plain empty, and its data() may then be NULL. Pointing at a dummy octet
  // passes a valid address along with length 0.
  const std::uint8_t none = 0;
  const std::uint8_t* in = plain.empty() ? &none : plain.data();
  const auto in_len = static_cast<std::uint32_t>(plain.size());
  // The first call, with no output buffer, only asks for the size. The second takes size as the
  // capacity and updates it to the octets written, which is why the element is set with size and
  // not with the buffer's length.
  std::uint32_t size = 0;
  if (const zm_status st = wrapping->encrypt(wrapping, in, in_len, nullptr, &size); st != k_ok)
    return st;
  secret_bytes encrypted;
  if (!secret_resize(encrypted, size)) return make_status(k_memory_short);
  if (const zm_status st = wrapping->encrypt(wrapping, in, in_len, encrypted.data(), &size);
      st != k_ok)
    return st;
  return encoder->set_octet_string(encoder, node, encrypted.data(), size);
}

// Mirrors put_encrypted_bignum for one element. The node's value must already have been filled by
// get_octet_string, as read_encrypted_part does; the cipher is again started afresh from the
// shared IV.
zm_status read_encrypted(const zm_der_node* node, zm_symkey_handler* wrapping,
                         std::uint32_t mechanism, const zm_blob* iv, secret_bytes& out) noexcept {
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
  // set_decrypted takes the component's length from this buffer, so it is cut to the count the
  // second call reported. A leftover octet would count as part of the number: 01 00 with one zero
  // octet behind it would read as 0x010000 instead of 0x0100.
  out.resize(size);
  return k_ok;
}

// Walks the children in template order: d, which must be there, then the five optional ones. The
// blobs stored in out do not own their octets, so the parser has to outlive the use of out.
zm_status read_plain_parts(zm_parser* parser, zm_der_node* parts, read_parts& out) noexcept {
  if (parts->first_child == nullptr) return make_status(k_der_missing);
  if (const zm_status st =
          parser->match_template(parser, parts, k_plain_parts + 1, std::size(k_plain_parts) - 1);
      st != k_ok)
    return st;
  zm_der_node* node = parts->first_child;
  zm_blob blob{};
  if (const zm_status st = zm_rsa_read_integer(parser, node, &blob); st != k_ok) return st;
  out.set(k_d, blob);
  for (const component part : k_optional_parts) {
    node = node->next;
    // Two different cases: a NULL node means the tree ends too early and is an error, while an
    // absent node is an optional element the input left out. The latter stays unmarked in out, so
    // set_private receives NULL for it and decides whether the key can do without it.
    if (node == nullptr) return make_status(k_der_missing);
    if (der_is_absent(node)) continue;
    if (const zm_status st = zm_rsa_read_integer(parser, node, &blob); st != k_ok) return st;
    out.set(part, blob);
  }
  return k_ok;
}

// The steps depend on each other: get_octet_string fills the node's value, read_encrypted decrypts
// it into the buffer for this part, and only then is the part marked present.
zm_status read_encrypted_part(zm_parser* parser, zm_der_node* node, zm_symkey_handler* wrapping,
                              std::uint32_t mechanism, const zm_blob* iv, component part,
                              read_parts& out) noexcept {
  if (const zm_status st = parser->get_octet_string(parser, node); st != k_ok) return st;
  if (const zm_status st = read_encrypted(node, wrapping, mechanism, iv, out.decrypted[part]);
      st != k_ok)
    return st;
  // Records the buffer's address and length, so it must come after the last resize; resizing
  // decrypted[part] later could leave the blob pointing at released memory.
  out.set_decrypted(part);
  return k_ok;
}

// Takes the mechanism and the IV from the form itself; the caller supplies only the handler with
// the key. Without that handler it stops before reading anything.
zm_status read_encrypted_parts(zm_parser* parser, zm_der_node* parts, zm_symkey_handler* wrapping,
                               read_parts& out) noexcept {
  if (wrapping == nullptr) return make_status(k_bad_argument);
  if (parts->first_child == nullptr) return make_status(k_der_missing);
  if (const zm_status st = parser->match_template(parser, parts, k_encrypted_parts + 1,
                                                  std::size(k_encrypted_parts) - 1);
      st != k_ok)
    return st;
  zm_der_node* node = parts->first_child;
  if (const zm_status st = parser->get_integer(parser, node); st != k_ok) return st;
  // get_integer has left the converted number behind value, so it is read as a 32-bit integer here
  // and not as DER octets.
  const std::uint32_t mechanism = *static_cast<const std::uint32_t*>(node->value);
  node = node->next;
  if (node == nullptr) return make_status(k_der_missing);
  if (const zm_status st = parser->get_octet_string(parser, node); st != k_ok) return st;
  // Borrows the octets held by the node and owns nothing, so unlike the generated IV of the export
  // it needs no iv_holder.
  const zm_blob iv{static_cast<std::uint8_t*>(node->value), node->value_size};
  node = node->next;
  if (node == nullptr) return make_status(k_der_missing);
  if (const zm_status st = read_encrypted_part(parser, node, wrapping, mechanism, &iv, k_d, out);
      st != k_ok)
    return st;
  for (const component part : k_optional_parts) {
    // The node moves on before the absence test, so the elements and k_optional_parts stay in step
    // even when some parts are left out.
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    if (der_is_absent(node)) continue;
    if (const zm_status st = read_encrypted_part(parser, node, wrapping, mechanism, &iv, part, out);
        st != k_ok)
      return st;
  }
  return k_ok;
}

}  // namespace

// Fills the tree from the top down: version, key body, then the secret parts. A failure returns at
// once and does not undo what was already set, so the caller should not use the element after an
// error.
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
  if (const zm_status st = encoder->build_items(encoder, body, k_key_body, std::size(k_key_body));
      st != k_ok)
    return st;

  // Separate copies, released on return; the handler's key object is not changed by the export. An
  // entry is NULL where the key lacks that component, which the tests below rely on.
  const components numbers = components_of(handler->rsa);
  zm_der_node* modulus = body->first_child;
  if (modulus == nullptr) return make_status(k_der_missing);
  if (const zm_status st = zm_rsa_put_bignum(encoder, modulus, numbers[k_n].get()); st != k_ok)
    return st;
  zm_der_node* exponent = modulus->next;
  if (exponent == nullptr) return make_status(k_der_missing);
  // Without an exponent the optional element is left as build_items made it. With one, the
  // identifier is refreshed before the value is put, the same order as for p to qinv below.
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
  // Both branches leave node at the element for d: the first child of the plain parts, the third
  // child of the encrypted ones.
  zm_der_node* node = nullptr;
  if (wrapping == nullptr) {
    if (const zm_status st =
            encoder->build_items(encoder, parts, k_plain_parts, std::size(k_plain_parts));
        st != k_ok)
      return st;
    node = parts->first_child;
  } else {
    if (const zm_status st =
            encoder->build_items(encoder, parts, k_encrypted_parts, std::size(k_encrypted_parts));
        st != k_ok)
      return st;
    node = parts->first_child;
    if (node == nullptr) return make_status(k_der_missing);
    if (const zm_status st =
            encoder->set_integer(encoder, node, static_cast<std::int32_t>(mechanism));
        st != k_ok)
      return st;
    // Must precede the first call of put, which hands this IV to encrypt_init for each component.
    // The blob stays owned by the holder until the function returns.
    if (const zm_status st = wrapping->generate_iv(mechanism, &iv.iv); st != k_ok) return st;
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    if (const zm_status st = encoder->set_octet_string(encoder, node, iv.iv->data, iv.iv->length);
        st != k_ok)
      return st;
    node = node->next;
  }
  if (node == nullptr) return make_status(k_der_missing);
  const auto put = [&](zm_der_node* at, const BIGNUM* number) noexcept {
    return wrapping == nullptr
               ? zm_rsa_put_bignum(encoder, at, number)
               : put_encrypted_bignum(encoder, at, number, wrapping, mechanism, iv.iv);
  };
  if (const zm_status st = put(node, numbers[k_d].get()); st != k_ok) return st;
  for (const component part : k_optional_parts) {
    node = node->next;
    if (node == nullptr) return make_status(k_der_missing);
    // The node has already moved past the missing part, so the tags still fit: for a key without
    // p, element [0] is left alone and q goes into [1].
    if (!numbers[part]) continue;
    encoder->refresh_identifier(node);
    if (const zm_status st = put(node, numbers[part].get()); st != k_ok) return st;
  }
  return k_ok;
}

// Needs an empty handler and an element whose first two children are the version and the key body.
// Everything is collected in parts first; the handler gets its key only in the last call, so a
// form that fails to parse leaves it empty.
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
  if (*static_cast<const std::uint32_t*>(version->value) != 0) return make_status(k_bad_state);
  zm_der_node* body = version->next;
  if (body == nullptr || der_is_absent(body)) return make_status(k_der_missing);
  // Uses the whole table, because the body element itself is still to be checked against [0]. The
  // secret parts are matched from entry 1 on, as their container is covered here.
  if (const zm_status st = parser->match_template(parser, body, k_key_body, std::size(k_key_body));
      st != k_ok)
    return st;

  // Owns the decrypted octets and must live until set_from returns, since the blobs passed on
  // point into its buffers or into the parser's data.
  read_parts parts;
  zm_der_node* modulus = body->first_child;
  if (modulus == nullptr) return make_status(k_der_missing);
  zm_blob blob{};
  if (const zm_status st = zm_rsa_read_integer(parser, modulus, &blob); st != k_ok) return st;
  parts.set(k_n, blob);
  zm_der_node* exponent = modulus->next;
  if (exponent == nullptr) return make_status(k_der_missing);
  if (!der_is_absent(exponent)) {
    if (const zm_status st = zm_rsa_read_integer(parser, exponent, &blob); st != k_ok) return st;
    parts.set(k_e, blob);
  }
  zm_der_node* secret = exponent->next;
  if (secret == nullptr || der_is_absent(secret)) return make_status(k_der_missing);
  // 0xA0 is context class 0x80, constructed bit 0x20 and tag number 0: the plain parts. The
  // template admits only [0] or [1] at this place, so any other octet here is 0xA1, the encrypted
  // parts.
  if (const zm_status st = *secret->identifier == 0xA0
                               ? read_plain_parts(parser, secret, parts)
                               : read_encrypted_parts(parser, secret, wrapping, parts);
      st != k_ok)
    return st;
  return set_from(handler, parts);
}

}  // namespace zm
