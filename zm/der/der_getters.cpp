#include "zm/der/der_getters.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "zm/der/der_parser.h"
#include "zm/der/der_view.h"

namespace zm {
namespace {

// The arc that stands for a sub-identifier too large for 32 bits.
constexpr std::uint32_t k_arc_too_large = 0xFFFFFFFFu;

zm_status alloc_cell(zm_parser* parser, std::uint32_t size, void** out) noexcept {
  return parser->arena->alloc(parser->arena, size, out);
}

bool is_constructed(const zm_der_node* node) noexcept { return (*node->identifier & 0x20) != 0; }
std::uint32_t flags_tag(const zm_der_node* node) noexcept { return node->flags & k_flag_tag_mask; }

// The getters that hand out the contents as they are: the value is the contents' view.
void set_value_to_contents(zm_der_node* node) noexcept {
  const bytes_view octets = der_contents(node);
  node->value = const_cast<std::uint8_t*>(octets.data());
  node->value_size = static_cast<std::uint32_t>(octets.size());
}

// Every getter needs a decoded element; an undecoded one has no length to trust.
zm_status check_node(const zm_der_node* node) noexcept {
  if (node == nullptr || node->identifier == nullptr) return make_status(k_bad_argument);
  if (node->length == k_length_undecoded) return make_status(k_der_missing);
  return k_ok;
}

zm_status check_parser_node(const zm_parser* parser, const zm_der_node* node) noexcept {
  if (parser == nullptr || parser->arena == nullptr) return make_status(k_bad_argument);
  return check_node(node);
}

// The arena getters that take one primitive type: a decoded node, not constructed, with the tag
// number in its flags.
zm_status check_primitive(const zm_parser* parser, const zm_der_node* node,
                          std::uint32_t tag) noexcept {
  if (const zm_status s = check_parser_node(parser, node); s != k_ok) return s;
  if (is_constructed(node) || flags_tag(node) != tag) return make_status(k_der_wrong_type);
  return k_ok;
}

zm_status zm_der_get_raw(zm_der_node* node, std::uint8_t tag) noexcept {
  if (const zm_status s = check_node(node); s != k_ok) return s;
  // A constructed element is taken whatever its tag; otherwise the flags' tag number serves an
  // implicitly tagged element and the identifier's one an element matched as ANY.
  if (!is_constructed(node) && flags_tag(node) != tag && (*node->identifier & 0x1Fu) != tag) {
    return make_status(k_der_wrong_type);
  }
  set_value_to_contents(node);
  return k_ok;
}

// INTEGER and ENUMERATED of 1 to 4 octets, read as an unsigned big-endian number.
zm_status get_u32(zm_parser* parser, zm_der_node* node, std::uint32_t tag) noexcept {
  if (const zm_status s = check_primitive(parser, node, tag); s != k_ok) return s;
  const bytes_view octets = der_contents(node);
  if (octets.empty() || octets.size() > 4) return make_status(k_der_wrong_type);
  std::uint32_t number = 0;
  for (const std::uint8_t o : octets) number = (number << 8) | o;
  void* cell = nullptr;
  if (const zm_status s = alloc_cell(parser, sizeof number, &cell); s != k_ok) return s;
  std::memcpy(cell, &number, sizeof number);
  node->value = cell;
  node->value_size = sizeof number;
  return k_ok;
}

// Segments of a constructed OCTET STRING: each is an OCTET STRING, and another may follow.
constexpr zm_der_item k_segment_item[] = {
    der_item(k_path_here, k_octet_string_more),
};

zm_status zm_der_decode_segments(zm_parser* parser, zm_der_node* node, int depth) noexcept {
  // Segments may nest, but not without limit.
  if (depth >= k_max_nesting || node->first_child == nullptr) return make_status(k_der_missing);
  if (const zm_status s =
          der_match_siblings(parser, node->first_child, k_segment_item, std::size(k_segment_item));
      s != k_ok) {
    return s;
  }
  for (zm_der_node* seg = node->first_child; seg != nullptr; seg = seg->next) {
    if (const zm_status s = is_constructed(seg) ? zm_der_decode_segments(parser, seg, depth + 1)
                                                : zm_der_get_raw(seg, k_tag_octet_string);
        s != k_ok)
      return s;
  }
  return k_ok;
}

// Appends every primitive segment's octets, never past capacity: each segment lies inside its
// parent's contents, so the sum fits the outer length, and the check keeps it so regardless.
bool zm_der_concat_segments(std::uint8_t* out, std::uint32_t capacity, std::uint32_t* size,
                            const zm_der_node* first) noexcept {
  for (const zm_der_node* seg = first; seg != nullptr; seg = seg->next) {
    if (seg->first_child != nullptr) {
      if (!zm_der_concat_segments(out, capacity, size, seg->first_child)) return false;
      continue;
    }
    if (seg->value_size > capacity - *size) return false;
    if (seg->value_size != 0) std::memcpy(out + *size, seg->value, seg->value_size);
    *size += seg->value_size;
  }
  return true;
}

}  // namespace

zm_status der_get_boolean(zm_der_node* node) noexcept {
  return zm_der_get_raw(node, k_tag_boolean);
}
zm_status der_get_integer_raw(zm_der_node* node) noexcept {
  return zm_der_get_raw(node, k_tag_integer);
}
zm_status der_get_real(zm_der_node* node) noexcept { return zm_der_get_raw(node, k_tag_real); }
zm_status der_get_object_descriptor(zm_der_node* node) noexcept {
  return zm_der_get_raw(node, k_tag_object_descriptor);
}
zm_status der_get_embedded_pdv(zm_der_node* node) noexcept {
  return zm_der_get_raw(node, k_tag_embedded_pdv);
}

zm_status der_get_integer(zm_parser* parser, zm_der_node* node) noexcept {
  return get_u32(parser, node, k_tag_integer);
}
zm_status der_get_enumerated(zm_parser* parser, zm_der_node* node) noexcept {
  return get_u32(parser, node, k_tag_enumerated);
}

zm_status der_get_bit_string(zm_parser* parser, zm_der_node* node) noexcept {
  if (const zm_status s = check_primitive(parser, node, k_tag_bit_string); s != k_ok) return s;
  void* cell = nullptr;
  if (const zm_status s = alloc_cell(parser, sizeof(zm_bit_string), &cell); s != k_ok) return s;
  auto* bits = static_cast<zm_bit_string*>(cell);
  *bits = zm_bit_string{0, nullptr, 0};
  der_view contents(der_contents(node));
  if (!contents.empty()) {
    bits->unused_bits = contents.take_octet();
    bits->data = const_cast<std::uint8_t*>(contents.rest().data());
    bits->length = static_cast<std::uint32_t>(contents.remaining());
  }
  node->value = bits;
  node->value_size = sizeof(zm_bit_string);
  return k_ok;
}

zm_status der_get_octet_string(zm_parser* parser, zm_der_node* node) noexcept {
  if (const zm_status s = check_parser_node(parser, node); s != k_ok) return s;
  if (!is_constructed(node)) return zm_der_get_raw(node, k_tag_octet_string);
  // BER's segmented form: join the segments. When they cannot be decoded the contents are
  // handed out as they are, segment headers included.
  if (zm_der_decode_segments(parser, node, 0) == k_ok) {
    void* cell = nullptr;
    if (alloc_cell(parser, node->length, &cell) == k_ok) {
      std::uint32_t size = 0;
      if (zm_der_concat_segments(static_cast<std::uint8_t*>(cell), node->length, &size,
                                 node->first_child)) {
        node->value = cell;
        node->value_size = size;
        return k_ok;
      }
    }
  }
  return zm_der_get_raw(node, k_tag_octet_string);
}

zm_status der_get_oid_arcs(zm_parser* parser, zm_der_node* node, std::uint32_t no_split) noexcept {
  if (const zm_status s = check_primitive(parser, node, k_tag_oid); s != k_ok) return s;
  // An empty OBJECT IDENTIFIER has no first sub-identifier to split.
  if (node->length == 0) return make_status(k_der_wrong_type);
  // Each content octet may end a sub-identifier, and each arc takes four octets of the arena: an
  // element of a gigabyte or more could need more than a 32-bit cell size can say (the size would
  // wrap and the arcs be written past their cell), and no arena cell can hold it.
  if ((static_cast<std::uint64_t>(node->length) + 1) * sizeof(std::uint32_t) > 0xFFFFFFFFu) {
    return make_status(k_memory_short);
  }
  const bytes_view octets = der_contents(node);
  // An octet with bit 7 clear ends a sub-identifier (X.690 8.19.2). A last octet with bit 7 set
  // leaves the last one unfinished: ended there anyway, 55 1D 93 would read as 2.5.29.19,
  // basicConstraints, where OpenSSL and any strict reader refuse the element.
  if (octets.empty() || (octets.back() & 0x80) != 0) return make_status(k_der_wrong_type);
  std::uint32_t subs = 0;
  bool starts = true;
  for (std::uint8_t o : octets) {
    // X.690 8.19.2: no sub-identifier begins with 0x80. Read leniently, 55 1D 80 13 would be
    // basicConstraints to us while a CA comparing octets took it for an unknown extension.
    if (starts && o == 0x80) return make_status(k_der_wrong_type);
    starts = (o & 0x80) == 0;
    subs += starts ? 1 : 0;
  }
  const std::uint32_t first = no_split != 0 ? 0 : 1;
  const std::uint32_t arc_count = subs + first;
  void* cell = nullptr;
  if (const zm_status s =
          alloc_cell(parser, arc_count * static_cast<std::uint32_t>(sizeof(std::uint32_t)), &cell);
      s != k_ok)
    return s;
  auto* arcs = static_cast<std::uint32_t*>(cell);
  std::uint32_t at = first;
  std::uint32_t current = 0;
  // A sub-identifier beyond 32 bits cannot be held in an arc. Keeping only its low 32 bits would
  // make another OID compare equal to a known one (2.5.29.4294967315 would read as 2.5.29.19,
  // basicConstraints), so such an arc is held at k_arc_too_large, which no OID we know uses.
  bool too_large = false;
  bool first_too_large = false;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (current > (k_arc_too_large >> 7)) too_large = true;
    current = (current << 7) | (octets[i] & 0x7Fu);
    if ((octets[i] & 0x80) == 0) {
      if (at == first) first_too_large = too_large;
      arcs[at++] = too_large ? k_arc_too_large : current;
      current = 0;
      too_large = false;
    }
  }
  if (no_split == 0) {
    // X.690 8.19.4: the first sub-identifier is 40 * X + Y, with X = 2 taking every value >= 80.
    const std::uint32_t v = arcs[1];
    arcs[0] = v < 80 ? v / 40 : 2;
    arcs[1] = v < 80 ? v % 40 : first_too_large ? k_arc_too_large : v - 80;
  }
  node->value = arcs;
  node->value_size = arc_count;
  return k_ok;
}

zm_status der_get_oid(zm_parser* parser, zm_der_node* node) noexcept {
  return der_get_oid_arcs(parser, node, 0);
}

zm_status der_get_string(zm_der_node* node) noexcept {
  if (const zm_status s = check_node(node); s != k_ok) return s;
  if (is_constructed(node)) return make_status(k_der_wrong_type);
  switch (flags_tag(node)) {
    case k_tag_utf8_string:
    case k_tag_numeric_string:
    case k_tag_printable_string:
    case k_tag_t61_string:
    case k_tag_videotex_string:
    case k_tag_ia5_string:
    case k_tag_graphic_string:
    case k_tag_visible_string:
    case k_tag_general_string:
    case k_tag_universal_string:
    case k_tag_bmp_string:
      set_value_to_contents(node);
      return k_ok;
    default:
      return make_status(k_der_wrong_type);
  }
}

// The number written in the first n (at most 4) characters, read like the C runtime's atoi: leading
// white space and one sign accepted, digits up to the first non-digit, 0 without digits.
int zm_der_atoi_n(const std::uint8_t* text, std::uint32_t n) noexcept {
  if (n > 4) n = 4;
  std::uint32_t i = 0;
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int number = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') number = number * 10 + (text[i++] - '0');
  return negative ? -number : number;
}

zm_status der_get_time(zm_parser* parser, zm_der_node* node) noexcept {
  if (const zm_status s = check_parser_node(parser, node); s != k_ok) return s;
  if (is_constructed(node)) return make_status(k_der_wrong_type);
  std::uint32_t year_digits = 0;
  if (flags_tag(node) == k_tag_utc_time) {
    year_digits = 2;
  } else if (flags_tag(node) == k_tag_generalized_time) {
    year_digits = 4;
  } else {
    return make_status(k_der_wrong_type);
  }
  // The year, then month, day, hour, minute and second of two digits each, then Z or an offset;
  // a text without its seconds is as unusable as one too long to be DER.
  der_view text(der_contents(node));
  if (text.remaining() > year_digits + 11 || text.remaining() < year_digits + 10) {
    return make_status(k_der_missing);
  }
  void* cell = nullptr;
  if (const zm_status s = alloc_cell(parser, sizeof(zm_calendar), &cell); s != k_ok) return s;
  auto* t = static_cast<zm_calendar*>(cell);
  *t = zm_calendar{};
  // Each field is the next n characters of the text, which the length check above guarantees.
  const auto field = [&text](std::uint32_t n) { return zm_der_atoi_n(text.take(n).data(), n); };
  const int year = field(year_digits);
  t->month = field(2) - 1;
  t->day = field(2);
  t->hour = field(2);
  t->minute = field(2);
  t->second = field(2);
  if (year_digits == 2) {
    // RFC 5280 4.1.2.5.1: YY of 50 or more is 19YY, below 50 is 20YY.
    t->years_since_1900 = year >= 50 ? year : year + 100;
  } else {
    t->years_since_1900 = year - 1900;
  }
  node->value = t;
  node->value_size = sizeof(zm_calendar);
  return k_ok;
}

}  // namespace zm
