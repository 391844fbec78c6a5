#include "zm/x509/crl.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "zm/core/object.h"
#include "zm/der/der_getters.h"
#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/certificate.h"

namespace {

using namespace zm;

// Positions in the tree, from the CertificateList SEQUENCE. Template matching keeps a placeholder
// for every missing optional field, so each tbsCertList field has a fixed place among its siblings.
constexpr zm_der_path k_version = 0x42;
constexpr zm_der_path k_issuer = 0x4282;
constexpr zm_der_path k_this_update = 0x4283;
constexpr zm_der_path k_next_update = 0x4284;
constexpr zm_der_path k_revoked_certificates = 0x4285;
constexpr zm_der_path k_crl_extensions = 0x4286;
constexpr zm_der_path k_signature_algorithm_oid = 0x418141;
constexpr zm_der_path k_signature_value = 0x4182;

// RFC 5280 4.1.2.2: a conforming CA writes serial numbers of at most 20 octets. The index ends
// there; a longer serial cannot be told apart reliably and counts as revoked.
constexpr std::uint32_t k_max_serial_octets = 20;

const zm_der_item k_tbs_cert_list_items[9] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_integer_optional_more),                 // version, OPTIONAL
    der_item(k_path_next, k_tag_sequence, zm_algorithm_identifier_items),  // signature
    der_item(k_path_next, k_sequence_more),                                // issuer
    der_item(k_path_first_child, k_sequence_of, zm_relative_distinguished_name_items),  // its RDNs
    der_item(k_path_parent_next, k_choice, zm_time_items),  // thisUpdate
    // nextUpdate is OPTIONAL in RFC 5280 but required of conforming CAs (5.1.2.5): a list
    // without it has no end to its validity, and we refuse it.
    der_item(k_path_next, k_choice, zm_time_items),
    der_item(k_path_next, k_sequence_optional_more),  // revokedCertificates, OPTIONAL; its entries
                                                      // are matched afterwards
    der_item(k_path_next, k_explicit0_sequence_optional_no_inner),  // crlExtensions [0] EXPLICIT,
                                                                    // OPTIONAL, inside undecoded
};

const zm_der_item k_certificate_list_items[4] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_more_leaf, k_tbs_cert_list_items),
    der_item(k_path_next, k_sequence_more, zm_algorithm_identifier_items),  // signatureAlgorithm
    der_item(k_path_next, k_tag_bit_string),                                // signatureValue
};

// One revokedCertificates entry, matched at the first entry and each following one.
const zm_der_item k_revoked_entry_items[4] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_integer_more),    // userCertificate
    der_item(k_path_next, k_choice, zm_time_items),  // revocationDate
    der_item(k_path_next, k_sequence_optional),      // crlEntryExtensions, OPTIONAL
};

// What the parse takes from each revoked entry right after its match, while its nodes are at
// hand: its serial, read raw for the index, and a look at its crlEntryExtensions. Those are
// matched with their Extensions when the entry is asked for; here, without nodes, their members
// must be what their item takes (SEQUENCEs, nothing between or after them), each holding its
// extnID, critical and extnValue and nothing more. The lookup answers from the parse alone, and
// an entry whose length grew over the next one holds that one in this place (its serial and date
// are no Extensions), or, with the lengths of its last Extension grown too, inside that Extension.
// context is the count of entries taken.
zm_status take_entry(void* context, zm_der_node* entry) noexcept {
  zm_der_node* serial = entry->first_child;
  if (der_is_absent(serial)) return make_status(k_der_missing);
  if (const zm_status s = der_get_integer_raw(serial); s != k_ok) return s;
  const zm_der_node* extensions = serial->next != nullptr ? serial->next->next : nullptr;
  if (der_first_element(extensions) != nullptr) {
    if (const zm_status s =
            der_check_members(extensions, zm_extension_items, std::size(zm_extension_items));
        s != k_ok) {
      return s;
    }
  }
  ++*static_cast<std::uint64_t*>(context);
  return k_ok;
}

// An entry's crlEntryExtensions, matched with its Extensions when the entry is first decoded.
const zm_der_item k_entry_extensions_items[1] = {der_item(k_path_here, k_tag_sequence)};

// --- serial numbers -----------------------------------------------------------------------

// The significant octets of a serial: what is left after its leading 0x00 octets.
struct serial_view {
  const std::uint8_t* data;
  std::uint32_t length;
};

serial_view significant(const std::uint8_t* data, std::uint32_t length) noexcept {
  if (data == nullptr) return {nullptr, 0};
  while (length > 0 && *data == 0) {
    ++data;
    --length;
  }
  return {data, length};
}

serial_view significant(const zm_blob* serial) noexcept {
  return significant(serial->data, serial->length);
}

// The serial of an entry whose userCertificate was read with the raw INTEGER getter.
serial_view entry_serial(const zm_der_node* entry) noexcept {
  const zm_der_node* serial = entry->first_child;
  return significant(static_cast<const std::uint8_t*>(serial->value), serial->value_size);
}

int compare(serial_view a, serial_view b) noexcept {
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  return a.length == 0 ? 0 : std::memcmp(a.data, b.data, a.length);
}

bool all_zero(const std::uint8_t* p, std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// True when b = a + 1: b then follows a in a run of consecutive revoked serials.
bool is_successor(serial_view a, serial_view b) noexcept {
  std::uint32_t trailing = 0;  // the 0xFF octets that a carry passes
  while (trailing < a.length && a.data[a.length - 1 - trailing] == 0xFF) ++trailing;
  if (trailing == a.length) {  // a is 0 or all 0xFF: a + 1 is 0x01 and a.length zero octets
    return static_cast<std::uint64_t>(b.length) == std::uint64_t{a.length} + 1 &&
           b.data[0] == 0x01 && all_zero(b.data + 1, a.length);
  }
  if (b.length != a.length) return false;
  const std::uint32_t k = a.length - 1 - trailing;  // the octet that takes the carry
  return std::memcmp(a.data, b.data, k) == 0 && b.data[k] == a.data[k] + 1 &&
         all_zero(b.data + k + 1, trailing);
}

// The bounds written by the index are minimal: no leading zero octet, and 0 as one octet 0x00.

// Writes a + 1 at out (room for a.length + 1 octets); its length.
std::uint32_t write_increment(serial_view a, std::uint8_t* out) noexcept {
  std::uint32_t i = a.length;
  while (i > 0 && a.data[i - 1] == 0xFF) --i;
  if (i == 0) {
    out[0] = 0x01;
    std::memset(out + 1, 0, a.length);
    return a.length + 1;
  }
  std::memcpy(out, a.data, i - 1);
  out[i - 1] = static_cast<std::uint8_t>(a.data[i - 1] + 1);
  std::memset(out + i, 0, a.length - i);
  return a.length;
}

// Writes b - 1 at out (room for b.length octets); its length. b is above 0.
std::uint32_t write_decrement(serial_view b, std::uint8_t* out) noexcept {
  std::uint32_t i = b.length;
  while (i > 0 && b.data[i - 1] == 0x00) --i;
  // b is significant and above 0, so i > 0: octet i - 1 takes the borrow.
  std::memcpy(out, b.data, i - 1);
  out[i - 1] = static_cast<std::uint8_t>(b.data[i - 1] - 1);
  std::memset(out + i, 0xFF, b.length - i);
  if (out[0] == 0 && b.length > 1) {
    std::memmove(out, out + 1, b.length - 1);
    return b.length - 1;
  }
  return b.length;
}

// --- the index ----------------------------------------------------------------------------

// An entry in the sort: its significant serial, with the first eight octets as a number.
struct sort_key {
  std::uint32_t length;
  std::uint64_t prefix;  // the first octets, most significant first, zero-padded on the right
  const std::uint8_t* data;
  zm_der_node* node;

  serial_view view() const noexcept { return {data, length}; }
  bool operator==(const sort_key& b) const noexcept {
    return length == b.length && prefix == b.prefix &&
           (length <= 8 || std::memcmp(data + 8, b.data + 8, length - 8) == 0);
  }
  // True when b = this + 1. Of two serials of one length, a successor's first eight octets are
  // the same or one more (a carry out of the rest), so most pairs are told apart by the prefix.
  bool followed_by(const sort_key& b) const noexcept {
    if (length == b.length && length != 0) {
      if (length <= 8) return (b.prefix >> (64 - 8 * length)) == (prefix >> (64 - 8 * length)) + 1;
      if (b.prefix != prefix && b.prefix != prefix + 1) return false;
    }
    return is_successor(view(), b.view());
  }
  // Ascending by serial: a longer serial is larger; equal lengths compare octet by octet.
  friend bool operator<(const sort_key& a, const sort_key& b) noexcept {
    if (a.length != b.length) return a.length < b.length;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.length > 8 && std::memcmp(a.data + 8, b.data + 8, a.length - 8) < 0;
  }
};

sort_key sort_key_of(zm_der_node* entry) noexcept {
  const serial_view v = entry_serial(entry);
  std::uint64_t prefix = 0;
  for (std::uint32_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < v.length ? v.data[i] : 0u);
  return {v.length, prefix, v.data, entry};
}

zm_status arena_alloc(zm_parser* parser, std::uint64_t size, void** out) noexcept {
  if (size > 0xFFFFFFFFu) return make_status(k_memory_short);
  return parser->arena->alloc(parser->arena, static_cast<std::uint32_t>(size), out);
}

template <class T>
zm_status arena_array(zm_parser* parser, std::uint64_t count, T** out) noexcept {
  void* cell = nullptr;
  const zm_status s = arena_alloc(parser, count * sizeof(T), &cell);
  if (s == k_ok) *out = static_cast<T*>(cell);
  return s;
}

// The index under construction: every array is one arena cell, filled in order.
struct index_builder {
  zm_crl_interval* intervals = nullptr;
  zm_blob* bounds = nullptr;
  std::uint8_t* octets = nullptr;
  std::uint32_t count = 0;

  zm_blob* bound(std::uint32_t length) noexcept {
    zm_blob* b = bounds++;
    b->data = octets;
    b->length = length;
    octets += length;
    return b;
  }
  zm_blob* zero() noexcept {
    *octets = 0x00;
    return bound(1);
  }
  zm_blob* increment(serial_view s) noexcept { return bound(write_increment(s, octets)); }
  zm_blob* decrement(serial_view s) noexcept { return bound(write_decrement(s, octets)); }
  zm_blob* highest() noexcept {
    std::memset(octets, 0xFF, k_max_serial_octets);
    return bound(k_max_serial_octets);
  }
  void add(zm_blob* lower, zm_blob* upper, zm_der_node** entries, std::uint32_t entry_count) {
    zm_crl_interval* interval = &intervals[count];
    *interval = zm_crl_interval{lower, upper, entry_count != 0 ? entries : nullptr, entry_count,
                                nullptr, nullptr};
    if (count != 0) {
      interval->previous = &intervals[count - 1];
      intervals[count - 1].next = interval;
    }
    ++count;
  }
};

// Builds the intervals of serials that are not revoked from the n entries from first on, whose
// serials take_entry read. The entries are sorted once into an arena array; a run of consecutive
// revoked serials hangs, as a slice of that array, on the interval that follows it, and the bounds
// are written into one arena cell: the index takes memory in proportion to the entries, whatever
// their order.
zm_status build_index(zm_parser* parser, zm_der_node* first, std::uint64_t n,
                      zm_crl_interval*** out_intervals, std::uint32_t* out_count) noexcept {
  if (n == 0) return k_ok;
  zm_der_node** sorted = nullptr;
  if (const zm_status s = arena_array(parser, n, &sorted); s != k_ok) return s;
  // The sort runs over a temporary array of keys that hold each serial's length and first octets,
  // so that most comparisons touch no node and no input octet.
  std::unique_ptr<sort_key[]> keys(new (std::nothrow) sort_key[n]);
  if (keys == nullptr) return make_status(k_memory_short);
  std::uint32_t filled = 0;
  for (zm_der_node* entry = first; entry != nullptr; entry = entry->next) {
    if (der_is_present(entry)) keys[filled++] = sort_key_of(entry);
  }
  // An attacker chooses the order and the values before any signature is checked: the sort must
  // stay O(n log n) on every input (equal serials included).
  std::sort(keys.get(), keys.get() + filled);
  for (std::uint32_t j = 0; j < filled; ++j) sorted[j] = keys[j].node;

  // Count the runs and the octets of their bounds. Equal serials (leading zeros ignored) sit side
  // by side now: the list names one certificate twice.
  std::uint32_t runs = 1;
  std::uint64_t octets = 0;
  for (std::uint32_t j = 1; j < filled; ++j) {
    if (keys[j - 1] == keys[j]) return make_status(k_crl_duplicate_serial);
    if (!keys[j - 1].followed_by(keys[j])) {
      ++runs;
      octets += std::uint64_t{keys[j - 1].length} + 1 + keys[j].length;
    }
  }
  const serial_view lowest = keys[0].view();
  const serial_view last = keys[filled - 1].view();
  octets += std::uint64_t{last.length} + 1 + k_max_serial_octets;
  const bool zero_revoked = lowest.length == 0;
  if (!zero_revoked) octets += 1 + std::uint64_t{lowest.length};
  const std::uint32_t count = runs + (zero_revoked ? 0 : 1);

  index_builder b;
  zm_crl_interval** pointers = nullptr;
  if (const zm_status s = arena_array(parser, count, &b.intervals); s != k_ok) return s;
  if (const zm_status s = arena_array(parser, std::uint64_t{count} * 2, &b.bounds); s != k_ok) {
    return s;
  }
  if (const zm_status s = arena_array(parser, octets, &b.octets); s != k_ok) return s;
  if (const zm_status s = arena_array(parser, count, &pointers); s != k_ok) return s;

  // Serial 0 not revoked: the first interval runs from 0 to just below the lowest serial.
  if (!zero_revoked) b.add(b.zero(), b.decrement(lowest), nullptr, 0);
  std::uint32_t run_start = 0;
  for (std::uint32_t j = 0; j < filled; ++j) {
    const serial_view current = keys[j].view();
    const bool last_entry = j + 1 == filled;
    if (!last_entry && keys[j].followed_by(keys[j + 1])) continue;
    // The run ends at j; the interval after it runs to just below the next run, or to the top.
    // Above twenty 0xFF octets that interval is empty (lower above upper).
    zm_blob* lower = b.increment(current);
    zm_blob* upper = last_entry ? b.highest() : b.decrement(keys[j + 1].view());
    b.add(lower, upper, sorted + run_start, j - run_start + 1);
    run_start = j + 1;
  }
  for (std::uint32_t i = 0; i < count; ++i) pointers[i] = &b.intervals[i];
  *out_intervals = pointers;
  *out_count = count;
  return k_ok;
}

zm_crl_position find_interval(zm_crl_interval* const* intervals, std::uint32_t count,
                              serial_view serial) noexcept {
  // Half-open bounds [lo, hi): nothing wraps when the serial lies below the first interval.
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const zm_crl_interval* interval = intervals[mid];
    if (compare(serial, significant(interval->lower)) < 0) {
      hi = mid;
    } else if (compare(serial, significant(interval->upper)) <= 0) {
      return {true, mid};
    } else {
      lo = mid + 1;
    }
  }
  return {false, lo};
}

// The entry hung on interval index whose serial equals serial, or NULL.
zm_der_node* find_entry(const zm_crl_interval* interval, serial_view serial) noexcept {
  zm_der_node** begin = interval->entries;
  zm_der_node** end = begin + interval->entry_count;
  zm_der_node** found = std::lower_bound(begin, end, serial,
                                         [](const zm_der_node* e, serial_view s) noexcept {
    return compare(entry_serial(e), s) < 0;
  });
  return found != end && compare(entry_serial(*found), serial) == 0 ? *found : nullptr;
}

// --- lazy decoding ------------------------------------------------------------------------

// Matches the entry's crlEntryExtensions at a node of its own, which replaces the undecoded one
// only once every Extension matched: a list that fails stays undecoded and fails again the same
// way, instead of leaving half-matched Extensions to walk.
zm_status match_entry_extensions(zm_parser* parser, zm_der_node* extensions,
                                 zm_der_node** out) noexcept {
  zm_der_node* fresh = nullptr;
  if (const zm_status s = parser->new_node(parser->arena, &fresh); s != k_ok) return s;
  fresh->identifier = extensions->identifier;
  fresh->parent = extensions->parent;
  fresh->previous = extensions->previous;
  fresh->next = extensions->next;
  if (const zm_status s = parser->match_template(parser, fresh, k_entry_extensions_items,
                                                 std::size(k_entry_extensions_items));
      s != k_ok) {
    return s;
  }
  // Every element of the list is an Extension and every element of an Extension one of its
  // fields, or the entry reads with fewer extensions than it holds.
  if (const zm_status s =
          der_match_list(parser, fresh, zm_extension_items, std::size(zm_extension_items));
      s != k_ok) {
    return s;
  }
  if (fresh->previous != nullptr) {
    fresh->previous->next = fresh;
  } else if (fresh->parent != nullptr) {
    fresh->parent->first_child = fresh;
  }
  if (fresh->next != nullptr) fresh->next->previous = fresh;
  *out = fresh;
  return k_ok;
}

zm_status decode_extension(zm_parser* parser, zm_der_node* extension) noexcept {
  zm_der_node* extn_id = extension->first_child;
  if (der_is_absent(extn_id)) return make_status(k_der_missing);
  if (extn_id->value == nullptr) {
    if (const zm_status s = parser->get_oid(parser, extn_id); s != k_ok) return s;
  }
  zm_der_node* critical = extn_id->next;
  if (critical == nullptr) return make_status(k_der_missing);
  if (der_is_present(critical) && critical->value == nullptr) {
    if (const zm_status s = parser->get_boolean(critical); s != k_ok) return s;
  }
  zm_der_node* extn_value = critical->next;
  if (extn_value == nullptr) return make_status(k_der_missing);
  if (extn_value->value == nullptr) return parser->get_octet_string(parser, extn_value);
  return k_ok;
}

// Decodes an entry's revocationDate and crlEntryExtensions; the caller holds the mutex. A value
// is decoded once: a node whose value is set is left as it is.
zm_status decode_entry(zm_parser* parser, zm_der_node* entry) noexcept {
  zm_der_node* serial = entry->first_child;
  if (der_is_absent(serial)) return make_status(k_der_missing);
  zm_der_node* date = serial->next;
  if (der_is_absent(date)) return make_status(k_der_missing);
  if (date->value == nullptr) {
    if (const zm_status s = parser->get_time(parser, date); s != k_ok) return s;
  }
  zm_der_node* extensions = date->next;
  if (der_first_element(extensions) == nullptr) return k_ok;
  if (extensions->first_child->length == k_length_undecoded) {
    if (const zm_status s = match_entry_extensions(parser, extensions, &extensions); s != k_ok) {
      return s;
    }
  }
  for (zm_der_node* extension = extensions->first_child; extension != nullptr;
       extension = extension->next) {
    if (der_is_absent(extension)) continue;
    if (const zm_status s = decode_extension(parser, extension); s != k_ok) return s;
  }
  return k_ok;
}

// --- slots --------------------------------------------------------------------------------

bool crl_is_revoked(zm_crl* crl, const zm_blob* serial) noexcept {
  if (crl == nullptr || serial == nullptr || (serial->data == nullptr && serial->length != 0)) {
    return false;
  }
  // A CRL without revoked entries revokes nothing.
  if (crl->interval_count == 0) return false;
  const serial_view s = significant(serial);
  if (s.length > k_max_serial_octets) return true;
  return !find_interval(crl->intervals, crl->interval_count, s).inside;
}

zm_status crl_get_revoked_entry(zm_crl* crl, const zm_blob* serial, zm_der_node** out) noexcept {
  if (crl == nullptr || serial == nullptr || out == nullptr ||
      (serial->data == nullptr && serial->length != 0)) {
    return make_status(k_bad_argument);
  }
  *out = nullptr;
  if (crl->interval_count == 0) return k_ok;
  const serial_view s = significant(serial);
  const zm_crl_position position = find_interval(crl->intervals, crl->interval_count, s);
  // Inside an interval: not revoked. Beyond the last: above every listed serial.
  if (position.inside || position.index == crl->interval_count) return k_ok;
  zm_der_node* entry = find_entry(crl->intervals[position.index], s);
  if (entry == nullptr) return k_ok;
  const zm_status st = locked(crl->mutex, [&]() { return decode_entry(crl->parser, entry); });
  if (st == k_ok) *out = entry;
  return st;
}

zm_status crl_get_revoked_list(zm_crl* crl, zm_der_node** out) noexcept {
  if (crl == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* list = der_at(crl->parser, k_revoked_certificates);
  if (list == nullptr) return make_status(k_der_no_node);
  zm_der_node* first = der_first_element(list);
  if (first == nullptr) return k_ok;
  for (zm_der_node* entry = first; entry != nullptr; entry = entry->next) {
    if (der_is_absent(entry)) continue;
    if (const zm_status s = locked(crl->mutex, [&]() { return decode_entry(crl->parser, entry); });
        s != k_ok) {
      return s;
    }
  }
  *out = list;
  return k_ok;
}

zm_status crl_get_version(zm_crl* crl, zm_der_node** out) noexcept {
  if (crl == nullptr || out == nullptr) return make_status(k_bad_argument);
  *out = nullptr;
  zm_der_node* version = der_at(crl->parser, k_version);
  if (version == nullptr) return k_ok;
  // Version 1 lists leave the OPTIONAL element out: the placeholder answers.
  if (der_is_absent(version)) {
    *out = version;
    return k_ok;
  }
  // Decoded once: a second decoding would put a new number in the arena on every call and
  // replace the value under a thread that is reading it without the lock.
  const zm_status s = locked(crl->mutex, [&]() -> zm_status {
    if (version->value != nullptr) return k_ok;
    return crl->parser->get_integer(crl->parser, version);
  });
  if (s == k_ok) *out = version;
  return s;
}

constexpr zm_crl k_crl_template = {
    .mutex = nullptr,
    .parser = nullptr,
    .issuer = nullptr,
    .this_update = nullptr,
    .next_update = nullptr,
    .intervals = nullptr,
    .interval_count = 0,
    .is_revoked = crl_is_revoked,
    .verify_signature = zm_x509_verify_signature,
    .get_revoked_entry = crl_get_revoked_entry,
    .get_revoked_list = crl_get_revoked_list,
    .get_version = crl_get_version,
    .find_extension = zm_x509_find_extension_slot,
    .decode_extensions = zm_x509_decode_extensions_slot,
};

// --- the parse ----------------------------------------------------------------------------

// The first arena block: length / 11 nodes and length / 2048 octets, a list's usual need, kept
// within the 32 bits an arena block can have.
zm_status new_parser(const std::uint8_t* der, std::uint32_t length, zm_parser** out) noexcept {
  const std::uint32_t extra = length / 2048;
  std::uint32_t nodes = length / 11;
  const std::uint32_t most = (0xFFFFFFFFu - extra) / static_cast<std::uint32_t>(sizeof(zm_der_node));
  if (nodes > most) nodes = most;
  return ZM_new_parser(der, length, nodes, extra, out);
}

zm_status parse_fields(zm_crl* crl) noexcept {
  zm_parser* parser = crl->parser;
  if (const zm_status s =
          parser->decode(parser, k_certificate_list_items, std::size(k_certificate_list_items));
      s != k_ok)
    return s;
  zm_der_node* issuer = der_present_at(parser->root, k_issuer);
  if (issuer == nullptr) return make_status(k_der_no_node);
  if (const zm_status s = zm_name_parse(parser, issuer, &crl->issuer); s != k_ok) return s;
  if (const zm_status s = der_decode_at(parser, k_this_update, der_get_time); s != k_ok) return s;
  zm_der_node* next_update = der_at(parser, k_next_update);
  if (next_update == nullptr) return make_status(k_der_no_node);
  if (der_is_present(next_update)) {
    if (const zm_status s = der_get_time(parser, next_update); s != k_ok) return s;
  }
  if (const zm_status s = der_decode_at(parser, k_signature_algorithm_oid, der_get_oid);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = der_decode_at(parser, k_signature_value, der_get_bit_string);
      s != k_ok) {
    return s;
  }
  // Each entry is checked as it is matched: it takes the next element of the list, every element
  // of it is one of its fields, and its extensions hold Extensions. A list that holds octets holds
  // entries from its first octet on (a 00 or 05 there is a damaged entry, not an empty list).
  zm_der_node* list = der_at(parser, k_revoked_certificates);
  if (list == nullptr) return make_status(k_der_no_node);
  std::uint64_t entries = 0;
  if (const zm_status s = der_match_list(parser, list, k_revoked_entry_items,
                                         std::size(k_revoked_entry_items), take_entry, &entries);
      s != k_ok) {
    return s;
  }
  if (const zm_status s = build_index(parser, der_first_element(list), entries, &crl->intervals,
                                      &crl->interval_count);
      s != k_ok) {
    return s;
  }
  // The Extensions list under crlExtensions is matched here, its values left for later: only its
  // items tell it from what a damaged identifier lets into the wrapper's place (the one entry of a
  // list whose identifier became [0], say), and the lookup has no later call to refuse it.
  zm_der_node* extensions = der_at(parser, k_crl_extensions);
  if (extensions == nullptr) return make_status(k_der_no_node);
  if (const zm_status s = zm_x509_match_extensions(parser, extensions); s != k_ok) return s;
  // Last, so that every other fault keeps its own status: an element of the tbsCertList that no
  // field took (the revoked certificates behind a damaged identifier, say) would otherwise read as
  // a list that revokes nothing.
  if (const zm_status s = der_check_fields(parser->root->first_child); s != k_ok) return s;
  crl->this_update = der_at(parser, k_this_update);
  crl->next_update = next_update;
  return k_ok;
}

}  // namespace

int zm_serial_compare(const std::uint8_t* a, std::uint32_t a_length, const std::uint8_t* b,
                      std::uint32_t b_length) noexcept {
  return compare(significant(a, a_length), significant(b, b_length));
}

zm_crl_position zm_crl_find_interval(zm_crl_interval* const* intervals, std::uint32_t count,
                                     const zm_blob* serial) noexcept {
  if (intervals == nullptr || serial == nullptr) return {false, 0};
  return find_interval(intervals, count, significant(serial));
}

extern "C" ZM_EXPORT zm_status ZM_parse_crl(const uint8_t* der, uint32_t length,
                                            zm_crl** out) noexcept {
  if (out == nullptr) return make_status(k_bad_argument);
  owned<zm_crl> crl(make_object<zm_crl>(k_crl_template));
  if (crl == nullptr) return make_status(k_memory_short);
  if (const zm_status s = ZM_create_mutex(&crl->mutex); s != k_ok) return s;
  if (const zm_status s = new_parser(der, length, &crl->parser); s != k_ok) return s;
  if (const zm_status s = parse_fields(crl.get()); s != k_ok) return s;
  *out = crl.release();
  return k_ok;
}

// Either this object or a SignedData reader, which begins with the same mutex and parser.
extern "C" ZM_EXPORT void ZM_release_crl(zm_crl* crl) noexcept {
  release_mutex_parser_object(crl);
}
