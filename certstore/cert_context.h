// Inside the store emulation: the certificate context behind the public cert_context, shared by the
// store, the name and the key code.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "certstore/certstore.h"
#include "platform/ossl_owned.h"

namespace qv::platform::detail {

// Which key file, if any, belongs to a certificate of a store folder.
enum class key_file_kind : std::uint8_t { none, cng, capi_exchange, capi_signature };

// Identity of a file as the caches compare it: the same file, unchanged. The status-change time
// is part of it because no caller can set it back: a file rewritten in place with its size and
// modification time restored (touch -r, a restored backup) still changes its ctime.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

inline file_identity identity_of(const struct stat& st) noexcept {
  return {.device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// One DER certificate, decoded. Never changed once made, so the contexts of every store opening
// share it between threads: the store's file cache keeps it while its file is unchanged, and each
// context holds a reference. (OpenSSL locks the lazily computed parts of an X509 itself.)
struct certificate_data {
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> serial;  // least significant octet first
  owned<X509> x509;
  // The subject (0) and issuer (1) texts of get_name_string, made on first use and then shared
  // by every context of the certificate: callers ask for the size and then for the text, and a
  // running host lists and searches the same certificates at every request.
  mutable std::once_flag name_once[2];
  mutable std::string name_text[2];
};

// A reference-counted certificate. The public part points into the shared data and the members,
// which never move.
struct context_impl : cert_context {
  std::atomic<std::uint32_t> refs{1};
  std::shared_ptr<const certificate_data> data;
  std::string source_file;

  X509* x509() const noexcept { return data->x509.get(); }

  // Set by the store for a certificate that has a key file; read-only afterwards.
  key_file_kind key_kind = key_file_kind::none;
  std::string key_path;

  // The decoded private key, once acquired; guarded by key_mutex.
  std::mutex key_mutex;
  owned<EVP_PKEY> key;
};

inline context_impl* impl_of(const cert_context* context) noexcept {
  return static_cast<context_impl*>(const_cast<cert_context*>(context));
}

// Decodes exactly one DER certificate (copied); null with *error set to k_crypt_e_asn1_badtag or
// k_error_not_enough_memory.
std::shared_ptr<const certificate_data> decode_certificate(const std::uint8_t* der, std::size_t der_len,
                                                           std::uint32_t* error) noexcept;

// A new context of decoded data, with one reference and no file name or key; null when memory is
// short.
context_impl* make_context(std::shared_ptr<const certificate_data> data) noexcept;

// A new context of exactly one DER certificate (copied), with one reference; null with *error set
// to k_crypt_e_asn1_badtag or k_error_not_enough_memory.
context_impl* make_context(const std::uint8_t* der, std::size_t der_len,
                           std::uint32_t* error) noexcept;
void add_ref(context_impl* context) noexcept;
void drop_ref(context_impl* context) noexcept;

// Largest certificate or key file that a store reads.
inline constexpr std::size_t k_max_store_file = 1u << 20;

// The key files of a certificate file B.ext, in the order they are looked for: B.key (a CNG key),
// B.capi.key and B.capi-signature.key (CryptoAPI keys of the two key specs).
struct key_file_name {
  std::string_view suffix;
  key_file_kind kind;
};
inline constexpr key_file_name k_key_file_names[] = {
    {".key", key_file_kind::cng},
    {".capi.key", key_file_kind::capi_exchange},
    {".capi-signature.key", key_file_kind::capi_signature},
};

// The name of the key file of `kind` beside the certificate file `certificate_name` (B.ext).
inline std::string key_file_for(std::string_view certificate_name, key_file_kind kind) {
  std::string name(certificate_name.substr(0, certificate_name.size() - 4));
  for (const key_file_name& k : k_key_file_names) {
    if (k.kind == kind) name += k.suffix;
  }
  return name;
}

// Reads a regular file of at most `limit` octets, by its name relative to dir_fd (AT_FDCWD for a
// path). The opened file is checked before it is read, in case the name was replaced in between,
// so a FIFO, device or socket is never read (O_NONBLOCK keeps the open of a FIFO from waiting).
// *st describes the file as opened, and out holds the st_size octets it was measured at (fewer
// when it shrank meanwhile). A shortage of memory throws, as the container does.
template <class Bytes>
bool read_regular_file(int dir_fd, const char* name, std::size_t limit, Bytes& out,
                       struct stat* st) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } const close_at_end{fd};
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) ||
      static_cast<std::uint64_t>(st->st_size) > limit)
    return false;
  out.resize(static_cast<std::size_t>(st->st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace qv::platform::detail
