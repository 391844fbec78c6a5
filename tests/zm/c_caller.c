// A C caller of the library: this file is C, compiled as C11 with pedantic errors and the
// build's warnings as errors (tests/CMakeLists.txt), so zm/zm.h and every exported half it
// includes must be C, and nothing of C++ (noexcept, namespaces, constexpr) may reach it. Its
// tables and its run are compared with the C++ view in exported_interface_test.cpp.
#include "tests/zm/c_caller.h"

#include <string.h>
#include <time.h>

#include "zm/zm.h"

#define QV_LAYOUT_ROW(type) {#type, sizeof(type), _Alignof(type)},
const c_caller_layout c_caller_layouts[] = {QV_ZM_STRUCTURES(QV_LAYOUT_ROW)};
const size_t c_caller_layout_count = sizeof c_caller_layouts / sizeof c_caller_layouts[0];

// Each address is a relocation in this table, so a function that the library defines under
// another name than C's (without C linkage) leaves the test program unlinked.
#define QV_FUNCTION_ROW(function) {#function, (c_caller_function)function},
const c_caller_named_function c_caller_functions[] = {QV_ZM_FUNCTIONS(QV_FUNCTION_ROW)};
const size_t c_caller_function_count = sizeof c_caller_functions / sizeof c_caller_functions[0];

static const char* mutex_steps(void) {
  zm_mutex* mutex = NULL;
  if (ZM_create_mutex(&mutex) != ZM_OK) return "ZM_create_mutex";
  const zm_status locked = mutex->lock(mutex);
  const zm_status unlocked = mutex->unlock(mutex);
  if (ZM_release_mutex(mutex) != ZM_OK) return "ZM_release_mutex";
  if (locked != ZM_OK || unlocked != ZM_OK) return "lock and unlock";
  if (ZM_release_mutex(NULL) != ZM_BAD_ARGUMENT) return "ZM_release_mutex(NULL) is ZM_BAD_ARGUMENT";
  return NULL;
}

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
static const uint8_t k_sha256_abc[32] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

static const char* digest_of_abc(zm_hash* hash) {
  if (hash->init(hash, ZM_NO_MECHANISM) != ZM_UNSUPPORTED_MECHANISM) {
    return "init with ZM_NO_MECHANISM is ZM_UNSUPPORTED_MECHANISM";
  }
  if (hash->init(hash, ZM_CKM_SHA256) != ZM_OK) return "init with ZM_CKM_SHA256";
  const uint8_t abc[] = {'a', 'b', 'c'};
  if (hash->update(hash, abc, sizeof abc) != ZM_OK) return "update";
  uint8_t digest[64];
  uint32_t length = sizeof digest;
  if (hash->final(hash, digest, &length) != ZM_OK) return "final";
  if (length != sizeof k_sha256_abc || memcmp(digest, k_sha256_abc, length) != 0) {
    return "the SHA-256 of abc";
  }
  if (hash->mechanism != ZM_NO_MECHANISM) return "an idle digest holds ZM_NO_MECHANISM";
  return NULL;
}

static const char* digest_steps(void) {
  zm_hash* hash = NULL;
  if (ZM_new_hash(&hash) != ZM_OK) return "ZM_new_hash";
  const char* failed = digest_of_abc(hash);
  ZM_release_hash(hash);
  return failed;
}

// SEQUENCE { INTEGER 5, OCTET STRING OPTIONAL }, the OCTET STRING left out.
static const uint8_t k_sequence_der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
static const zm_der_item k_sequence_items[] = {
    {0, 0x10 | ZM_FLAG_CONSTRUCTED, NULL, 0},
    {0x41, 0x02 | ZM_FLAG_MORE, NULL, 0},
    {0x81, 0x04 | ZM_FLAG_OPTIONAL, NULL, 0},
};

static const char* decoded_sequence(zm_parser* parser) {
  const uint32_t count = sizeof k_sequence_items / sizeof k_sequence_items[0];
  if (parser->decode(parser, k_sequence_items, count) != ZM_OK) return "decode";
  zm_der_node* integer = parser->navigate(parser->root, 0x41);
  if (integer == NULL || parser->get_integer(parser, integer) != ZM_OK) return "get_integer";
  if (*(const uint32_t*)integer->value != 5) return "the INTEGER is 5";
  const zm_der_node* octets = parser->navigate(parser->root, 0x4181);
  if (octets == NULL || octets->identifier[0] != 0x00) return "the OCTET STRING is absent";
  if (ZM_asn_get_tag(ZM_FLAG_CONTEXT | ZM_FLAG_EXPLICIT | ZM_FLAG_CONSTRUCTED) != 0xA0) {
    return "ZM_asn_get_tag of [0] EXPLICIT";
  }
  return NULL;
}

static const char* template_steps(void) {
  zm_parser* parser = NULL;
  if (ZM_new_parser(k_sequence_der, sizeof k_sequence_der, 4, 64, &parser) != ZM_OK) {
    return "ZM_new_parser";
  }
  const char* failed = decoded_sequence(parser);
  if (ZM_release_parser(parser) != ZM_OK && failed == NULL) failed = "ZM_release_parser";
  return failed;
}

static const char* certificate_steps(const uint8_t* der, uint32_t length) {
  zm_certificate* certificate = NULL;
  if (ZM_parse_certificate(der, length, &certificate) != ZM_OK) return "ZM_parse_certificate";
  const bool own_subject = certificate->subject_equals(certificate, certificate->subject);
  struct tm year_1900;  // 1900-01-01 00:00:00, before any certificate
  memset(&year_1900, 0, sizeof year_1900);
  year_1900.tm_mday = 1;
  const zm_status validity = certificate->check_validity(certificate, &year_1900);
  ZM_release_certificate(certificate);
  if (!own_subject) return "subject_equals of the certificate's own subject";
  if (validity != ZM_CERT_NOT_YET_VALID) return "check_validity in 1900 is ZM_CERT_NOT_YET_VALID";
  return NULL;
}

const char* c_caller_run(const uint8_t* certificate, uint32_t certificate_length) {
  const char* failed = mutex_steps();
  if (failed == NULL) failed = digest_steps();
  if (failed == NULL) failed = template_steps();
  if (failed == NULL) failed = certificate_steps(certificate, certificate_length);
  return failed;
}
