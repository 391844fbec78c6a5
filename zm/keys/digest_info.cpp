/*
 * Decodes a DER DigestInfo into a parser and builds one in an encoder, with one template serving
 * both directions. The parse and encode entry points check their pointers, create the object, let
 * an internal helper fill it, and hand it over only when every step has succeeded. The helpers
 * find the algorithm and digest nodes by fixed paths from the root, so a change to the template's
 * nesting must be matched in those paths. The caller owns the returned object and ends it with the
 * matching release function.
 */
#include "zm/keys/digest_info.h"

#include <iterator>

namespace {

using namespace zm;

// DigestInfo, shared by the decoder and the encoder. The parameters item is OPTIONAL ANY, so a
// NULL, a missing element or anything else there is accepted; the digest's path goes from the
// parameters back to the algorithm, up to digestAlgorithm and on to its next sibling, which
// works whether the parameters are present or a placeholder.
constexpr zm_der_item k_digest_info_items[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_any_optional),
    der_item(make_path(k_path_previous, k_path_parent, k_path_next), k_tag_octet_string),
};
// Taken from the array, so an added item reaches both decode and build without a second edit.
constexpr std::uint32_t k_digest_info_count = std::size(k_digest_info_items);

// A DigestInfo of six nodes fits one block with room for the OID's arcs.
constexpr std::uint32_t k_nodes = 6;
constexpr std::uint32_t k_extra_bytes = 32;

// The getters leave their results on the nodes, so nothing is copied out here: the caller reads
// the arcs and the digest from the tree, and they last only as long as the parser.
zm_status read_digest_info(zm_parser* parser) noexcept {
  if (const zm_status s = parser->decode(parser, k_digest_info_items, k_digest_info_count);
      s != zm::k_ok) {
    return s;
  }
  zm_der_node* algorithm = parser->navigate(parser->root, zm::k_digest_info_algorithm_path);
  if (algorithm == nullptr) return make_status(zm::k_der_no_node);
  if (const zm_status s = parser->get_oid_arcs(parser, algorithm, 0); s != zm::k_ok) return s;
  zm_der_node* digest = parser->navigate(parser->root, zm::k_digest_info_digest_path);
  if (digest == nullptr) return make_status(zm::k_der_no_node);
  return parser->get_octet_string(parser, digest);
}

// The build must come first, since it makes the nodes that the paths lead to. Only the algorithm
// and the digest receive values; the optional parameters item is given none here.
zm_status build_digest_info(zm_encoder* encoder, const std::uint32_t* arcs, std::uint32_t count,
                            const std::uint8_t* digest, std::uint32_t digest_length) noexcept {
  zm_der_node* root = nullptr;
  if (const zm_status s = encoder->build(encoder, k_digest_info_items, k_digest_info_count, &root);
      s != zm::k_ok) {
    return s;
  }
  zm_der_node* algorithm = encoder->navigate(root, zm::k_digest_info_algorithm_path);
  if (algorithm == nullptr) return make_status(zm::k_der_no_node);
  if (const zm_status s = encoder->set_oid(encoder, algorithm, arcs, count, 0); s != zm::k_ok) {
    return s;
  }
  zm_der_node* digest_node = encoder->navigate(root, zm::k_digest_info_digest_path);
  if (digest_node == nullptr) return make_status(zm::k_der_no_node);
  return encoder->set_octet_string(encoder, digest_node, digest, digest_length);
}

}  // namespace

extern "C" ZM_EXPORT zm_status ZM_parse_digest_info(const uint8_t* der, uint32_t length,
                                                    zm_parser** out) noexcept {
  // Only the pointer is checked: a non-null der with length 0 goes on to decode, which reports the
  // empty input.
  if (der == nullptr || out == nullptr) return make_status(zm::k_bad_argument);
  zm_parser* made = nullptr;
  if (const zm_status s = ZM_new_parser(der, length, k_nodes, k_extra_bytes, &made);
      s != zm::k_ok) {
    return s;
  }
  // From here an early return releases the parser and its arena, and *out stays untouched.
  owned<zm_parser> parser(made);
  if (const zm_status s = read_digest_info(parser.get()); s != zm::k_ok) return s;
  *out = parser.release();
  return zm::k_ok;
}

// Accepts NULL, which ZM_release_parser would report as an error, so callers can clean up
// unconditionally.
extern "C" ZM_EXPORT void ZM_release_digest_parser(zm_parser* parser) noexcept {
  if (parser != nullptr) ZM_release_parser(parser);
}

extern "C" ZM_EXPORT zm_status ZM_encode_digest_info(const uint32_t* arcs, uint32_t count,
                                                     const uint8_t* digest, uint32_t digest_length,
                                                     zm_encoder** out) noexcept {
  // Both inputs must be non-null even when their count or length is 0.
  if (arcs == nullptr || digest == nullptr || out == nullptr) {
    return make_status(zm::k_bad_argument);
  }
  zm_encoder* made = nullptr;
  if (const zm_status s = ZM_new_encoder(k_nodes, k_extra_bytes, &made); s != zm::k_ok) {
    return s;
  }
  owned<zm_encoder> encoder(made);
  if (const zm_status s = build_digest_info(encoder.get(), arcs, count, digest, digest_length);
      s != zm::k_ok) {
    return s;
  }
  *out = encoder.release();
  return zm::k_ok;
}

extern "C" ZM_EXPORT void ZM_release_digest_encoder(zm_encoder* encoder) noexcept {
  if (encoder != nullptr) ZM_release_encoder(encoder);
}
