// zm/zm.h alone, as a caller outside the library sees it: it compiles on its own, none of the
// library's internal helpers come with it, and it is enough to use every family of the interface.
// Each probe below redeclares a helper's name in its own scope as something else, which would not
// compile had zm.h declared it; each test then takes one family through its constructors, a call
// through the object they made and its release, with nothing but zm.h. The library's own owners
// are among the helpers kept out, so the objects are released by hand, as a C caller does, and
// statuses and mechanisms go by the names a C caller has (ZM_OK, ZM_CKM_SHA256).
#include "zm/zm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/zm/c_caller.h"

// A function or variable of the same name as an int is an error; so is a second definition of a
// class, and a class of the name of a template or an alias.
namespace zm {
extern int k_ok;  // the library's C++ names for the codes and numbers: a caller has ZM_OK, ...
extern int k_ckm_sha256;
extern int make_status;  // status helpers
extern int write_out;
extern int guarded;
extern int internal_failure;
struct owned;  // owners and their traits
struct release;
struct secret_bytes;  // the secret container
extern int der_item;  // the template spelling and the flags
extern int k_flag_more;
extern int k_sequence_more;
extern int der_contents;  // the bounded view
struct der_view {};
extern int der_is_absent;  // decoder internals
extern int der_decode;
}  // namespace zm
extern int zm_x509_parse_spki;  // the x509 and keys layers' shared steps
extern int zm_new_owned_parser;
extern int zm_x509_find_extension;
extern int zm_name_parse;
extern int zm_rsa_read_integer;
extern int zm_rsa_put_bignum;
extern int zm_extension_items;
extern int zm_spki_items;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes read_data(const std::string& name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t size_of(const bytes& b) { return static_cast<std::uint32_t>(b.size()); }

bytes value_of(const zm_der_node* node) {
  const auto* octets = static_cast<const std::uint8_t*>(node->value);
  return bytes(octets, octets + node->value_size);
}

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
const bytes k_sha256_abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// The signing callback of the message encoder, over a private-key handler as its context.
int sign_with_handler(const zm_blob* digest, std::uint32_t mechanism, void* context, std::uint8_t* signature,
                      std::uint32_t* signature_length) noexcept {
  auto* key = static_cast<zm_rsa_privkey_handler*>(context);
  return key->sign(key, mechanism, digest->data, digest->length, signature, signature_length);
}

// zm.h from C (c_caller.c): every structure has the layout that C++ gives it, every exported
// function that C names is the one C++ names (the C table's link says that C reaches each), and
// calls made from C with the C names of the codes, mechanisms and flag bits get what they should.
TEST(ExportedInterface, SeenFromC) {
#define QV_LAYOUT_ROW(type) {#type, sizeof(type), alignof(type)},
  const c_caller_layout layouts[] = {QV_ZM_STRUCTURES(QV_LAYOUT_ROW)};
#undef QV_LAYOUT_ROW
  ASSERT_EQ(c_caller_layout_count, std::size(layouts));
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    EXPECT_EQ(c_caller_layouts[i].size, layouts[i].size) << layouts[i].name;
    EXPECT_EQ(c_caller_layouts[i].alignment, layouts[i].alignment) << layouts[i].name;
  }
#define QV_FUNCTION_ROW(function) {#function, reinterpret_cast<c_caller_function>(&function)},
  const c_caller_named_function functions[] = {QV_ZM_FUNCTIONS(QV_FUNCTION_ROW)};
#undef QV_FUNCTION_ROW
  ASSERT_EQ(c_caller_function_count, std::size(functions));
  for (std::size_t i = 0; i < std::size(functions); ++i) {
    EXPECT_EQ(c_caller_functions[i].address, functions[i].address) << functions[i].name;
  }

  const bytes leaf = read_data("certs/leaf_sha256.der");
  EXPECT_STREQ(c_caller_run(leaf.data(), size_of(leaf)), nullptr);
}

TEST(ExportedInterface, MutexArenaAndStatusWords) {
  zm_mutex* mutex = nullptr;
  ASSERT_EQ(ZM_create_mutex(&mutex), ZM_OK);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(mutex->lock(mutex), ZM_OK);
  EXPECT_EQ(mutex->unlock(mutex), ZM_OK);
  EXPECT_EQ(ZM_release_mutex(mutex), ZM_OK);

  zm_container* arena = nullptr;
  ASSERT_EQ(ZM_freight_container(64, &arena), ZM_OK);
  ASSERT_NE(arena, nullptr);
  void* cell = nullptr;
  EXPECT_EQ(arena->alloc(arena, 200, &cell), ZM_OK);  // more than the first block holds
  EXPECT_NE(cell, nullptr);
  EXPECT_EQ(ZM_release_container(arena), ZM_OK);

  std::uint8_t word[] = {1, 2, 3, 4};
  ZM_swap(word, 4);
  EXPECT_EQ(bytes(word, word + 4), (bytes{4, 3, 2, 1}));
  EXPECT_EQ(ROUNDUP(5), 8u);
  EXPECT_EQ(ZM_asn_get_tag(0x4C031), 0xA0);
  // The codes and mechanism numbers that callers compare with come with the interface.
  EXPECT_EQ(ZM_DER_MISSING, 0x414);
  EXPECT_EQ(ZM_CKM_SHA256, 0x250u);
}

TEST(ExportedInterface, DigestAndDigestInfoThroughTheDerCodec) {
  zm_hash* hash = nullptr;
  ASSERT_EQ(ZM_new_hash(&hash), ZM_OK);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(hash->init(hash, ZM_CKM_SHA256), ZM_OK);
  ASSERT_EQ(hash->update(hash, reinterpret_cast<const std::uint8_t*>("abc"), 3), ZM_OK);
  std::uint32_t length = 0;
  ASSERT_EQ(hash->final(hash, nullptr, &length), ZM_OK);
  bytes digest(length);
  ASSERT_EQ(hash->final(hash, digest.data(), &length), ZM_OK);
  ZM_release_hash(hash);
  EXPECT_EQ(digest, k_sha256_abc);

  // DigestInfo written by the encoder, without NULL parameters, and read back by the parser.
  const std::uint32_t sha256_arcs[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
  zm_encoder* encoder = nullptr;
  ASSERT_EQ(ZM_encode_digest_info(sha256_arcs, 9, digest.data(), size_of(digest), &encoder), ZM_OK);
  ASSERT_NE(encoder, nullptr);
  bytes der(encoder->compute_length(encoder, encoder->root));
  ASSERT_EQ(encoder->write(encoder, encoder->root, der.data()), ZM_OK);
  ZM_release_digest_encoder(encoder);
  bytes expected = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(der, expected);

  zm_parser* parser = nullptr;
  ASSERT_EQ(ZM_parse_digest_info(der.data(), size_of(der), &parser), ZM_OK);
  ASSERT_NE(parser, nullptr);
  const zm_der_node* octets = parser->navigate(parser->root, 0x4181);
  ASSERT_NE(octets, nullptr);
  EXPECT_EQ(value_of(octets), digest);
  ZM_release_digest_parser(parser);

  // The bare parser and encoder.
  ASSERT_EQ(ZM_new_parser(der.data(), size_of(der), 8, 64, &parser), ZM_OK);
  EXPECT_EQ(parser->data, der.data());
  EXPECT_EQ(ZM_release_parser(parser), ZM_OK);
  ASSERT_EQ(ZM_new_encoder(8, 64, &encoder), ZM_OK);
  EXPECT_EQ(encoder->root, nullptr);
  EXPECT_EQ(ZM_release_encoder(encoder), ZM_OK);
}

TEST(ExportedInterface, RsaAndSymmetricKeyHandlers) {
  zm_rsa_pubkey_handler* pub = nullptr;
  zm_rsa_privkey_handler* priv = nullptr;
  ASSERT_EQ(ZM_generate_RSA_keys(1024, 65537, &pub, &priv), ZM_OK);
  ASSERT_TRUE(pub != nullptr && priv != nullptr);
  std::uint32_t length = 0;
  ASSERT_EQ(priv->sign(priv, ZM_CKM_SHA256_RSA_PKCS, k_sha256_abc.data(), 32, nullptr, &length),
            ZM_OK);
  EXPECT_EQ(length, 128u);
  bytes signature(length);
  ASSERT_EQ(
      priv->sign(priv, ZM_CKM_SHA256_RSA_PKCS, k_sha256_abc.data(), 32, signature.data(), &length),
      ZM_OK);
  EXPECT_EQ(
      pub->verify(pub, ZM_CKM_SHA256_RSA_PKCS, k_sha256_abc.data(), 32, signature.data(), length),
      ZM_OK);
  signature[5] ^= 1;
  EXPECT_NE(
      pub->verify(pub, ZM_CKM_SHA256_RSA_PKCS, k_sha256_abc.data(), 32, signature.data(), length),
      ZM_OK);
  EXPECT_EQ(ZM_release_RSA_pubkey_handler(pub), ZM_OK);
  EXPECT_EQ(ZM_release_RSA_privkey_handler(priv), ZM_OK);

  // The empty handlers hold no key yet.
  ASSERT_EQ(ZM_new_RSA_pubkey_handler(&pub), ZM_OK);
  EXPECT_EQ(pub->rsa, nullptr);
  EXPECT_EQ(ZM_release_RSA_pubkey_handler(pub), ZM_OK);
  ASSERT_EQ(ZM_new_RSA_privkey_handler(&priv), ZM_OK);
  EXPECT_EQ(priv->rsa, nullptr);
  EXPECT_EQ(ZM_release_RSA_privkey_handler(priv), ZM_OK);

  zm_symkey_handler* aes = nullptr;
  ASSERT_EQ(ZM_new_symkey_handler(ZM_CKM_AES_KEY_GEN, &aes), ZM_OK);
  ASSERT_NE(aes, nullptr);
  ASSERT_EQ(aes->generate_key(aes, 16), ZM_OK);
  zm_blob* iv = nullptr;
  ASSERT_EQ(aes->generate_iv(ZM_CKM_AES_CBC, &iv), ZM_OK);
  const bytes plain(40, 0x5a);
  bytes cipher(64);
  length = size_of(cipher);
  ASSERT_EQ(aes->encrypt_init(aes, ZM_CKM_AES_CBC, iv), ZM_OK);
  ASSERT_EQ(aes->encrypt(aes, plain.data(), size_of(plain), cipher.data(), &length), ZM_OK);
  EXPECT_EQ(length, 48u);  // padded to whole blocks
  cipher.resize(length);
  bytes back(cipher.size());
  length = size_of(back);
  ASSERT_EQ(aes->decrypt_init(aes, ZM_CKM_AES_CBC, iv), ZM_OK);
  ASSERT_EQ(aes->decrypt(aes, cipher.data(), size_of(cipher), back.data(), &length), ZM_OK);
  back.resize(length);
  EXPECT_EQ(back, plain);
  aes->free_blob(iv);
  EXPECT_EQ(ZM_release_symkey_handler(aes), ZM_OK);
}

TEST(ExportedInterface, RandomSourceAndSecretSharing) {
  zm_noise_device* device = nullptr;
  ASSERT_EQ(ZM_new_noise_device(&device), ZM_OK);
  ASSERT_NE(device, nullptr);
  bytes one(32), two(32);
  ASSERT_EQ(device->random(one.data(), 32), ZM_OK);
  ASSERT_EQ(device->random(two.data(), 32), ZM_OK);
  EXPECT_NE(one, two);
  ZM_release_noise_device(device);
  // The last pass is the toolkit's cleanse, which leaves zeros.
  ZM_safe_zeroize(one.data(), 32);
  EXPECT_EQ(one, bytes(32));

  // Two of three shares recover the secret.
  zm_secret_share* three = nullptr;
  ASSERT_EQ(ZM_new_secret_share(3, 16, &three), ZM_OK);
  const bytes secret(two.begin(), two.begin() + 16);
  ASSERT_EQ(three->split(three, secret.data(), 16, 2, 3), ZM_OK);
  zm_secret_share* pair = nullptr;
  ASSERT_EQ(ZM_new_secret_share(2, 16, &pair), ZM_OK);
  zm_share* share = nullptr;
  ASSERT_EQ(ZM_new_share(16, &share), ZM_OK);
  ASSERT_EQ(three->get_share(three, 0, share), ZM_OK);
  ASSERT_EQ(pair->set_share(pair, 0, share), ZM_OK);
  ASSERT_EQ(three->get_share(three, 2, share), ZM_OK);
  ASSERT_EQ(pair->set_share(pair, 1, share), ZM_OK);
  bytes recovered(16);
  ASSERT_EQ(pair->combine(pair, recovered.data()), ZM_OK);
  EXPECT_EQ(recovered, secret);
  EXPECT_EQ(ZM_release_share(share), ZM_OK);
  EXPECT_EQ(ZM_release_secret_share(pair), ZM_OK);
  EXPECT_EQ(ZM_release_secret_share(three), ZM_OK);
}

TEST(ExportedInterface, CertificatePublicKeyCrlAndIdentifiers) {
  const bytes leaf = read_data("certs/leaf_sha256.der");
  zm_certificate* certificate = nullptr;
  ASSERT_EQ(ZM_parse_certificate(leaf.data(), size_of(leaf), &certificate), ZM_OK);
  ASSERT_NE(certificate, nullptr);
  // The certificate's SubjectPublicKeyInfo, from its identifier octet to its end, parsed alone.
  const zm_der_node* spki = certificate->spki;
  const bytes spki_der(spki->identifier, spki->contents + spki->length);
  zmix_pubkey* key = nullptr;
  ASSERT_EQ(ZMIX_pubkey_parser(spki_der.data(), size_of(spki_der), &key), ZM_OK);
  ASSERT_NE(key, nullptr);
  const auto* arcs = static_cast<const std::uint32_t*>(key->algorithm->value);
  EXPECT_EQ(std::vector<std::uint32_t>(arcs, arcs + key->algorithm->value_size),
            (std::vector<std::uint32_t>{1, 2, 840, 113549, 1, 1, 1}));  // rsaEncryption
  ZMIX_release_pubkey(key);
  ZM_release_certificate(certificate);

  // A CRL verified with its issuer's key, and its index asked about two serials.
  const bytes ca = read_data("crl/ca.der");
  const bytes list = read_data("crl/crl_v2.der");
  zm_certificate* issuer = nullptr;
  ASSERT_EQ(ZM_parse_certificate(ca.data(), size_of(ca), &issuer), ZM_OK);
  zm_crl* crl = nullptr;
  ASSERT_EQ(ZM_parse_crl(list.data(), size_of(list), &crl), ZM_OK);
  ASSERT_NE(crl, nullptr);
  EXPECT_EQ(crl->verify_signature(crl, issuer->spki), ZM_OK);
  std::uint8_t serial[] = {0x03};
  zm_blob blob{serial, 1};
  EXPECT_TRUE(crl->is_revoked(crl, &blob));
  serial[0] = 0x04;
  EXPECT_FALSE(crl->is_revoked(crl, &blob));
  ZM_release_crl(crl);
  ZM_release_certificate(issuer);

  // The national-PKI identifiers of a subject alternative name: type 1 holds "12345".
  const bytes names = read_data("cmsenc/civreg_person.san.der");
  zm_civreg_extension* record = nullptr;
  ASSERT_EQ(ZM_parse_civreg_extension(names.data(), size_of(names), &record), ZM_OK);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->values[0], nullptr);
  EXPECT_EQ(value_of(record->values[0]), (bytes{'1', '2', '3', '4', '5'}));
  EXPECT_EQ(record->values[1], nullptr);
  ZM_release_civreg_extension(record);
}

TEST(ExportedInterface, SignedDataReadAndWritten) {
  bytes message = read_data("cms/attached_sha256.der");
  EXPECT_EQ(ZM_cms_discover(message.data(), size_of(message)), 1);  // signedData
  zm_cms_sd_parser* sd = nullptr;
  ASSERT_EQ(ZM_cms_parse_signed_data(message.data(), size_of(message), &sd), ZM_OK);
  ASSERT_NE(sd, nullptr);
  zm_cms_signer_id* id = nullptr;
  ASSERT_EQ(sd->get_signer_id(sd, 0, &id), ZM_OK);
  zm_certificate* signer = nullptr;
  ASSERT_EQ(sd->find_signer_cert(sd, id, &signer), ZM_OK);
  EXPECT_EQ(sd->verify_signer(sd, 0, signer->spki), ZM_OK);
  EXPECT_EQ(sd->verify_embedded_content(sd), ZM_OK);
  ZM_release_certificate(signer);

  // A message of our own for the same signer identifier, signed through the callback with a
  // fresh key, written out and read back.
  zm_rsa_pubkey_handler* pub = nullptr;
  zm_rsa_privkey_handler* priv = nullptr;
  ASSERT_EQ(ZM_generate_RSA_keys(1024, 65537, &pub, &priv), ZM_OK);
  std::uint8_t text[] = "signed through zm.h";
  const zm_blob content{text, sizeof text - 1};
  zm_cms_sd_encoder* encoder = nullptr;
  ASSERT_EQ(ZM_cms_encode_signed_data(&content, &encoder), ZM_OK);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(encoder->set_content(encoder, 1), ZM_OK);
  ASSERT_EQ(encoder->sign(encoder, id, ZM_CKM_SHA256_RSA_PKCS, sign_with_handler, priv), ZM_OK);
  zm_encoder* der = encoder->encoder;
  bytes written(der->compute_length(der, der->root));
  ASSERT_EQ(der->write(der, der->root, written.data()), ZM_OK);
  ZM_cms_release_sd_encoder(encoder);
  ZM_cms_release_sd_parser(sd);

  ASSERT_EQ(ZM_cms_parse_signed_data(written.data(), size_of(written), &sd), ZM_OK);
  EXPECT_EQ(sd->verify_embedded_content(sd), ZM_OK);
  EXPECT_EQ(sd->verify_signer_with_handler(sd, 0, pub), ZM_OK);
  ZM_cms_release_sd_parser(sd);
  EXPECT_EQ(ZM_release_RSA_pubkey_handler(pub), ZM_OK);
  EXPECT_EQ(ZM_release_RSA_privkey_handler(priv), ZM_OK);
}

}  // namespace
