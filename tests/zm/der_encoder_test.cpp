// Template encoding and value setters. What the encoder writes is decoded again by the library's
// own parser and by OpenSSL's d2i functions; every output buffer is sized exactly to what
// compute_length returned, so the sanitizer build catches any write past it.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zm/core/ossl.h"
#include "tests/test_files.h"
#include "zm/der/der_encoder.h"
#include "zm/der/der_parser.h"

namespace {

using namespace zm;

using bytes = std::vector<std::uint8_t>;
using zm::make_path;

using asn1_string_ptr = owned<ASN1_STRING>;
using asn1_object_ptr = owned<ASN1_OBJECT>;
using asn1_type_ptr = owned<ASN1_TYPE>;
using algor_ptr = owned<X509_ALGOR>;
using pkey_ptr = owned<EVP_PKEY>;
using bignum_ptr = owned<BIGNUM>;
using sequence_ptr = owned<ASN1_SEQUENCE_ANY>;
using encoder_ptr = owned<zm_encoder>;
using parser_ptr = owned<zm_parser>;

encoder_ptr new_encoder() {
  zm_encoder* e = nullptr;
  EXPECT_EQ(ZM_new_encoder(16, 256, &e), 0);
  return encoder_ptr(e);
}

const std::uint8_t* octets(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// Sizes the tree, writes it into a heap buffer of exactly that size and hands it back.
struct encoded {
  zm_status status = -1;
  bytes der;
};
encoded encode(zm_encoder* e, zm_der_node* node) {
  const std::uint32_t size = e->compute_length(e, node);
  auto buffer = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  encoded r;
  r.status = e->write(e, node, buffer.get());
  r.der.assign(buffer.get(), buffer.get() + size);
  return r;
}

// A tree whose root is one element with the given flags.
zm_der_node* build_one(zm_encoder* e, zm_der_flags flags) {
  const zm_der_item item[] = {der_item(k_path_here, flags)};
  zm_der_node* root = nullptr;
  EXPECT_EQ(e->build(e, item, 1, &root), 0);
  return root;
}

// "30 03 02 01 05", as the tables below write their encodings.
std::string hex(const bytes& b) { return qv_test::hex(b, {.upper = true, .separator = " "}); }

// The DER must be one complete element for OpenSSL: d2i consumed every octet.
template <class T, class D>
T* openssl_decode(D d2i, const bytes& der) {
  const unsigned char* p = der.data();
  T* obj = d2i(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(obj, nullptr) << hex(der);
  if (obj != nullptr) {
    EXPECT_EQ(p, der.data() + der.size()) << hex(der);
  }
  return obj;
}

// The library's parser over the encoder's output (kept alive by the caller).
parser_ptr parse(const bytes& der, const zm_der_item* items, std::uint32_t count) {
  zm_parser* p = nullptr;
  EXPECT_EQ(ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 16, 256, &p), 0);
  parser_ptr owner(p);
  if (p != nullptr) {
    EXPECT_EQ(p->decode(p, items, count), 0) << hex(der);
  }
  return owner;
}

// -----------------------------------------------------------------------------------------------
// Object lifecycle and the template walk.

TEST(DerEncoder, NewAndRelease) {
  zm_encoder* e = nullptr;
  EXPECT_EQ(ZM_new_encoder(0, 0, &e), 0);  // the arena grows from an empty first block
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->arena, nullptr);
  EXPECT_EQ(e->root, nullptr);
  EXPECT_EQ(e->put_be, &zm::der_put_be);
  EXPECT_EQ(e->set_teletex_string, e->set_t61_string);
  // The 37 operations follow the two members in their fixed order: put_be closes the node
  // primitives, set_integer the setters, write the object.
  constexpr std::size_t k_slot = sizeof(void (*)());
  EXPECT_EQ(offsetof(zm_encoder, new_node), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(zm_encoder, put_be) - offsetof(zm_encoder, new_node), 6 * k_slot);
  EXPECT_EQ(offsetof(zm_encoder, set_utc_time) - offsetof(zm_encoder, new_node), 11 * k_slot);
  EXPECT_EQ(offsetof(zm_encoder, set_integer) - offsetof(zm_encoder, new_node), 34 * k_slot);
  EXPECT_EQ(offsetof(zm_encoder, write) - offsetof(zm_encoder, new_node), 36 * k_slot);
  EXPECT_EQ(ZM_release_encoder(e), 0);
  EXPECT_EQ(ZM_release_encoder(nullptr), k_bad_argument);
  EXPECT_EQ(ZM_new_encoder(1, 0, nullptr), k_bad_argument);
}

TEST(DerEncoder, BuildRefusesMalformedTemplates) {
  auto e = new_encoder();
  const zm_der_item seq[] = {der_item(k_path_here, k_tag_sequence),
                             der_item(k_path_first_child, k_tag_integer)};
  const zm_der_item not_at_root[] = {der_item(k_path_first_child, k_tag_sequence)};
  const zm_der_item no_members[] = {der_item(k_path_here, k_tag_sequence),
                                    der_item(k_path_next, k_tag_integer, seq, 0)};
  const zm_der_item unclosed_choice[] = {
      der_item(k_path_here, k_tag_sequence),
      der_item(k_path_first_child, k_tag_utc_time | k_flag_choice)};
  zm_der_node* root = nullptr;
  EXPECT_EQ(e->build(e.get(), seq, 0, &root), k_bad_argument);  // a template count of 0
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(e->build(e.get(), nullptr, 1, &root), k_bad_argument);
  EXPECT_EQ(e->build(e.get(), not_at_root, 1, &root), k_bad_argument);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(e->build(e.get(), seq, 2, nullptr), k_bad_argument);
  // A nested template of no items, and a CHOICE without its last alternative, are faults of
  // the template that would otherwise read past it.
  EXPECT_EQ(e->build(e.get(), no_members, 2, &root), k_bad_argument);
  EXPECT_EQ(e->build(e.get(), unclosed_choice, 2, &root), k_bad_argument);
  ASSERT_EQ(e->build(e.get(), seq, 2, &root), 0);
  EXPECT_EQ(e->root, root);
  EXPECT_EQ(e->build_items(e.get(), root, seq, 0), k_bad_argument);
  // A path from an existing node that neither exists nor may be created.
  const zm_der_item up[] = {der_item(k_path_parent, k_tag_integer)};
  EXPECT_EQ(e->build_items(e.get(), root, up, 1), k_der_no_node);
}

TEST(DerEncoder, NavigateCreateMakesOnlyTheLastLink) {
  auto e = new_encoder();
  zm_der_node* root = build_one(e.get(), 0x30);
  zm_der_node* out = root;
  // A first child in an earlier step is not created: the walk ends with no node.
  EXPECT_EQ(e->navigate_create(e.get(), root, make_path(0x41, 0x81), &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(root->first_child, nullptr);
  ASSERT_EQ(e->navigate_create(e.get(), root, 0x41, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(root->first_child, out);
  EXPECT_EQ(out->length, 0u);
  zm_der_node* second = nullptr;
  ASSERT_EQ(e->navigate_create(e.get(), root, make_path(0x41, 0x81), &second), 0);
  EXPECT_EQ(out->next, second);
  EXPECT_EQ(second->previous, out);
  EXPECT_EQ(second->parent, root);
  // Only the last repetition of the last step creates.
  EXPECT_EQ(e->navigate_create(e.get(), out, 0x83, &second), 0);
  EXPECT_EQ(second, nullptr);
  // Parent links are never created.
  EXPECT_EQ(e->navigate_create(e.get(), root, 0x01, &second), 0);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(e->navigate_create(e.get(), root, 0, &second), 0);
  EXPECT_EQ(second, root);
}

// -----------------------------------------------------------------------------------------------
// Writing: lengths, placeholders, CHOICE, explicit tags, copies.

// Content lengths around every boundary of the length field, as an OCTET STRING on its own and
// inside a SEQUENCE, read back by OpenSSL and by the library's parser.
TEST(DerEncoder, LengthFormsRoundTrip) {
  const struct {
    std::uint32_t length;
    bytes header;
  } cases[] = {
      {0, {0x04, 0x00}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {65535, {0x04, 0x82, 0xFF, 0xFF}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  const zm_der_item items[] = {der_item(k_path_here, k_tag_sequence),
                               der_item(k_path_first_child, k_tag_octet_string)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    bytes value(c.length);
    for (std::uint32_t i = 0; i < c.length; ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 1);

    auto e = new_encoder();
    zm_der_node* root = nullptr;
    ASSERT_EQ(e->build(e.get(), items, 2, &root), 0);
    zm_der_node* leaf = e->navigate(root, 0x41);
    ASSERT_EQ(e->set_octet_string(e.get(), leaf, value.data(), c.length), 0);

    const encoded leaf_only = encode(e.get(), leaf);
    ASSERT_EQ(leaf_only.status, 0);
    ASSERT_EQ(leaf_only.der.size(), c.header.size() + c.length);
    EXPECT_EQ(bytes(leaf_only.der.begin(), leaf_only.der.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
    asn1_string_ptr os(openssl_decode<ASN1_OCTET_STRING>(d2i_ASN1_OCTET_STRING, leaf_only.der));
    ASSERT_NE(os, nullptr);
    ASSERT_EQ(static_cast<std::uint32_t>(ASN1_STRING_length(os.get())), c.length);
    EXPECT_EQ(0, c.length == 0 ? 0 : std::memcmp(ASN1_STRING_get0_data(os.get()), value.data(),
                                                  c.length));

    const encoded whole = encode(e.get(), root);
    ASSERT_EQ(whole.status, 0);
    const std::size_t inner = leaf_only.der.size();
    const std::size_t field = inner < 0x80 ? 1 : inner < 0x100 ? 2 : inner < 0x10000 ? 3 : 4;
    EXPECT_EQ(whole.der.size(), 1 + field + inner);
    sequence_ptr seq(openssl_decode<ASN1_SEQUENCE_ANY>(d2i_ASN1_SEQUENCE_ANY, whole.der));
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(sk_ASN1_TYPE_num(seq.get()), 1);
    EXPECT_EQ(ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), 0)), V_ASN1_OCTET_STRING);

    parser_ptr p = parse(whole.der, items, 2);
    zm_der_node* back = p->navigate(p->root, 0x41);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(p->get_octet_string(p.get(), back), 0);
    ASSERT_EQ(back->value_size, c.length);
    EXPECT_EQ(0, c.length == 0 ? 0 : std::memcmp(back->value, value.data(), c.length));
  }
}

// A record of most leaf kinds, with an OPTIONAL and a DEFAULT element left absent; OpenSSL
// sees exactly the present elements, and the library's parser reads every value back.
const zm_der_item k_algorithm[] = {der_item(k_path_here, k_sequence_more),
                                   der_item(k_path_first_child, k_oid_more),
                                   der_item(k_path_next, k_tag_null)};
const zm_der_item k_record[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_explicit0_integer_default_more),  // [0] EXPLICIT INTEGER DEFAULT
    der_item(k_path_next, k_integer_more),                           // INTEGER
    der_item(k_path_next, 0, k_algorithm),                           // SEQUENCE { OID, NULL }
    der_item(k_path_next, k_utf8_string_more),                       // UTF8String
    der_item(k_path_next, k_utc_time_more),                          // UTCTime
    der_item(k_path_next, k_boolean_more),                           // BOOLEAN
    der_item(k_path_next, k_bit_string_more),                        // BIT STRING
    der_item(k_path_next, k_enumerated_more),                        // ENUMERATED
    der_item(k_path_next, k_implicit1_octet_string_optional_more),   // [1] IMPLICIT, OPTIONAL
    der_item(k_path_next, k_tag_printable_string),                   // PrintableString
};

struct record_nodes {
  zm_der_node *version, *serial, *algorithm, *oid, *name, *time, *flag, *bits, *kind, *extra,
      *printable;
};
record_nodes find_record(const zm_der_node* root) {
  record_nodes n{};
  n.version = zm::der_navigate(root, 0x41);
  n.serial = zm::der_navigate(n.version, 0x81);
  n.algorithm = zm::der_navigate(n.serial, 0x81);
  n.oid = zm::der_navigate(n.algorithm, 0x41);
  n.name = zm::der_navigate(n.algorithm, 0x81);
  n.time = zm::der_navigate(n.name, 0x81);
  n.flag = zm::der_navigate(n.time, 0x81);
  n.bits = zm::der_navigate(n.flag, 0x81);
  n.kind = zm::der_navigate(n.bits, 0x81);
  n.extra = zm::der_navigate(n.kind, 0x81);
  n.printable = zm::der_navigate(n.extra, 0x81);
  return n;
}

TEST(DerEncoder, RecordRoundTripThroughOpenSslAndParser) {
  auto e = new_encoder();
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), k_record, std::size(k_record), &root), 0);
  const record_nodes n = find_record(root);
  ASSERT_NE(n.printable, nullptr);
  EXPECT_EQ(*n.version->identifier, 0x00);  // DEFAULT starts absent
  EXPECT_EQ(*n.extra->identifier, 0x00);    // so does OPTIONAL

  const std::uint32_t sha256_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
  const std::uint8_t bit_octets[] = {0xA5, 0xF0};
  const zm_bit_string bits = {4, const_cast<std::uint8_t*>(bit_octets), 2};
  ASSERT_EQ(e->set_integer(e.get(), n.serial, 0x1080), 0);
  ASSERT_EQ(e->set_oid(e.get(), n.oid, sha256_rsa, 7, 0), 0);
  ASSERT_EQ(e->set_utf8_string(e.get(), n.name, octets("Jos\xC3\xA9"), 5), 0);
  ASSERT_EQ(e->set_utc_time(e.get(), n.time, octets("191003120000Z"), 13), 0);
  ASSERT_EQ(e->set_boolean(e.get(), n.flag, 0xFF), 0);
  ASSERT_EQ(e->set_bit_string(e.get(), n.bits, &bits), 0);
  ASSERT_EQ(e->set_enumerated(e.get(), n.kind, 5), 0);
  ASSERT_EQ(e->set_printable_string(e.get(), n.printable, octets("BR"), 2), 0);

  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);
  const bytes expected = {
      0x30, 0x38,                                                        // SEQUENCE
      0x02, 0x02, 0x10, 0x80,                                            // INTEGER 0x1080
      0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,  // algorithm
      0x01, 0x0B, 0x05, 0x00,                                            //
      0x0C, 0x05, 'J', 'o', 's', 0xC3, 0xA9,                             // UTF8String
      0x17, 0x0D, '1', '9', '1', '0', '0', '3', '1', '2', '0', '0', '0', '0', 'Z',
      0x01, 0x01, 0xFF,                    // BOOLEAN
      0x03, 0x03, 0x04, 0xA5, 0xF0,        // BIT STRING
      0x0A, 0x01, 0x05,                    // ENUMERATED
      0x13, 0x02, 'B', 'R',                // PrintableString
  };
  EXPECT_EQ(hex(r.der), hex(expected));

  sequence_ptr seq(openssl_decode<ASN1_SEQUENCE_ANY>(d2i_ASN1_SEQUENCE_ANY, r.der));
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(sk_ASN1_TYPE_num(seq.get()), 8);
  const int types[] = {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_UTF8STRING, V_ASN1_UTCTIME,
                       V_ASN1_BOOLEAN, V_ASN1_BIT_STRING, V_ASN1_ENUMERATED,
                       V_ASN1_PRINTABLESTRING};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)), types[i]) << i;
  }
  EXPECT_EQ(ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq.get(), 0)->value.integer), 0x1080);
  EXPECT_EQ(sk_ASN1_TYPE_value(seq.get(), 4)->value.boolean, 0xFF);
  ASN1_BIT_STRING* bs = sk_ASN1_TYPE_value(seq.get(), 5)->value.bit_string;
  EXPECT_EQ(ASN1_STRING_length(bs), 2);
  EXPECT_TRUE(ASN1_BIT_STRING_get_bit(bs, 0));
  EXPECT_FALSE(ASN1_BIT_STRING_get_bit(bs, 1));
  ASN1_UTCTIME* t = sk_ASN1_TYPE_value(seq.get(), 3)->value.utctime;
  struct tm tm_value {};
  ASSERT_EQ(ASN1_TIME_to_tm(t, &tm_value), 1);
  EXPECT_EQ(tm_value.tm_year, 119);
  EXPECT_EQ(tm_value.tm_mon, 9);
  EXPECT_EQ(tm_value.tm_mday, 3);
  EXPECT_EQ(tm_value.tm_hour, 12);
  const bytes algorithm(r.der.begin() + 6, r.der.begin() + 21);
  algor_ptr algor(openssl_decode<X509_ALGOR>(d2i_X509_ALGOR, algorithm));
  ASSERT_NE(algor, nullptr);
  EXPECT_EQ(OBJ_obj2nid(algor->algorithm), NID_sha256WithRSAEncryption);

  parser_ptr p = parse(r.der, k_record, std::size(k_record));
  const record_nodes b = find_record(p->root);
  ASSERT_NE(b.printable, nullptr);
  EXPECT_EQ(*b.version->identifier, 0x00);
  EXPECT_EQ(*b.extra->identifier, 0x00);
  ASSERT_EQ(p->get_integer(p.get(), b.serial), 0);
  EXPECT_EQ(*static_cast<std::uint32_t*>(b.serial->value), 0x1080u);
  ASSERT_EQ(p->get_oid(p.get(), b.oid), 0);
  ASSERT_EQ(b.oid->value_size, 7u);
  EXPECT_EQ(std::memcmp(b.oid->value, sha256_rsa, sizeof sha256_rsa), 0);
  ASSERT_EQ(p->get_string(b.name), 0);
  EXPECT_EQ(std::string(static_cast<char*>(b.name->value), b.name->value_size), "Jos\xC3\xA9");
  ASSERT_EQ(p->get_time(p.get(), b.time), 0);
  EXPECT_EQ(static_cast<zm_calendar*>(b.time->value)->years_since_1900, 119);
  ASSERT_EQ(p->get_bit_string(p.get(), b.bits), 0);
  const auto* back_bits = static_cast<zm_bit_string*>(b.bits->value);
  EXPECT_EQ(back_bits->unused_bits, 4u);
  ASSERT_EQ(back_bits->length, 2u);
  EXPECT_EQ(back_bits->data[0], 0xA5);
  ASSERT_EQ(p->get_enumerated(p.get(), b.kind), 0);
  EXPECT_EQ(*static_cast<std::uint32_t*>(b.kind->value), 5u);
}

// The optional elements once made present: the DEFAULT [0] EXPLICIT INTEGER gets its inner
// node from a rebuild, the [1] IMPLICIT OCTET STRING takes set_octet_string.
TEST(DerEncoder, OptionalElementsMadePresent) {
  auto e = new_encoder();
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), k_record, std::size(k_record), &root), 0);
  const record_nodes n = find_record(root);
  const zm_der_item present_version[] = {der_item(k_path_here, k_explicit0_integer)};
  ASSERT_EQ(e->build_items(e.get(), n.version, present_version, 1), 0);
  EXPECT_EQ(*n.version->identifier, 0xA0);
  ASSERT_EQ(e->set_integer(e.get(), e->navigate(n.version, 0x41), 2), 0);
  EXPECT_EQ(e->refresh_identifier(n.extra), 0x81);
  ASSERT_EQ(e->set_octet_string(e.get(), n.extra, octets("xy"), 2), 0);
  const std::uint32_t arcs[] = {2, 5, 4, 3};
  ASSERT_EQ(e->set_oid(e.get(), n.oid, arcs, 4, 0), 0);
  ASSERT_EQ(e->set_integer_raw(e.get(), n.serial, octets("\x01"), 1), 0);
  EXPECT_EQ(e->set_integer_raw(e.get(), n.kind, octets("\x01"), 1),
            k_der_wrong_type);  // ENUMERATED
  ASSERT_EQ(e->set_enumerated(e.get(), n.kind, 1), 0);
  ASSERT_EQ(e->set_boolean(e.get(), n.flag, 0), 0);
  const zm_bit_string none = {0, nullptr, 0};
  ASSERT_EQ(e->set_bit_string(e.get(), n.bits, &none), 0);
  ASSERT_EQ(e->set_utf8_string(e.get(), n.name, nullptr, 0), 0);
  ASSERT_EQ(e->set_utc_time(e.get(), n.time, octets("491231235959Z"), 13), 0);
  ASSERT_EQ(e->set_printable_string(e.get(), n.printable, octets("x"), 1), 0);

  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(hex(bytes(r.der.begin(), r.der.begin() + 7)), "30 32 A0 03 02 01 02");
  EXPECT_EQ(hex(bytes(r.der.end() - 7, r.der.end())), "81 02 78 79 13 01 78");
  sequence_ptr seq(openssl_decode<ASN1_SEQUENCE_ANY>(d2i_ASN1_SEQUENCE_ANY, r.der));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(sk_ASN1_TYPE_num(seq.get()), 10);

  parser_ptr p = parse(r.der, k_record, std::size(k_record));
  const record_nodes b = find_record(p->root);
  ASSERT_NE(b.printable, nullptr);
  ASSERT_EQ(p->get_integer(p.get(), p->navigate(b.version, 0x41)), 0);
  EXPECT_EQ(*static_cast<std::uint32_t*>(p->navigate(b.version, 0x41)->value), 2u);
  ASSERT_EQ(p->get_octet_string(p.get(), b.extra), 0);
  EXPECT_EQ(b.extra->value_size, 2u);
  ASSERT_EQ(p->get_oid(p.get(), b.oid), 0);
  EXPECT_EQ(std::memcmp(b.oid->value, arcs, sizeof arcs), 0);
}

TEST(DerEncoder, EmptyContainersAndAbsentChains) {
  auto e = new_encoder();
  // A SET whose member slot the SET OF item detached, never filled: 31 00.
  const zm_der_item member[] = {der_item(k_path_here, k_integer_more)};
  const zm_der_item set_of[] = {der_item(k_path_here, k_tag_set),
                                der_item(k_path_first_child, k_sequence_of, member)};
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), set_of, 2, &root), 0);
  EXPECT_EQ(root->first_child, nullptr);
  EXPECT_EQ(hex(encode(e.get(), root).der), "31 00");
  // Members added afterwards are written in order.
  for (int v : {3, 1}) {
    zm_der_node* m = e->add_child(e->arena, root);
    ASSERT_EQ(e->build_items(e.get(), m, member, 1), 0);
    ASSERT_EQ(e->set_integer(e.get(), m, v), 0);
  }
  encoded r = encode(e.get(), root);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.der), "31 06 02 01 03 02 01 01");
  // Applying the template again detaches them.
  ASSERT_EQ(e->build_items(e.get(), root, set_of, 2), 0);
  EXPECT_EQ(hex(encode(e.get(), root).der), "31 00");

  EXPECT_EQ(hex(encode(e.get(), build_one(e.get(), 0x30)).der), "30 00");

  // [0] IMPLICIT SET OPTIONAL, as a SignedData's certificates: left out until refreshed.
  const zm_der_item with_set[] = {der_item(k_path_here, k_tag_sequence),
                                  der_item(k_path_first_child, k_integer_more),
                                  der_item(k_path_next, k_implicit0_set_optional_more)};
  ASSERT_EQ(e->build(e.get(), with_set, 3, &root), 0);
  ASSERT_EQ(e->set_integer(e.get(), root->first_child, 1), 0);
  EXPECT_EQ(hex(encode(e.get(), root).der), "30 03 02 01 01");
  EXPECT_EQ(e->refresh_identifier(root->first_child->next), 0xA0);
  EXPECT_EQ(hex(encode(e.get(), root).der), "30 05 02 01 01 A0 00");

  // A chain of absent elements sizes to 0 and writes nothing.
  const zm_der_item absent[] = {
      der_item(k_path_here, k_tag_sequence), der_item(k_path_first_child, k_integer_optional),
      der_item(k_path_next, k_tag_octet_string | k_flag_default | k_flag_optional)};
  ASSERT_EQ(e->build(e.get(), absent, 3, &root), 0);
  EXPECT_EQ(e->compute_length(e.get(), root->first_child), 0u);
  std::uint8_t untouched = 0xEE;
  EXPECT_EQ(e->write(e.get(), root->first_child, &untouched), 0);
  EXPECT_EQ(untouched, 0xEE);
  EXPECT_EQ(hex(encode(e.get(), root).der), "30 00");
}

TEST(DerEncoder, ChoiceNeverDecidedIsMissing) {
  auto e = new_encoder();
  const zm_der_item items[] = {
      der_item(k_path_here, k_tag_sequence),
      der_item(k_path_first_child, k_choice_utc_time_more),        // UTCTime
      der_item(k_path_here, k_choice_last_generalized_time_more),  // or GeneralizedTime
      der_item(k_path_next, k_tag_integer)};
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), items, 4, &root), 0);
  zm_der_node* time = root->first_child;
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(*time->identifier, 0x00);
  EXPECT_EQ(time->flags, 0x140017u);  // the first alternative's
  zm_der_node* number = time->next;
  ASSERT_NE(number, nullptr);  // the second alternative was skipped, not built as a sibling
  EXPECT_EQ(number->next, nullptr);
  ASSERT_EQ(e->set_integer(e.get(), number, 7), 0);
  EXPECT_EQ(e->compute_length(e.get(), root), 7u);  // counted as an empty element
  const encoded undecided = encode(e.get(), root);
  EXPECT_EQ(undecided.status, k_der_missing);
  // Deciding it: rebuild with the chosen alternative.
  const zm_der_item generalized[] = {der_item(k_path_here, k_tag_generalized_time)};
  ASSERT_EQ(e->build_items(e.get(), time, generalized, 1), 0);
  ASSERT_EQ(e->set_generalized_time(e.get(), time, octets("20491231235959Z"), 15), 0);
  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);
  sequence_ptr seq(openssl_decode<ASN1_SEQUENCE_ANY>(d2i_ASN1_SEQUENCE_ANY, r.der));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), 0)), V_ASN1_GENERALIZEDTIME);
  const bytes leaf(r.der.begin() + 2, r.der.begin() + 19);
  asn1_string_ptr when(openssl_decode<ASN1_TIME>(d2i_ASN1_TIME, leaf));
  ASSERT_NE(when, nullptr);
  struct tm tm_value {};
  ASSERT_EQ(ASN1_TIME_to_tm(when.get(), &tm_value), 1);
  EXPECT_EQ(tm_value.tm_year, 149);
  EXPECT_EQ(tm_value.tm_mon, 11);
  EXPECT_EQ(tm_value.tm_sec, 59);
}

// [0] EXPLICIT ANY is left for a later template, as ContentInfo's content; [1] EXPLICIT
// SEQUENCE gets a constructed inner identifier so that its members are its content.
TEST(DerEncoder, ExplicitWrappers) {
  auto e = new_encoder();
  const zm_der_item content_info[] = {der_item(k_path_here, k_tag_sequence),
                                      der_item(k_path_first_child, k_oid_more),
                                      der_item(k_path_next, k_explicit0_any)};
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), content_info, 3, &root), 0);
  const std::uint32_t data_oid[] = {1, 2, 840, 113549, 1, 7, 1};
  ASSERT_EQ(e->set_oid(e.get(), root->first_child, data_oid, 7, 0), 0);
  zm_der_node* wrapper = root->first_child->next;
  zm_der_node* inner = wrapper->first_child;
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->identifier, nullptr);
  EXPECT_EQ(inner->flags, 0u);
  // The inner element was never built: nothing to write, and no crash.
  EXPECT_EQ(encode(e.get(), root).status, k_der_missing);
  const zm_der_item octet_string[] = {der_item(k_path_here, k_tag_octet_string)};
  ASSERT_EQ(e->build_items(e.get(), inner, octet_string, 1), 0);
  ASSERT_EQ(e->set_octet_string(e.get(), inner, octets("hi"), 2), 0);
  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.der), "30 11 06 09 2A 86 48 86 F7 0D 01 07 01 A0 04 04 02 68 69");

  const zm_der_item wrapped_sequence[] = {der_item(k_path_here, k_explicit1_sequence)};
  zm_der_node* outer = build_one(e.get(), 0xA130);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(*outer->first_child->identifier, 0x30);
  ASSERT_EQ(e->build_items(e.get(), outer, wrapped_sequence, 1),
            k_memory_short);  // already has an inner
  zm_der_node* member = e->add_child(e->arena, outer->first_child);
  const zm_der_item boolean[] = {der_item(k_path_here, k_tag_boolean)};
  ASSERT_EQ(e->build_items(e.get(), member, boolean, 1), 0);
  ASSERT_EQ(e->set_boolean(e.get(), member, 0xFF), 0);
  EXPECT_EQ(hex(encode(e.get(), outer).der), "A1 05 30 03 01 01 FF");
}

TEST(DerEncoder, CopiedElementIsWrittenInShortestForm) {
  // A parsed SEQUENCE whose header used a long length form for a short length.
  const bytes source = {0x30, 0x81, 0x03, 0x02, 0x01, 0x05};
  const zm_der_item any[] = {der_item(k_path_here, k_any)};
  parser_ptr p = parse(source, any, 1);
  auto e = new_encoder();
  const zm_der_item holder[] = {der_item(k_path_here, k_tag_sequence),
                                der_item(k_path_first_child, k_tag_octet_string)};
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), holder, 2, &root), 0);
  zm_der_node* target = e->add_child(e->arena, root);
  ASSERT_EQ(e->set_octet_string(e.get(), root->first_child, octets("a"), 1), 0);
  ASSERT_EQ(zm::zm_der_copy_element(e->arena, p->root, &target), 0);
  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.der), "30 08 04 01 61 30 03 02 01 05");

  // A placeholder has no octets to copy.
  const zm_der_item optional_next[] = {der_item(k_path_here, k_tag_sequence),
                                       der_item(k_path_first_child, k_integer_more),
                                       der_item(k_path_next, k_octet_string_optional)};
  const bytes one = {0x30, 0x03, 0x02, 0x01, 0x05};
  parser_ptr q = parse(one, optional_next, 3);
  zm_der_node* placeholder = q->navigate(q->root, make_path(0x41, 0x81));
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(zm::zm_der_copy_element(e->arena, placeholder, &target), k_der_missing);
  EXPECT_EQ(zm::zm_der_copy_element(e->arena, nullptr, &target), k_bad_argument);
}

// -----------------------------------------------------------------------------------------------
// The writer stays inside the buffer compute_length sized, and never writes from nothing.

TEST(DerEncoder, WriteHoldsToTheSizedBuffer) {
  const zm_der_item items[] = {der_item(k_path_here, k_tag_sequence),
                               der_item(k_path_first_child, k_tag_octet_string)};
  auto e = new_encoder();
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), items, 2, &root), 0);
  zm_der_node* leaf = root->first_child;
  ASSERT_EQ(e->set_octet_string(e.get(), leaf, octets("abc"), 3), 0);

  // Never sized: refused before anything is written.
  std::uint8_t scratch[1] = {0xEE};
  EXPECT_EQ(e->write(e.get(), root, scratch), k_bad_argument);
  EXPECT_EQ(scratch[0], 0xEE);
  EXPECT_EQ(e->write(e.get(), root, nullptr), k_bad_argument);

  // A value grown after sizing no longer fits the buffer made for the old size.
  const std::uint32_t size = e->compute_length(e.get(), root);
  ASSERT_EQ(size, 7u);
  bytes big(300, 0x41);
  ASSERT_EQ(e->set_octet_string(e.get(), leaf, big.data(), 300), 0);
  auto exact = std::make_unique<std::uint8_t[]>(size);
  EXPECT_EQ(e->write(e.get(), root, exact.get()), k_buffer_too_small);

  // A value shrunk after sizing no longer matches the lengths already written.
  ASSERT_EQ(e->set_octet_string(e.get(), leaf, octets("a"), 1), 0);
  EXPECT_EQ(e->write(e.get(), root, exact.get()), k_bad_argument);

  // A child sized on its own leaves its parent's length stale: caught, not overrun.
  ASSERT_EQ(e->compute_length(e.get(), leaf), 3u);
  EXPECT_EQ(e->write(e.get(), root, exact.get()), k_bad_argument);

  // Sized again, it writes exactly.
  const encoded r = encode(e.get(), root);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.der), "30 03 04 01 61");
}

TEST(DerEncoder, NodesWithNothingToWriteFail) {
  auto e = new_encoder();
  // An INTEGER member appended with add_child and never filled keeps new_node's preset length:
  // it cannot be sized, and writing it fails instead of copying from a null pointer.
  const zm_der_item member[] = {der_item(k_path_here, k_tag_integer)};
  zm_der_node* root = build_one(e.get(), 0x30);
  zm_der_node* m = e->add_child(e->arena, root);
  ASSERT_EQ(e->build_items(e.get(), m, member, 1), 0);
  EXPECT_EQ(e->compute_length(e.get(), root), 0u);
  std::uint8_t one[1] = {0xEE};
  EXPECT_EQ(e->write(e.get(), root, one), k_der_missing);
  ASSERT_EQ(e->set_integer(e.get(), m, 0), 0);
  EXPECT_EQ(hex(encode(e.get(), root).der), "30 03 02 01 00");

  // The unfilled inner node of an explicit item.
  zm_der_node* wrapped = build_one(e.get(), 0xA022);
  EXPECT_EQ(e->compute_length(e.get(), wrapped), 0u);
  EXPECT_EQ(e->write(e.get(), wrapped, one), k_der_missing);

  // A node made by the primitives alone has no identifier cell.
  zm_der_node* bare = nullptr;
  ASSERT_EQ(e->new_node(e->arena, &bare), 0);
  EXPECT_EQ(e->compute_length(e.get(), bare), 0u);
  EXPECT_EQ(e->write(e.get(), bare, one), k_der_missing);
  EXPECT_EQ(e->refresh_identifier(bare), 0);
  EXPECT_EQ(e->set_octet_string(e.get(), bare, octets("a"), 1), k_der_wrong_type);

  // A node that navigate_create made and nothing filled is an empty element, as before.
  const zm_der_item seq_of_octets[] = {der_item(k_path_here, k_tag_sequence),
                                       der_item(k_path_first_child, k_tag_octet_string)};
  ASSERT_EQ(e->build(e.get(), seq_of_octets, 2, &root), 0);
  EXPECT_EQ(hex(encode(e.get(), root).der), "30 02 04 00");
  EXPECT_EQ(one[0], 0xEE);
}

// -----------------------------------------------------------------------------------------------
// OBJECT IDENTIFIER arcs.

TEST(DerEncoder, ObjectIdentifiers) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> arcs;
    int no_check;
    zm_status set;
    const char* der;      // expected encoding when set succeeds
    const char* openssl;  // OpenSSL's dotted text of it, or nullptr
  } cases[] = {
      {"rsadsi", {1, 2, 840, 113549}, 0, 0, "06 06 2A 86 48 86 F7 0D", "1.2.840.113549"},
      {"commonName", {2, 5, 4, 3}, 0, 0, "06 03 55 04 03", "2.5.4.3"},
      {"zero arcs", {0, 0}, 0, 0, "06 01 00", "0.0"},
      {"five-octet arc", {1, 2, 0x10000000}, 0, 0, "06 06 2A 81 80 80 80 00", "1.2.268435456"},
      {"largest second arc", {2, 39}, 0, 0, "06 01 77", "2.39"},
      {"second arc 40", {2, 40}, 0, k_der_unencodable, nullptr, nullptr},
      {"first arc 3", {3, 1}, 0, k_der_unencodable, nullptr, nullptr},
      {"one arc", {1}, 0, k_der_unencodable, nullptr, nullptr},
      {"2.100 unchecked", {2, 100}, 1, 0, "06 02 81 34", "2.100"},
      {"2.999 unchecked", {2, 999}, 1, 0, "06 02 88 37", "2.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = new_encoder();
    zm_der_node* oid = build_one(e.get(), 0x06);
    ASSERT_EQ(e->set_oid(e.get(), oid, c.arcs.data(), static_cast<std::uint32_t>(c.arcs.size()),
                         c.no_check),
              c.set);
    if (c.set != 0) {
      EXPECT_EQ(oid->value, nullptr);  // a failing setter leaves the node as it was
      continue;
    }
    const encoded r = encode(e.get(), oid);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(hex(r.der), c.der);
    asn1_object_ptr obj(openssl_decode<ASN1_OBJECT>(d2i_ASN1_OBJECT, r.der));
    ASSERT_NE(obj, nullptr);
    char text[64] = {};
    OBJ_obj2txt(text, sizeof text, obj.get(), 1);
    EXPECT_STREQ(text, c.openssl);
  }
  // With no_check, fewer than two arcs are stored and refused by write.
  auto e = new_encoder();
  zm_der_node* oid = build_one(e.get(), 0x06);
  const std::uint32_t single = 1;
  ASSERT_EQ(e->set_oid(e.get(), oid, &single, 1, 1), 0);
  EXPECT_EQ(e->compute_length(e.get(), oid), 3u);
  EXPECT_EQ(encode(e.get(), oid).status, k_der_unencodable);
  ASSERT_EQ(e->set_oid(e.get(), oid, nullptr, 0, 1), 0);
  EXPECT_EQ(encode(e.get(), oid).status, k_der_unencodable);
  EXPECT_EQ(e->set_oid(e.get(), oid, nullptr, 2, 1), k_bad_argument);

  // RELATIVE-OID: every arc on its own.
  zm_der_node* relative = build_one(e.get(), 0x0D);
  const std::uint32_t arcs[] = {113549, 0, 5};
  ASSERT_EQ(e->set_oid(e.get(), relative, arcs, 3, 1), 0);
  EXPECT_EQ(hex(encode(e.get(), relative).der), "0D 05 86 F7 0D 00 05");

  std::uint8_t out[5] = {};
  EXPECT_EQ(zm::zm_der_put_arc(113549, out), 3u);
  EXPECT_EQ(hex(bytes(out, out + 3)), "86 F7 0D");
  const struct {
    std::uint32_t arc, size;
  } sizes[] = {{0, 1},          {0x7F, 1},      {0x80, 2},          {0x3FFF, 2},
               {0x4000, 3},     {0x1FFFFF, 3},  {0x200000, 4},      {0xFFFFFFF, 4},
               {0x10000000, 5}, {0xFFFFFFFF, 5}};
  for (const auto& c : sizes) {
    EXPECT_EQ(zm::zm_der_arc_size(c.arc), c.size) << c.arc;
    EXPECT_EQ(zm::zm_der_put_arc(c.arc, out), c.size) << c.arc;
  }
}

// -----------------------------------------------------------------------------------------------
// Setters.

// set_integer's minimal unsigned form, as files and peers have it: no sign octet is added, so
// 128 is the single octet 80, which a strict two's-complement reader (OpenSSL) takes as -128,
// and -1 keeps all four octets FF FF FF FF, which OpenSSL refuses as a padded INTEGER. The
// library's own getter reads every one of them back as the unsigned 32-bit value.
TEST(DerEncoder, IntegerSetterKeepsItsMinimalUnsignedForm) {
  const struct {
    std::int32_t value;
    const char* der;
    bool openssl_reads;
    long openssl;
  } cases[] = {
      {0, "02 01 00", true, 0},
      {1, "02 01 01", true, 1},
      {127, "02 01 7F", true, 127},
      {128, "02 01 80", true, -128},
      {256, "02 02 01 00", true, 256},
      {0x1080, "02 02 10 80", true, 0x1080},
      {0x7FFFFFFF, "02 04 7F FF FF FF", true, 0x7FFFFFFF},
      {-1, "02 04 FF FF FF FF", false, 0},
  };
  const zm_der_item integer[] = {der_item(k_path_here, k_tag_integer)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto e = new_encoder();
    zm_der_node* node = build_one(e.get(), 0x02);
    ASSERT_EQ(e->set_integer(e.get(), node, c.value), 0);
    const encoded r = encode(e.get(), node);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(hex(r.der), c.der);
    if (c.openssl_reads) {
      asn1_string_ptr i(openssl_decode<ASN1_INTEGER>(d2i_ASN1_INTEGER, r.der));
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(ASN1_INTEGER_get(i.get()), c.openssl);
    } else {
      const unsigned char* p = r.der.data();
      EXPECT_EQ(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(r.der.size())), nullptr);
      ERR_clear_error();
    }
    parser_ptr p = parse(r.der, integer, 1);
    ASSERT_EQ(p->get_integer(p.get(), p->root), 0);
    EXPECT_EQ(*static_cast<std::uint32_t*>(p->root->value), static_cast<std::uint32_t>(c.value));
  }
  // ENUMERATED takes the same form under its own tag.
  auto e = new_encoder();
  zm_der_node* node = build_one(e.get(), 0x0A);
  ASSERT_EQ(e->set_enumerated(e.get(), node, 5), 0);
  EXPECT_EQ(hex(encode(e.get(), node).der), "0A 01 05");
}

TEST(DerEncoder, SetterTypeChecks) {
  auto e = new_encoder();
  zm_der_node* integer = build_one(e.get(), 0x02);
  zm_der_node* implicit_octets = build_one(e.get(), 0x8004);  // [0] IMPLICIT OCTET STRING
  zm_der_node* sequence = build_one(e.get(), 0x30);
  zm_der_node* boolean = build_one(e.get(), 0x01);
  zm_der_node* bits = build_one(e.get(), 0x03);

  EXPECT_EQ(e->set_enumerated(e.get(), integer, 5), k_der_wrong_type);
  EXPECT_EQ(e->set_octet_string(e.get(), integer, octets("a"), 1), k_der_wrong_type);
  EXPECT_EQ(e->set_utf8_string(e.get(), integer, octets("a"), 1), k_der_wrong_type);
  EXPECT_EQ(integer->value, nullptr);
  ASSERT_EQ(e->set_octet_string(e.get(), implicit_octets, octets("ab"), 2), 0);
  EXPECT_EQ(hex(encode(e.get(), implicit_octets).der), "80 02 61 62");
  // A constructed node takes any value, which is never written: its content is its children.
  EXPECT_EQ(e->set_integer(e.get(), sequence, 9), 0);
  EXPECT_EQ(hex(encode(e.get(), sequence).der), "30 00");

  EXPECT_EQ(e->set_boolean(e.get(), boolean, 0x01), k_der_unencodable);
  EXPECT_EQ(e->set_boolean(e.get(), integer, 0xFF), k_der_wrong_type);
  ASSERT_EQ(e->set_boolean(e.get(), boolean, 0xFF), 0);
  EXPECT_EQ(hex(encode(e.get(), boolean).der), "01 01 FF");

  const std::uint8_t three[] = {1, 2, 3};
  const zm_bit_string b = {0x107, const_cast<std::uint8_t*>(three), 3};  // only the low octet
  ASSERT_EQ(e->set_bit_string(e.get(), bits, &b), 0);
  EXPECT_EQ(hex(encode(e.get(), bits).der), "03 04 07 01 02 03");
  EXPECT_EQ(e->set_bit_string(e.get(), integer, &b), k_der_wrong_type);
  EXPECT_EQ(e->set_bit_string(e.get(), bits, nullptr), k_bad_argument);
  const zm_bit_string no_data = {0, nullptr, 2};
  EXPECT_EQ(e->set_bit_string(e.get(), bits, &no_data), k_bad_argument);
  EXPECT_EQ(e->set_octet_string(e.get(), implicit_octets, nullptr, 1), k_bad_argument);
  EXPECT_EQ(e->set_octet_string(e.get(), nullptr, octets("a"), 1), k_bad_argument);
  EXPECT_EQ(e->set_integer(nullptr, integer, 1), k_bad_argument);

  // Setting twice keeps only the second value.
  zm_der_node* text = build_one(e.get(), 0x16);
  ASSERT_EQ(e->set_ia5_string(e.get(), text, octets("first"), 5), 0);
  ASSERT_EQ(e->set_ia5_string(e.get(), text, octets("2nd"), 3), 0);
  EXPECT_EQ(hex(encode(e.get(), text).der), "16 03 32 6E 64");
}

// Every octet setter under its own tag: each is refused on a node of the neighbouring tag and
// accepted on its own, and OpenSSL reads the element back with that tag.
TEST(DerEncoder, OctetSettersUseTheirTags) {
  using setter = decltype(zm_encoder::set_octet_string);
  auto e = new_encoder();
  const struct {
    setter zm_encoder::*slot;
    std::uint32_t tag;
  } cases[] = {
      {&zm_encoder::set_utc_time, 23},         {&zm_encoder::set_generalized_time, 24},
      {&zm_encoder::set_integer_raw, 2},       {&zm_encoder::set_octet_string, 4},
      {&zm_encoder::set_object_descriptor, 7}, {&zm_encoder::set_real, 9},
      {&zm_encoder::set_embedded_pdv, 11},     {&zm_encoder::set_utf8_string, 12},
      {&zm_encoder::set_numeric_string, 18},   {&zm_encoder::set_printable_string, 19},
      {&zm_encoder::set_t61_string, 20},       {&zm_encoder::set_videotex_string, 21},
      {&zm_encoder::set_ia5_string, 22},       {&zm_encoder::set_graphic_string, 25},
      {&zm_encoder::set_visible_string, 26},   {&zm_encoder::set_general_string, 27},
      {&zm_encoder::set_universal_string, 28}, {&zm_encoder::set_bmp_string, 30},
      {&zm_encoder::set_teletex_string, 20},
  };
  // Four octets: UniversalString and BMPString contents are whole characters for OpenSSL.
  const std::uint8_t value[] = {'1', '2', '3', '4'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    setter set = e.get()->*c.slot;
    zm_der_node* other = build_one(e.get(), c.tag + 1 == 31 ? 1 : c.tag + 1);
    EXPECT_EQ(set(e.get(), other, value, 4), k_der_wrong_type);
    zm_der_node* node = build_one(e.get(), c.tag);
    ASSERT_EQ(set(e.get(), node, value, 4), 0);
    const encoded r = encode(e.get(), node);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.der, (bytes{static_cast<std::uint8_t>(c.tag), 4, '1', '2', '3', '4'}));
    if (c.tag == 9 || c.tag == 11) continue;  // OpenSSL has no ASN1_TYPE for these
    asn1_type_ptr t(openssl_decode<ASN1_TYPE>(d2i_ASN1_TYPE, r.der));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ASN1_TYPE_get(t.get()), static_cast<int>(c.tag));
  }
}

// A SubjectPublicKeyInfo of a fresh RSA key, built from templates with the key's own INTEGER
// octets, is byte for byte what OpenSSL writes for that key, and OpenSSL reads it back.
TEST(DerEncoder, SubjectPublicKeyInfoMatchesOpenSsl) {
  pkey_ptr key(EVP_RSA_gen(1024));
  ASSERT_NE(key, nullptr);
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw), 1);
  bignum_ptr n(n_raw);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw), 1);
  bignum_ptr exponent(e_raw);
  bytes modulus(1 + static_cast<std::size_t>(BN_num_bytes(n.get())), 0x00);  // a 00 sign octet: the top bit is set
  BN_bn2bin(n.get(), modulus.data() + 1);

  auto e = new_encoder();
  const zm_der_item rsa_public_key[] = {der_item(k_path_here, k_tag_sequence),
                                        der_item(k_path_first_child, k_integer_more),
                                        der_item(k_path_next, k_tag_integer)};
  zm_der_node* rsa = nullptr;
  ASSERT_EQ(e->build(e.get(), rsa_public_key, 3, &rsa), 0);
  ASSERT_EQ(e->set_integer_raw(e.get(), rsa->first_child, modulus.data(),
                               static_cast<std::uint32_t>(modulus.size())),
            0);
  ASSERT_EQ(e->set_integer(e.get(), rsa->first_child->next,
                           static_cast<std::int32_t>(BN_get_word(exponent.get()))),
            0);
  std::uint8_t* inner = nullptr;
  std::uint32_t inner_len = 0;
  ASSERT_EQ(zm::der_encode_to_heap(e.get(), rsa, &inner, &inner_len), 0);
  const owned<std::uint8_t> inner_owner(inner);

  const zm_der_item spki[] = {der_item(k_path_here, k_tag_sequence),
                              der_item(k_path_first_child, 0, k_algorithm),
                              der_item(k_path_next, k_tag_bit_string)};
  zm_der_node* root = nullptr;
  ASSERT_EQ(e->build(e.get(), spki, 3, &root), 0);
  const std::uint32_t rsa_encryption[] = {1, 2, 840, 113549, 1, 1, 1};
  ASSERT_EQ(e->set_oid(e.get(), e->navigate(root, 0x42), rsa_encryption, 7, 0), 0);
  const zm_bit_string bits = {0, inner, inner_len};
  ASSERT_EQ(e->set_bit_string(e.get(), e->navigate(root, make_path(0x41, 0x81)), &bits), 0);
  const encoded r = encode(e.get(), root);
  ASSERT_EQ(r.status, 0);

  unsigned char* reference = nullptr;
  const int reference_len = i2d_PUBKEY(key.get(), &reference);
  ASSERT_GT(reference_len, 0);
  const bytes expected(reference, reference + reference_len);
  OPENSSL_free(reference);
  EXPECT_EQ(hex(r.der), hex(expected));
  pkey_ptr back(openssl_decode<EVP_PKEY>(d2i_PUBKEY, r.der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
}

TEST(DerEncoder, EncodeToHeap) {
  auto e = new_encoder();
  zm_der_node* node = build_one(e.get(), 0x05);
  std::uint8_t* der = nullptr;
  std::uint32_t len = 0;
  ASSERT_EQ(zm::der_encode_to_heap(e.get(), node, &der, &len), 0);
  const owned<std::uint8_t> der_owner(der);
  EXPECT_EQ(hex(bytes(der, der + len)), "05 00");
  zm_der_node* absent = build_one(e.get(), 0x4005);
  der = nullptr;
  EXPECT_EQ(zm::der_encode_to_heap(e.get(), absent, &der, &len), k_der_missing);
  EXPECT_EQ(der, nullptr);
}

}  // namespace
