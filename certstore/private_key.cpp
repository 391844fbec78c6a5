// The private keys of store certificates, and signing with them through the two interfaces that
// the signing component uses: the key storage one (ncrypt_*) and the CryptoAPI one (crypt_*).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "certstore/cert_context.h"
#include "platform/win_error.h"
#include "zm/core/secret.h"

namespace qv::platform {
namespace {

// The signing contexts made for one decoded key, by digest, reused from one signature to the
// next: making one costs the toolkit's lookups of the signature scheme and of the digest, several
// microseconds beside the one private-key operation that a caller makes with a key it acquired. A
// context is taken out while it signs, so that no two threads share one, and one that failed is
// dropped. Each holds a reference to the key: the contexts go with the cache entry that keeps the
// key, and with the last handle acquired from it.
class signing_contexts {
 public:
  owned<EVP_PKEY_CTX> take(EVP_PKEY* key, const EVP_MD* md) noexcept;
  void give_back(const EVP_MD* md, owned<EVP_PKEY_CTX> ctx) noexcept;

 private:
  static constexpr std::size_t k_max_idle = 8;
  struct idle {
    const EVP_MD* md;
    owned<EVP_PKEY_CTX> ctx;
  };
  std::mutex mutex_;
  std::vector<idle> idle_;
};

}  // namespace
}  // namespace qv::platform

struct qv::platform::key_object {
  std::uint32_t magic;
  std::uint32_t key_spec;
  std::atomic<std::uint32_t> refs{1};  // the caller's, and one for each hash made on it
  owned<EVP_PKEY> key;
  std::shared_ptr<qv::platform::signing_contexts> signers;  // null: a context per signature
};

struct qv::platform::hash_object {
  std::uint32_t magic;
  qv::platform::key_object* provider;  // holds a reference
  const EVP_MD* md;
  std::uint32_t alg_id;
  bool value_set;
  unsigned char value[EVP_MAX_MD_SIZE];
};

namespace qv::platform {
namespace {

using detail::context_impl;
using detail::file_identity;

constexpr std::uint32_t k_key_magic = 0x4B455931;   // "KEY1"
constexpr std::uint32_t k_hash_magic = 0x48534831;  // "HSH1"
constexpr std::size_t k_max_cached_keys = 64;

// File bytes that may hold a key live in the library's secret container, wiped by the system's
// rule before they are freed.
using zm::secret_bytes;

// Refuses every passphrase request, so an encrypted key fails to decode instead of prompting.
int decline_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) { return 0; }

owned<EVP_PKEY> decode_private_key(const secret_bytes& file) {
  EVP_PKEY* key = nullptr;
  // No input type and no structure: PEM or DER, PKCS #8 or the algorithm's own form.
  owned<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &key, nullptr, nullptr, nullptr, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (decoder == nullptr) return nullptr;
  if (OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), decline_passphrase, nullptr) != 1) return nullptr;
  const unsigned char* p = file.data();
  std::size_t len = file.size();
  if (OSSL_DECODER_from_data(decoder.get(), &p, &len) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return owned<EVP_PKEY>(key);
}

bool read_key_file(const std::string& path, secret_bytes& out, file_identity& identity) {
  // A shortage of memory throws: the acquisition answers it with k_nte_no_memory.
  struct stat st {};
  if (!detail::read_regular_file(AT_FDCWD, path.c_str(), detail::k_max_store_file, out, &st))
    return false;
  identity = detail::identity_of(st);
  // A file that changed its size while read is not the file we measured.
  return out.size() == static_cast<std::size_t>(st.st_size);
}

// A key of the cache and its signing contexts.
struct cached_key {
  owned<EVP_PKEY> key;
  std::shared_ptr<signing_contexts> signers;
};

// Decoded keys of the process, by key file, kept while the file is the same file and unchanged,
// so that the contexts of every store opening share one decoding (and its signing contexts).
class key_cache {
 public:
  key_cache() { OPENSSL_init_crypto(0, nullptr); }  // so OpenSSL's own clean-up runs after ours
  key_cache(const key_cache&) = delete;
  key_cache& operator=(const key_cache&) = delete;

  cached_key get(const std::string& path) {
    secret_bytes file;
    file_identity identity;
    if (!read_key_file_identity(path, identity)) return {};
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const entry& e : entries_) {
        if (e.path == path && e.identity == identity) return {shared(e.key.get()), e.signers};
      }
    }
    if (!read_key_file(path, file, identity)) return {};
    owned<EVP_PKEY> key = decode_private_key(file);
    if (key == nullptr) return {};
    auto signers = std::make_shared<signing_contexts>();
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.remove_if([&](const entry& e) { return e.path == path; });
    if (entries_.size() >= k_max_cached_keys) entries_.pop_front();
    entries_.push_back({path, identity, shared(key.get()), signers});
    return {std::move(key), std::move(signers)};
  }

  // The signing contexts of a key that a context kept from an earlier acquisition, while the
  // cache still holds that very key for the file; null otherwise.
  std::shared_ptr<signing_contexts> signers_of(const std::string& path, const EVP_PKEY* key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const entry& e : entries_) {
      if (e.path == path && e.key.get() == key) return e.signers;
    }
    return nullptr;
  }

 private:
  struct entry {
    std::string path;
    file_identity identity;
    owned<EVP_PKEY> key;
    std::shared_ptr<signing_contexts> signers;
  };

  static owned<EVP_PKEY> shared(EVP_PKEY* key) noexcept {
    return EVP_PKEY_up_ref(key) == 1 ? owned<EVP_PKEY>(key) : nullptr;
  }

  static bool read_key_file_identity(const std::string& path, file_identity& identity) noexcept {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    identity = detail::identity_of(st);
    return true;
  }

  std::mutex mutex_;
  std::list<entry> entries_;  // oldest first
};

key_cache& keys() {
  static key_cache cache;
  return cache;
}

// The context's key, decoded on first use and kept by the context from then on, with the
// signing contexts that the cache keeps for it.
std::uint32_t context_key(context_impl* c, cached_key& out) {
  const std::lock_guard<std::mutex> lock(c->key_mutex);
  if (c->key == nullptr) {
    cached_key got = keys().get(c->key_path);
    if (got.key == nullptr) return k_nte_bad_keyset;
    c->key = std::move(got.key);
    out.signers = std::move(got.signers);
  } else {
    out.signers = keys().signers_of(c->key_path, c->key.get());
  }
  if (EVP_PKEY_up_ref(c->key.get()) != 1) return k_nte_no_memory;
  out.key.reset(c->key.get());
  return k_error_success;
}

std::uint32_t spec_of(detail::key_file_kind kind) noexcept {
  switch (kind) {
    case detail::key_file_kind::cng:
      return k_cert_ncrypt_key_spec;
    case detail::key_file_kind::capi_exchange:
      return k_at_keyexchange;
    default:
      return k_at_signature;
  }
}

// What the acquisition flags allow for a key of this kind.
bool kind_allowed(detail::key_file_kind kind, std::uint32_t flags) noexcept {
  const bool cng = kind == detail::key_file_kind::cng;
  if (cng) {
    return (flags & (k_crypt_acquire_allow_ncrypt_key_flag | k_crypt_acquire_prefer_ncrypt_key_flag |
                     k_crypt_acquire_only_ncrypt_key_flag)) != 0;
  }
  return (flags & k_crypt_acquire_only_ncrypt_key_flag) == 0;
}

bool valid_key(const key_object* key) noexcept { return key != nullptr && key->magic == k_key_magic; }
bool is_cng(const key_object* key) noexcept { return key->key_spec == k_cert_ncrypt_key_spec; }

void drop_key(key_object* key) noexcept {
  if (key->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    key->magic = 0;
    delete key;  // EVP_PKEY_free clears the private numbers
  }
}

const EVP_MD* md_of_name(const char* name) noexcept {
  struct pair {
    const char* name;
    const EVP_MD* (*md)();
  };
  static constexpr pair k_names[] = {
      {"SHA1", EVP_sha1}, {"SHA256", EVP_sha256}, {"SHA384", EVP_sha384},
      {"SHA512", EVP_sha512}, {"MD5", EVP_md5},
  };
  for (const pair& p : k_names) {
    if (std::strcmp(p.name, name) == 0) return p.md();
  }
  return nullptr;
}

const EVP_MD* md_of_alg(std::uint32_t alg_id) noexcept {
  switch (alg_id) {
    case k_calg_md5: return EVP_md5();
    case k_calg_sha1: return EVP_sha1();
    case k_calg_sha_256: return EVP_sha256();
    case k_calg_sha_384: return EVP_sha384();
    case k_calg_sha_512: return EVP_sha512();
    default: return nullptr;
  }
}

bool is_rsa(EVP_PKEY* key) noexcept { return EVP_PKEY_is_a(key, "RSA") == 1; }
bool is_ec(EVP_PKEY* key) noexcept { return EVP_PKEY_is_a(key, "EC") == 1; }

std::size_t rsa_signature_len(EVP_PKEY* key) noexcept {
  const int n = EVP_PKEY_get_size(key);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t ec_signature_len(EVP_PKEY* key) noexcept {
  const int bits = EVP_PKEY_get_bits(key);  // the group order's length for EC keys
  return bits > 0 ? 2 * ((static_cast<std::size_t>(bits) + 7) / 8) : 0;
}

// An RSA signing context for PKCS #1 v1.5 padding and, with md, a DigestInfo of md.
owned<EVP_PKEY_CTX> new_rsa_signing_context(EVP_PKEY* key, const EVP_MD* md) noexcept {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
    return nullptr;
  }
  return ctx;
}

owned<EVP_PKEY_CTX> signing_contexts::take(EVP_PKEY* key, const EVP_MD* md) noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->md != md) continue;
      owned<EVP_PKEY_CTX> ctx = std::move(it->ctx);
      idle_.erase(it);
      return ctx;
    }
  }
  return new_rsa_signing_context(key, md);
}

void signing_contexts::give_back(const EVP_MD* md, owned<EVP_PKEY_CTX> ctx) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() >= k_max_idle) return;  // more threads than that sign with it: make more
  try {
    idle_.push_back({md, std::move(ctx)});
  } catch (...) {
    // No room to keep it: the next signature makes its own.
  }
}

// RSASSA-PKCS1-v1_5 with the handle's key into out (at least rsa_signature_len bytes); with md,
// over its DigestInfo.
std::uint32_t rsa_sign(key_object* key, const EVP_MD* md, const std::uint8_t* in,
                       std::size_t in_len, std::uint8_t* out, std::size_t* out_len) noexcept {
  signing_contexts* signers = key->signers.get();
  owned<EVP_PKEY_CTX> ctx = signers != nullptr ? signers->take(key->key.get(), md)
                                               : new_rsa_signing_context(key->key.get(), md);
  if (ctx == nullptr) return k_nte_fail;
  if (EVP_PKEY_sign(ctx.get(), out, out_len, in, in_len) != 1) {
    return md == nullptr ? k_nte_invalid_parameter : k_nte_fail;  // raw input too long for the key
  }
  if (signers != nullptr) signers->give_back(md, std::move(ctx));
  return k_error_success;
}

// ECDSA as the key storage interface gives it: r and s, each as long as the group order.
std::uint32_t ec_sign(EVP_PKEY* key, const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                      std::size_t half) noexcept {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1) return k_nte_fail;
  std::size_t der_len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &der_len, in, in_len) != 1) return k_nte_fail;
  std::unique_ptr<unsigned char[]> der(new (std::nothrow) unsigned char[der_len]);
  if (der == nullptr) return k_nte_no_memory;
  if (EVP_PKEY_sign(ctx.get(), der.get(), &der_len, in, in_len) != 1) return k_nte_fail;
  const unsigned char* p = der.get();
  owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (sig == nullptr) return k_nte_fail;
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  const int h = static_cast<int>(half);
  if (BN_bn2binpad(r, out, h) != h || BN_bn2binpad(s, out + half, h) != h) return k_nte_fail;
  return k_error_success;
}

std::uint32_t sign_with_cng(key_object* key, const void* padding_info, const std::uint8_t* hash,
                            std::uint32_t hash_len, std::uint8_t* signature,
                            std::uint32_t signature_size, std::uint32_t* result_len,
                            std::uint32_t flags) noexcept {
  constexpr std::uint32_t k_known_flags = k_bcrypt_pad_pkcs1 | k_bcrypt_pad_pss | k_ncrypt_silent_flag;
  if ((flags & ~k_known_flags) != 0) return k_nte_bad_flags;
  if (result_len == nullptr || (hash == nullptr && hash_len != 0)) return k_nte_invalid_parameter;
  EVP_PKEY* pkey = key->key.get();
  const bool pkcs1 = (flags & k_bcrypt_pad_pkcs1) != 0;
  if ((flags & k_bcrypt_pad_pss) != 0) return k_nte_not_supported;
  if (is_rsa(pkey)) {
    if (!pkcs1 || padding_info == nullptr) return k_nte_invalid_parameter;
    const char* name = static_cast<const bcrypt_pkcs1_padding_info*>(padding_info)->algorithm;
    const EVP_MD* md = nullptr;
    if (name != nullptr) {
      md = md_of_name(name);
      if (md == nullptr) return k_nte_invalid_parameter;
      if (static_cast<int>(hash_len) != EVP_MD_get_size(md)) return k_nte_invalid_parameter;
    }
    const std::size_t len = rsa_signature_len(pkey);
    if (len == 0) return k_nte_fail;
    if (signature == nullptr) {
      *result_len = static_cast<std::uint32_t>(len);
      return k_error_success;
    }
    if (signature_size < len) return k_nte_buffer_too_small;
    std::size_t written = signature_size;
    if (const std::uint32_t st = rsa_sign(key, md, hash, hash_len, signature, &written); st != 0)
      return st;
    *result_len = static_cast<std::uint32_t>(written);
    return k_error_success;
  }
  if (is_ec(pkey) && !pkcs1) {
    const std::size_t len = ec_signature_len(pkey);
    if (len == 0) return k_nte_fail;
    if (signature == nullptr) {
      *result_len = static_cast<std::uint32_t>(len);
      return k_error_success;
    }
    if (signature_size < len) return k_nte_buffer_too_small;
    if (const std::uint32_t st = ec_sign(pkey, hash, hash_len, signature, len / 2); st != 0) return st;
    *result_len = static_cast<std::uint32_t>(len);
    return k_error_success;
  }
  return k_nte_not_supported;  // PKCS #1 padding with an EC key, or a key type without a scheme here
}

bool fail(std::uint32_t error) noexcept {
  set_last_error(error);
  return false;
}

}  // namespace

bool acquire_certificate_private_key(const cert_context* context, std::uint32_t flags,
                                     void* parameters, key_handle* key, std::uint32_t* key_spec,
                                     bool* caller_must_free) noexcept {
  if (context == nullptr || key == nullptr || key_spec == nullptr || parameters != nullptr) {
    return fail(k_error_invalid_parameter);
  }
  context_impl* c = detail::impl_of(context);
  if (c->key_kind == detail::key_file_kind::none || !kind_allowed(c->key_kind, flags)) {
    return fail(k_nte_bad_keyset);
  }
  detail::error_queue_scope errors;
  try {
    cached_key pkey;
    if (const std::uint32_t st = context_key(c, pkey); st != k_error_success) return fail(st);
    const EVP_PKEY* certified = X509_get0_pubkey(c->x509());
    if ((flags & k_crypt_acquire_compare_key_flag) != 0 &&
        (certified == nullptr || EVP_PKEY_eq(certified, pkey.key.get()) != 1)) {
      return fail(k_nte_bad_public_key);
    }
    auto* handle = new key_object{
        .magic = k_key_magic, .key_spec = spec_of(c->key_kind), .key = {}, .signers = {}};
    handle->key = std::move(pkey.key);
    handle->signers = std::move(pkey.signers);
    *key = handle;
    *key_spec = handle->key_spec;
    if (caller_must_free != nullptr) *caller_must_free = true;
    return true;
  } catch (...) {
    return fail(k_nte_no_memory);
  }
}

std::uint32_t ncrypt_sign_hash(key_handle key, const void* padding_info, const std::uint8_t* hash,
                               std::uint32_t hash_len, std::uint8_t* signature,
                               std::uint32_t signature_size, std::uint32_t* result_len,
                               std::uint32_t flags) noexcept {
  if (!valid_key(key) || !is_cng(key)) return k_nte_invalid_handle;
  detail::error_queue_scope errors;
  return sign_with_cng(key, padding_info, hash, hash_len, signature, signature_size, result_len, flags);
}

std::uint32_t ncrypt_free_object(key_handle key) noexcept {
  if (!valid_key(key) || !is_cng(key)) return k_nte_invalid_handle;
  drop_key(key);
  return k_error_success;
}

bool crypt_create_hash(key_handle provider, std::uint32_t alg_id, std::uintptr_t key,
                       std::uint32_t flags, hash_handle* hash) noexcept {
  if (!valid_key(provider) || is_cng(provider) || hash == nullptr) return fail(k_error_invalid_handle);
  if (key != 0) return fail(k_nte_bad_key);
  if (flags != 0) return fail(k_nte_bad_flags);
  const EVP_MD* md = md_of_alg(alg_id);
  if (md == nullptr) return fail(k_nte_bad_algid);
  auto* h = new (std::nothrow) hash_object{
      .magic = k_hash_magic, .provider = provider, .md = md, .alg_id = alg_id, .value_set = false, .value = {}};
  if (h == nullptr) return fail(k_nte_no_memory);
  provider->refs.fetch_add(1, std::memory_order_relaxed);
  *hash = h;
  return true;
}

bool crypt_set_hash_param(hash_handle hash, std::uint32_t param, const std::uint8_t* data,
                          std::uint32_t data_len, std::uint32_t flags) noexcept {
  if (hash == nullptr || hash->magic != k_hash_magic) return fail(k_error_invalid_handle);
  if (param != k_hp_hashval) return fail(k_nte_bad_type);
  if (flags != 0) return fail(k_nte_bad_flags);
  if (data == nullptr || static_cast<int>(data_len) != EVP_MD_get_size(hash->md)) return fail(k_nte_bad_len);
  std::memcpy(hash->value, data, data_len);
  hash->value_set = true;
  return true;
}

bool crypt_sign_hash(hash_handle hash, std::uint32_t key_spec, const char* /*description*/,
                     std::uint32_t flags, std::uint8_t* signature,
                     std::uint32_t* signature_len) noexcept {
  if (hash == nullptr || hash->magic != k_hash_magic || signature_len == nullptr) {
    return fail(k_error_invalid_handle);
  }
  if ((flags & ~k_crypt_nohashoid) != 0) return fail(k_nte_bad_flags);
  // A provider holds the one key of its own spec; the other slot is empty.
  if (key_spec != hash->provider->key_spec) return fail(k_nte_no_key);
  EVP_PKEY* pkey = hash->provider->key.get();
  if (!is_rsa(pkey)) return fail(k_nte_not_supported);
  const std::size_t len = rsa_signature_len(pkey);
  if (len == 0) return fail(k_nte_fail);
  if (signature == nullptr) {
    *signature_len = static_cast<std::uint32_t>(len);
    return true;
  }
  if (*signature_len < len) {
    *signature_len = static_cast<std::uint32_t>(len);
    return fail(k_error_more_data);
  }
  detail::error_queue_scope errors;
  const auto digest_len = static_cast<std::size_t>(EVP_MD_get_size(hash->md));
  if (!hash->value_set) {
    // A hash that was given no data signs the digest of no data, as a fresh hash object holds it.
    unsigned int n = 0;
    if (EVP_Digest(nullptr, 0, hash->value, &n, hash->md, nullptr) != 1) return fail(k_nte_fail);
    hash->value_set = true;
  }
  const EVP_MD* md = (flags & k_crypt_nohashoid) != 0 ? nullptr : hash->md;
  std::size_t written = *signature_len;
  if (const std::uint32_t st =
          rsa_sign(hash->provider, md, hash->value, digest_len, signature, &written);
      st != 0) {
    return fail(st);
  }
  // CryptoAPI hands signatures out least significant byte first.
  std::reverse(signature, signature + written);
  *signature_len = static_cast<std::uint32_t>(written);
  return true;
}

bool crypt_destroy_hash(hash_handle hash) noexcept {
  if (hash == nullptr || hash->magic != k_hash_magic) return fail(k_error_invalid_handle);
  drop_key(hash->provider);
  hash->magic = 0;
  delete hash;
  return true;
}

bool crypt_release_context(key_handle provider, std::uint32_t flags) noexcept {
  if (!valid_key(provider) || is_cng(provider)) return fail(k_error_invalid_handle);
  if (flags != 0) return fail(k_nte_bad_flags);
  drop_key(provider);
  return true;
}

}  // namespace qv::platform
