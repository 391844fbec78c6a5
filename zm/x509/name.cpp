#include "zm/x509/name.h"

#include <stringprep.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace {

using namespace zm;

// stringprep's "cannot convert" result: what libidn answers for octets that are not UTF-8, and so
// what this library answers for a BMPString or UniversalString that is not well formed.
constexpr zm_status k_not_convertible = make_status(k_name_stringprep + STRINGPREP_ICONV_ERROR);

// One attribute value whose type's OID and value's string are decoded, visited in DER order.
// A Name's first child may be the absent placeholder of an empty SEQUENCE: it holds no RDN.
template <class Visit>
zm_status for_each_value(const zm_der_node* name, Visit&& visit) {
  for (zm_der_node* rdn = name->first_child; rdn != nullptr; rdn = rdn->next) {
    if (der_is_absent(rdn)) continue;
    if (rdn->length == k_length_undecoded) return make_status(k_der_missing);
    for (zm_der_node* atv = rdn->first_child; atv != nullptr; atv = atv->next) {
      if (der_is_absent(atv)) continue;
      if (atv->length == k_length_undecoded) return make_status(k_der_missing);
      zm_der_node* type = atv->first_child;
      if (type == nullptr || der_is_absent(type)) return make_status(k_der_missing);
      zm_der_node* value = type->next;
      if (value == nullptr || der_is_absent(value)) return make_status(k_der_missing);
      if (const zm_status s = visit(type, value); s != k_ok) return s;
    }
  }
  return k_ok;
}

bool put_code_point(std::string& out, std::uint32_t cp) {
  // Surrogates and values beyond U+10FFFF name no character.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  char buffer[8] = {};
  const int n = stringprep_unichar_to_utf8(cp, buffer);
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// BMPString: UCS-2 in big-endian order (X.690 8.23.8). Surrogate pairs are taken as UTF-16 does,
// since some issuers write characters beyond the BMP that way.
bool bmp_to_utf8(const std::uint8_t* p, std::uint32_t n, std::string& out) {
  if (n % 2 != 0) return false;
  for (std::uint32_t i = 0; i < n; i += 2) {
    std::uint32_t u = (std::uint32_t{p[i]} << 8) | p[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
      const std::uint32_t low = (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (!put_code_point(out, u)) return false;
  }
  return true;
}

// UniversalString: UCS-4 in big-endian order.
bool universal_to_utf8(const std::uint8_t* p, std::uint32_t n, std::string& out) {
  if (n % 4 != 0) return false;
  for (std::uint32_t i = 0; i < n; i += 4) {
    const std::uint32_t u = (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                            (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
    if (!put_code_point(out, u)) return false;
  }
  return true;
}

// The same test that stringprep applies to its input, so that what passes here passes there.
bool is_utf8(const std::uint8_t* p, std::uint32_t n) {
  if (n == 0) return true;
  std::size_t items = 0;
  std::uint32_t* ucs4 = stringprep_utf8_to_ucs4(reinterpret_cast<const char*>(p),
                                                static_cast<ssize_t>(n), &items);
  if (ucs4 == nullptr) return false;
  std::free(ucs4);
  return true;
}

// The value's octets as UTF-8, the form Nameprep works on. TeletexString is in practice written
// either as UTF-8 or as Latin-1 by the issuers we meet; octets that are not UTF-8 are Latin-1.
// The other types go as they stand: UTF8String is UTF-8, and PrintableString and IA5String are
// ASCII (octets that are not are refused by stringprep).
zm_status convert_to_utf8(const zm_der_node* value, std::string& out) {
  out.clear();
  const auto* p = static_cast<const std::uint8_t*>(value->value);
  const std::uint32_t n = p == nullptr ? 0 : value->value_size;
  switch (value->flags & k_flag_tag_mask) {
    case k_tag_bmp_string:
      return bmp_to_utf8(p, n, out) ? k_ok : k_not_convertible;
    case k_tag_universal_string:
      return universal_to_utf8(p, n, out) ? k_ok : k_not_convertible;
    case k_tag_t61_string:
      if (!is_utf8(p, n)) {
        for (std::uint32_t i = 0; i < n; ++i) put_code_point(out, p[i]);
        return k_ok;
      }
      break;
    default:
      break;
  }
  if (n != 0) out.assign(reinterpret_cast<const char*>(p), n);
  return k_ok;
}

zm_status value_to_utf8(const zm_der_node* value, std::string& out) {
  const zm_status s = convert_to_utf8(value, out);
  // stringprep takes NUL-terminated text, so a value with a zero octet would be cut there and
  // "Good CA\0.evil" would read and compare as "Good CA". No character string of a real name
  // holds U+0000: refuse the value instead of preparing a part of it.
  if (s == k_ok && out.find('\0') != std::string::npos) return k_not_convertible;
  return s;
}

zm_status arena_alloc(zm_parser* parser, std::uint64_t size, void** out) noexcept {
  if (size > 0xFFFFFFFFu) return make_status(k_memory_short);
  return parser->arena->alloc(parser->arena, static_cast<std::uint32_t>(size), out);
}

}  // namespace

const zm_der_item zm_attribute_type_and_value_items[8] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_oid_more),    // type
    der_item(k_path_next, k_choice_t61_string),  // value: a DirectoryString, or an IA5String
    der_item(k_path_here, k_choice_printable_string),
    der_item(k_path_here, k_choice_universal_string),
    der_item(k_path_here, k_choice_utf8_string),
    der_item(k_path_here, k_choice_bmp_string),
    der_item(k_path_here, k_choice_last_ia5_string),
};

const zm_der_item zm_relative_distinguished_name_items[2] = {
    der_item(k_path_here, k_set_more),
    der_item(k_path_first_child, k_sequence_of, zm_attribute_type_and_value_items),
};

// A Name on its own (a directoryName's): a SEQUENCE of RelativeDistinguishedNames.
const zm_der_item k_name_items[2] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_of, zm_relative_distinguished_name_items),
};

// Each alternative is context-tagged, explicit and constructed with "another follows"; by the
// decoder's tag rule the usual implicit, primitive form matches as well.
const zm_der_item zm_general_name_items[9] = {
    der_item(k_path_here, k_choice_explicit0_sequence_more_no_inner),  // [0] otherName
    der_item(k_path_here, k_choice_explicit1_ia5_string_more),         // [1] rfc822Name
    der_item(k_path_here, k_choice_explicit2_ia5_string_more),         // [2] dNSName
    der_item(k_path_here, k_choice_explicit3_sequence_more_no_inner),  // [3] x400Address
    der_item(k_path_here, k_choice_explicit4_sequence_more_no_inner),  // [4] directoryName
    der_item(k_path_here, k_choice_explicit5_sequence_more_no_inner),  // [5] ediPartyName
    der_item(k_path_here, k_choice_explicit6_ia5_string_more),         // [6] URI
    der_item(k_path_here, k_choice_explicit7_octet_string_more),       // [7] iPAddress
    der_item(k_path_here, k_choice_last_explicit8_oid_more),           // [8] registeredID
};

const zm_der_item zm_general_names_items[2] = {
    der_item(k_path_here, k_sequence_more),
    der_item(k_path_first_child, k_sequence_of, zm_general_name_items),
};

zm_status zm_name_append_value(const char* value, char* text, std::uint32_t* position,
                               std::uint32_t capacity) noexcept {
  if (value == nullptr || text == nullptr || position == nullptr) {
    return make_status(k_bad_argument);
  }
  // Signed arithmetic: a capacity below 2 leaves no room at all.
  const std::int64_t c = capacity;
  std::int64_t p = *position;
  if (p > c - 2) return make_status(k_name_buffer_full);
  const char* v = value;
  while (*v == ' ') ++v;
  text[p++] = ' ';
  while (*v != '\0' && p < c - 1) {
    if (*v == ' ') {
      text[p++] = ' ';
      text[p++] = ' ';
      while (*v == ' ') ++v;
    } else {
      text[p++] = *v++;
    }
  }
  if (p > c - 2) return make_status(k_name_buffer_full);
  // A value that ends in a space (or is empty: nothing of it is left to close) withdraws the
  // last space written, so a trailing run leaves one space and a blank value leaves nothing.
  const std::size_t value_length = std::strlen(value);
  if (value_length == 0 || value[value_length - 1] == ' ') {
    --p;
  } else {
    text[p++] = ' ';
  }
  text[p] = '\0';
  *position = static_cast<std::uint32_t>(p);
  return k_ok;
}

zm_status zm_name_normalize(zm_parser* parser, std::uint32_t longest, std::uint32_t total,
                            zm_der_node* name, char** out) noexcept {
  if (parser == nullptr || name == nullptr || out == nullptr) return make_status(k_bad_argument);
  return guarded([&]() -> zm_status {
    const std::uint64_t work_size = 3 * std::uint64_t{longest} + 1;
    const std::uint64_t capacity = 3 * std::uint64_t{total};
    if (capacity + 1 > 0xFFFFFFFFu) return make_status(k_memory_short);
    std::unique_ptr<char[]> work(new (std::nothrow) char[work_size]);
    if (work == nullptr) return make_status(k_memory_short);
    void* cell = nullptr;
    if (const zm_status s = arena_alloc(parser, capacity + 1, &cell); s != k_ok) return s;
    char* text = static_cast<char*>(cell);
    // A Name without values has the empty text; the arena does not clear what it hands out.
    text[0] = '\0';
    std::uint32_t position = 0;
    std::string utf8;
    const zm_status s = for_each_value(name, [&](zm_der_node*, zm_der_node* value) -> zm_status {
      if (const zm_status v = value_to_utf8(value, utf8); v != k_ok) return v;
      // The measure counted these octets, so they and their NUL fit.
      if (utf8.size() + 1 > work_size) return make_status(k_name_buffer_full);
      // stringprep reads its input up to the NUL and writes no further than its buffer size,
      // so the octets past the value's NUL are never read: zeroing the whole buffer for every
      // value would make a Name of many short values beside one long one cost quadratic time.
      std::memcpy(work.get(), utf8.data(), utf8.size());
      work[utf8.size()] = '\0';
      const int k = stringprep(work.get(), work_size, static_cast<Stringprep_profile_flags>(0),
                               stringprep_nameprep);
      if (k != STRINGPREP_OK) return make_status(k_name_stringprep + static_cast<std::uint32_t>(k));
      return zm_name_append_value(work.get(), text, &position,
                                  static_cast<std::uint32_t>(capacity));
    });
    if (s != k_ok) return s;
    *out = text;
    return k_ok;
  });
}

zm_status zm_name_parse(zm_parser* parser, zm_der_node* name, zm_name** out) noexcept {
  if (parser == nullptr || name == nullptr || out == nullptr) return make_status(k_bad_argument);
  return guarded([&]() -> zm_status {
    // Measure: sizes are those of the UTF-8 form, which is what Nameprep reads and widens.
    std::uint64_t total = 0;
    std::uint64_t longest = 0;
    std::string utf8;
    const zm_status s =
        for_each_value(name, [&](zm_der_node* type, zm_der_node* value) -> zm_status {
          if (const zm_status v = parser->get_oid(parser, type); v != k_ok) return v;
          if (const zm_status v = parser->get_string(value); v != k_ok) return v;
          if (const zm_status v = value_to_utf8(value, utf8); v != k_ok) return v;
          const std::uint64_t l = utf8.size() + 2;
          total += l;
          longest = std::max(longest, l);
          return k_ok;
        });
    if (s != k_ok) return s;
    // Three octets per measured octet must stay within 32 bits.
    if (total > 0x3FFFFFFFu) return make_status(k_memory_short);
    char* text = nullptr;
    if (const zm_status st = zm_name_normalize(parser, static_cast<std::uint32_t>(longest),
                                               static_cast<std::uint32_t>(total), name, &text);
        st != k_ok) {
      return st;
    }
    void* cell = nullptr;
    if (const zm_status st = arena_alloc(parser, sizeof(zm_name), &cell); st != k_ok) return st;
    auto* record = static_cast<zm_name*>(cell);
    record->normalized = text;
    record->node = name;
    *out = record;
    return k_ok;
  });
}

zm_status zm_x509_decode_general_names(zm_parser* parser, zm_der_node* first) noexcept {
  if (parser == nullptr) return make_status(k_bad_argument);
  // The placeholder first child of an empty list: GeneralNames is SIZE (1..MAX).
  if (first == nullptr || der_is_absent(first)) return make_status(k_der_missing);
  for (zm_der_node* node = first; node != nullptr; node = node->next) {
    if (node->length == k_length_undecoded) return make_status(k_der_missing);
    zm_status s = k_ok;
    switch (*node->identifier & 0x1Fu) {
      case 0:  // otherName: read by its own consumer (the national identifiers)
      case 3:  // x400Address
      case 5:  // ediPartyName
        break;
      case 1:  // rfc822Name
      case 2:  // dNSName
      case 6:  // uniformResourceIdentifier
        s = parser->get_string(node);
        break;
      case 4: {  // directoryName: [4] EXPLICIT Name (RFC 5280 4.2.1.6, Name is a CHOICE)
        zm_der_node* inner = node->first_child;
        if (inner == nullptr || der_is_absent(inner)) return make_status(k_der_missing);
        s = parser->match_template(parser, inner, k_name_items, std::size(k_name_items));
        zm_name* ignored = nullptr;
        if (s == k_ok) s = zm_name_parse(parser, inner, &ignored);
        break;
      }
      case 7:  // iPAddress
        s = parser->get_octet_string(parser, node);
        break;
      case 8:  // registeredID
        s = parser->get_oid(parser, node);
        break;
      default:
        s = make_status(k_der_missing);
        break;
    }
    if (s != k_ok) return s;
  }
  return k_ok;
}
