// Template decoding: tag matching, placeholders, CHOICE, SEQUENCE OF, explicit tags, paths.
#include <gtest/gtest.h>

#include "der_test_util.h"
#include "zm/der/der_parser.h"

namespace {

using namespace zm;

using der_test::bytes;
using der_test::exact_parser;

// Each item's path is relative to the node the previous item reached, so this reads as the
// SEQUENCE itself, its first child, then that child's next sibling. The template path 0x4181 used
// below is those two moves taken from the root.
constexpr zm_der_item k_alg_id[] = {
    der_item(k_path_here, k_sequence_more), der_item(k_path_first_child, k_oid_more),
    der_item(k_path_next, k_any_optional),  // parameters: OPTIONAL ANY
};

// A whole element, identifier and length octet included (2 + 9 = 11 octets), so it can be spliced
// into a SEQUENCE as it is.
const bytes k_sha256_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// Wraps contents in one identifier octet and one length octet. The contents must stay under 128
// octets, because a length octet with its top bit set announces the long form. The tag is a
// parameter so that 0xA0 wrappers can be built too.
bytes seq(std::uint8_t tag, const bytes& contents) {
  bytes out = {tag, static_cast<std::uint8_t>(contents.size())};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
// Takes `a` by value, so appending leaves a shared constant such as k_sha256_oid unchanged.
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DerDecode, AlgorithmIdentifierParameters) {
  {
    exact_parser p(seq(0x30, cat(k_sha256_oid, {0x05, 0x00})));
    ASSERT_EQ(p.decode(k_alg_id, 3), 0);
    zm_der_node* params = p.at(0x4181);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(*params->identifier, 0x05);
    EXPECT_EQ(params->length, 0u);
    // A NULL that is in the input also reads as absent, so der_is_absent alone cannot tell it from
    // a left-out element. The identifier can: 0x05 here, 0x00 for the placeholder in the next
    // block.
    EXPECT_TRUE(zm::der_is_absent(params));
  }
  {
    exact_parser p(seq(0x30, k_sha256_oid));
    ASSERT_EQ(p.decode(k_alg_id, 3), 0);
    zm_der_node* params = p.at(0x4181);
    ASSERT_NE(params, nullptr);  // a placeholder appended after the OID node
    // A placeholder's identifier is a readable 0x00 octet, not a null pointer, so code may
    // dereference it without checking first. Its contents pointer is null.
    EXPECT_EQ(*params->identifier, 0x00);
    EXPECT_EQ(params->length, 0u);
    EXPECT_EQ(params->contents, nullptr);
    // The placeholder carries flags even though no element was matched; the SEQUENCE case below
    // ends with the same value plus 0x20.
    EXPECT_EQ(params->flags, 0x14000u);
    EXPECT_EQ(params->previous, p.at(0x41));
  }
  {
    exact_parser p(seq(0x30, cat(k_sha256_oid, seq(0x30, {0x02, 0x01, 0x01}))));
    ASSERT_EQ(p.decode(k_alg_id, 3), 0);
    zm_der_node* params = p.at(0x4181);
    EXPECT_EQ(*params->identifier, 0x30);
    EXPECT_EQ(params->length, 3u);
    // The 0x20 is the constructed bit of identifier 0x30. The tag number 0x10 is not copied into
    // the flags of a node matched as ANY.
    EXPECT_EQ(params->flags, 0x14000u | 0x20u);
  }
}

// SEQUENCE { [0] EXPLICIT INTEGER DEFAULT, INTEGER }: a version 1 certificate has no [0].
constexpr zm_der_item k_versioned[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_explicit0_integer_default_more),
    der_item(k_path_next, k_tag_integer),
};

// The input is 30 03 02 01 07. The [0] item meets identifier 0x02, gets a placeholder at 0x41, and
// the same octets are then offered to the INTEGER item.
TEST(DerDecode, OptionalElementOfAnotherTagLeavesItsPlaceToTheNext) {
  exact_parser p(seq(0x30, {0x02, 0x01, 0x07}));
  ASSERT_EQ(p.decode(k_versioned, 3), 0);
  zm_der_node* version = p.at(0x41);
  EXPECT_TRUE(zm::der_is_absent(version));
  EXPECT_EQ(version->length, 0u);
  zm_der_node* serial = p.at(0x4181);
  ASSERT_NE(serial, nullptr);
  // Offsets 0 and 1 hold the outer header, so offset 2 is the very element the [0] item turned
  // down: it was neither skipped nor consumed.
  EXPECT_EQ(serial->identifier, p.data() + 2);
  EXPECT_EQ(serial->length, 1u);
  EXPECT_EQ(serial->contents[0], 7);

  // The contents are A0 03 02 01 02 (5 octets) and 02 01 07 (3 octets). Decoding succeeds only if
  // the third item's "next" starts from the wrapper, since the INTEGER inside it has no sibling.
  exact_parser v3(seq(0x30, cat(seq(0xA0, {0x02, 0x01, 0x02}), {0x02, 0x01, 0x07})));
  ASSERT_EQ(v3.decode(k_versioned, 3), 0);
  zm_der_node* wrapper = v3.at(0x41);
  EXPECT_EQ(wrapper->flags, 0x6A022u);  // explicit, constructed already in the item
  // Path 0x42 is two first-child moves, root to wrapper to INTEGER. No template item names the
  // inner node; the explicit item alone produces it.
  zm_der_node* inner = v3.at(0x42);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->length, 1u);  // the inner INTEGER is decoded too
  EXPECT_EQ(inner->flags, 0x02u);
}

TEST(DerDecode, TagMatching) {
  static constexpr zm_der_item integer[] = {der_item(k_path_here, k_tag_integer)};
  {
    exact_parser p({0x01, 0x01, 0xFF});
    EXPECT_EQ(p.decode(integer, 1), k_der_missing);
  }
  {
    // Only the tag number is compared for universal items: a [2] primitive matches INTEGER.
    exact_parser p({0x82, 0x01, 0x05});
    EXPECT_EQ(p.decode(integer, 1), 0);
  }
  {
    static constexpr zm_der_item any[] = {der_item(k_path_here, k_any)};
    exact_parser p({0x0C, 0x01, 'a'});
    EXPECT_EQ(p.decode(any, 1), 0);
  }
  {
    // For a context-specific item the class counts as well as the number, so 0x83 matches and 0x03
    // does not, unlike the universal item above.
    static constexpr zm_der_item ctx3[] = {der_item(k_path_here, k_implicit3_bit_string)};
    exact_parser p({0x83, 0x01, 0x05});
    EXPECT_EQ(p.decode(ctx3, 1), 0);
    exact_parser q({0x03, 0x01, 0x05});  // universal 3 is not [3]
    EXPECT_EQ(q.decode(ctx3, 1), k_der_missing);
  }
}

// Both alternatives use k_path_here because they are tried in turn on one node; a "next" in the
// second would move on to another element.
constexpr zm_der_item k_time[] = {
    der_item(k_path_here, k_choice_utc_time_more),
    der_item(k_path_here, k_choice_last_generalized_time_more),
};
constexpr zm_der_item k_time_in_seq[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_choice, k_time),
};

TEST(DerDecode, ChoiceOfTimes) {
  const bytes gen = {0x18, 0x0F, '2', '0', '4', '9', '1', '2', '3',
                     '1',  '2',  '3', '5', '9', '5', '9', 'Z'};
  exact_parser p(seq(0x30, gen));
  ASSERT_EQ(p.decode(k_time_in_seq, 2), 0);
  // The node ends up with the flags of the alternative that matched. The low five bits tell which
  // it was: 0x18 (24) for GeneralizedTime here, 0x17 (23) for UTCTime below.
  EXPECT_EQ(p.at(0x41)->flags, 0x1C0018u);

  exact_parser q(
      seq(0x30, {0x17, 0x0D, '1', '9', '1', '0', '0', '3', '1', '2', '0', '0', '0', '0', 'Z'}));
  ASSERT_EQ(q.decode(k_time_in_seq, 2), 0);
  EXPECT_EQ(q.at(0x41)->flags, 0x140017u);

  // An INTEGER fits neither alternative, and a CHOICE without a match is an error, not a
  // placeholder.
  exact_parser bad(seq(0x30, {0x02, 0x01, 0x01}));
  EXPECT_EQ(bad.decode(k_time_in_seq, 2), k_der_missing);

  // Alternatives inline in the outer template: the rest of the CHOICE is skipped.
  static constexpr zm_der_item inline_choice[] = {
      der_item(k_path_here, k_tag_sequence),
      der_item(k_path_first_child, k_choice_utc_time_more),
      der_item(k_path_here, k_choice_last_generalized_time_more),
      der_item(k_path_next, k_tag_integer),
  };
  // The GeneralizedTime fails the first alternative and matches the second, still on the same
  // node. The INTEGER item then moves one sibling on and finds the 9.
  exact_parser r(seq(0x30, cat(gen, {0x02, 0x01, 0x09})));
  ASSERT_EQ(r.decode(inline_choice, 4), 0);
  EXPECT_EQ(r.at(0x4181)->contents[0], 9);
}

// The item matches one member in place. Its "more" flag is what provides a sibling node for the
// next member, as the second template in the SequenceOf test shows by leaving it out.
constexpr zm_der_item k_member[] = {der_item(k_path_here, k_integer_more)};
constexpr zm_der_item k_seq_of_ints[] = {
    der_item(k_path_here, k_tag_sequence),
    der_item(k_path_first_child, k_sequence_of, k_member),
};

TEST(DerDecode, SequenceOf) {
  exact_parser p(seq(0x30, {0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}));
  ASSERT_EQ(p.decode(k_seq_of_ints, 2), 0);
  int n = 0;
  // The values 1, 2, 3 check the order, and the final count checks that the last member's "more"
  // flag adds no extra node once the contents run out.
  for (zm_der_node* m = p.at(0x41); m != nullptr; m = m->next, ++n) {
    ASSERT_EQ(m->length, 1u);
    EXPECT_EQ(m->contents[0], n + 1);
  }
  EXPECT_EQ(n, 3);

  // Without "another element follows" on the member item only the first member is decoded.
  static constexpr zm_der_item lone[] = {der_item(k_path_here, k_tag_integer)};
  static constexpr zm_der_item seq_of_lone[] = {der_item(k_path_here, k_tag_sequence),
                                                der_item(k_path_first_child, k_sequence_of, lone)};
  exact_parser q(seq(0x30, {0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
  ASSERT_EQ(q.decode(seq_of_lone, 2), 0);
  EXPECT_EQ(q.at(0x41)->next, nullptr);

  // A member of another tag fails the list.
  exact_parser r(seq(0x30, {0x02, 0x01, 0x01, 0x01, 0x01, 0x00}));
  EXPECT_EQ(r.decode(k_seq_of_ints, 2), k_der_missing);
}

TEST(DerDecode, EmptySequenceOfHasNoMembers) {
  for (const std::uint8_t tag : std::initializer_list<std::uint8_t>{0x30, 0x31}) {
    exact_parser p({tag, 0x00});
    // k_any for the outer element lets one template accept both SEQUENCE (0x30) and SET (0x31).
    static constexpr zm_der_item any_list[] = {
        der_item(k_path_here, k_any), der_item(k_path_first_child, k_sequence_of, k_member)};
    ASSERT_EQ(p.decode(any_list, 2), 0);
    zm_der_node* first = p.at(0x41);
    ASSERT_NE(first, nullptr);  // the first child exists, and reads as absent
    EXPECT_EQ(*first->identifier, 0x00);
    EXPECT_TRUE(zm::der_is_absent(first));
    EXPECT_EQ(first->length, 0u);
    EXPECT_EQ(first->next, nullptr);
  }
}

TEST(DerDecode, EmptyConstructedElementHasNoChildToDecode) {
  // SEQUENCE { SEQUENCE {} , INTEGER }: the inner first child must not be read from the INTEGER.
  static constexpr zm_der_item mandatory_child[] = {der_item(k_path_here, k_tag_sequence),
                                                    der_item(k_path_first_child, k_sequence_more),
                                                    der_item(k_path_first_child, k_tag_integer)};
  // The input is 30 05 30 00 02 01 05. The INTEGER starts exactly where the empty inner SEQUENCE
  // ends, so only the inner length of 0 keeps it from being taken for a child.
  exact_parser p(seq(0x30, {0x30, 0x00, 0x02, 0x01, 0x05}));
  EXPECT_EQ(p.decode(mandatory_child, 3), k_der_missing);

  static constexpr zm_der_item optional_child[] = {
      der_item(k_path_here, k_tag_sequence), der_item(k_path_first_child, k_sequence_more),
      der_item(k_path_first_child, k_integer_optional),
      der_item(k_path_parent_next, k_tag_integer)};
  // With the child optional, a placeholder fills 0x42. The last item goes from there up to the
  // inner SEQUENCE and on to its sibling, so the placeholder must be linked to its parent for this
  // path to work.
  exact_parser q(seq(0x30, {0x30, 0x00, 0x02, 0x01, 0x05}));
  ASSERT_EQ(q.decode(optional_child, 4), 0);
  EXPECT_TRUE(zm::der_is_absent(q.at(0x42)));
  EXPECT_EQ(q.at(0x4181)->contents[0], 5);
}

TEST(DerDecode, ExplicitAndAnyWrappers) {
  static constexpr zm_der_item explicit_octets[] = {
      der_item(k_path_here, k_tag_sequence),
      der_item(k_path_first_child, k_explicit0_octet_string_optional)};
  exact_parser p(seq(0x30, seq(0xA0, {0x04, 0x02, 0xAA, 0xBB})));
  ASSERT_EQ(p.decode(explicit_octets, 2), 0);
  EXPECT_EQ(p.at(0x42)->length, 2u);

  // ContentInfo's [0] ANY: the wrapper is decoded, its inner element is left for later.
  static constexpr zm_der_item content_info[] = {der_item(k_path_here, k_tag_sequence),
                                                 der_item(k_path_first_child, k_oid_more),
                                                 der_item(k_path_next, k_explicit0_any)};
  const bytes inner = seq(0x30, {0x02, 0x01, 0x03});
  exact_parser q(seq(0x30, cat({0x06, 0x01, 0x2A}, seq(0xA0, inner))));
  ASSERT_EQ(q.decode(content_info, 3), 0);
  // Path 0x418141 is first child (the OID), next (the [0] wrapper), first child. The node exists,
  // but its length still holds the undecoded marker, which a real length of 0 could not be
  // confused with.
  zm_der_node* later = q.at(0x418141);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->length, 0xFFFFFFFFu);
  static constexpr zm_der_item inner_template[] = {der_item(k_path_here, k_tag_sequence),
                                                   der_item(k_path_first_child, k_tag_integer)};
  // Decoding resumes at the node left open. Paths in this second template are relative to that
  // node, not to the parser's root.
  ASSERT_EQ(q->match_template(q.get(), later, inner_template, 2), 0);
  EXPECT_EQ(q->navigate(later, 0x41)->contents[0], 3);

  // Walking into a node matched as ANY that has no child skips the item.
  static constexpr zm_der_item skip[] = {der_item(k_path_here, k_any),
                                         der_item(k_path_first_child, k_tag_integer)};
  // The mandatory child item is passed over only because its parent was matched as ANY; the same
  // step into a node matched as INTEGER fails in the next test.
  exact_parser r({0x04, 0x01, 0x00});
  EXPECT_EQ(r.decode(skip, 2), 0);
}

TEST(DerDecode, PathsPastTheLastElement) {
  static constexpr zm_der_item mandatory[] = {der_item(k_path_here, k_tag_sequence),
                                              der_item(k_path_first_child, k_integer_more),
                                              der_item(k_path_next, k_tag_integer)};
  static constexpr zm_der_item optional[] = {der_item(k_path_here, k_tag_sequence),
                                             der_item(k_path_first_child, k_integer_more),
                                             der_item(k_path_next, k_integer_optional)};
  exact_parser p(seq(0x30, {0x02, 0x01, 0x01}));
  // k_der_path_broken means the path led to no node at all, while k_der_missing is returned where
  // an element was expected in place but did not match or was not there.
  EXPECT_EQ(p.decode(mandatory, 3), k_der_path_broken);
  exact_parser q(seq(0x30, {0x02, 0x01, 0x01}));
  ASSERT_EQ(q.decode(optional, 3), 0);
  EXPECT_TRUE(zm::der_is_absent(q.at(0x4181)));

  static constexpr zm_der_item into_integer[] = {der_item(k_path_here, k_tag_integer),
                                                 der_item(k_path_first_child, k_tag_integer)};
  exact_parser r({0x02, 0x01, 0x01});
  EXPECT_EQ(r.decode(into_integer, 2), k_der_path_broken);
}

TEST(DerDecode, WholeInputEdges) {
  static constexpr zm_der_item one[] = {der_item(k_path_here, k_tag_sequence)};
  exact_parser empty_seq({0x30, 0x00});
  EXPECT_EQ(empty_seq.decode(one, 1), 0);
  EXPECT_EQ(empty_seq->root->length, 0u);

  exact_parser lone_identifier({0x30});
  // An identifier with no length octet after it is a length error, whereas empty input below has
  // no element to start with and counts as missing.
  EXPECT_EQ(lone_identifier.decode(one, 1), k_der_no_length);

  exact_parser nothing(bytes{});
  EXPECT_EQ(nothing.decode(one, 1), k_der_missing);

  exact_parser ok({0x30, 0x00});
  EXPECT_EQ(ok.decode(one, 0), k_bad_argument);
  EXPECT_EQ(ok.decode(nullptr, 1), k_bad_argument);
  // The first item has no earlier node to move from, so any path but k_path_here is refused as a
  // bad argument before the input matters.
  static constexpr zm_der_item bad_path[] = {der_item(k_path_first_child, k_tag_sequence)};
  EXPECT_EQ(ok.decode(bad_path, 1), k_bad_argument);

  zm_parser* parser = nullptr;
  EXPECT_EQ(ZM_new_parser(nullptr, 4, 1, 1, &parser), k_bad_argument);
  EXPECT_EQ(ZM_release_parser(nullptr), k_bad_argument);
}

TEST(DerDecode, OperationSlotsInOrder) {
  exact_parser p({0x30, 0x00});
  EXPECT_EQ(p->new_node, &zm::der_new_node);
  EXPECT_EQ(p->navigate, &zm::der_navigate);
  EXPECT_EQ(p->read_header, &zm::der_read_header);
  EXPECT_EQ(p->decode, &zm::der_decode);
  EXPECT_EQ(p->match_siblings, &zm::der_match_siblings);
  // A distance of 21 pointers makes get_time the 22nd slot counted from new_node, so adding or
  // removing a slot between them fails here.
  EXPECT_EQ(offsetof(zm_parser, get_time) - offsetof(zm_parser, new_node), 21 * sizeof(void (*)()));
}

TEST(DerDecode, OptionalSetOfMembersStop) {
  // A member item that may be absent would hand the same element on for ever; the list stops.
  static constexpr zm_der_item maybe[] = {
      der_item(k_path_here, k_tag_integer | k_flag_more | k_flag_optional)};
  static constexpr zm_der_item list[] = {der_item(k_path_here, k_tag_sequence),
                                         der_item(k_path_first_child, k_sequence_of, maybe)};
  // The BOOLEAN does not match the optional INTEGER member, yet the decode succeeds; with the
  // mandatory member of k_seq_of_ints a wrong tag fails the list with k_der_missing.
  exact_parser p(seq(0x30, {0x01, 0x01, 0x00}));
  EXPECT_EQ(p.decode(list, 2), 0);
}

}  // namespace
