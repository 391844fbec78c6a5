// The encoder's value setters, the set_* slots of zm_encoder: each stores a copy of a value in the
// encoder's arena as a node's value, for sizing and writing to turn into contents octets. The
// slots' contracts are in der_encoder_abi.h.
// Internal to the library (not in zm/zm.h): the encoder's template holds them.
#pragma once
#include <cstdint>

#include "zm/core/container.h"
#include "zm/core/status.h"
#include "zm/der/der_node.h"
#include "zm/der/der_parser.h"

#include "zm/der/der_encoder_abi.h"

namespace zm {

// The common octet setter: checks the tag against the node, stores a copy of the octets in the
// arena as the node's value.
zm_status zm_der_set_raw(zm_container* arena, zm_der_node* node, const std::uint8_t* data,
                         std::uint32_t length, std::uint32_t tag) noexcept;

// zm_der_set_raw in the encoder's arena: the setters of the types whose value is its octets.
zm_status der_set_octets(zm_encoder* encoder, zm_der_node* node, const std::uint8_t* data,
                         std::uint32_t length, std::uint32_t tag) noexcept;
template <std::uint32_t Tag>
zm_status der_set_tagged(zm_encoder* encoder, zm_der_node* node, const std::uint8_t* data,
                         std::uint32_t length) noexcept {
  return der_set_octets(encoder, node, data, length, Tag);
}

zm_status der_set_integer(zm_encoder* encoder, zm_der_node* node, std::int32_t value) noexcept;
zm_status der_set_enumerated(zm_encoder* encoder, zm_der_node* node, std::int32_t value) noexcept;
zm_status der_set_boolean(zm_encoder* encoder, zm_der_node* node, std::uint8_t value) noexcept;
zm_status der_set_bit_string(zm_encoder* encoder, zm_der_node* node,
                             const zm_bit_string* bits) noexcept;
zm_status der_set_oid(zm_encoder* encoder, zm_der_node* node, const std::uint32_t* arcs,
                      std::uint32_t count, std::int32_t no_check) noexcept;

}  // namespace zm
