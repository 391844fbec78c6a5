// Store handles and the certificate searches over them. What a store holds is the process's
// index of its folder (store_cache.h); a store handle sees the view of the folder that was current
// when it opened, and makes a context only for the certificates that a search hands out.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"
#include "certstore/cert_context.h"
#include "certstore/store_cache.h"
#include "platform/win_error.h"

namespace qv::platform {
namespace {

using detail::context_impl;
using detail::store_view;

constexpr char k_default_bundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Where a certificate of a store stands: its folder's view (region 0) or the bundle's (region 1),
// and its slot there.
struct position {
  std::uint32_t region;
  std::uint32_t slot;
};

}  // namespace
}  // namespace qv::platform

struct qv::platform::cert_store {
  std::shared_ptr<const detail::store_view> folder;
  bool keys = false;        // "MY": certificates with key files
  std::string bundle_path;  // "Root" with the system's roots; empty otherwise
  std::shared_ptr<const detail::store_view> bundle;  // read when a search first reaches it
  bool bundle_looked_up = false;
  std::vector<bool> bundle_repeats;  // bundle slots that repeat a certificate of the folder
  // The contexts this store handed out (one reference each), and where each stands.
  std::unordered_map<std::uint64_t, detail::context_impl*> contexts;
  std::unordered_map<const cert_context*, position> positions;

  cert_store() = default;
  cert_store(const cert_store&) = delete;
  cert_store& operator=(const cert_store&) = delete;
  ~cert_store() {
    for (auto& [at, c] : contexts) detail::drop_ref(c);
  }

  const detail::store_view* region(std::uint32_t r) const noexcept {
    return r == 0 ? folder.get() : bundle.get();
  }
};

namespace qv::platform {
namespace {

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
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return k_error_path_not_found;
    data_home = home + "/.local/share";
  }
  folder = data_home + "/quorvex/certstore/" + name;
  return k_error_success;
}

std::string bundle_path() {
  // The location OpenSSL's own tools honour for the system's trust bundle, when it is set.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0')
    return file;
  return k_default_bundle;
}

store_handle open_store(const char* name) {
  std::string folder;
  if (const std::uint32_t error = store_folder(name, folder); error != k_error_success) {
    set_last_error(error);
    return nullptr;
  }
  auto store = std::make_unique<cert_store>();
  // Key files belong to the signing store alone: no other store looks for them.
  store->keys = strcasecmp(name, "MY") == 0;
  if (const std::uint32_t error = detail::folder_view(folder, store->keys, &store->folder);
      error != k_error_success) {
    set_last_error(error);
    return nullptr;
  }
  if (is_root_store(name) && system_roots_enabled()) store->bundle_path = bundle_path();
  return store.release();
}

// The bundle's view, read when a search first needs it; a certificate that the folder holds too
// is offered at the folder's place only.
const store_view* bundle_of(cert_store& store) {
  if (store.bundle_path.empty()) return nullptr;
  if (!store.bundle_looked_up) {
    store.bundle_looked_up = true;
    store.bundle = detail::bundle_view(store.bundle_path);
    if (store.bundle != nullptr) {
      const store_view& b = *store.bundle;
      const store_view& f = *store.folder;
      store.bundle_repeats.assign(b.slots.size(), false);
      for (const auto& [hash, slot] : b.by_der) {
        const auto first = std::lower_bound(f.by_der.begin(), f.by_der.end(),
                                            std::make_pair(hash, std::uint32_t{0}));
        for (auto it = first; it != f.by_der.end() && it->first == hash; ++it) {
          if (f.slots[it->second].offered && detail::same_certificate(f, it->second, b, slot)) {
            store.bundle_repeats[slot] = true;
            break;
          }
        }
      }
    }
  }
  return store.bundle.get();
}

bool offered(const cert_store& store, std::uint32_t region, std::uint32_t slot) {
  const store_view& view = *store.region(region);
  if (!view.slots[slot].offered) return false;
  return region == 0 || !store.bundle_repeats[slot];
}

// The context of a slot: made once per store, from the certificate decoded on first use; null
// when the toolkit refuses the certificate or its file changed into another.
context_impl* context_at(cert_store& store, position at) {
  const std::uint64_t key = (std::uint64_t{at.region} << 32) | at.slot;
  if (const auto found = store.contexts.find(key); found != store.contexts.end())
    return found->second;
  const store_view& view = *store.region(at.region);
  std::shared_ptr<const detail::certificate_data> data = detail::slot_certificate(view, at.slot);
  if (data == nullptr) return nullptr;
  context_impl* c = detail::make_context(std::move(data));
  if (c == nullptr) throw std::bad_alloc();
  try {
    const store_view::slot& source = view.slots[view.slots[at.slot].source];
    const detail::indexed_file& file = *view.files[source.file];
    c->source_file = file.name;
    c->file_name = c->source_file.c_str();
    if (store.keys && file.key_kind != detail::key_file_kind::none) {
      c->key_kind = file.key_kind;
      c->key_path = view.folder + "/" + detail::key_file_for(file.name, file.key_kind);
    }
    store.contexts.emplace(key, c);
  } catch (...) {
    detail::drop_ref(c);
    throw;
  }
  try {
    store.positions.emplace(c, at);
  } catch (...) {
    store.contexts.erase(key);
    detail::drop_ref(c);
    throw;
  }
  return c;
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
  return names_equal(X509_get_subject_name(c), X509_get_issuer_name(s)) &&
         key_identifiers_agree(s, c);
}

// What an issuer search looks for: the subject's issuer name (its encoding's hash, and its
// canonical hash once the exact matches are spent) and its authority key identifier.
struct issuer_query {
  const context_impl* subject;
  std::uint64_t name_hash = 0;
  bool canonical_known = false;
  bool canonical_failed = false;
  std::uint32_t canonical = 0;
  bool has_key_id = false;
  std::uint64_t key_id_hash = 0;
};

issuer_query query_for(const context_impl* subject) {
  issuer_query q{.subject = subject};
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(subject->x509()), &der, &len) == 1) {
    q.name_hash = detail::hash_octets({der, len});
  }
  if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(subject->x509()); aki != nullptr) {
    q.has_key_id = true;
    q.key_id_hash = detail::hash_octets(
        {ASN1_STRING_get0_data(aki), static_cast<std::size_t>(ASN1_STRING_length(aki))});
  }
  return q;
}

bool canonical_of_query(issuer_query& q) {
  if (!q.canonical_known && !q.canonical_failed) {
    const unsigned char* der = nullptr;
    std::size_t len = 0;
    q.canonical_known =
        X509_NAME_get0_der(X509_get_issuer_name(q.subject->x509()), &der, &len) == 1 &&
        detail::canonical_name_hash({der, len}, &q.canonical);
    q.canonical_failed = !q.canonical_known;
  }
  return q.canonical_known;
}

// A candidate of an issuer search: offered, its key identifier (when it and the subject have one)
// agreeing, and once decoded, a match by names and key identifiers.
context_impl* issuer_candidate(cert_store& store, position at, const issuer_query& q) {
  if (!offered(store, at.region, at.slot)) return nullptr;
  const detail::cert_facts& facts = store.region(at.region)->facts(at.slot);
  if (q.has_key_id && facts.has_key_id && facts.key_id_hash != q.key_id_hash) return nullptr;
  context_impl* c = context_at(store, at);
  return c != nullptr && may_have_issued(c, q.subject) ? c : nullptr;
}

// An issuer search walks, in each region, first the certificates whose subject is encoded as the
// issuer is (the usual case, found through the index), then those whose subject differs in its
// encoding but equals it under RFC 5280's comparison, in slot order within each step.
context_impl* next_issuer(cert_store& store, issuer_query& q, const position* after) {
  for (std::uint32_t region = after != nullptr ? after->region : 0; region < 2; ++region) {
    const store_view* view = region == 0 ? store.folder.get() : bundle_of(store);
    if (view == nullptr) break;
    const bool same_region = after != nullptr && after->region == region;
    // Which step `after` was found in, and where to go on from.
    bool exact_step = true;
    std::uint32_t from = 0;
    if (same_region) {
      exact_step = view->facts(after->slot).subject_hash == q.name_hash;
      from = after->slot + 1;
    }
    if (exact_step) {
      const auto first = std::lower_bound(view->by_subject.begin(), view->by_subject.end(),
                                          std::make_pair(q.name_hash, from));
      for (auto it = first; it != view->by_subject.end() && it->first == q.name_hash; ++it) {
        if (context_impl* c = issuer_candidate(store, {region, it->second}, q)) return c;
      }
      from = 0;
    }
    if (!canonical_of_query(q)) continue;
    for (const std::uint32_t s : detail::slots_of_canonical_name(*view, q.canonical, from)) {
      if (view->facts(s).subject_hash == q.name_hash) continue;  // met in the first step
      if (context_impl* c = issuer_candidate(store, {region, s}, q)) return c;
    }
  }
  return nullptr;
}

// Every certificate (or every one with a key file), in the store's order: the folder's, then the
// bundle's.
context_impl* next_in_order(cert_store& store, bool with_key, const position* after) {
  for (std::uint32_t region = after != nullptr ? after->region : 0; region < 2; ++region) {
    // Only "MY" has key files, and the bundle has none.
    if (region == 1 && with_key) break;
    const store_view* view = region == 0 ? store.folder.get() : bundle_of(store);
    if (view == nullptr) break;
    const std::uint32_t from = after != nullptr && after->region == region ? after->slot + 1 : 0;
    for (std::uint32_t s = from; s < view->slots.size(); ++s) {
      if (!offered(store, region, s)) continue;
      if (with_key) {
        const detail::indexed_file& file = *view->files[view->slots[view->slots[s].source].file];
        if (!store.keys || file.key_kind == detail::key_file_kind::none) continue;
      }
      if (context_impl* c = context_at(store, {region, s})) return c;
    }
  }
  return nullptr;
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
  const bool known_type = find_type == k_cert_find_any ||
                          find_type == k_cert_find_has_private_key ||
                          find_type == k_cert_find_issuer_of;
  if (!known_type || (find_type == k_cert_find_issuer_of && para == nullptr)) {
    set_last_error(k_e_invalidarg);
    return nullptr;
  }
  const position* after = nullptr;
  if (prev != nullptr) {
    const auto found = store->positions.find(prev);
    if (found == store->positions.end()) {
      set_last_error(k_e_invalidarg);
      return nullptr;
    }
    after = &found->second;
  }
  detail::error_queue_scope errors;
  try {
    context_impl* c = nullptr;
    if (find_type == k_cert_find_issuer_of) {
      issuer_query q =
          query_for(static_cast<const context_impl*>(static_cast<const cert_context*>(para)));
      c = next_issuer(*store, q, after);
    } else {
      c = next_in_order(*store, find_type == k_cert_find_has_private_key, after);
    }
    if (c == nullptr) {
      set_last_error(k_crypt_e_not_found);
      return nullptr;
    }
    detail::add_ref(c);
    return c;
  } catch (...) {
    set_last_error(k_error_not_enough_memory);
    return nullptr;
  }
}

}  // namespace qv::platform
