// The current user's certificate stores and the private keys of the "MY" store, standing in for the
// operating system's certificate store, key storage (CNG) and CryptoAPI calls that the signing and
// verification components make. Every call is noexcept; a failing call sets the thread's last
// error (platform/last_error.h) to a value of platform/win_error.h, except the ncrypt_* calls,
// which return that value.
//
// Stores on disk
//   A store is a folder: $QUORVEX_CERTSTORE/<name> when that variable is set and not empty, else
//   ${XDG_DATA_HOME:-$HOME/.local/share}/quorvex/certstore/<name>. A missing folder is an empty
//   store. Its certificates are the regular files (or symbolic links to regular files; a FIFO or a
//   device is never opened) whose names end in .pem, .crt, .cer or .der (any letter case), of at
//   most 1 MiB, in the byte order of their names. A file is one DER certificate or PEM text with
//   any number of "CERTIFICATE" blocks (other blocks are ignored). A file that cannot be read or
//   holds no certificate is skipped; a certificate present more than once (same DER) is offered
//   once, at its first place, as the first of its copies that has a key file (in "MY", below),
//   else as the first copy.
//   The process keeps an index of each folder (certstore/store_cache.h): a folder is listed
//   once and each file read once, its certificates' issuer-lookup facts kept; a certificate is
//   decoded when a search first hands it out. A watch on the folder reports changed names, and
//   every file a search hands out is checked by its identity first, so a file added, removed,
//   renamed over or rewritten is seen at the next opening. Without a watch, every file is checked
//   by its identity at each opening. A link, or a file that has other names when it is read, is
//   checked that way at each opening too, since a change through another path reaches no watch of
//   the folder; a link stays a name of the folder while its target is missing or cannot be read,
//   and its target is read at the first opening after it turns up. A file that gains another name
//   after it was read is checked so from the first search that hands it out; until then a change
//   made through the other name is not seen (the index keeps the subject and key identifier it
//   read, so a search for a new subject passes the file over).
//   The store "Root" also offers, after its folder's certificates, those of the system's trust
//   bundle (the file SSL_CERT_FILE names, else /etc/ssl/certs/ca-certificates.crt), unless
//   QUORVEX_SYSTEM_ROOTS is "0". The bundle is read when a search first goes past the folder, once
//   per process while the file keeps its identity.
//
// Private keys
//   In "MY" (and in no other store) the private key of the first certificate of a certificate
//   file B.pem (or B.crt, B.cer, B.der) is the first present, as a regular file, of:
//     B.key                 a CNG key (key spec k_cert_ncrypt_key_spec)
//     B.capi.key            a CryptoAPI key with key spec k_at_keyexchange
//     B.capi-signature.key  a CryptoAPI key with key spec k_at_signature
//   A key file is PEM or DER, PKCS #8 or the algorithm's own form (PKCS #1 for RSA, SEC 1 for EC),
//   unencrypted, at most 1 MiB. An encrypted key is refused (k_nte_bad_keyset): acquisition never
//   asks for a passphrase. Decoded keys are wiped when freed.
//
// Threads: a store handle, key handle or hash handle is used by one thread at a time. Certificate
// contexts may be shared between threads (reference counts are atomic, key decoding is locked).
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/owned.h"

namespace qv::platform {

// Encoding types. Every context is X.509 in ASN.1 DER; callers pass k_certificate_encoding (the
// pair that the components pass) or k_x509_asn_encoding.
inline constexpr std::uint32_t k_x509_asn_encoding = 0x00000001u;
inline constexpr std::uint32_t k_pkcs_7_asn_encoding = 0x00010000u;
inline constexpr std::uint32_t k_certificate_encoding = k_x509_asn_encoding | k_pkcs_7_asn_encoding;

// Find types of find_certificate_in_store.
inline constexpr std::uint32_t k_cert_find_any = 0;                   // para unused
inline constexpr std::uint32_t k_cert_find_issuer_of = 0x000C0000u;     // para: const cert_context*
inline constexpr std::uint32_t k_cert_find_has_private_key = 0x00150000u;  // para unused

// Name types, flags and string types of get_name_string.
inline constexpr std::uint32_t k_cert_name_rdn_type = 2;
inline constexpr std::uint32_t k_cert_name_issuer_flag = 1;
inline constexpr std::uint32_t k_cert_x500_name_str = 3;

// Flags of acquire_certificate_private_key.
inline constexpr std::uint32_t k_crypt_acquire_cache_flag = 0x00000001u;
inline constexpr std::uint32_t k_crypt_acquire_use_prov_info_flag = 0x00000002u;
inline constexpr std::uint32_t k_crypt_acquire_compare_key_flag = 0x00000004u;
inline constexpr std::uint32_t k_crypt_acquire_silent_flag = 0x00000040u;
inline constexpr std::uint32_t k_crypt_acquire_allow_ncrypt_key_flag = 0x00010000u;
inline constexpr std::uint32_t k_crypt_acquire_prefer_ncrypt_key_flag = 0x00020000u;
inline constexpr std::uint32_t k_crypt_acquire_only_ncrypt_key_flag = 0x00040000u;

// Key specs that acquire_certificate_private_key reports.
inline constexpr std::uint32_t k_at_keyexchange = 1;
inline constexpr std::uint32_t k_at_signature = 2;
inline constexpr std::uint32_t k_cert_ncrypt_key_spec = 0xFFFFFFFFu;

// ncrypt_sign_hash flags.
inline constexpr std::uint32_t k_bcrypt_pad_pkcs1 = 0x00000002u;
inline constexpr std::uint32_t k_bcrypt_pad_pss = 0x00000008u;  // not supported
inline constexpr std::uint32_t k_ncrypt_silent_flag = 0x00000040u;

// CryptoAPI hash algorithms, hash parameters and crypt_sign_hash flags.
inline constexpr std::uint32_t k_calg_md5 = 0x8003;
inline constexpr std::uint32_t k_calg_sha1 = 0x8004;
inline constexpr std::uint32_t k_calg_sha_256 = 0x800C;
inline constexpr std::uint32_t k_calg_sha_384 = 0x800D;
inline constexpr std::uint32_t k_calg_sha_512 = 0x800E;
inline constexpr std::uint32_t k_hp_hashval = 2;
inline constexpr std::uint32_t k_crypt_nohashoid = 0x00000001u;

// A certificate as the store hands it out. Read-only for callers; the bytes stay valid as long as
// the caller holds its reference, whether or not the store is still open.
struct cert_context {
  std::uint32_t encoding_type;   // k_x509_asn_encoding
  const std::uint8_t* encoded;   // the certificate's DER, exactly as read or given
  std::uint32_t encoded_len;
  // The serial number as the platform's certificate information holds it: the DER content octets
  // of serialNumber in reverse order, least significant first, sign octet included
  // (DER 00 FF 0A gives 0A FF 00). Length 0 is not possible for a context.
  const std::uint8_t* serial_number;
  std::uint32_t serial_number_len;
  // The name of the store file the certificate was read from (without the folder), for messages;
  // "" for a context made by create_certificate_context or taken from the system bundle.
  const char* file_name;
};

struct cert_store;
using store_handle = cert_store*;

// A private key handle: a CNG key (key spec k_cert_ncrypt_key_spec; use ncrypt_sign_hash, free
// with ncrypt_free_object) or a CryptoAPI provider holding one key (key spec k_at_keyexchange or
// k_at_signature; use crypt_create_hash and crypt_sign_hash, free with crypt_release_context).
struct key_object;
using key_handle = key_object*;

struct hash_object;
using hash_handle = hash_object*;

// CNG's padding information for k_bcrypt_pad_pkcs1: the digest algorithm's name, one of "SHA1",
// "SHA256", "SHA384", "SHA512", "MD5"; null signs the bytes as given, without a DigestInfo.
struct bcrypt_pkcs1_padding_info {
  const char* algorithm;
};

// ---- Stores and certificate contexts

// Opens the current user's store `name` ("CA", "Root", "MY"; any name that is one path segment).
// Returns null with the last error set: k_error_access_denied when the folder cannot be read,
// k_error_path_not_found when its path is not a folder (ENOTDIR) or no home folder is known,
// k_error_invalid_parameter for a null, empty, "." or ".." name or one holding '/',
// k_error_not_enough_memory. A missing folder is an empty store, not an error.
store_handle open_system_store(const char* name) noexcept;

// Closes the store. The contexts that callers hold stay valid. flags are ignored. A null store is
// a no-op. Returns true.
bool close_store(store_handle store, std::uint32_t flags) noexcept;

// A context of one DER certificate, a copy of the bytes; the caller frees it. encoding must hold
// k_x509_asn_encoding (else null, k_e_invalidarg). Bytes that do not decode as exactly one
// certificate, with no byte after it (null or length 0 included), give null with
// k_crypt_e_asn1_badtag; k_error_not_enough_memory when memory is short.
const cert_context* create_certificate_context(std::uint32_t encoding, const std::uint8_t* der,
                                               std::uint32_t der_len) noexcept;

// One more reference to the same context (the same pointer is returned). Null gives null.
const cert_context* duplicate_certificate_context(const cert_context* context) noexcept;

// Drops one reference; the last one frees the context (and wipes its decoded key). Null is a
// no-op. Returns true.
bool free_certificate_context(const cert_context* context) noexcept;

// The next certificate of the store after `prev` (null: from the first) that matches find_type,
// as a new reference that the caller frees (or passes back as `prev`, which frees it). `prev`, when
// not null, is always freed, whatever the result; it must have come from this store.
// find_type:
//   k_cert_find_any              every certificate, in the store's order;
//   k_cert_find_issuer_of        para is the subject's const cert_context*: certificates whose
//                                subject equals the subject's issuer (same DER, or equal under the
//                                name comparison of RFC 5280 7.1) and, when the subject has an
//                                authority key identifier and the candidate a subject key
//                                identifier, only those whose two identifiers are equal; those
//                                whose subject is encoded exactly as the issuer come first;
//   k_cert_find_has_private_key  certificates that have a key file (see above; the key is not
//                                opened here).
// Null when none is left: k_crypt_e_not_found. Null store: k_error_invalid_handle. Another
// find_type, a null para for k_cert_find_issuer_of, or a prev of another store: k_e_invalidarg.
const cert_context* find_certificate_in_store(store_handle store, std::uint32_t find_type,
                                              const void* para, const cert_context* prev) noexcept;

// Compares a time with the certificate's validity period: -1 when `time` is before notBefore, 1
// when it is after notAfter, 0 inside (both ends included). A null time means now. A null context
// or a validity that cannot be read gives 1.
int verify_time_validity(const std::time_t* time, const cert_context* context) noexcept;

// The certificate's subject name (flags 0) or issuer name (flags k_cert_name_issuer_flag) as UTF-8
// text, whatever the C locale. type must be k_cert_name_rdn_type and *str_type
// k_cert_x500_name_str; otherwise the result is the empty text and the last error k_e_invalidarg.
// Text: the RDNs in encoded order joined by ", ", the attributes of a multi-valued RDN joined by
// " + ", each "KEY=value" with the keys CN L O OU E C S STREET T G I SN DC SERIALNUMBER
// Description PostalCode POBox Phone X21Address dnQualifier UnstructuredName UnstructuredAddress
// and "OID.<dotted number>" for other types. A value is in double quotes when it holds one of
// , + = " < > # ; or a line feed, or begins or ends with a blank; a quote inside is doubled. A
// value that is not a character string (or that holds a NUL or cannot be converted) is written as
// "#" and the upper-case hexadecimal of its whole DER encoding, without quotes.
// Returns the number of bytes of the text with its NUL. With a null buffer or size 0: the size
// needed. With a smaller buffer: as much of the text as fits whole UTF-8 characters, NUL-terminated,
// and that count. An empty name (or a null context) gives 1 (the NUL alone).
std::uint32_t get_name_string(const cert_context* context, std::uint32_t type, std::uint32_t flags,
                              const std::uint32_t* str_type, char* buffer,
                              std::uint32_t size) noexcept;

// ---- Private keys

// Opens the private key of the certificate's key file. On success *key is a new handle that the
// caller frees (ncrypt_free_object for k_cert_ncrypt_key_spec, else crypt_release_context),
// *key_spec tells which, and *caller_must_free (when not null) is set true. The context keeps the
// decoded key, and the process keeps it for other contexts of the same file while the file keeps
// its identity, size, modification and status-change times, so a key is decoded once.
// flags: k_crypt_acquire_compare_key_flag refuses a key that does not match the certificate's
// public key (k_nte_bad_public_key). A CNG key needs one of the ncrypt flags (allow, prefer or
// only), and k_crypt_acquire_only_ncrypt_key_flag refuses CryptoAPI keys; both give
// k_nte_bad_keyset. Other flags (cache, silent, use-prov-info) change nothing: acquisition never
// prompts. parameters must be null.
// Failures (false, *key untouched): k_error_invalid_parameter for a null context or key or
// key_spec, k_nte_bad_keyset when the certificate has no key file or the file cannot be read or
// decoded (an encrypted key included), k_nte_bad_public_key, k_nte_no_memory.
// An EC key is acquired; it signs through ncrypt_sign_hash without padding flags only.
bool acquire_certificate_private_key(const cert_context* context, std::uint32_t flags,
                                     void* parameters, key_handle* key, std::uint32_t* key_spec,
                                     bool* caller_must_free) noexcept;

// CNG signature of a hash with a CNG key. Returns 0 or the status:
//   RSA key with k_bcrypt_pad_pkcs1: padding_info is a bcrypt_pkcs1_padding_info; the signature
//     is RSASSA-PKCS1-v1_5 over a DigestInfo of its algorithm (hash_len must be that digest's size,
//     else k_nte_invalid_parameter), most significant byte first, as long as the modulus;
//   EC key without padding flags: ECDSA, r and s each as long as the order, concatenated;
//   EC key with k_bcrypt_pad_pkcs1, any k_bcrypt_pad_pss, other key types: k_nte_not_supported;
//   RSA key without padding flag, k_bcrypt_pad_pkcs1 without padding_info, an unknown algorithm
//     name: k_nte_invalid_parameter; flags beyond those named here: k_nte_bad_flags.
// With a null signature: *result_len = the signature's length, 0. With signature_size below that
// length: k_nte_buffer_too_small. Otherwise *result_len = the bytes written. A null or CryptoAPI
// handle: k_nte_invalid_handle.
std::uint32_t ncrypt_sign_hash(key_handle key, const void* padding_info, const std::uint8_t* hash,
                               std::uint32_t hash_len, std::uint8_t* signature,
                               std::uint32_t signature_size, std::uint32_t* result_len,
                               std::uint32_t flags) noexcept;

// Frees a CNG key handle: 0, or k_nte_invalid_handle for a null or CryptoAPI handle.
std::uint32_t ncrypt_free_object(key_handle key) noexcept;

// A CryptoAPI hash object of algorithm alg_id (k_calg_*) on a CryptoAPI key handle. key must be 0
// and flags 0. False with: k_error_invalid_handle (null or CNG handle), k_nte_bad_algid,
// k_nte_bad_key for a nonzero key, k_nte_bad_flags for nonzero flags, k_nte_no_memory. The hash
// holds its own reference to the provider, so either may be released first.
bool crypt_create_hash(key_handle provider, std::uint32_t alg_id, std::uintptr_t key,
                       std::uint32_t flags, hash_handle* hash) noexcept;

// Sets the hash value: param k_hp_hashval, data_len the algorithm's digest size (else
// k_nte_bad_len), flags 0 (else k_nte_bad_flags). Another param: k_nte_bad_type. A null handle:
// k_error_invalid_handle.
bool crypt_set_hash_param(hash_handle hash, std::uint32_t param, const std::uint8_t* data,
                          std::uint32_t data_len, std::uint32_t flags) noexcept;

// Signs the hash value (the digest of no data when none was set) with the provider's key of
// key_spec: RSASSA-PKCS1-v1_5 over a DigestInfo (over the bare value with k_crypt_nohashoid),
// written LEAST significant byte first, as CryptoAPI does. description is ignored. With a null
// signature: *signature_len = the length, true. With *signature_len below it: false,
// k_error_more_data, *signature_len = the length. Otherwise *signature_len = the bytes written.
// False with: k_nte_no_key when key_spec is not the provider's own, k_nte_not_supported for a key
// that is not RSA, k_nte_bad_flags, k_error_invalid_handle for a null hash or null signature_len.
bool crypt_sign_hash(hash_handle hash, std::uint32_t key_spec, const char* description,
                     std::uint32_t flags, std::uint8_t* signature,
                     std::uint32_t* signature_len) noexcept;

// Destroys a hash: false with k_error_invalid_handle for null.
bool crypt_destroy_hash(hash_handle hash) noexcept;

// Frees a CryptoAPI key handle: false with k_error_invalid_handle for a null or CNG handle,
// k_nte_bad_flags when flags is not 0 (the handle is then not freed).
bool crypt_release_context(key_handle provider, std::uint32_t flags) noexcept;

}  // namespace qv::platform

// ---- Owners

// A store, a certificate context and a hash are owned with qv::owned<T>: closed, given up (one
// reference) and destroyed by the calls above.
template <>
struct qv::release<qv::platform::cert_store> {
  static void free(qv::platform::cert_store* p) noexcept { qv::platform::close_store(p, 0); }
};
template <>
struct qv::release<const qv::platform::cert_context> {
  static void free(const qv::platform::cert_context* p) noexcept {
    qv::platform::free_certificate_context(p);
  }
};
template <>
struct qv::release<qv::platform::hash_object> {
  static void free(qv::platform::hash_object* p) noexcept { qv::platform::crypt_destroy_hash(p); }
};

namespace qv::platform {

// A private key handle is owned with the key spec that its acquisition reported, which names the
// call that frees it (ncrypt_free_object for a CNG key, else crypt_release_context), and only when
// the acquisition said that the caller must free it.
class acquired_key {
 public:
  acquired_key() = default;
  acquired_key(const acquired_key&) = delete;
  acquired_key& operator=(const acquired_key&) = delete;
  ~acquired_key() { reset(); }
  // Takes the other's key, which then holds none; a key this one held is released first.
  acquired_key& operator=(acquired_key&& other) noexcept {
    if (this == &other) return *this;
    reset();
    key_ = other.key_;
    key_spec_ = other.key_spec_;
    must_free_ = other.must_free_;
    other.key_ = nullptr;
    other.key_spec_ = 0;
    other.must_free_ = false;
    return *this;
  }

  // acquire_certificate_private_key with these flags; a key held before is released first. False
  // with the last error set, and then nothing is held.
  bool acquire(const cert_context* context, std::uint32_t flags) noexcept {
    reset();
    key_handle key = nullptr;
    std::uint32_t spec = 0;
    bool must_free = false;
    if (!acquire_certificate_private_key(context, flags, nullptr, &key, &spec, &must_free))
      return false;
    key_ = key;
    key_spec_ = spec;
    must_free_ = must_free;
    return true;
  }
  void reset() noexcept {
    if (key_ != nullptr && must_free_) {
      if (key_spec_ == k_cert_ncrypt_key_spec) {
        ncrypt_free_object(key_);
      } else {
        crypt_release_context(key_, 0);
      }
    }
    key_ = nullptr;
    key_spec_ = 0;
    must_free_ = false;
  }
  key_handle handle() const noexcept { return key_; }
  std::uint32_t key_spec() const noexcept { return key_spec_; }

 private:
  key_handle key_ = nullptr;
  std::uint32_t key_spec_ = 0;
  bool must_free_ = false;
};

}  // namespace qv::platform
