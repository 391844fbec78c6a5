// PKCS #8 PrivateKeyInfo (RFC 5208) of an rsaEncryption key, holding an RSAPrivateKey (RFC 8017
// A.1.2): read into the handler, and written from it at a path of the caller's encoder.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "zm/keys/oid.h"
#include "zm/keys/rsa_privkey_parts.h"

namespace zm {
namespace {

// Serves both decoding and building. The algorithm entry brings in its own item table, so the OID
// lies one level deeper than the version and the OCTET STRING, as the paths below reflect.
constexpr zm_der_item k_private_key_info[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),
    der_item(k_path_next, k_octet_string_more),
};
static_assert(k_private_key_info[0].flags == 0x30 && k_private_key_info[1].flags == 0x40002 &&
              k_private_key_info[2].flags == 0x30 && k_private_key_info[3].flags == 0x40004);

// One entry for the SEQUENCE, one for the version and eight for the numbers. None is optional, and
// their order is that of the component enum, which lets both directions loop over them by
// position.
constexpr zm_der_item k_rsa_private_key[] = {
    der_item(k_path_here, k_tag_sequence), der_item(k_path_first_child, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
    der_item(k_path_next, k_integer_more), der_item(k_path_next, k_integer_more),
};
// Index 9 is qinv, the last of the ten entries; the assertion also fails to compile if the table
// becomes shorter.
static_assert(k_rsa_private_key[9].flags == 0x40002);

constexpr std::uint32_t k_pkcs8_nodes = 16;
constexpr std::uint32_t k_pkcs8_bytes = 128;
// Larger than the parser's figure because the scratch encoder takes in all eight numbers, whereas
// plain integers read by the parser stay in its input.
constexpr std::uint32_t k_scratch_bytes = 4096;

// Wipes every value of a scratch tree that held key parts, by the system's rule, before its
// arena is freed.
void cleanse_tree(zm_der_node* node) noexcept {
  // Loops over siblings and recurses only into children, so the recursion goes no deeper than the
  // tree. A NULL node does nothing, which covers a tree without a root.
  for (; node != nullptr; node = node->next) {
    if (node->value != nullptr) wipe_secret(node->value, node->value_size);
    cleanse_tree(node->first_child);
  }
}

// Encodes the key in a private encoder and leaves finished DER in out, because PrivateKeyInfo
// carries it as the contents of an OCTET STRING and not as nested elements.
zm_status write_rsa_private_key(const components& numbers, secret_bytes& out) noexcept {
  zm_encoder* raw = nullptr;
  if (const zm_status st = ZM_new_encoder(k_pkcs8_nodes, k_scratch_bytes, &raw); st != k_ok)
    return st;
  const owned<zm_encoder> scratch(raw);
  // Declared after scratch and therefore destroyed before it, so the values are wiped while the
  // arena still exists. It runs on every return below, including those after a half-filled tree.
  struct wipe_on_exit {
    zm_encoder* encoder;
    ~wipe_on_exit() { cleanse_tree(encoder->root); }
  } const wipe{scratch.get()};
  zm_der_node* root = nullptr;
  if (const zm_status st =
          scratch->build(scratch.get(), k_rsa_private_key, std::size(k_rsa_private_key), &root);
      st != k_ok)
    return st;
  zm_der_node* node = root->first_child;
  if (node == nullptr) return make_status(k_der_no_node);
  if (const zm_status st = scratch->set_integer(scratch.get(), node, 0); st != k_ok) return st;
  // The array is in RFC 8017 order, so one step per number keeps it level with the template; the
  // first step moves from the version to n.
  for (const owned<BIGNUM>& number : numbers) {
    node = node->next;
    if (node == nullptr) return make_status(k_der_no_node);
    // RSAPrivateKey has no optional numbers among these eight, so a key lacking one cannot be
    // exported this way, unlike in the library's own form.
    if (!number) return make_status(k_rsa_key_build);
    if (const zm_status st = zm_rsa_put_bignum(scratch.get(), node, number.get()); st != k_ok)
      return st;
  }
  // The length has to be known before writing, as write fills a buffer of exactly this size. A
  // result of 0 is treated as a failure.
  const std::uint32_t size = scratch->compute_length(scratch.get(), root);
  if (size == 0) return make_status(k_der_missing);
  if (!secret_resize(out, size)) return make_status(k_memory_short);
  return scratch->write(scratch.get(), root, out.data());
}

}  // namespace

// Does not test for a held key at the start: set_private refuses it at the end, after the input
// has been parsed. The input must stay in place during the call, because the numbers are passed on
// as pointers into it.
zm_status rsa_import_pkcs8(zm_rsa_privkey_handler* handler, const std::uint8_t* der,
                           std::uint32_t length) noexcept {
  if (handler == nullptr || der == nullptr) return make_status(k_bad_argument);
  zm_parser* raw = nullptr;
  if (const zm_status st = ZM_new_parser(der, length, k_pkcs8_nodes, k_pkcs8_bytes, &raw);
      st != k_ok)
    return st;
  const owned<zm_parser> parser(raw);
  if (const zm_status st =
          parser->decode(parser.get(), k_private_key_info, std::size(k_private_key_info));
      st != k_ok)
    return st;
  // The path goes down to the version, one sibling on to the algorithm, then down to its OID. The
  // one for the private key below goes two siblings on from the version instead.
  zm_der_node* oid = parser->navigate(parser->root, make_path(0x41, 0x81, 0x41));
  if (oid == nullptr || der_is_absent(oid)) return make_status(k_der_missing);
  if (const zm_status st = parser->get_oid(parser.get(), oid); st != k_ok) return st;
  // After get_oid, value_size counts arcs, while memcmp takes bytes. Comparing the counts first
  // keeps memcmp from reading past a shorter OID.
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
  // Hangs a node for the inner key below the OCTET STRING and points its identifier at the first
  // content octet, the 0x30 of a SEQUENCE in a valid key. match_template then reads on from there,
  // so get_octet_string must have set value before.
  zm_der_node* inner = parser->add_child(parser->arena, private_key);
  if (inner == nullptr) return make_status(k_der_missing);
  inner->identifier = static_cast<std::uint8_t*>(private_key->value);
  if (const zm_status st = parser->match_template(parser.get(), inner, k_rsa_private_key,
                                                  std::size(k_rsa_private_key));
      st != k_ok)
    return st;

  read_parts parts;
  zm_der_node* node = inner->first_child;  // the version
  // Starts at the version and steps before reading, so i = 0 reads n and i = 7 reads qinv. The
  // cast is right only while the enum keeps the order of the template.
  for (std::size_t i = 0; i < k_component_count; ++i) {
    node = node != nullptr ? node->next : nullptr;
    if (node == nullptr) return make_status(k_der_missing);
    zm_blob blob{};
    if (const zm_status st = zm_rsa_read_integer(parser.get(), node, &blob); st != k_ok) return st;
    parts.set(static_cast<component>(i), blob);
  }
  // Has to run while parser is alive, since the blobs still refer to data reached through it.
  return set_from(handler, parts);
}

zm_status rsa_export_pkcs8(zm_rsa_privkey_handler* handler, zm_encoder* encoder,
                           zm_der_path path) noexcept {
  if (handler == nullptr) return make_status(k_bad_argument);
  if (handler->rsa == nullptr) return make_status(k_bad_state);
  if (encoder == nullptr) return make_status(k_bad_argument);
  secret_bytes inner;
  // Encoding the inner key comes first, so a key with a missing component is refused before the
  // caller's tree is touched.
  if (const zm_status st = write_rsa_private_key(components_of(handler->rsa), inner); st != k_ok)
    return st;
  zm_der_node* element = encoder->navigate(encoder->root, path);
  if (element == nullptr) return make_status(k_der_no_node);
  if (const zm_status st =
          encoder->build_items(encoder, element, k_private_key_info, std::size(k_private_key_info));
      st != k_ok)
    return st;
  zm_der_node* version = element->first_child;
  if (version == nullptr) return make_status(k_der_no_node);
  if (const zm_status st = encoder->set_integer(encoder, version, 0); st != k_ok) return st;
  // Relative to the version: one sibling on to the algorithm, then down to the OID.
  zm_der_node* oid = encoder->navigate(version, make_path(0x81, 0x41));
  if (oid == nullptr) return make_status(k_der_no_node);
  if (const zm_status st =
          encoder->set_oid(encoder, oid, k_rsa_encryption_arcs, k_rsa_encryption_arc_count, 0);
      st != k_ok)
    return st;
  // Starts from the OID: up to the algorithm, then one sibling on to the OCTET STRING.
  zm_der_node* private_key = encoder->navigate(oid, make_path(0x01, 0x81));
  if (private_key == nullptr) return make_status(k_der_no_node);
  return encoder->set_octet_string(encoder, private_key, inner.data(),
                                   static_cast<std::uint32_t>(inner.size()));
}

}  // namespace zm
