// The national-PKI identifiers of a subjectAltName: GeneralNames values that openssl wrote from
// configuration sections (tests/data/cmsenc/make.sh, slots in civreg_expected.txt), read both as
// the cut-out extension value and through the certificate object, as the signing component does;
// and hand-made values for what openssl's configuration cannot write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_files.h"
#include "zm/x509/certificate.h"
#include "zm/x509/civreg.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using qv_test::read_file;

std::string data_dir() { return std::string(QV_TEST_DATA_DIR) + "/cmsenc/"; }

std::string hex(const zm_der_node* node) {
  return qv_test::hex(static_cast<const std::uint8_t*>(node->value), node->value_size, {.upper = true});
}

// An input in a heap buffer of exactly its size, so that the sanitizer build sees a read past it;
// the record points into it, so the buffer outlives the record.
struct parsed {
  std::unique_ptr<std::uint8_t[]> der;
  zm::owned<zm_civreg_extension> record;
  zm_status status = 0;
};

parsed parse(const bytes& input) {
  parsed p;
  p.der.reset(new std::uint8_t[input.empty() ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(p.der.get(), input.data(), input.size());
  zm_civreg_extension* record = nullptr;
  p.status = ZM_parse_civreg_extension(p.der.get(), static_cast<std::uint32_t>(input.size()), &record);
  p.record.reset(record);
  if (p.status != 0) {
    EXPECT_EQ(record, nullptr);
  }
  return p;
}

// The eight slots as civreg_expected.txt writes them: hex of the value, or "-".
std::vector<std::string> slots_of(const zm_civreg_extension* record) {
  std::vector<std::string> out;
  for (const zm_der_node* value : record->values) out.push_back(value == nullptr ? "-" : hex(value));
  return out;
}

std::map<std::string, std::vector<std::string>> expected_slots() {
  std::map<std::string, std::vector<std::string>> out;
  std::ifstream in(data_dir() + "civreg_expected.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, slot, value;
    std::getline(fields, name, '|');
    std::getline(fields, slot, '|');
    std::getline(fields, value);
    if (slot != "status") out[name].push_back(value);
  }
  return out;
}

TEST(CivregTest, OpensslSubjectAltNamesFillTheSlots) {
  const auto expected = expected_slots();
  ASSERT_EQ(expected.size(), 6u);
  for (const auto& [name, slots] : expected) {
    SCOPED_TRACE(name);
    // The extension value that openssl cut out.
    parsed direct = parse(read_file(data_dir() + "civreg_" + name + ".san.der"));
    ASSERT_EQ(direct.status, 0);
    EXPECT_EQ(slots_of(direct.record.get()), slots);

    // The same through the certificate, from the node that its getter hands out.
    const bytes cert_der = read_file(data_dir() + "civreg_" + name + ".der");
    zm_certificate* raw = nullptr;
    ASSERT_EQ(ZM_parse_certificate(cert_der.data(), static_cast<std::uint32_t>(cert_der.size()),
                                   &raw),
              0);
    const zm::owned<zm_certificate> certificate(raw);
    zm_der_node* san = nullptr;
    ASSERT_EQ(certificate->get_subject_alt_name(certificate.get(), &san), 0);
    ASSERT_NE(san, nullptr);
    const auto whole = static_cast<std::uint32_t>(san->contents + san->length - san->identifier);
    zm_civreg_extension* record = nullptr;
    ASSERT_EQ(ZM_parse_civreg_extension(san->identifier, whole, &record), 0);
    const zm::owned<zm_civreg_extension> owner(record);
    EXPECT_EQ(slots_of(record), slots);
    // Primitive values point into the caller's DER, and sizes exclude any terminator.
    for (const zm_der_node* value : record->values) {
      if (value == nullptr || value->value_size == 0) continue;
      const auto* p = static_cast<const std::uint8_t*>(value->value);
      EXPECT_GE(p, san->contents);
      EXPECT_LE(p + value->value_size, san->contents + san->length);
    }
  }
}

TEST(CivregTest, ValueOfAnotherTypeFailsTheWholeCall) {
  // otherName 2.16.76.1.3.1 holding an INTEGER: not among the value alternatives.
  parsed p = parse(read_file(data_dir() + "civreg_integer.san.der"));
  EXPECT_EQ(p.status, zm::k_der_missing);
}

// A GeneralNames of one otherName with the given type-id content octets and value element.
bytes other_name(const bytes& oid, const bytes& value) {
  bytes wrapper = {0xA0, static_cast<std::uint8_t>(value.size())};
  wrapper.insert(wrapper.end(), value.begin(), value.end());
  bytes entry = {0x06, static_cast<std::uint8_t>(oid.size())};
  entry.insert(entry.end(), oid.begin(), oid.end());
  entry.insert(entry.end(), wrapper.begin(), wrapper.end());
  entry.insert(entry.begin(), {0xA0, static_cast<std::uint8_t>(entry.size())});
  return entry;
}

bytes general_names(std::initializer_list<bytes> entries) {
  bytes all;
  for (const bytes& e : entries) all.insert(all.end(), e.begin(), e.end());
  all.insert(all.begin(), {0x30, static_cast<std::uint8_t>(all.size())});
  return all;
}

const bytes k_oid_3 = {0x60, 0x4C, 0x01, 0x03, 0x03};  // 2.16.76.1.3.3

TEST(CivregTest, HandMadeValues) {
  // A constructed OCTET STRING of two segments is joined.
  parsed joined =
      parse(general_names({other_name(k_oid_3, {0x24, 0x08, 0x04, 0x02, 'a', 'b', 0x04, 0x02,
                                                'c', 'd'})}));
  ASSERT_EQ(joined.status, 0);
  ASSERT_NE(joined.record->values[2], nullptr);
  EXPECT_EQ(hex(joined.record->values[2]), "61626364");

  // A NULL in place of the value is matched but not collected.
  parsed null_value = parse(general_names({other_name(k_oid_3, {0x05, 0x00})}));
  ASSERT_EQ(null_value.status, 0);
  EXPECT_EQ(null_value.record->values[2], nullptr);

  // An OID whose sub-identifier runs past 32 bits is held at an arc no identifier has.
  parsed wide = parse(general_names(
      {other_name({0x60, 0x4C, 0x01, 0x03, 0x90, 0x80, 0x80, 0x80, 0x03}, {0x04, 0x01, 'x'})}));
  ASSERT_EQ(wide.status, 0);
  for (const zm_der_node* value : wide.record->values) EXPECT_EQ(value, nullptr);
}

// The value of an otherName is read only under 2.16.76.1.3; another type-id's value may be of any
// type (civreg_structured: a permanentIdentifier SEQUENCE and an INTEGER beside an identifier).
// Under the arc, a value that is no string still fails the call.
TEST(CivregTest, ValuesOutsideTheArcAreNotDecoded) {
  const bytes k_permanent_identifier = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x08, 0x04};
  const bytes k_outside = {0x2A, 0x03, 0x04, 0x05, 0x06};                 // 1.2.3.4.5.6
  const bytes k_oid_9 = {0x60, 0x4C, 0x01, 0x03, 0x09};                   // 2.16.76.1.3.9
  const bytes k_arc_itself = {0x60, 0x4C, 0x01, 0x03};                    // 2.16.76.1.3
  const bytes k_sequence = {0x30, 0x05, 0x0C, 0x03, '1', '2', '3'};
  const bytes k_integer = {0x02, 0x01, 0x05};
  const bytes k_identifier = other_name(k_oid_3, {0x13, 0x02, '4', '2'});
  const struct {
    const char* what;
    bytes der;
    zm_status status;
  } cases[] = {
      {"permanentIdentifier before an identifier",
       general_names({other_name(k_permanent_identifier, k_sequence), k_identifier}), 0},
      {"an INTEGER after an identifier",
       general_names({k_identifier, other_name(k_outside, k_integer)}), 0},
      {"a constructed value of a context tag",
       general_names({other_name(k_outside, {0xA5, 0x03, 0x02, 0x01, 0x00}), k_identifier}), 0},
      {"a SEQUENCE under 2.16.76.1.3.3", general_names({other_name(k_oid_3, k_sequence)}),
       zm::k_der_missing},
      {"an INTEGER under 2.16.76.1.3.9", general_names({k_identifier, other_name(k_oid_9, k_integer)}),
       zm::k_der_missing},
      {"an INTEGER at 2.16.76.1.3 itself", general_names({other_name(k_arc_itself, k_integer)}),
       zm::k_der_missing},
      {"an otherName outside the arc still needs its value",
       general_names({k_identifier, other_name(k_outside, {})}), zm::k_der_missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parsed p = parse(c.der);
    ASSERT_EQ(p.status & 0xFFFF, c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(slots_of(p.record.get()),
              (std::vector<std::string>{"-", "-", "3432", "-", "-", "-", "-", "-"}));
  }
}

TEST(CivregTest, MalformedInputIsRefusedWithoutARecord) {
  const struct {
    const char* what;
    bytes der;
    zm_status status;
  } cases[] = {
      {"empty input", {}, zm::k_der_missing},
      {"not a SEQUENCE", {0x31, 0x00}, zm::k_der_missing},
      {"empty GeneralNames", {0x30, 0x00}, zm::k_der_missing},
      {"length past the end", {0x30, 0x05, 0xA0, 0x03}, zm::k_der_no_length},
      {"otherName without its inner value", general_names({other_name(k_oid_3, {})}),
       zm::k_der_missing},
      {"otherName without a value wrapper",
       {0x30, 0x09, 0xA0, 0x07, 0x06, 0x05, 0x60, 0x4C, 0x01, 0x03, 0x03},
       zm::k_der_path_broken},
      {"type-id not an OID", general_names({other_name({}, {0x04, 0x00})}), zm::k_der_wrong_type},
      {"GeneralName tagged [9]", {0x30, 0x04, 0x89, 0x02, 0x01, 0x02}, zm::k_der_missing},
      {"a good entry, then a bad one",
       general_names({other_name(k_oid_3, {0x04, 0x01, 'x'}), other_name(k_oid_3, {})}),
       zm::k_der_missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parsed p = parse(c.der);
    EXPECT_EQ(p.status & 0xFFFF, c.status);
  }
  zm_civreg_extension* record = nullptr;
  EXPECT_EQ(ZM_parse_civreg_extension(nullptr, 4, &record), zm::k_bad_argument);
  EXPECT_EQ(record, nullptr);
  ZM_release_civreg_extension(nullptr);
}

}  // namespace

namespace {

TEST(CivregTest, LaterEntryOfATypeReplacesTheEarlier) {
  // leaf_othername.der: 2.16.76.1.3.1 twice (the second last), .8 as UTF8String, and an
  // otherName outside the arc.
  const bytes cert_der = read_file(std::string(QV_TEST_DATA_DIR) + "/certs/leaf_othername.der");
  zm_certificate* raw = nullptr;
  ASSERT_EQ(ZM_parse_certificate(cert_der.data(), static_cast<std::uint32_t>(cert_der.size()), &raw),
            0);
  const zm::owned<zm_certificate> certificate(raw);
  zm_der_node* san = nullptr;
  ASSERT_EQ(certificate->get_subject_alt_name(certificate.get(), &san), 0);
  const auto whole = static_cast<std::uint32_t>(san->contents + san->length - san->identifier);
  zm_civreg_extension* record = nullptr;
  ASSERT_EQ(ZM_parse_civreg_extension(san->identifier, whole, &record), 0);
  const zm::owned<zm_civreg_extension> owner(record);
  ASSERT_NE(record->values[0], nullptr);
  const std::string last = "311219991112223334500000000000000000000000001SSP-SP";
  EXPECT_EQ(std::string(static_cast<const char*>(record->values[0]->value),
                        record->values[0]->value_size),
            last);
  ASSERT_NE(record->values[1], nullptr);
  EXPECT_EQ(hex(record->values[1]), "4D415249412044412053494C5641");  // PrintableString
  EXPECT_EQ(record->values[7], nullptr);                                // UTF8String
}

}  // namespace
