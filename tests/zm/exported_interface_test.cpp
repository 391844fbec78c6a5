// zm/zm.h alone: it compiles on its own, it declares what callers use, and none of the library's
// internal helpers come with it: each probe below redeclares a helper's name in its own scope as
// something else, which would not compile had zm.h declared it.
#include "zm/zm.h"

#include <gtest/gtest.h>

// A function or variable of the same name as an int is an error; so is a second definition of a
// class, and a class of the name of a template or an alias.
namespace zm {
extern int make_status;  // status helpers
extern int write_out;
extern int guarded;
extern int internal_failure;
struct owned;  // owners and their traits
struct release;
struct secret_bytes;  // the secret container
extern int der_item;  // the template spelling and the flags
extern int k_flag_more;
extern int k_sequence_more;
extern int der_contents;  // the bounded view
struct der_view {};
extern int der_is_absent;  // decoder internals
extern int der_decode;
}  // namespace zm
extern int zm_x509_parse_spki;  // the x509 and keys layers' shared steps
extern int zm_new_owned_parser;
extern int zm_x509_find_extension;
extern int zm_name_parse;
extern int zm_rsa_read_integer;
extern int zm_rsa_put_bignum;
extern int zm_extension_items;
extern int zm_spki_items;

namespace {

TEST(ExportedInterface, CarriesTheExportedCallsAndValues) {
  EXPECT_NE(&ZM_parse_certificate, nullptr);
  EXPECT_NE(&ZM_new_parser, nullptr);
  EXPECT_NE(&ZMIX_pubkey_parser, nullptr);
  EXPECT_EQ(zm::k_der_missing, 0x414);
  EXPECT_EQ(zm::k_ckm_sha256, 0x250u);
}

}  // namespace
