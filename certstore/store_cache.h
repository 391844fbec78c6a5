// Inside the store emulation: the process's index of the store folders and of the system bundle,
// kept between openings so that a warm request reads only what changed.
//
// A folder is listed once; each certificate file is read once, and of each certificate only its
// issuer-lookup facts are kept (cert_facts.h): no octets, no toolkit object. A certificate is
// decoded into the toolkit's X509 when a search first hands it out, and kept decoded while its
// file stays the same. An inotify watch on each folder tells which names changed; every file that
// a search hands out is also checked by its identity (device, inode, size, modification and
// status-change times) before it is used. Where no watch can be had (the kernel's limit, a file
// system that sends no events for changes made elsewhere, such as NFS or FUSE), every file of the
// folder is checked by its identity at each opening instead, and a file changed less than two
// seconds before it was read is read again until it has settled (two writes in one tick of the
// file system's clock leave the same times). A link, or a file with other names when it is read,
// is checked by its identity at each opening whatever the watch says, and every certificate name
// of the listing keeps an entry, one without certificates while it leads to nothing that can be
// read (a link whose target is missing), so that it is looked at again. The system bundle is read
// when a search first reaches it, and checked by its identity at each later use.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "certstore/cert_context.h"
#include "certstore/cert_facts.h"

namespace qv::platform::detail {

// What a search may come back for once it has decoded a certificate, or found that the toolkit
// refuses it. Changed under the cache's lock only.
struct lazy_certificate {
  std::shared_ptr<const certificate_data> data;
  bool refused = false;
  bool canonical_known = false;
  bool canonical_failed = false;
  std::uint32_t canonical = 0;  // canonical_name_hash of the subject
};

// One certificate file as last read: its name, identity and the facts of its certificates, in
// the file's order. The system bundle is one such file, whose certificates are also kept.
struct indexed_file {
  std::string name;
  file_identity identity;
  std::int64_t read_at_ns = 0;
  // False for a link, or a file with other names when it was read: changes that come through
  // another path do not reach the folder's watch, so the file is checked by its identity at each
  // opening. (A name given to the file elsewhere later is seen when a search hands the file out:
  // the new name changed its status-change time.)
  bool watched = false;
  // The folder's watch that saw the file read (0: none); only that watch vouches for it.
  std::uint64_t watch_epoch = 0;
  key_file_kind key_kind = key_file_kind::none;
  // Empty for a file that holds none, and for a name that leads to nothing the store reads now (a
  // link whose target is missing, a FIFO, a file over the limit or that may not be read).
  std::vector<cert_facts> certificates;
  std::vector<std::vector<std::uint8_t>> kept;  // the bundle's certificates; empty for a folder's
  mutable std::vector<lazy_certificate> lazy;   // one per certificate
};

// An open folder descriptor, shared by the folder's index and every view of it.
struct folder_descriptor {
  int fd = -1;
  explicit folder_descriptor(int d) noexcept : fd(d) {}
  ~folder_descriptor();
  folder_descriptor(const folder_descriptor&) = delete;
  folder_descriptor& operator=(const folder_descriptor&) = delete;
};

// What one opening of a store sees of a folder (or of the bundle): fixed once made, so that
// later changes never move what an open store walks. Each certificate is a slot, in the order of
// the file names and, inside a file, of the file.
struct store_view {
  struct slot {
    std::uint32_t file;
    std::uint32_t certificate;
    std::uint32_t source;  // the slot whose copy is handed out (a copy with a key file, in "MY")
    bool offered;          // false for a later copy of a certificate offered earlier
  };
  std::string folder;   // for key file paths; empty for the bundle
  bool bundle = false;  // the system bundle's view: its certificates are kept, not read again
  std::shared_ptr<folder_descriptor> dir;  // null for the bundle and for a missing folder
  std::vector<std::shared_ptr<const indexed_file>> files;
  std::vector<slot> slots;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_subject;  // (subject_hash, slot), sorted
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_der;      // (der_hash, slot), sorted
  // (canonical_name_hash, slot) of the offered slots, sorted; made under the cache's lock by the
  // first search that needs it.
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> by_canonical;
  mutable bool canonical_indexed = false;

  const cert_facts& facts(std::uint32_t s) const noexcept {
    const slot& at = slots[s];
    return files[at.file]->certificates[at.certificate];
  }
};

// The current view of the folder at `path` ("MY" tracks key files: keys true). A missing folder
// is an empty view. 0, or the error value when the folder cannot be read (k_error_access_denied,
// k_error_path_not_found for a path that is not a folder). Throws std::bad_alloc.
std::uint32_t folder_view(const std::string& path, bool keys,
                          std::shared_ptr<const store_view>* out);

// The current view of the bundle file at `path`; null when there is none.
std::shared_ptr<const store_view> bundle_view(const std::string& path);

// The decoded certificate of a slot (its source's), checked against its file first; null when
// the toolkit refuses it or its file changed into something else. Throws std::bad_alloc.
std::shared_ptr<const certificate_data> slot_certificate(const store_view& view,
                                                         std::uint32_t slot);

// The offered slots whose subject equals `hash` under RFC 5280's comparison (canonical_name_hash),
// in slot order from `from` on. The view's index of those hashes is made on first use, each
// certificate's hash computed once while its file is unchanged. Throws std::bad_alloc.
std::vector<std::uint32_t> slots_of_canonical_name(const store_view& view, std::uint32_t hash,
                                                   std::uint32_t from);

// True when the two slots hold the same octets (their hashes being equal).
bool same_certificate(const store_view& a, std::uint32_t slot_a, const store_view& b,
                      std::uint32_t slot_b);

}  // namespace qv::platform::detail
