// The SignedData encoder on arbitrary content: the first octet chooses the mechanism (one of the
// five the encoder signs with, or one it refuses), whether the content is attached and whether the
// signer is CAdES-BES; the rest is the content. The message is signed through a callback over a
// key made at start-up, written, read back by libcrypto, and, except for MD5 (whose OID libcrypto
// does not know), verified by it: a message that does not verify is a fault.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zm/cms/sd_encoder.h"
#include "zm/core/ossl.h"
#include "zm/x509/certificate.h"

namespace {

struct fixture {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  X509_STORE* trust = nullptr;  // the certificate itself: CAdES-BES checks need a chain
  std::vector<std::uint8_t> der;
  zm_certificate* certificate = nullptr;
};

// A self-signed RSA-1024 certificate: small enough that a run signs fast.
fixture make_fixture() {
  fixture f;
  f.key = EVP_RSA_gen(1024);
  f.x509 = X509_new();
  if (f.key == nullptr || f.x509 == nullptr) __builtin_trap();
  X509_set_version(f.x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(f.x509), 0x7F31);
  X509_gmtime_adj(X509_getm_notBefore(f.x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(f.x509), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(f.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("fuzz signer"), -1, -1, 0);
  X509_set_issuer_name(f.x509, name);
  X509_set_pubkey(f.x509, f.key);
  if (X509_sign(f.x509, f.key, EVP_sha256()) == 0) __builtin_trap();
  unsigned char* out = nullptr;
  const int n = i2d_X509(f.x509, &out);
  if (n <= 0) __builtin_trap();
  f.der.assign(out, out + n);
  OPENSSL_free(out);
  if (ZM_parse_certificate(f.der.data(), static_cast<std::uint32_t>(f.der.size()),
                           &f.certificate) != 0) {
    __builtin_trap();
  }
  f.trust = X509_STORE_new();
  if (f.trust == nullptr || X509_STORE_add_cert(f.trust, f.x509) != 1) __builtin_trap();
  return f;
}

const fixture& the_fixture() {
  static const fixture f = make_fixture();
  return f;
}

const EVP_MD* digest_of(std::uint32_t mechanism) noexcept {
  switch (mechanism) {
    case 0x05: return EVP_md5();
    case 0x06: return EVP_sha1();
    case 0x40: return EVP_sha256();
    case 0x41: return EVP_sha384();
    case 0x42: return EVP_sha512();
    default: return nullptr;
  }
}

int sign_callback(const zm_blob* digest, uint32_t mechanism, void* context, uint8_t* signature,
                  uint32_t* signature_length) noexcept {
  auto* key = static_cast<EVP_PKEY*>(context);
  const EVP_MD* md = digest_of(mechanism);
  if (md == nullptr || digest->length != static_cast<std::uint32_t>(EVP_MD_get_size(md))) {
    __builtin_trap();  // the encoder digests with the mechanism it was given
  }
  zm::owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return -1;
  }
  std::size_t n = signature == nullptr ? 0 : *signature_length;
  if (EVP_PKEY_sign(ctx.get(), signature, &n, digest->data, digest->length) != 1) return -2;
  *signature_length = static_cast<std::uint32_t>(n);
  return 0;
}

constexpr std::uint32_t k_mechanisms[] = {0x05, 0x06, 0x40, 0x41, 0x42, 0x255, 0x01, 0x40};

void verify_with_libcrypto(X509_STORE* trust, const std::vector<std::uint8_t>& der,
                           const std::uint8_t* content, std::size_t content_len, bool attached,
                           bool cades, bool md5) {
  const unsigned char* p = der.data();
  const zm::owned<CMS_ContentInfo> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (cms == nullptr || p != der.data() + der.size()) __builtin_trap();
  if (!md5) {
    zm::owned<BIO> data(attached ? nullptr
                                 : BIO_new_mem_buf(content, static_cast<int>(content_len)));
    zm::owned<BIO> out(BIO_new(BIO_s_mem()));
    const unsigned int flags = CMS_BINARY | (cades ? CMS_CADES : CMS_NO_SIGNER_CERT_VERIFY);
    if (CMS_verify(cms.get(), nullptr, trust, data.get(), out.get(), flags) != 1) {
      ERR_print_errors_fp(stderr);
      __builtin_trap();
    }
    char* got = nullptr;
    const long got_len = BIO_get_mem_data(out.get(), &got);
    if (static_cast<std::size_t>(got_len) != content_len ||
        (content_len != 0 && std::memcmp(got, content, content_len) != 0)) {
      __builtin_trap();
    }
  }
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1u << 16) return 0;
  const fixture& f = the_fixture();
  const std::uint8_t choice = data[0];
  const std::uint32_t mechanism = k_mechanisms[choice & 7];
  const bool attached = (choice & 0x08) != 0;
  const bool cades = (choice & 0x10) != 0;
  const bool second_signer = (choice & 0x20) != 0;
  // The content in a buffer of exactly its size; the encoder copies it.
  const std::size_t content_len = size - 1;
  std::unique_ptr<std::uint8_t[]> content(new std::uint8_t[content_len == 0 ? 1 : content_len]);
  if (content_len != 0) std::memcpy(content.get(), data + 1, content_len);

  zm_blob blob{content.get(), static_cast<std::uint32_t>(content_len)};
  zm_cms_sd_encoder* raw = nullptr;
  if (ZM_cms_encode_signed_data(&blob, &raw) != 0) __builtin_trap();
  const zm::owned<zm_cms_sd_encoder> sd(raw);
  if (sd->set_content(sd.get(), attached ? 1 : 0) != 0) __builtin_trap();
  if (sd->add_certificate(sd.get(), f.certificate) != 0) __builtin_trap();
  zm_status st = 0;
  if (cades) {
    st = sd->sign_cades_bes(sd.get(), f.certificate, mechanism, sign_callback, f.key);
  } else {
    const zm_cms_signer_id id{
        .issuer = f.certificate->issuer, .serial = f.certificate->serial, .subject_key_id = nullptr};
    st = sd->sign(sd.get(), &id, mechanism, sign_callback, f.key);
    if (st == 0 && second_signer) {
      st = sd->sign(sd.get(), &id, k_mechanisms[(choice >> 6) + 1], sign_callback, f.key);
    }
  }
  const bool md5 = mechanism == 0x05;  // the second signer never uses MD5
  const bool known = digest_of(mechanism) != nullptr && !(cades && mechanism == 0x05);
  if ((st == 0) != known) __builtin_trap();
  if (st != 0) return 0;

  zm_encoder* encoder = sd->encoder;
  const std::uint32_t length = encoder->compute_length(encoder, encoder->root);
  if (length == 0) __builtin_trap();
  std::vector<std::uint8_t> der(length);
  if (encoder->write(encoder, encoder->root, der.data()) != 0) __builtin_trap();
  verify_with_libcrypto(f.trust, der, content.get(), content_len, attached, cades, md5);
  return 0;
}
