// Template decoding of arbitrary bytes with a certificate-shaped template and a SET OF template,
// then every getter on every node the decoder made, and the extensions matched afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/zm/der_cert_template.h"
#include "zm/der/der_parser.h"

namespace {

void poke(zm_parser* p, zm_der_node* n, int depth) {
  for (; n != nullptr && depth < 256; n = n->next) {
    p->get_boolean(n);
    p->get_integer(p, n);
    p->get_bit_string(p, n);
    p->get_octet_string(p, n);
    p->get_oid(p, n);
    p->get_oid_arcs(p, n, 1);
    p->get_string(n);
    p->get_enumerated(p, n);
    p->get_time(p, n);
    // Touch what a getter handed out, so that the sanitizer sees a bad pointer or size.
    if (n->value != nullptr && n->value_size != 0 && n->length != 0xFFFFFFFFu &&
        (n->value == n->contents)) {
      volatile std::uint8_t last = static_cast<const std::uint8_t*>(n->value)[n->value_size - 1];
      (void)last;
    }
    poke(p, n->first_child, depth + 1);
  }
}

void run(const std::uint8_t* data, std::size_t size, const zm_der_item* items, std::uint32_t count,
         bool extensions) {
  zm_parser* p = nullptr;
  if (ZM_new_parser(data, static_cast<std::uint32_t>(size), 32, 256, &p) != 0) return;
  const zm::owned<zm_parser> owner(p);
  if (p->decode(p, items, count) == 0 && extensions) {
    zm_der_node* wrapper = p->navigate(p->root, der_templates::k_path_extensions);
    zm_der_node* first = p->navigate(wrapper, der_templates::k_path_first_extension);
    if (first != nullptr) p->match_siblings(p, first, der_templates::k_extension, 4);
  }
  if (p->root != nullptr) poke(p, p->root, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  // An exactly-sized copy, so that a read past the end is caught even when the fuzzer's buffer
  // is larger.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  run(copy.get(), size, der_templates::k_certificate, der_templates::k_certificate_count, true);
  run(copy.get(), size, der_templates::k_set_of, der_templates::k_set_of_count, false);
  return 0;
}
