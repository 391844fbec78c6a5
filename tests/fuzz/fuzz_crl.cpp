// ZM_parse_crl on arbitrary octets, and every operation of what parses. An input that does not
// begin as a SEQUENCE is read as a recipe for a well-formed list instead (serials, runs of
// consecutive serials up to twenty thousand entries, duplicates, leading zero octets, raw
// entry extensions, reversed order), so that the sort and the index meet large lists. The index
// is checked against its invariants; a violation traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zm/keys/rsa_pubkey.h"
#include "zm/x509/crl.h"
#include "zm/x509/pubkey.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t k_max_entries = 20000;

// The SubjectPublicKeyInfo of tests/data/crl/ca.key, the issuer of the seed lists.
const std::uint8_t k_issuer_spki[] = {
     0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
     0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0f, 0x00,
     0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xd2, 0xf5, 0xc1,
     0x95, 0x61, 0xf3, 0x26, 0xa8, 0x1b, 0x22, 0xea, 0x9f, 0xe0, 0xd4, 0x80,
     0x14, 0x8e, 0xd9, 0xbe, 0x14, 0x8a, 0xe1, 0xc7, 0x79, 0xcb, 0xe4, 0x56,
     0xf0, 0x11, 0x31, 0xd7, 0x77, 0xe9, 0x3b, 0xef, 0xa9, 0xba, 0x1e, 0xfd,
     0xb9, 0x3e, 0x01, 0xc6, 0xb7, 0x2e, 0x58, 0x48, 0x29, 0x4c, 0x20, 0xb7,
     0x12, 0x7f, 0x92, 0xb6, 0x9d, 0x8b, 0xb5, 0x97, 0x90, 0xf6, 0x32, 0x9e,
     0x0e, 0xb9, 0xa2, 0xdf, 0x44, 0x62, 0xd2, 0x26, 0x49, 0x79, 0x8d, 0x42,
     0x5f, 0xc6, 0xba, 0xa9, 0x02, 0xd3, 0xe9, 0x3c, 0x9c, 0xe8, 0xf9, 0x81,
     0xf0, 0x79, 0x9d, 0x5b, 0xa2, 0x30, 0x94, 0x67, 0xb8, 0xfe, 0x25, 0xf1,
     0x02, 0xbe, 0x51, 0x9f, 0x57, 0x57, 0xfe, 0x8e, 0x67, 0x8e, 0xb0, 0xde,
     0xfc, 0xa0, 0xa9, 0x8a, 0xf5, 0x49, 0x1e, 0xb4, 0xf5, 0x02, 0xf3, 0x3a,
     0x49, 0xd4, 0x36, 0xbe, 0x24, 0x3b, 0xac, 0x00, 0xae, 0x32, 0x9b, 0xb6,
     0xce, 0xc6, 0x7e, 0xac, 0xe2, 0xe9, 0x6b, 0xc2, 0x28, 0x26, 0x98, 0x65,
     0x0d, 0x33, 0xac, 0x93, 0x31, 0xaa, 0x88, 0xb8, 0x38, 0xce, 0x18, 0x9f,
     0xff, 0x3a, 0x2e, 0x79, 0xf1, 0x4b, 0x06, 0x97, 0xb0, 0xba, 0x5c, 0x7e,
     0x49, 0x02, 0xdd, 0x06, 0xdc, 0x12, 0x0a, 0xe8, 0x90, 0x60, 0xca, 0x27,
     0x90, 0xe3, 0xdb, 0x18, 0x9c, 0xa1, 0xe8, 0x90, 0x97, 0x05, 0x01, 0xb8,
     0x87, 0xe4, 0x79, 0x61, 0x3f, 0x25, 0x08, 0x7c, 0xe6, 0xfd, 0xff, 0xe7,
     0x27, 0xe4, 0x54, 0xef, 0x5e, 0x12, 0xfd, 0xc1, 0x0f, 0xcb, 0xea, 0x45,
     0x53, 0x82, 0x7e, 0xd0, 0x77, 0xc1, 0x7a, 0x79, 0x2b, 0xef, 0x1f, 0x2d,
     0xfe, 0x27, 0x23, 0x27, 0x1c, 0x50, 0xdb, 0xff, 0xbb, 0xa6, 0xca, 0x64,
     0x3d, 0x86, 0xbf, 0xf7, 0x65, 0x54, 0x75, 0x5b, 0x4d, 0xe4, 0x96, 0x7b,
     0xed, 0x02, 0x03, 0x01, 0x00, 0x01
};

zm_der_node* issuer_spki() {
  // Parsed once and kept for the whole run.
  static zm_parser* const parser = [] {
    zm_parser* p = nullptr;
    if (ZM_new_parser(k_issuer_spki, sizeof k_issuer_spki, 16, 512, &p) != 0 ||
        p->decode(p, zm_spki_items, 3) != 0 || zm_x509_parse_spki(p, p->root) != 0) {
      __builtin_trap();
    }
    return p;
  }();
  return parser->root;
}

// --- building a list from a recipe ---------------------------------------------------------

// Writes go through memcpy: octet-by-octet vector code is slow under the fuzzer's instrumentation.
void put(bytes& out, const std::uint8_t* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n != 0) std::memcpy(out.data() + at, p, n);
}
void append(bytes& out, const bytes& b) { put(out, b.data(), b.size()); }

void put_header(bytes& out, std::uint8_t tag, std::size_t n) {
  std::uint8_t header[6] = {tag};
  std::size_t size = 2;
  if (n < 0x80) {
    header[1] = static_cast<std::uint8_t>(n);
  } else {
    std::size_t octets = 0;
    for (std::size_t v = n; v != 0; v >>= 8) ++octets;
    header[1] = static_cast<std::uint8_t>(0x80 | octets);
    for (std::size_t i = 0; i < octets; ++i) {
      header[2 + i] = static_cast<std::uint8_t>(n >> (8 * (octets - 1 - i)));
    }
    size += octets;
  }
  put(out, header, size);
}

bytes tlv(std::uint8_t tag, const bytes& content) {
  bytes out;
  out.reserve(content.size() + 6);
  put_header(out, tag, content.size());
  append(out, content);
  return out;
}

void increment(bytes& serial) {
  for (std::size_t i = serial.size(); i-- > 0;) {
    if (++serial[i] != 0) return;
  }
  serial.insert(serial.begin(), 0x01);
}

struct recipe {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

bytes list_from(recipe r) {
  struct entry {
    bytes serial;
    bytes extensions;
  };
  std::vector<entry> entries;
  bytes current{0x01};
  bool reversed = false;
  while (r.more() && entries.size() < k_max_entries) {
    const std::uint8_t op = r.next();
    switch (op % 7) {
      case 0: {  // a serial of 0 to 24 octets
        current.assign(r.next() % 25, 0);
        for (auto& o : current) o = r.next();
        entries.push_back({current, {}});
        break;
      }
      case 1: {  // a run of consecutive serials after the current one: short, or long
        const std::size_t n = op / 7 % 8 == 0 ? (std::size_t{r.next()} << 5 | r.next()) % 8192 + 1
                                              : r.next() % 64 + 1;
        for (std::size_t i = 0; i < n && entries.size() < k_max_entries; ++i) {
          increment(current);
          entries.push_back({current, {}});
        }
        break;
      }
      case 2:  // the current serial again
        entries.push_back({current, {}});
        break;
      case 3: {  // the current serial with leading zero octets
        bytes padded(1 + op / 7 % 3, 0);
        append(padded, current);
        entries.push_back({padded, {}});
        break;
      }
      case 4: {  // raw crlEntryExtensions contents for the last entry
        if (entries.empty()) break;
        bytes raw(r.next() % 48);
        for (auto& o : raw) o = r.next();
        entries.back().extensions = tlv(0x30, raw);
        break;
      }
      case 5:  // skip ahead
        for (int i = r.next() % 4; i >= 0; --i) increment(current);
        break;
      default:  // once: the list in descending order from here
        if (!reversed) std::reverse(entries.begin(), entries.end());
        reversed = true;
        break;
    }
  }
  const bytes algorithm = tlv(0x30, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01,
                                     0x0b, 0x05, 0x00});
  const bytes time = tlv(0x17, {'2', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  bytes revoked;
  revoked.reserve(entries.size() * 48);
  for (const entry& e : entries) {
    const std::size_t serial_header = e.serial.size() < 0x80 ? 2 : 3;
    put_header(revoked, 0x30, serial_header + e.serial.size() + time.size() + e.extensions.size());
    put_header(revoked, 0x02, e.serial.size());
    append(revoked, e.serial);
    append(revoked, time);
    append(revoked, e.extensions);
  }
  bytes tbs{0x02, 0x01, 0x01};
  append(tbs, algorithm);
  append(tbs, tlv(0x30, {}));
  append(tbs, time);
  append(tbs, time);
  if (!entries.empty()) append(tbs, tlv(0x30, revoked));
  bytes outer = tlv(0x30, tbs);
  append(outer, algorithm);
  append(outer, tlv(0x03, {0x00, 0x01, 0x02}));
  return tlv(0x30, outer);
}

// --- checks -------------------------------------------------------------------------------

void check(bool condition) {
  if (!condition) __builtin_trap();
}

int compare(const zm_blob* a, const zm_blob* b) {
  return zm_serial_compare(a->data, a->length, b->data, b->length);
}

std::uint32_t significant_length(const zm_blob* b) {
  std::uint32_t i = 0;
  while (i < b->length && b->data[i] == 0) ++i;
  return b->length - i;
}

zm_blob serial_of(const zm_der_node* entry) {
  const zm_der_node* serial = entry->first_child;
  return {static_cast<std::uint8_t*>(serial->value), serial->value_size};
}

// Reads every octet a value spans where the value points into the input, and every OID arc, as a
// caller would: the sanitizer then reports a value whose pointer or size is wrong.
void touch(const zm_der_node* n, int depth) {
  for (; n != nullptr && depth < 16; n = n->next) {
    if (n->value != nullptr) {
      const auto* v = static_cast<const volatile std::uint8_t*>(n->value);
      std::uint32_t span = 0;
      if (n->value == n->contents) span = n->value_size;
      if (n->identifier != nullptr && (n->flags & 0x1Fu) == 6) span = n->value_size * 4;
      std::uint8_t sum = 0;
      for (std::uint32_t i = 0; i < span; ++i) sum ^= v[i];
      (void)sum;
    }
    touch(n->first_child, depth + 1);
  }
}

void check_index(zm_crl* crl) {
  const std::uint32_t count = crl->interval_count;
  check((count == 0) == (crl->intervals == nullptr));
  if (count == 0) return;
  const std::uint8_t top_octets[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const zm_blob top{const_cast<std::uint8_t*>(top_octets), 20};
  check(compare(crl->intervals[count - 1]->upper, &top) == 0);
  // Lookups for about a thousand entries and bounds: enough to catch a wrong index, cheap enough
  // to leave the fuzzer its speed on lists of many thousands.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += crl->intervals[i]->entry_count;
  const std::uint64_t entry_step = std::max<std::uint64_t>(1, total / 1024);
  const std::uint32_t step = std::max<std::uint32_t>(1, count / 1024);
  std::uint64_t seen = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zm_crl_interval* v = crl->intervals[i];
    check(v->previous == (i == 0 ? nullptr : crl->intervals[i - 1]));
    check(v->next == (i + 1 == count ? nullptr : crl->intervals[i + 1]));
    if (i + 1 < count) {
      check(compare(v->lower, v->upper) <= 0);
      check(compare(v->upper, crl->intervals[i + 1]->lower) < 0);
    }
    // Entries ascend, lie between the previous interval and this one, and are revoked.
    for (std::uint32_t k = 0; k < v->entry_count; ++k) {
      const zm_blob s = serial_of(v->entries[k]);
      check(compare(&s, v->lower) < 0);
      if (i > 0) check(compare(&s, crl->intervals[i - 1]->upper) > 0);
      if (k > 0) {
        const zm_blob before = serial_of(v->entries[k - 1]);
        check(compare(&before, &s) < 0);
      }
      if (seen++ % entry_step != 0) continue;
      check(crl->is_revoked(crl, &s));
      zm_der_node* found = nullptr;
      if (crl->get_revoked_entry(crl, &s, &found) == 0) check(found == v->entries[k]);
    }
    // The bounds of a proper interval are not revoked (up to twenty octets).
    if (i % step == 0 && compare(v->lower, v->upper) <= 0) {
      if (significant_length(v->lower) <= 20) check(!crl->is_revoked(crl, v->lower));
      if (significant_length(v->upper) <= 20) check(!crl->is_revoked(crl, v->upper));
    }
  }
}

void exercise(zm_crl* crl, const std::uint8_t* data, std::size_t size) {
  check_index(crl);
  // Serials taken from the input itself.
  for (std::size_t at = 0; at + 1 < size && at < 64; at += 7) {
    const zm_blob s{const_cast<std::uint8_t*>(data + at),
                    static_cast<std::uint32_t>(std::min<std::size_t>(size - at, 1 + data[at] % 24))};
    crl->is_revoked(crl, &s);
    zm_der_node* found = nullptr;
    if (crl->get_revoked_entry(crl, &s, &found) == 0 && found != nullptr) touch(found, 0);
  }
  // Twice: a second call finds what the first decoded, or fails again the same way.
  for (int round = 0; round < 2; ++round) {
    zm_der_node* out = nullptr;
    if (crl->get_revoked_list(crl, &out) == 0 && out != nullptr && round == 1) touch(out, 0);
    if (crl->get_version(crl, &out) == 0) check(out != nullptr);
    zm_der_node* extensions = crl->parser->navigate(crl->parser->root, 0x4286);
    crl->decode_extensions(crl, extensions);
    const std::uint32_t crl_number[] = {2, 5, 29, 20};
    if (crl->find_extension(crl, crl_number, 4, extensions, &out) == 0 && out != nullptr) {
      touch(out, 0);
    }
  }
  crl->verify_signature(crl, issuer_spki());
  check(!crl->is_revoked(crl, nullptr));
  zm_der_node* out = nullptr;
  check(crl->get_revoked_entry(crl, nullptr, &out) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (std::size_t{1} << 20)) return 0;
  const bytes der = data[0] == 0x30 ? bytes(data, data + size) : list_from({data + 1, size - 1});
  // A copy of exactly the list's size: a read past it is reported, not hidden by slack.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[der.size()]);
  std::memcpy(copy.get(), der.data(), der.size());
  zm_crl* crl = nullptr;
  if (ZM_parse_crl(copy.get(), static_cast<std::uint32_t>(der.size()), &crl) == 0) {
    exercise(crl, data, size);
    ZM_release_crl(crl);
  }
  return 0;
}
