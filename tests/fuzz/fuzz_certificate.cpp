// ZM_parse_certificate on arbitrary octets, and every operation of what parses: the getters walk
// and decode the lazily kept parts (extensions, version, identifiers) that the parse left alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "zm/x509/certificate.h"

namespace {

// Reads every octet a decoded value spans, below node and its following siblings, as a caller
// would: the sanitizer then reports a value whose pointer or size is wrong.
void touch(const zm_der_node* n, int depth) {
  for (; n != nullptr && depth < 64; n = n->next) {
    const auto* v = static_cast<const volatile std::uint8_t*>(n->value);
    std::uint32_t span = 0;
    if (v != nullptr && n->identifier != nullptr) {
      const std::uint32_t tag = n->flags & 0x1Fu;
      const bool primitive = (*n->identifier & 0x20) == 0;
      if (n->value == n->contents) {
        span = n->value_size;
      } else if (tag == 3 && primitive && n->value_size == sizeof(zm_bit_string)) {
        const auto* bits = static_cast<const zm_bit_string*>(n->value);
        v = bits->data;
        span = v == nullptr ? 0 : bits->length;
      } else if (tag == 6) {
        span = n->value_size * 4;
      }
    }
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < span; ++i) sum ^= v[i];
    (void)sum;
    touch(n->first_child, depth + 1);
  }
}

void exercise(zm_certificate* c) {
  using getter = zm_status (*)(zm_certificate*, zm_der_node**) noexcept;
  const getter getters[] = {
      c->get_version,           c->get_signature_algorithm, c->get_not_before,
      c->get_not_after,         c->get_issuer_unique_id,    c->get_subject_unique_id,
      c->get_authority_key_id,  c->get_subject_key_id,      c->get_key_usage,
      c->get_subject_alt_name,  c->get_issuer_alt_name,     c->get_basic_constraints,
      c->get_ext_key_usage,
  };
  // Twice: a second call finds what the first decoded, or fails again the same way.
  for (int round = 0; round < 2; ++round) {
    for (getter g : getters) {
      zm_der_node* out = nullptr;
      if (g(c, &out) == 0 && out != nullptr) touch(out, 0);
    }
  }
  zm_der_node* extensions = c->parser->navigate(c->parser->root, 0x4289);
  c->decode_extensions(c, extensions);
  const std::uint32_t san[] = {2, 5, 29, 17};
  zm_der_node* found = nullptr;
  c->find_extension(c, san, 4, extensions, &found);
  c->verify_signature(c, c->spki);
  std::tm t{};
  t.tm_year = 130;
  t.tm_mday = 1;
  c->check_validity(c, &t);
  c->subject_equals(c, c->issuer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  // A copy of exactly the input's size: a read past it is reported, not hidden by slack.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  zm_certificate* c = nullptr;
  if (ZM_parse_certificate(copy.get(), static_cast<std::uint32_t>(size), &c) == 0) {
    const zm::owned<zm_certificate> owner(c);
    exercise(c);
  }
  return 0;
}
