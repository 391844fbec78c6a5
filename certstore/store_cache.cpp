#include "certstore/store_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/owned.h"
#include "platform/win_error.h"

// A folder's listing, closed with the descriptor it was opened on.
template <>
struct qv::release<DIR> {
  static void free(DIR* p) noexcept { closedir(p); }
};

namespace qv::platform::detail {

folder_descriptor::~folder_descriptor() {
  if (fd >= 0) close(fd);
}

namespace {

// The bundle holds every root of the system; it is far larger than one store file may be.
constexpr std::size_t k_max_bundle = 64u << 20;
// Longer than the coarsest modification-time step of the file systems a store may live on.
constexpr std::int64_t k_settle_ns = std::int64_t{2} * 1000000000;
// A watch that reports more changed names than this before they are read has the folder listed
// again instead.
constexpr std::size_t k_max_dirty_names = 1024;

std::int64_t now_ns() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;  // then nothing ever settles
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool settled(const indexed_file& f) noexcept {
  const std::int64_t changed = std::max(f.identity.mtime_ns, f.identity.ctime_ns);
  return f.read_at_ns != 0 && changed <= f.read_at_ns - k_settle_ns;
}

bool has_suffix_nocase(std::string_view name, std::string_view suffix) noexcept {
  if (name.size() < suffix.size()) return false;
  const std::string_view end = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = end[i] >= 'A' && end[i] <= 'Z' ? static_cast<char>(end[i] - 'A' + 'a') : end[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

// Certificate files: *.pem, *.crt, *.cer, *.der in any case, not hidden.
bool is_certificate_name(std::string_view name) noexcept {
  if (name.size() < 5 || name.front() == '.') return false;
  return has_suffix_nocase(name, ".pem") || has_suffix_nocase(name, ".crt") ||
         has_suffix_nocase(name, ".cer") || has_suffix_nocase(name, ".der");
}

bool is_key_name(std::string_view name) noexcept {
  return name.size() > 4 && name.ends_with(".key");
}

// read_regular_file, with the identity (and the count of names) of the file that was read.
bool read_file_at(int dir_fd, const char* name, std::size_t limit, std::vector<std::uint8_t>& out,
                  file_identity* identity, nlink_t* links = nullptr) {
  struct stat st {};
  if (!read_regular_file(dir_fd, name, limit, out, &st)) return false;
  *identity = identity_of(st);
  if (links != nullptr) *links = st.st_nlink;
  return true;
}

std::shared_ptr<indexed_file> index_certificates(std::string name, const file_identity& identity,
                                                 const std::vector<std::uint8_t>& data, bool keep) {
  auto file = std::make_shared<indexed_file>();
  file->name = std::move(name);
  file->identity = identity;
  for (file_certificate& c : certificates_of_file(data)) {
    file->certificates.push_back(std::move(c.facts));
    if (keep) file->kept.push_back(std::move(c.der));
  }
  file->lazy.resize(file->certificates.size());
  return file;
}

// Network and user-space file systems send no events for changes made on another machine or by
// the server: folders on them are checked file by file at each opening.
bool sends_events(int dir_fd) noexcept {
  struct statfs fs {};
  if (fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
      return false;
    default:
      return true;
  }
}

// One folder of the process's index.
struct folder_state {
  std::string path;
  bool keys = false;
  std::shared_ptr<folder_descriptor> dir;  // null while the folder is missing
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;                 // the inotify watch, -1 when there is none
  std::uint64_t watch_epoch = 0;  // counts the watches taken, so an entry knows which one saw it
  bool unwatchable = false;       // no watch could be had for the folder now open
  std::uint32_t openings = 0;
  bool rescan = true;                                      // list the folder again
  std::set<std::string, std::less<>> dirty;                // names the watch reported
  std::vector<std::shared_ptr<const indexed_file>> files;  // in byte order of the names
  std::set<std::string, std::less<>> key_files;            // regular key files present ("MY")
  std::shared_ptr<const store_view> view;
};

struct bundle_state {
  std::string path;
  // A watch on the folder that holds the bundle (none for a link, whose target may change
  // elsewhere); changed: the watch named the bundle, or was lost, since the bundle was read.
  int watch = -1;
  bool changed = true;
  std::uint32_t uses = 0;
  std::shared_ptr<const indexed_file> file;
  std::shared_ptr<const store_view> view;
};

class store_cache {
 public:
  store_cache() { OPENSSL_init_crypto(0, nullptr); }  // so OpenSSL's own clean-up runs after ours
  ~store_cache() {
    if (inotify_ < 0) return;
    // Each watch taken off first: closing an inotify descriptor that still holds watches waits for
    // the kernel to retire them (milliseconds), which a host run for one request would pay at exit.
    for (const auto& [wd, folder] : by_watch_) inotify_rm_watch(inotify_, wd);
    for (const auto& [wd, bundle] : by_bundle_watch_) inotify_rm_watch(inotify_, wd);
    close(inotify_);
  }
  store_cache(const store_cache&) = delete;
  store_cache& operator=(const store_cache&) = delete;

  std::mutex mutex;

  std::uint32_t folder_view(const std::string& path, bool keys,
                            std::shared_ptr<const store_view>* out) {
    drain_events();
    auto [at, fresh] = folders_.try_emplace(path);
    if (fresh) {
      try {
        at->second = std::make_unique<folder_state>();
      } catch (...) {
        folders_.erase(at);
        throw;
      }
      at->second->path = path;
      at->second->keys = keys;
    }
    folder_state& f = *at->second;
    if (const std::uint32_t error = sync(f); error != k_error_success) return error;
    *out = f.view;
    return k_error_success;
  }

  std::shared_ptr<const store_view> bundle_view(const std::string& path) {
    drain_events();
    bundle_state& b = bundles_[path];
    b.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      b.file.reset();
      b.view.reset();
      return nullptr;  // no bundle on this system, or not any more
    }
    if (b.file != nullptr && identity_of(st) == b.file->identity &&
        ((b.watch >= 0 && !b.changed) || settled(*b.file))) {
      return b.view;
    }
    // A watch costs a host that answers one request milliseconds at exit, when the kernel
    // retires it: it is taken from the second use on, when the process is serving a page.
    if (b.uses++ > 0) watch_bundle(b);
    b.changed = false;  // from here on the watch reports what changes after this read
    const std::int64_t read_at = now_ns();
    std::vector<std::uint8_t> data;
    file_identity identity;
    if (!read_file_at(AT_FDCWD, path.c_str(), k_max_bundle, data, &identity)) {
      b.file.reset();
      b.view.reset();
      return nullptr;
    }
    std::shared_ptr<indexed_file> file = index_certificates(std::string(), identity, data, true);
    file->read_at_ns = read_at;
    // The same certificates keep what was decoded of them.
    if (b.file != nullptr && same_facts(*file, *b.file)) file->lazy = b.file->lazy;
    b.file = std::move(file);
    b.view = make_view(std::string(), nullptr, {b.file}, false, true);
    return b.view;
  }

  std::shared_ptr<const certificate_data> certificate(const store_view& view, std::uint32_t slot) {
    const store_view::slot& s = view.slots[view.slots[slot].source];
    const indexed_file& file = *view.files[s.file];
    lazy_certificate& lazy = file.lazy[s.certificate];
    if (lazy.refused) return nullptr;
    if (view.bundle) {
      if (lazy.data == nullptr) decode_into(lazy, file.kept[s.certificate]);
      return lazy.data;
    }
    // The safety net beside the watch: the file must still be the one that was indexed.
    struct stat st {};
    const bool same =
        fstatat(view.dir->fd, file.name.c_str(), &st, 0) == 0 && identity_of(st) == file.identity;
    if (same && lazy.data != nullptr) return lazy.data;
    std::vector<std::vector<std::uint8_t>> certificates;
    if (!read_certificates(view, file, certificates) || s.certificate >= certificates.size()) {
      reindex(view.folder, file.name);
      return nullptr;  // nothing there any more
    }
    if (!same ||
        hash_octets(certificates[s.certificate]) != file.certificates[s.certificate].der_hash) {
      // Changed since the store opened: what the file holds now is handed out, undecided by the
      // index, and the next opening indexes the file again.
      reindex(view.folder, file.name);
      lazy_certificate now;
      decode_into(now, certificates[s.certificate]);
      return now.data;
    }
    decode_into(lazy, certificates[s.certificate]);
    return lazy.data;
  }

  std::vector<std::uint32_t> canonical_slots(const store_view& view, std::uint32_t hash,
                                             std::uint32_t from) {
    if (!view.canonical_indexed) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
      index.reserve(view.slots.size());
      for (std::uint32_t s = 0; s < view.slots.size(); ++s) {
        if (!view.slots[s].offered) continue;
        const store_view::slot& at = view.slots[s];
        lazy_certificate& lazy = view.files[at.file]->lazy[at.certificate];
        if (!lazy.canonical_known && !lazy.canonical_failed) {
          lazy.canonical_known = canonical_name_hash(
              view.files[at.file]->certificates[at.certificate].subject, &lazy.canonical);
          lazy.canonical_failed = !lazy.canonical_known;
        }
        if (lazy.canonical_known) index.emplace_back(lazy.canonical, s);
      }
      std::sort(index.begin(), index.end());
      view.by_canonical = std::move(index);
      view.canonical_indexed = true;
    }
    std::vector<std::uint32_t> out;
    for (auto it = std::lower_bound(view.by_canonical.begin(), view.by_canonical.end(),
                                    std::make_pair(hash, from));
         it != view.by_canonical.end() && it->first == hash; ++it) {
      out.push_back(it->second);
    }
    return out;
  }

  bool same(const store_view& va, std::uint32_t a, const store_view& vb, std::uint32_t b) {
    std::vector<std::uint8_t> der_a;
    std::vector<std::uint8_t> der_b;
    return octets_of(va, a, der_a) && octets_of(vb, b, der_b) && der_a == der_b;
  }

 private:
  // ---- the watch

  // A name to read again at the next opening; past k_max_dirty_names the folder is listed again.
  static void note_changed(folder_state& f, std::string_view name) {
    if (f.rescan) return;
    if (f.dirty.size() >= k_max_dirty_names) {
      f.rescan = true;
      f.dirty.clear();
      return;
    }
    f.dirty.emplace(name);
  }

  void reindex(const std::string& folder, const std::string& name) {
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return;
    folder_state& f = *found->second;
    note_changed(f, name);
    // Checked by its identity from now on, as if no watch vouched for it.
    for (std::shared_ptr<const indexed_file>& e : f.files) {
      if (e->name != name || !e->watched) continue;
      auto copy = std::make_shared<indexed_file>(*e);
      copy->watched = false;
      e = std::move(copy);
    }
  }

  void drain_events() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing more
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        take_event(*e);
      }
    }
  }

  void take_event(const inotify_event& e) {
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
      for (auto& [path, f] : folders_) f->rescan = true;
      for (auto& [path, b] : bundles_) b.changed = true;
      return;
    }
    const auto bundles = by_bundle_watch_.equal_range(e.wd);
    for (auto it = bundles.first; it != bundles.second; ++it) {
      bundle_state& b = *it->second;
      const bool self = e.len == 0 || e.name[0] == '\0';
      if (self || b.path.substr(b.path.rfind('/') + 1) == e.name) b.changed = true;
    }
    if ((e.mask & IN_IGNORED) != 0) {
      for (auto it = by_bundle_watch_.find(e.wd); it != by_bundle_watch_.end();
           it = by_bundle_watch_.find(e.wd)) {
        it->second->watch = -1;
        by_bundle_watch_.erase(it);
      }
    }
    const auto range = by_watch_.equal_range(e.wd);
    for (auto it = range.first; it != range.second; ++it) {
      folder_state& f = *it->second;
      if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        f.rescan = true;
        f.dir.reset();  // opened again by its path at the next opening
        continue;
      }
      if (e.len == 0 || e.name[0] == '\0') {
        f.rescan = true;  // the folder itself (its permissions, say)
        continue;
      }
      const std::string_view name(e.name);
      if (is_certificate_name(name) || (f.keys && is_key_name(name))) note_changed(f, name);
    }
    if ((e.mask & IN_IGNORED) != 0) {
      for (auto it = by_watch_.find(e.wd); it != by_watch_.end(); it = by_watch_.find(e.wd)) {
        it->second->watch = -1;
        by_watch_.erase(it);
      }
    }
  }

  bool open_inotify() noexcept {
    if (inotify_ < 0 && !inotify_failed_) {
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      inotify_failed_ = inotify_ < 0;
    }
    return inotify_ >= 0;
  }

  static constexpr std::uint32_t k_watch_mask =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  // The bundle's folder is watched for the bundle's name, when the bundle is a file of its own.
  void watch_bundle(bundle_state& b) {
    if (b.watch >= 0) return;
    struct stat link {};
    if (lstat(b.path.c_str(), &link) != 0 || !S_ISREG(link.st_mode) || link.st_nlink != 1) return;
    const std::size_t slash = b.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : b.path.substr(0, slash);
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    const bool events = sends_events(dir_fd);
    close(dir_fd);
    if (!events || !open_inotify()) return;
    const int wd = inotify_add_watch(inotify_, folder.c_str(), k_watch_mask);
    if (wd < 0) return;
    by_bundle_watch_.emplace(wd, &b);
    b.watch = wd;
  }

  void unwatch(folder_state& f) {
    if (f.watch < 0) return;
    const int wd = f.watch;
    f.watch = -1;
    bool shared = false;
    const auto range = by_watch_.equal_range(wd);
    for (auto it = range.first; it != range.second;) {
      if (it->second == &f) {
        it = by_watch_.erase(it);
      } else {
        shared = true;
        ++it;
      }
    }
    if (!shared && by_bundle_watch_.count(wd) == 0) inotify_rm_watch(inotify_, wd);
  }

  void watch(folder_state& f) {
    unwatch(f);
    if (!sends_events(f.dir->fd) || !open_inotify()) return;
    // The watch is on the folder the descriptor holds, not on whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(f.dir->fd);
    int wd = inotify_add_watch(inotify_, self.c_str(), k_watch_mask);
    if (wd < 0) wd = inotify_add_watch(inotify_, f.path.c_str(), k_watch_mask);
    if (wd < 0) return;  // the watch limit: checked file by file
    by_watch_.emplace(wd, &f);
    f.watch = wd;
    ++f.watch_epoch;
  }

  // ---- folders

  std::uint32_t sync(folder_state& f) {
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0) {
      if (errno != ENOENT) return win_error_from_errno(errno);
      return forget(f);  // a store nobody has filled yet
    }
    if (!S_ISDIR(st.st_mode)) {
      forget(f);
      return k_error_path_not_found;
    }
    if (f.dir == nullptr || st.st_dev != f.device || st.st_ino != f.inode) {
      const int fd = open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return win_error_from_errno(errno);
      f.dir = std::make_shared<folder_descriptor>(fd);
      struct stat opened {};
      if (fstat(fd, &opened) != 0) return win_error_from_errno(errno);
      f.device = opened.st_dev;
      f.inode = opened.st_ino;
      f.rescan = true;
      f.unwatchable = false;
      f.view.reset();
      unwatch(f);
    }
    // A watch costs a host that answers one request milliseconds at exit, when the kernel retires
    // it: a folder is watched from its second opening on, when the process is serving a page. The
    // listing that follows a new watch checks every file, so nothing changed before it is missed.
    if (f.watch < 0 && !f.unwatchable && f.openings > 0) {
      watch(f);
      f.unwatchable = f.watch < 0;
      if (f.watch >= 0) f.rescan = true;
    }
    ++f.openings;
    bool changed = f.view == nullptr;
    if (f.rescan || f.watch < 0) {
      const std::uint32_t error = list(f, changed);
      if (error != k_error_success) return error;
    } else {
      check_dirty(f, changed);
    }
    if (changed) f.view = make_view(f.path, f.dir, f.files, f.keys, false);
    return k_error_success;
  }

  std::uint32_t forget(folder_state& f) {
    unwatch(f);
    f.dir.reset();
    f.files.clear();
    f.key_files.clear();
    f.dirty.clear();
    f.rescan = true;
    if (f.view == nullptr || !f.view->slots.empty() || f.view->dir != nullptr) {
      f.view = make_view(f.path, nullptr, {}, false, false);
    }
    return k_error_success;
  }

  // Lists the folder and reads every file that is new, changed or not yet settled.
  std::uint32_t list(folder_state& f, bool& changed) {
    const int fd = openat(f.dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return win_error_from_errno(errno);
    const owned<DIR> listing(fdopendir(fd));
    if (listing == nullptr) {
      close(fd);
      return win_error_from_errno(errno);
    }
    DIR* dir = listing.get();
    struct listed {
      std::string name;
      unsigned char type;
    };
    std::vector<listed> names;
    std::set<std::string, std::less<>> key_files;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (is_certificate_name(name)) {
        names.push_back({std::string(name), entry->d_type});
      } else if (f.keys && is_key_name(name) && is_regular(f, name.data(), entry->d_type)) {
        key_files.emplace(name);
      }
      errno = 0;
    }
    if (errno != 0) return win_error_from_errno(errno);
    std::sort(names.begin(), names.end(), [](const listed& a, const listed& b) {
      return a.name < b.name;
    });  // unsigned byte order
    if (key_files != f.key_files) {
      f.key_files = std::move(key_files);
      changed = true;
    }
    std::vector<std::shared_ptr<const indexed_file>> files;
    files.reserve(names.size());
    auto old = f.files.begin();
    for (const listed& n : names) {
      while (old != f.files.end() && (*old)->name < n.name) {
        ++old;
        changed = true;  // removed
      }
      const std::shared_ptr<const indexed_file>* known =
          old != f.files.end() && (*old)->name == n.name ? &*old : nullptr;
      std::shared_ptr<const indexed_file> now = refresh(f, n.name, n.type, known, false);
      if (known == nullptr || now != *known) changed = true;
      if (known != nullptr) ++old;
      if (now != nullptr) files.push_back(std::move(now));
    }
    if (old != f.files.end()) changed = true;
    f.files = std::move(files);
    f.rescan = false;
    f.dirty.clear();
    return k_error_success;
  }

  // Reads again the names the watch reported, and the files it cannot vouch for; a folder whose
  // watch reported nothing costs no more than a look at the flag of each entry.
  void check_dirty(folder_state& f, bool& changed) {
    std::set<std::string, std::less<>> dirty;
    dirty.swap(f.dirty);
    bool keys_changed = false;
    for (const std::string& name : dirty) {
      if (!f.keys || !is_key_name(name)) continue;
      const bool present = is_regular(f, name.c_str(), DT_UNKNOWN);
      if (present == (f.key_files.count(name) != 0)) continue;
      keys_changed = true;
      if (present) {
        f.key_files.insert(name);
      } else {
        f.key_files.erase(name);
      }
    }
    auto replace = [&](std::shared_ptr<const indexed_file>& entry,
                       std::shared_ptr<const indexed_file> now) {
      if (now == entry) return;
      changed = true;
      entry = std::move(now);  // null: the name is gone, dropped before the names
    };
    for (std::shared_ptr<const indexed_file>& entry : f.files) {
      if (dirty.count(entry->name) != 0) continue;  // read again below
      if (!entry->watched) {
        replace(entry, refresh(f, entry->name, DT_UNKNOWN, &entry, false));
      } else if (keys_changed) {
        replace(entry, with_key_kind(entry, key_kind_of(f, entry->name)));
      }
    }
    std::erase(f.files, nullptr);
    for (const std::string& name : dirty) {
      if (!is_certificate_name(name)) continue;
      const auto at =
          std::lower_bound(f.files.begin(), f.files.end(), name,
                           [](const auto& entry, const std::string& n) { return entry->name < n; });
      const bool known = at != f.files.end() && (*at)->name == name;
      std::shared_ptr<const indexed_file> now =
          refresh(f, name, DT_UNKNOWN, known ? &*at : nullptr, true);
      if (known && now == nullptr) {
        f.files.erase(at);
        changed = true;
      } else if (known) {
        replace(*at, std::move(now));
      } else if (now != nullptr) {
        f.files.insert(at, std::move(now));
        changed = true;
      }
    }
  }

  bool is_regular(const folder_state& f, const char* name, unsigned char type) const noexcept {
    if (type == DT_REG) return true;
    if (type != DT_UNKNOWN && type != DT_LNK) return false;
    struct stat st {};
    return fstatat(f.dir->fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
  }

  key_file_kind key_kind_of(const folder_state& f, std::string_view name) const {
    if (!f.keys) return key_file_kind::none;
    for (const key_file_name& k : k_key_file_names) {
      if (f.key_files.count(key_file_for(name, k.kind)) != 0) return k.kind;
    }
    return key_file_kind::none;
  }

  // The entry of one certificate name as the folder holds it now: the known entry while the file
  // is unchanged and either settled or vouched for by the watch, a new one when it was read again,
  // an entry without certificates when the name leads to no regular file of at most the store's
  // limit that can be read, null when the name is gone. `reported`: the watch named it, so it is
  // read whatever its identity says.
  std::shared_ptr<const indexed_file> refresh(const folder_state& f, const std::string& name,
                                              unsigned char type,
                                              const std::shared_ptr<const indexed_file>* known,
                                              bool reported) {
    const key_file_kind key_kind = key_kind_of(f, name);
    // A FIFO, a device or a socket is never opened: the name must be, or lead to, a regular file.
    if (type != DT_REG || (known != nullptr && !reported)) {
      struct stat st {};
      if (fstatat(f.dir->fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_size) > k_max_store_file) {
        return unreadable(f, name, known, key_kind);
      }
      if (known != nullptr && !reported && identity_of(st) == (*known)->identity &&
          (settled(**known) ||
           ((*known)->watched && f.watch >= 0 && (*known)->watch_epoch == f.watch_epoch))) {
        return with_key_kind(*known, key_kind);
      }
    }
    const std::int64_t read_at = now_ns();
    std::vector<std::uint8_t> data;
    file_identity identity;
    nlink_t links = 0;
    if (!read_file_at(f.dir->fd, name.c_str(), k_max_store_file, data, &identity, &links))
      return unreadable(f, name, known, key_kind);
    // A name listed as a regular file is no link; any other is looked at without following it.
    struct stat link {};
    const bool plain =
        type == DT_REG || (fstatat(f.dir->fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(link.st_mode));
    std::shared_ptr<indexed_file> fresh = index_certificates(name, identity, data, false);
    fresh->read_at_ns = read_at;
    fresh->watched = plain && links == 1;
    fresh->watch_epoch = f.watch >= 0 ? f.watch_epoch : 0;
    fresh->key_kind = key_kind;
    // The same certificates keep what was decoded of them.
    if (known != nullptr && same_facts(*fresh, **known)) fresh->lazy = (*known)->lazy;
    return fresh;
  }

  // The entry of a certificate name that leads to nothing the store reads now (a link whose
  // target is missing, a FIFO, a file over the limit or that this process may not read): it holds
  // no certificate, and stays so that the name is looked at again. Like a file that was read, a
  // link or a file with other names is looked at at each opening, since what it leads to changes
  // where the folder's watch sees nothing; the others wait for the watch to name them. The known
  // entry while the name leads to the same thing; null when the name is gone.
  std::shared_ptr<const indexed_file> unreadable(const folder_state& f, const std::string& name,
                                                 const std::shared_ptr<const indexed_file>* known,
                                                 key_file_kind key_kind) {
    struct stat link {};
    if (fstatat(f.dir->fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
    struct stat target {};
    file_identity identity;  // all zero while the name leads nowhere
    if (fstatat(f.dir->fd, name.c_str(), &target, 0) == 0) identity = identity_of(target);
    const bool watched = S_ISREG(link.st_mode) ? link.st_nlink == 1 : !S_ISLNK(link.st_mode);
    if (known != nullptr && (*known)->certificates.empty() && (*known)->watched == watched &&
        (*known)->identity == identity) {
      return with_key_kind(*known, key_kind);
    }
    auto entry = std::make_shared<indexed_file>();
    entry->name = name;
    entry->identity = identity;
    entry->read_at_ns = now_ns();
    entry->watched = watched;
    entry->watch_epoch = f.watch >= 0 ? f.watch_epoch : 0;
    entry->key_kind = key_kind;
    return entry;
  }

  static bool same_facts(const indexed_file& a, const indexed_file& b) noexcept {
    if (a.certificates.size() != b.certificates.size()) return false;
    for (std::size_t i = 0; i < a.certificates.size(); ++i) {
      if (a.certificates[i].der_hash != b.certificates[i].der_hash) return false;
    }
    return true;
  }

  static std::shared_ptr<const indexed_file> with_key_kind(
      const std::shared_ptr<const indexed_file>& known, key_file_kind kind) {
    if (known->key_kind == kind) return known;
    auto copy = std::make_shared<indexed_file>(*known);
    copy->key_kind = kind;
    return copy;
  }

  // ---- views

  std::shared_ptr<const store_view> make_view(
      const std::string& folder, std::shared_ptr<folder_descriptor> dir,
      std::vector<std::shared_ptr<const indexed_file>> files, bool keys, bool bundle) {
    auto view = std::make_shared<store_view>();
    view->folder = folder;
    view->bundle = bundle;
    view->dir = std::move(dir);
    view->files = std::move(files);
    for (std::uint32_t i = 0; i < view->files.size(); ++i) {
      for (std::uint32_t k = 0; k < view->files[i]->certificates.size(); ++k) {
        const auto s = static_cast<std::uint32_t>(view->slots.size());
        view->slots.push_back({.file = i, .certificate = k, .source = s, .offered = true});
      }
    }
    view->by_der.reserve(view->slots.size());
    for (std::uint32_t s = 0; s < view->slots.size(); ++s)
      view->by_der.emplace_back(view->facts(s).der_hash, s);
    std::sort(view->by_der.begin(), view->by_der.end());
    mark_copies(*view, keys);
    for (std::uint32_t s = 0; s < view->slots.size(); ++s) {
      if (view->slots[s].offered) view->by_subject.emplace_back(view->facts(s).subject_hash, s);
    }
    std::sort(view->by_subject.begin(), view->by_subject.end());
    return view;
  }

  // Of several copies of one certificate the store offers one, at the first copy's place: the
  // first copy that has a key file, else the first. A copy fetched from the authority beside the
  // keyed one must not hide the key.
  void mark_copies(store_view& view, bool keys) {
    auto& by_der = view.by_der;
    for (std::size_t i = 0; i < by_der.size();) {
      std::size_t end = i + 1;
      while (end < by_der.size() && by_der[end].first == by_der[i].first) ++end;
      // Equal hashes, within [i, end): each slot joins the first earlier slot with its octets.
      for (std::size_t j = i + 1; j < end; ++j) {
        const std::uint32_t later = by_der[j].second;
        for (std::size_t k = i; k < j; ++k) {
          const std::uint32_t first = by_der[k].second;
          if (!view.slots[first].offered || !same(view, first, view, later)) continue;
          view.slots[later].offered = false;
          const std::uint32_t source = view.slots[first].source;
          const bool source_keyed =
              view.files[view.slots[source].file]->key_kind != key_file_kind::none;
          const bool later_keyed =
              view.files[view.slots[later].file]->key_kind != key_file_kind::none;
          if (keys && !source_keyed && later_keyed) view.slots[first].source = later;
          break;
        }
      }
      i = end;
    }
  }

  bool octets_of(const store_view& view, std::uint32_t slot, std::vector<std::uint8_t>& out) {
    const store_view::slot& s = view.slots[slot];
    const indexed_file& file = *view.files[s.file];
    if (view.bundle) {
      out = file.kept[s.certificate];
      return true;
    }
    std::vector<std::vector<std::uint8_t>> certificates;
    if (!read_certificates(view, file, certificates) || s.certificate >= certificates.size())
      return false;
    out = std::move(certificates[s.certificate]);
    return hash_octets(out) == file.certificates[s.certificate].der_hash;
  }

  // Every certificate of an indexed folder file, as it reads now (those the index counts).
  static bool read_certificates(const store_view& view, const indexed_file& file,
                                std::vector<std::vector<std::uint8_t>>& out) {
    std::vector<std::uint8_t> data;
    file_identity identity;
    if (!read_file_at(view.dir->fd, file.name.c_str(), k_max_store_file, data, &identity))
      return false;
    out.clear();
    for (file_certificate& c : certificates_of_file(data)) out.push_back(std::move(c.der));
    return true;
  }

  static void decode_into(lazy_certificate& lazy, const std::vector<std::uint8_t>& der) {
    std::uint32_t error = k_error_success;
    lazy.data = decode_certificate(der.data(), der.size(), &error);
    if (lazy.data == nullptr) {
      if (error == k_error_not_enough_memory) throw std::bad_alloc();
      lazy.refused = true;
    }
  }

  int inotify_ = -1;
  bool inotify_failed_ = false;
  std::unordered_map<std::string, std::unique_ptr<folder_state>> folders_;
  std::unordered_multimap<int, folder_state*> by_watch_;
  std::unordered_map<std::string, bundle_state> bundles_;  // nodes stay put: watches point at them
  std::unordered_multimap<int, bundle_state*> by_bundle_watch_;
};

store_cache& cache() {
  static store_cache c;
  return c;
}

}  // namespace

std::uint32_t folder_view(const std::string& path, bool keys,
                          std::shared_ptr<const store_view>* out) {
  store_cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.folder_view(path, keys, out);
}

std::shared_ptr<const store_view> bundle_view(const std::string& path) {
  store_cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.bundle_view(path);
}

std::shared_ptr<const certificate_data> slot_certificate(const store_view& view,
                                                         std::uint32_t slot) {
  store_cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.certificate(view, slot);
}

std::vector<std::uint32_t> slots_of_canonical_name(const store_view& view, std::uint32_t hash,
                                                   std::uint32_t from) {
  store_cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.canonical_slots(view, hash, from);
}

bool same_certificate(const store_view& a, std::uint32_t slot_a, const store_view& b,
                      std::uint32_t slot_b) {
  store_cache& c = cache();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return c.same(a, slot_a, b, slot_b);
}

}  // namespace qv::platform::detail
