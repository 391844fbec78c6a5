#include "zm/der/der_parser.h"

#include <cstddef>
#include <cstring>

#include "zm/core/object.h"
#include "zm/der/der_getters.h"
#include "zm/der/der_view.h"

namespace zm {
namespace {

constexpr std::uint32_t k_flags_optional_or_default = k_flag_optional | k_flag_default;
constexpr std::uint32_t k_placeholder_cell = 4;

// A zeroed identifier cell: the octet 0x00 marks an element that is absent.
zm_status absent_identifier(zm_parser* parser, std::uint8_t** out) noexcept {
  void* cell = nullptr;
  if (const zm_status s = parser->arena->alloc(parser->arena, k_placeholder_cell, &cell);
      s != k_ok) {
    return s;
  }
  std::memset(cell, 0, k_placeholder_cell);
  *out = static_cast<std::uint8_t*>(cell);
  return k_ok;
}

zm_status make_placeholder(zm_parser* parser, zm_der_node* node, zm_der_flags flags) noexcept {
  std::uint8_t* cell = nullptr;
  if (const zm_status s = absent_identifier(parser, &cell); s != k_ok) return s;
  node->identifier = cell;
  node->length = 0;
  node->contents = nullptr;
  node->flags = flags;
  return k_ok;
}

// The data that encloses a node: its parent's contents, or the whole input for a root. A parent
// that is not decoded, or absent, encloses nothing.
bytes_view enclosing_data(const zm_parser* parser, const zm_der_node* parent) noexcept {
  if (parent == nullptr) {
    if (parser->data == nullptr) return {};
    return bytes_view(parser->data, parser->length);
  }
  return der_contents(parent);
}

// The offset of identifier inside data, or -1 when it lies at or beyond the end (or elsewhere:
// an arena cell marking the end of an empty constructed element).
std::ptrdiff_t offset_in(bytes_view data, const std::uint8_t* identifier) noexcept {
  if (identifier == nullptr || data.empty()) return -1;
  const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
  const auto at = reinterpret_cast<std::uintptr_t>(identifier);
  if (at < begin || at - begin >= data.size()) return -1;
  return static_cast<std::ptrdiff_t>(at - begin);
}

bool tag_matches(std::uint8_t id, zm_der_flags flags) noexcept {
  const std::uint32_t n = id & 0x1Fu;
  // Universal items compare the tag number only, not class or form: peers put implicitly tagged
  // or constructed encodings where a plain type is expected, and the getters check the form.
  if ((flags & k_flag_context) == 0 && (flags & k_flag_tag_mask) == n) return true;
  if ((flags & k_flag_context) != 0 && (id & 0x80) != 0 && ((flags >> 8) & 0x1Fu) == n) return true;
  if ((flags & k_flag_any) != 0 && id != 0x00) return true;
  // A NULL fills the place of any optional element (an absent AlgorithmIdentifier parameter
  // written as NULL, for example).
  if (n == k_tag_null && (flags & k_flags_optional_or_default) != 0) return true;
  return false;
}

zm_status link_next(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                    std::uint8_t* identifier) noexcept {
  zm_der_node* next = nullptr;
  if (const zm_status s = der_new_node(parser->arena, &next); s != k_ok) return s;
  next->identifier = identifier;
  next->parent = parent;
  next->previous = node;
  node->next = next;
  return k_ok;
}

zm_status decode_absent(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                        zm_der_flags flags) noexcept {
  // A CHOICE alternative that is not the last leaves the node to the next alternative.
  if ((flags & (k_flag_choice | k_flag_choice_last)) == k_flag_choice) return k_ok;
  if ((flags & k_flags_optional_or_default) == 0) return make_status(k_der_missing);
  // The element found here, if any, is the following one.
  if ((flags & k_flag_more) != 0 && node->next == nullptr) {
    if (const zm_status s = link_next(parser, parent, node, node->identifier); s != k_ok) return s;
  }
  return make_placeholder(parser, node, flags);
}

zm_status decode_present(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                         zm_der_flags flags, bytes_view enclosing, std::size_t offset) noexcept {
  if (offset + 1 == enclosing.size()) return make_status(k_der_no_length);
  const std::uint8_t* last = enclosing.data() + enclosing.size() - 1;
  std::uint32_t length = 0;
  std::uint8_t* contents = nullptr;
  std::uint8_t* next = nullptr;
  if (const zm_status s = der_read_header(node->identifier + 1, last, &length, &contents, &next);
      s != k_ok) {
    return s;
  }
  node->length = length;
  node->contents = contents;
  node->flags = flags;
  if ((*node->identifier & 0x20) != 0) {
    node->flags |= k_flag_constructed;
    // The first child is made even for empty contents (callers look for the first member of an
    // empty SET), but then it reads as absent instead of pointing past the element.
    std::uint8_t* child_identifier = contents;
    if (length == 0) {
      if (const zm_status a = absent_identifier(parser, &child_identifier); a != k_ok) return a;
    }
    zm_der_node* child = nullptr;
    if (const zm_status c = der_new_node(parser->arena, &child); c != k_ok) return c;
    child->identifier = child_identifier;
    child->parent = node;
    node->first_child = child;
    constexpr std::uint32_t k_inner_mask =
        k_flag_no_inner | k_flag_any | k_flag_explicit | k_flag_constructed;
    if ((node->flags & k_inner_mask) == (k_flag_explicit | k_flag_constructed)) {
      // The explicit wrapper's inner element, against its universal tag number alone.
      if (const zm_status inner = der_decode_element(parser, node, child, node->flags & 0xDFu);
          inner != k_ok) {
        return inner;
      }
    }
  }
  if (next != nullptr && (flags & k_flag_more) != 0 && node->next == nullptr) {
    return link_next(parser, parent, node, next);
  }
  return k_ok;
}

// Skips the remaining alternatives of a CHOICE up to its last one.
std::uint32_t skip_choice(const zm_der_item* items, std::uint32_t i, std::uint32_t count) noexcept {
  while ((items[i].flags & (k_flag_choice | k_flag_choice_last)) == k_flag_choice &&
         i + 1 < count) {
    ++i;
  }
  return i;
}

// Decodes r with item i's flags and, while it stays undecoded (a CHOICE alternative that did not
// match), with the following items'. Returns the status; *i is the item that decided.
zm_status decode_with_alternatives(zm_parser* parser, zm_der_node* r, const zm_der_item* items,
                                   std::uint32_t count, std::uint32_t* i) noexcept {
  if (r->length != k_length_undecoded) return k_ok;  // a placeholder or an inner element
  for (;;) {
    if (const zm_status s = der_decode_element(parser, r->parent, r, items[*i].flags); s != k_ok) {
      return s;
    }
    if (r->length != k_length_undecoded || *i + 1 >= count) return k_ok;
    ++*i;
  }
}

zm_status append_placeholder(zm_parser* parser, zm_der_node* after, zm_der_flags flags,
                             zm_der_node** out) noexcept {
  zm_der_node* node = der_add_next_sibling(parser->arena, after);
  if (node == nullptr) return make_status(k_memory_short);
  if (const zm_status s = make_placeholder(parser, node, flags); s != k_ok) return s;
  *out = node;
  return k_ok;
}

constexpr zm_parser k_parser_template = {
    .data = nullptr,
    .length = 0,
    .arena = nullptr,
    .root = nullptr,
    .new_node = der_new_node,
    .navigate = der_navigate,
    .add_next_sibling = der_add_next_sibling,
    .add_child = der_add_child,
    .read_header = der_read_header,
    .decode = der_decode,
    .match_template = der_match_template,
    .decode_element = der_decode_element,
    .match_siblings = der_match_siblings,
    .get_boolean = der_get_boolean,
    .get_integer = der_get_integer,
    .get_integer_raw = der_get_integer_raw,
    .get_real = der_get_real,
    .get_bit_string = der_get_bit_string,
    .get_octet_string = der_get_octet_string,
    .get_oid = der_get_oid,
    .get_oid_arcs = der_get_oid_arcs,
    .get_string = der_get_string,
    .get_object_descriptor = der_get_object_descriptor,
    .get_enumerated = der_get_enumerated,
    .get_embedded_pdv = der_get_embedded_pdv,
    .get_time = der_get_time,
};

}  // namespace

namespace {

// The octets of a decoded element's whole encoding: identifier, length, contents, and the two
// end-of-contents octets of an indefinite length (whose length octet is 0x80).
std::size_t encoding_size(const zm_der_node* node) noexcept {
  const auto header = static_cast<std::size_t>(node->contents - node->identifier);
  return header + node->length + (node->identifier[1] == 0x80 ? 2u : 0u);
}

// A decoded element that occupies octets of the input: neither undecoded nor a placeholder.
bool occupies_input(const zm_der_node* node) noexcept {
  return node->length != k_length_undecoded && node->contents != nullptr;
}

// Items whose element the decoder leaves closed and someone reads later as elements: a SEQUENCE
// or SET, or an explicit wrapper whose inner element is not decoded with it.
bool read_as_elements(zm_der_flags flags) noexcept {
  if ((flags & k_flag_explicit) != 0) return (flags & (k_flag_no_inner | k_flag_any)) != 0;
  const std::uint32_t tag = flags & k_flag_tag_mask;
  return (flags & k_flag_constructed) != 0 &&
         (tag == k_tag_sequence_number || tag == k_tag_set_number);
}

// X.690 8.14.2: an explicit tag wraps exactly one element; what would follow it inside the
// wrapper no item reads. An empty wrapper loses nothing, and an inner header that cannot be read
// is left to whoever decodes the inner element, which then answers for it.
bool holds_one_element(const zm_der_node* wrapper) noexcept {
  const bytes_view contents = der_contents(wrapper);
  if (contents.size() < 2) return true;
  std::uint32_t length = 0;
  std::uint8_t* inner_contents = nullptr;
  std::uint8_t* next = nullptr;
  if (der_read_header(contents.data() + 1, &contents.back(), &length, &inner_contents, &next) !=
      k_ok) {
    return true;
  }
  zm_der_node inner{};
  inner.identifier = const_cast<std::uint8_t*>(contents.data());
  inner.contents = inner_contents;
  inner.length = length;
  return encoding_size(&inner) == contents.size();
}

// A BIT STRING item, which reads its element's first octet as the count of unused bits.
bool reads_bit_string(zm_der_flags flags) noexcept {
  return (flags & (k_flag_tag_mask | k_flag_explicit)) == k_tag_bit_string;
}

// taken_in_form for a constructed child.
bool constructed_in_form(const zm_der_node* child) noexcept {
  const zm_der_flags flags = child->flags;
  // X.690 8.6.4: the segments of a constructed BIT STRING are BIT STRINGs.
  const zm_der_node* first = child->first_child;
  if (reads_bit_string(flags) && !der_is_absent(first) &&
      (*first->identifier & 0x1Fu) != k_tag_bit_string) {
    return false;
  }
  return (flags & k_flag_explicit) == 0 || !read_as_elements(flags) || holds_one_element(child);
}

// The form checks of one child that took an element; see der_check_fields.
bool taken_in_form(const zm_der_node* child) noexcept {
  const std::uint8_t identifier = *child->identifier;
  if ((identifier & 0x20) != 0) return constructed_in_form(child);
  if (child->length == 0) return true;
  const zm_der_flags flags = child->flags;
  // X.690 8.9.1, 8.14.2: these are constructed. A primitive one would read as holding nothing
  // (a list of revoked certificates, the extensions).
  if (read_as_elements(flags)) return false;
  // X.690 8.8.2: a NULL has no contents. One in an optional element's place reads as absent (as
  // does 00), and what it carried would be dropped.
  if (identifier == 0x00 || identifier == k_tag_null) return false;
  // X.690 8.6.2: at most 7 unused bits, and none without bits.
  if (!reads_bit_string(flags)) return true;
  const std::uint8_t unused = child->contents[0];
  return unused <= 7 && (child->length > 1 || unused == 0);
}

// The end of a node's contents, where its children's elements must end.
const std::uint8_t* contents_end(const zm_der_node* node) noexcept {
  return node->contents + node->length;
}

// One step of the walk over a node's contents: a child that took an element takes the one at
// `at`, in a form its item reads. The position after its element (`at` again for a child that
// took none, a placeholder), or NULL when it fails.
const std::uint8_t* take_element(const std::uint8_t* at, const zm_der_node* child) noexcept {
  if (!occupies_input(child)) return at;
  // Each child takes the next element, with no gap before it: an element that no item took
  // leaves one, or is left over at the end. (A decoded child lies inside its parent's contents.)
  if (child->identifier != at || !taken_in_form(child)) return nullptr;
  return child->identifier + encoding_size(child);
}

}  // namespace

zm_status der_check_fields(const zm_der_node* node) noexcept {
  if (node == nullptr || !occupies_input(node)) return make_status(k_bad_argument);
  const std::uint8_t* at = node->contents;  // the end of what the children before took
  for (const zm_der_node* child = node->first_child; child != nullptr; child = child->next) {
    at = take_element(at, child);
    if (at == nullptr) return make_status(k_der_missing);
  }
  return at == contents_end(node) ? k_ok : make_status(k_der_missing);
}

namespace {

// The element at the start of rest read as the decoder reads it for an item of `flags`, into a
// node on the stack: false when its header does not fit or its identifier is not the item's.
bool read_element(bytes_view rest, zm_der_flags flags, zm_der_node* element) noexcept {
  *element = zm_der_node{};
  element->identifier = const_cast<std::uint8_t*>(rest.data());
  element->flags = flags;
  std::uint8_t* next = nullptr;
  return rest.size() >= 2 && tag_matches(rest[0], flags) &&
         der_read_header(rest.data() + 1, &rest.back(), &element->length, &element->contents,
                         &next) == k_ok;
}

// The fields of one member, checked without nodes: each element inside it is taken, in order and
// in a form it reads, by the next field whose item takes its identifier, an optional or DEFAULT
// field that takes none being passed over; a field that must be there, or an element left over,
// fails.
bool member_fields_taken(const zm_der_node* member, const zm_der_item* fields,
                         std::uint32_t count) noexcept {
  const bytes_view contents = der_contents(member);
  std::size_t taken = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zm_der_flags flags = fields[i].flags;
    zm_der_node field{};
    if (taken < contents.size() && read_element(contents.subspan(taken), flags, &field)) {
      if (take_element(field.identifier, &field) == nullptr) return false;
      taken += encoding_size(&field);
    } else if ((flags & k_flags_optional_or_default) == 0) {
      return false;
    }
  }
  return taken == contents.size();
}

}  // namespace

zm_status der_check_members(const zm_der_node* list, const zm_der_item* items,
                            std::uint32_t count) noexcept {
  if (list == nullptr || !occupies_input(list) || items == nullptr || count == 0) {
    return make_status(k_bad_argument);
  }
  const bytes_view contents = der_contents(list);
  std::size_t taken = 0;
  while (taken < contents.size()) {
    // The member as the decoder would make it, on the stack: its header, and the item's flags.
    zm_der_node member{};
    if (!read_element(contents.subspan(taken), items[0].flags, &member) ||
        take_element(member.identifier, &member) == nullptr ||
        !member_fields_taken(&member, items + 1, count - 1)) {
      return make_status(k_der_missing);
    }
    taken += encoding_size(&member);
  }
  return k_ok;
}

zm_status der_decode_element(zm_parser* parser, zm_der_node* parent, zm_der_node* node,
                             zm_der_flags flags) noexcept {
  if (parser == nullptr || node == nullptr) return make_status(k_bad_argument);
  if (node->length != k_length_undecoded) return k_ok;
  const bytes_view enclosing = enclosing_data(parser, parent);
  // No element is decoded from an identifier at or beyond the end of its enclosing data: such
  // an element is simply not there.
  const std::ptrdiff_t offset = offset_in(enclosing, node->identifier);
  if (offset < 0 || !tag_matches(*node->identifier, flags)) {
    return decode_absent(parser, parent, node, flags);
  }
  return decode_present(parser, parent, node, flags, enclosing, static_cast<std::size_t>(offset));
}

// Walks path like navigate, and where a move finds no link: when it was the last move of its step
// the walk stays put and goes on, otherwise it gives NULL. The result is the node reached when
// the path's last step ended with such a failed move, NULL in every other case; *direction holds
// the direction of the last step taken.
zm_der_node* zm_der_navigate_partial(const zm_der_node* from, zm_der_path path,
                                     std::uint32_t* direction) noexcept {
  const zm_der_node* node = from;
  if (node == nullptr || direction == nullptr) return nullptr;
  bool broke_off = false;
  for (int shift = first_step_shift(path); shift >= 0; shift -= 8) {
    const std::uint32_t step = (path >> shift) & 0xFFu;
    const std::uint32_t count = step & 0x3Fu;
    if (count == 0) continue;
    *direction = step & 0xC0u;
    broke_off = false;
    for (std::uint32_t k = 0; k < count; ++k) {
      const zm_der_node* link = der_follow(node, step);
      if (link == nullptr) {
        if (k + 1 != count) return nullptr;
        broke_off = true;
        break;
      }
      node = link;
    }
  }
  return broke_off ? const_cast<zm_der_node*>(node) : nullptr;
}

zm_status der_match_template(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept {
  if (parser == nullptr || node == nullptr || (items == nullptr && count != 0)) {
    return make_status(k_bad_argument);
  }
  zm_der_node* current = node;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zm_der_item& item = items[i];
    zm_der_node* r = der_navigate(current, item.path);
    if (r == nullptr) {
      std::uint32_t direction = 0;
      zm_der_node* p = zm_der_navigate_partial(current, item.path, &direction);
      if (p == nullptr) return make_status(k_der_path_broken);
      if (direction == k_to_first_child) {
        // A node without a tag number (matched as ANY, or never decoded) may have no children
        // to walk into; the item is skipped.
        if ((current->flags & k_flag_tag_mask) != 0) return make_status(k_der_path_broken);
        current = p;
        continue;
      }
      if (direction != k_to_next || (item.flags & k_flags_optional_or_default) == 0) {
        return make_status(k_der_path_broken);
      }
      if (const zm_status s = append_placeholder(parser, p, item.flags, &current); s != k_ok) {
        return s;
      }
      continue;
    }
    zm_status s = k_ok;
    if ((item.flags & k_flag_sequence_of) != 0) {
      s = der_match_siblings(parser, r, item.nested, item.nested_count);
    } else if (item.nested != nullptr) {
      s = der_match_template(parser, r, item.nested, item.nested_count);
    } else {
      s = decode_with_alternatives(parser, r, items, count, &i);
      if (s == k_ok) i = skip_choice(items, i, count);
    }
    if (s != k_ok) return s;
    current = r;
  }
  return k_ok;
}

namespace {

// match_siblings, with visit(member) after each member's match; its failure ends the walk.
template <class Visit>
zm_status match_members(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                        std::uint32_t count, Visit&& visit) noexcept {
  for (zm_der_node* member = node; member != nullptr; member = member->next) {
    // The first child of an empty SEQUENCE OF or SET OF marks the end of the list: the list has
    // no members, and that node stays behind as an absent one.
    if (member->length == k_length_undecoded &&
        offset_in(enclosing_data(parser, member->parent), member->identifier) < 0) {
      return make_placeholder(parser, member, items[0].flags);
    }
    const std::uint8_t* at = member->identifier;
    if (const zm_status s = der_match_template(parser, member, items, count); s != k_ok) return s;
    if (const zm_status s = visit(member); s != k_ok) return s;
    // A member found absent hands its position on to the next node; matching that one would
    // only repeat the same answer, without end.
    if (member->next != nullptr && member->next->identifier == at && member->identifier != at) {
      return k_ok;
    }
  }
  return k_ok;
}

}  // namespace

zm_status der_match_siblings(zm_parser* parser, zm_der_node* node, const zm_der_item* items,
                             std::uint32_t count) noexcept {
  if (parser == nullptr || node == nullptr || items == nullptr || count == 0) {
    return make_status(k_bad_argument);
  }
  return match_members(parser, node, items, count, [](const zm_der_node*) { return k_ok; });
}

zm_status der_match_list(zm_parser* parser, zm_der_node* list, const zm_der_item* items,
                         std::uint32_t count, der_member_step step, void* context) noexcept {
  if (parser == nullptr || list == nullptr || items == nullptr || count == 0 ||
      list->length == k_length_undecoded) {
    return make_status(k_bad_argument);
  }
  const bytes_view contents = der_contents(list);
  if (contents.empty()) return k_ok;
  // Octets in a list are members, from the first one on: a NULL that holds them, or a primitive
  // list, holds members that nobody would match.
  if (der_is_absent(list) || list->first_child == nullptr) return make_status(k_der_missing);
  const std::uint8_t* at = list->contents;  // the end of what the members before took
  // Each member is checked right after its match, while its nodes are at hand.
  const auto check = [&](zm_der_node* member) -> zm_status {
    if (!occupies_input(member)) return k_ok;
    at = take_element(at, member);
    if (at == nullptr || der_check_fields(member) != k_ok) return make_status(k_der_missing);
    return step != nullptr ? step(context, member) : k_ok;
  };
  if (const zm_status s = match_members(parser, list->first_child, items, count, check);
      s != k_ok) {
    return s;
  }
  return at == contents_end(list) ? k_ok : make_status(k_der_missing);
}

zm_status der_decode(zm_parser* parser, const zm_der_item* items, std::uint32_t count) noexcept {
  if (parser == nullptr || items == nullptr || count == 0 || items[0].path != 0) {
    return make_status(k_bad_argument);
  }
  // An empty input holds no element, not even an absent one to point at.
  if (parser->data == nullptr || parser->length == 0) return make_status(k_der_missing);
  zm_der_node* root = nullptr;
  if (const zm_status s = der_new_node(parser->arena, &root); s != k_ok) return s;
  root->identifier = const_cast<std::uint8_t*>(parser->data);
  parser->root = root;
  if (const zm_status s = der_decode_element(parser, nullptr, root, items[0].flags); s != k_ok) {
    return s;
  }
  return der_match_template(parser, root, items + 1, count - 1);
}

}  // namespace zm

extern "C" ZM_EXPORT zm_status ZM_new_parser(const uint8_t* data, uint32_t length,
                                             uint32_t node_count, uint32_t extra_bytes,
                                             zm_parser** out) noexcept {
  using namespace zm;
  if (data == nullptr || out == nullptr) return make_status(k_bad_argument);
  std::uint32_t block = 0;
  if (!der_first_block_size(node_count, extra_bytes, &block)) return make_status(k_bad_argument);
  auto* parser = make_object<zm_parser>(k_parser_template);
  if (parser == nullptr) return make_status(k_memory_short);
  if (const zm_status s = ZM_freight_container(block, &parser->arena); s != k_ok) {
    release_object<zm_parser>(parser);
    return s;
  }
  parser->data = data;
  parser->length = length;
  *out = parser;
  return k_ok;
}

extern "C" ZM_EXPORT zm_status ZM_release_parser(zm_parser* parser) noexcept {
  using namespace zm;
  if (parser == nullptr) return make_status(k_bad_argument);
  const zm_status s = ZM_release_container(parser->arena);
  release_object<zm_parser>(parser);
  return s;
}
