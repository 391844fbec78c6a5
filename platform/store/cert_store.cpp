// Store folders, the system trust bundle, and the certificate searches over them.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/store/cert_context.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

struct qv::platform::cert_store {
  std::vector<detail::context_impl*> certificates;  // one reference each, in the store's order
  std::size_t cursor = 0;                            // where the last search stopped

  cert_store() = default;
  cert_store(const cert_store&) = delete;
  cert_store& operator=(const cert_store&) = delete;
  ~cert_store() {
    for (detail::context_impl* c : certificates) detail::drop_ref(c);
  }
};

namespace qv::platform {
namespace {

using detail::context_impl;
using detail::file_identity;
using detail::identity_of;

constexpr char k_default_bundle[] = "/etc/ssl/certs/ca-certificates.crt";
// The bundle holds every root of the system; it is far larger than one store file may be.
constexpr std::size_t k_max_bundle = 64u << 20;

// Reads a file that the caller found, by its name, to be a regular file of at most `limit` bytes.
// The opened file is checked again, in case the name was replaced in between, so a FIFO, device
// or socket is never read (and O_NONBLOCK keeps the open of a FIFO from waiting).
bool read_checked_file(int dir_fd, const char* name, std::size_t limit, std::vector<std::uint8_t>& out,
                       file_identity* identity) {
  struct stat st {};
  const int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit while it was read is refused like a large one.
    if (got > limit) ok = false;
    out.resize(got);
  }
  if (ok && identity != nullptr) *identity = identity_of(st);
  close(fd);
  return ok;
}

// Reads a regular file of at most `limit` bytes; a FIFO, device or socket is never opened.
bool read_regular_file(int dir_fd, const char* name, std::size_t limit, std::vector<std::uint8_t>& out,
                       file_identity* identity = nullptr) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return false;
  return read_checked_file(dir_fd, name, limit, out, identity);
}

using certificate_list = std::vector<std::shared_ptr<const detail::certificate_data>>;

// Hands each certificate of a file to `add`: the whole file as one DER certificate, or every
// "CERTIFICATE" block of PEM text. Blocks of other kinds, and text around them, are ignored.
template <class F>
void for_each_certificate(const std::vector<std::uint8_t>& data, F&& add) {
  if (data.empty()) return;
  // A DER certificate begins with a SEQUENCE's identifier octet; any other file is PEM text (or
  // nothing), and decoding it as DER would only fill OpenSSL's error queue.
  if (data[0] == 0x30) {
    std::uint32_t error = 0;
    std::shared_ptr<const detail::certificate_data> c = detail::decode_certificate(data.data(), data.size(), &error);
    if (c != nullptr) {
      add(std::move(c));
      return;
    }
    if (error == k_error_not_enough_memory) throw std::bad_alloc();
  }
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return;
  detail::owned<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (bio == nullptr) throw std::bad_alloc();
  while (true) {
    const std::size_t before = BIO_ctrl_pending(bio.get());
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long body_len = 0;
    const int ok = PEM_read_bio(bio.get(), &label, &header, &body, &body_len);
    std::shared_ptr<const detail::certificate_data> c;
    std::uint32_t error = k_error_success;
    if (ok == 1 && (std::strcmp(label, "CERTIFICATE") == 0 || std::strcmp(label, "X509 CERTIFICATE") == 0)) {
      c = detail::decode_certificate(body, static_cast<std::size_t>(body_len), &error);
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(body);
    if (error == k_error_not_enough_memory) throw std::bad_alloc();
    if (c != nullptr) add(std::move(c));
    // A damaged block ends that block only; the reader has moved past its lines, so go on to
    // the next one. Stop when nothing is left or nothing was consumed.
    const std::size_t after = BIO_ctrl_pending(bio.get());
    if (after == 0 || after >= before) break;
  }
}

bool has_certificate_extension(std::string_view name) noexcept {
  if (name.size() < 5 || name.front() == '.') return false;
  const std::string_view ext = name.substr(name.size() - 4);
  static constexpr std::string_view k_extensions[] = {".pem", ".crt", ".cer", ".der"};
  for (const std::string_view e : k_extensions) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
      same = same && c == e[i];
    }
    if (same) return true;
  }
  return false;
}

// The key file of the certificate file `name`, when one of the three is present.
void find_key_file(int dir_fd, const std::string& folder, std::string_view name, context_impl* c) {
  struct candidate {
    const char* suffix;
    detail::key_file_kind kind;
  };
  static constexpr candidate k_candidates[] = {
      {".key", detail::key_file_kind::cng},
      {".capi.key", detail::key_file_kind::capi_exchange},
      {".capi-signature.key", detail::key_file_kind::capi_signature},
  };
  const std::string base(name.substr(0, name.size() - 4));
  for (const candidate& k : k_candidates) {
    const std::string key_name = base + k.suffix;
    struct stat st {};
    if (fstatat(dir_fd, key_name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      c->key_kind = k.kind;
      c->key_path = folder + "/" + key_name;
      return;
    }
  }
}

class store_builder {
 public:
  explicit store_builder(cert_store& store) : store_(store) {}

  // Takes over one reference to c, or drops it when the store offers these bytes already. Of
  // several copies of one certificate the store offers the first that has a key file, else the
  // first: a copy fetched from the authority beside the keyed one must not hide the key.
  void add(context_impl* c) {
    const std::string_view der(reinterpret_cast<const char*>(c->encoded), c->encoded_len);
    try {
      store_.certificates.reserve(store_.certificates.size() + 1);
      const auto [found, fresh] = seen_.try_emplace(der, store_.certificates.size());
      if (!fresh) {
        context_impl*& kept = store_.certificates[found->second];
        if (kept->key_kind != detail::key_file_kind::none || c->key_kind == detail::key_file_kind::none) {
          detail::drop_ref(c);
          return;
        }
        // The key views the DER of the context it came from: point it at the one that stays.
        auto node = seen_.extract(found);
        node.key() = der;
        seen_.insert(std::move(node));
        detail::drop_ref(kept);
        kept = c;
        return;
      }
    } catch (...) {
      detail::drop_ref(c);
      throw;
    }
    store_.certificates.push_back(c);
  }

 private:
  cert_store& store_;
  // Views of the DER of the store's own contexts, and each one's place in the store.
  std::unordered_map<std::string_view, std::size_t> seen_;
};

// The decoded certificates of store files, kept for the whole process and shared by every store
// opening, so that an unchanged file is read and decoded once rather than at every opening (a
// request opens its store at least once, and OpenSSL 3 makes each X509's key through its decoders).
// An entry is found by the file's device and inode and used while the file keeps its size and
// modification time; a changed file is read again and replaces its entry.
// Modification times move in clock ticks (seconds on some file systems), so a file rewritten with
// the same size in the tick of its last write looks unchanged. A file read less than k_settle_ns
// after it was modified is therefore "unsettled" (as git calls such files "racily clean"): its
// entry keeps the bytes, and each opening reads the file again and compares them, which still
// spares the decoding. Once a read happens late enough after the modification, the entry is trusted
// on its identity alone.
// At most k_max_files files and k_max_bytes are kept, the least recently used going first. Only
// certificates live here: keys stay with the contexts and the key cache.
class file_cache {
 public:
  file_cache() { OPENSSL_init_crypto(0, nullptr); }  // so OpenSSL's own clean-up runs after ours
  file_cache(const file_cache&) = delete;
  file_cache& operator=(const file_cache&) = delete;

  // The certificates of the regular file `name` of the folder, in the file's order. False when it
  // is no regular file of at most k_max_store_file bytes, or cannot be read.
  bool certificates(int dir_fd, const char* name, certificate_list& out) {
    struct stat st {};
    if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) > detail::k_max_store_file) return false;
    const file_identity seen = identity_of(st);
    certificate_list cached;
    std::shared_ptr<const std::vector<std::uint8_t>> unsettled;  // the cached entry's bytes
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = index_.find(seen);
      if (found != index_.end() && found->second->identity == seen) {
        entries_.splice(entries_.begin(), entries_, found->second);
        if (found->second->unsettled == nullptr) {
          out = found->second->certificates;
          return true;
        }
        cached = found->second->certificates;
        unsettled = found->second->unsettled;
      }
    }
    const std::int64_t read_at = now_ns();  // before the read: a later write gets a later tick
    std::vector<std::uint8_t> data;
    file_identity identity;
    if (!read_checked_file(dir_fd, name, detail::k_max_store_file, data, &identity)) return false;
    const bool settled = identity.mtime_ns <= read_at - k_settle_ns;
    if (unsettled != nullptr && identity == seen && data == *unsettled) {
      if (settled) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = index_.find(identity);
        if (found != index_.end() && found->second->unsettled == unsettled) settle(*found->second);
      }
      out = std::move(cached);
      return true;
    }
    certificate_list fresh;
    std::size_t bytes = 0;
    for_each_certificate(data, [&](std::shared_ptr<const detail::certificate_data> c) {
      bytes += c->der.size();
      fresh.push_back(std::move(c));
    });
    std::shared_ptr<const std::vector<std::uint8_t>> keep_bytes;
    if (!settled) {
      bytes += data.size();
      keep_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ++decodes_;
    keep({.identity = identity, .certificates = fresh, .unsettled = std::move(keep_bytes), .bytes = bytes});
    out = std::move(fresh);
    return true;
  }

  std::uint64_t decodes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return decodes_;
  }

 private:
  static constexpr std::size_t k_max_files = 4096;
  static constexpr std::size_t k_max_bytes = std::size_t{16} << 20;
  // Longer than the coarsest modification-time step of the file systems a store may live on.
  static constexpr std::int64_t k_settle_ns = std::int64_t{2} * 1000000000;

  struct entry {
    file_identity identity;
    certificate_list certificates;
    std::shared_ptr<const std::vector<std::uint8_t>> unsettled;  // null once trusted
    std::size_t bytes;  // of DER, and of the file while unsettled
  };
  // The file's device and inode only: a changed file finds its old entry and replaces it.
  struct file_hash {
    std::size_t operator()(const file_identity& f) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(f.inode) * 0x9E3779B97F4A7C15u ^
                                        static_cast<std::uint64_t>(f.device));
    }
  };
  struct same_file {
    bool operator()(const file_identity& a, const file_identity& b) const noexcept {
      return a.device == b.device && a.inode == b.inode;
    }
  };
  using entry_list = std::list<entry>;

  static std::int64_t now_ns() noexcept {
    timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return INT64_MIN + k_settle_ns;  // never settled
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  void settle(entry& e) noexcept {
    bytes_ -= e.unsettled->size();
    e.bytes -= e.unsettled->size();
    e.unsettled.reset();
  }

  void keep(entry&& e) {
    if (const auto found = index_.find(e.identity); found != index_.end()) erase(found->second);
    entries_.push_front(std::move(e));
    try {
      index_.emplace(entries_.front().identity, entries_.begin());
    } catch (...) {
      entries_.pop_front();
      throw;
    }
    bytes_ += entries_.front().bytes;
    while (entries_.size() > k_max_files || (bytes_ > k_max_bytes && entries_.size() > 1)) {
      erase(std::prev(entries_.end()));
    }
  }

  void erase(entry_list::iterator at) noexcept {
    index_.erase(at->identity);
    bytes_ -= at->bytes;
    entries_.erase(at);
  }

  std::mutex mutex_;
  entry_list entries_;  // most recently used first
  std::unordered_map<file_identity, entry_list::iterator, file_hash, same_file> index_;
  std::size_t bytes_ = 0;
  std::uint64_t decodes_ = 0;
};

file_cache& store_files() {
  static file_cache cache;
  return cache;
}

// The files of a store folder, in byte order of their names.
std::uint32_t read_folder(const std::string& folder, store_builder& builder) {
  // One descriptor both lists the folder and opens its files, relative to it.
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return k_error_success;  // a store nobody has filled yet
    return win_error_from_errno(errno);
  }
  const struct dir_closer {
    DIR* d;
    ~dir_closer() { closedir(d); }
  } closer{dir};
  const int dir_fd = dirfd(dir);
  std::vector<std::string> names;
  std::uint32_t error = k_error_success;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (has_certificate_extension(entry->d_name)) names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) error = win_error_from_errno(errno);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  certificate_list certificates;
  for (const std::string& name : names) {
    if (error != k_error_success) break;
    if (!store_files().certificates(dir_fd, name.c_str(), certificates)) continue;
    bool first = true;
    for (std::shared_ptr<const detail::certificate_data>& data : certificates) {
      // Each opening has contexts of its own: a context's file name, key file and decoded key
      // are this opening's, and a search refuses a context of another store.
      context_impl* c = detail::make_context(std::move(data));
      if (c == nullptr) throw std::bad_alloc();
      try {
        c->source_file = name;
        c->file_name = c->source_file.c_str();
        // The key file belongs to the file's (first) certificate.
        if (first) find_key_file(dir_fd, folder, name, c);
      } catch (...) {
        detail::drop_ref(c);
        throw;
      }
      first = false;
      builder.add(c);
    }
  }
  return error;
}

// The system bundle's certificates, decoded once and shared by every "Root" store while the file
// is unchanged.
class bundle_cache {
 public:
  bundle_cache() { OPENSSL_init_crypto(0, nullptr); }  // so OpenSSL's own clean-up runs after ours
  ~bundle_cache() { clear(); }
  bundle_cache(const bundle_cache&) = delete;
  bundle_cache& operator=(const bundle_cache&) = delete;

  void set_path(const char* path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    path_ = path != nullptr ? path : k_default_bundle;
    clear();
  }

  void add_to(store_builder& builder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    refresh();
    for (context_impl* c : certificates_) {
      detail::add_ref(c);
      builder.add(c);
    }
  }

 private:
  void clear() noexcept {
    for (context_impl* c : certificates_) detail::drop_ref(c);
    certificates_.clear();
    loaded_ = false;
  }

  void refresh() {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
      clear();  // no bundle on this system, or not any more
      return;
    }
    if (loaded_ && identity_of(st) == identity_) return;
    clear();
    std::vector<std::uint8_t> data;
    file_identity identity;
    if (!read_regular_file(AT_FDCWD, path_.c_str(), k_max_bundle, data, &identity)) return;
    std::vector<context_impl*> fresh;
    try {
      for_each_certificate(data, [&](std::shared_ptr<const detail::certificate_data> d) {
        fresh.reserve(fresh.size() + 1);
        context_impl* c = detail::make_context(std::move(d));
        if (c == nullptr) throw std::bad_alloc();
        fresh.push_back(c);
      });
    } catch (...) {
      for (context_impl* c : fresh) detail::drop_ref(c);
      throw;
    }
    certificates_ = std::move(fresh);
    identity_ = identity;
    loaded_ = true;
  }

  std::mutex mutex_;
  std::string path_ = k_default_bundle;
  bool loaded_ = false;
  file_identity identity_;
  std::vector<context_impl*> certificates_;  // one reference each
};

bundle_cache& system_bundle() {
  static bundle_cache cache;
  return cache;
}

bool valid_store_name(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

bool is_root_store(const char* name) noexcept { return strcasecmp(name, "Root") == 0; }

bool system_roots_enabled() noexcept {
  const char* v = std::getenv("QUORVEX_SYSTEM_ROOTS");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

// $QUORVEX_CERTSTORE/<name>, else ${XDG_DATA_HOME:-$HOME/.local/share}/quorvex/certstore/<name>.
std::uint32_t store_folder(const char* name, std::string& folder) {
  if (const char* root = std::getenv("QUORVEX_CERTSTORE"); root != nullptr && root[0] != '\0') {
    folder = std::string(root) + "/" + name;
    return k_error_success;
  }
  std::string data_home;
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
      home = h;
    } else {
      passwd entry{};
      passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return k_error_path_not_found;
    data_home = home + "/.local/share";
  }
  folder = data_home + "/quorvex/certstore/" + name;
  return k_error_success;
}

store_handle open_store(const char* name) {
  std::string folder;
  if (const std::uint32_t error = store_folder(name, folder); error != k_error_success) {
    set_last_error(error);
    return nullptr;
  }
  std::unique_ptr<cert_store> store(new cert_store);
  store_builder builder(*store);
  if (const std::uint32_t error = read_folder(folder, builder); error != k_error_success) {
    set_last_error(error);
    return nullptr;
  }
  if (is_root_store(name) && system_roots_enabled()) system_bundle().add_to(builder);
  return store.release();
}

// RFC 5280 4.2.1.1: when the subject names its issuer's key and the candidate names its own, the
// two must be equal; either missing leaves the names to decide.
bool key_identifiers_agree(X509* subject, X509* candidate) noexcept {
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(subject);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(candidate);
  return aki == nullptr || ski == nullptr || ASN1_OCTET_STRING_cmp(aki, ski) == 0;
}

bool names_equal(const X509_NAME* a, const X509_NAME* b) noexcept {
  const unsigned char* a_der = nullptr;
  const unsigned char* b_der = nullptr;
  std::size_t a_len = 0;
  std::size_t b_len = 0;
  if (X509_NAME_get0_der(a, &a_der, &a_len) == 1 && X509_NAME_get0_der(b, &b_der, &b_len) == 1 &&
      a_len == b_len && std::memcmp(a_der, b_der, a_len) == 0) {
    return true;
  }
  // OpenSSL's comparison of the canonical forms: RFC 5280 7.1 (case folding and white space of
  // string values), so a re-encoded name still matches.
  return X509_NAME_cmp(a, b) == 0;
}

bool may_have_issued(const context_impl* candidate, const context_impl* subject) noexcept {
  X509* s = subject->x509();
  X509* c = candidate->x509();
  return names_equal(X509_get_subject_name(c), X509_get_issuer_name(s)) && key_identifiers_agree(s, c);
}

}  // namespace

store_handle open_system_store(const char* name) noexcept {
  if (!valid_store_name(name)) {
    set_last_error(k_error_invalid_parameter);
    return nullptr;
  }
  detail::error_queue_scope errors;
  try {
    return open_store(name);
  } catch (...) {
    set_last_error(k_error_not_enough_memory);
    return nullptr;
  }
}

bool close_store(store_handle store, std::uint32_t /*flags*/) noexcept {
  delete store;
  return true;
}

const cert_context* find_certificate_in_store(store_handle store, std::uint32_t find_type,
                                              const void* para, const cert_context* prev) noexcept {
  // The previous context is released whatever happens, so a caller's loop never leaks it.
  struct release_prev {
    const cert_context* c;
    ~release_prev() { free_certificate_context(c); }
  } release{prev};

  if (store == nullptr) {
    set_last_error(k_error_invalid_handle);
    return nullptr;
  }
  const bool known_type = find_type == k_cert_find_any || find_type == k_cert_find_has_private_key ||
                          find_type == k_cert_find_issuer_of;
  if (!known_type || (find_type == k_cert_find_issuer_of && para == nullptr)) {
    set_last_error(k_e_invalidarg);
    return nullptr;
  }
  std::vector<context_impl*>& list = store->certificates;
  std::size_t start = 0;
  if (prev != nullptr) {
    std::size_t at = store->cursor;
    if (at >= list.size() || list[at] != prev) {
      at = static_cast<std::size_t>(std::find(list.begin(), list.end(), prev) - list.begin());
    }
    if (at >= list.size()) {
      set_last_error(k_e_invalidarg);
      return nullptr;
    }
    start = at + 1;
  }
  detail::error_queue_scope errors;
  const auto* subject = static_cast<const context_impl*>(static_cast<const cert_context*>(para));
  for (std::size_t i = start; i < list.size(); ++i) {
    context_impl* c = list[i];
    bool match = true;
    if (find_type == k_cert_find_has_private_key) match = c->key_kind != detail::key_file_kind::none;
    if (find_type == k_cert_find_issuer_of) match = may_have_issued(c, subject);
    if (match) {
      store->cursor = i;
      detail::add_ref(c);
      return c;
    }
  }
  set_last_error(k_crypt_e_not_found);
  return nullptr;
}

std::uint64_t store_file_decodes_for_testing() noexcept {
  try {
    return store_files().decodes();
  } catch (...) {
    return 0;
  }
}

void set_system_bundle_path_for_testing(const char* path) noexcept {
  try {
    system_bundle().set_path(path);
  } catch (...) {
  }
}

}  // namespace qv::platform
