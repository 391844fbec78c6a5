// QV_TEST_ASAN is defined in a build under AddressSanitizer, whose own memory would count in a
// test that measures what a parse or a process holds: such tests are left out there. g++ says so
// with __SANITIZE_ADDRESS__, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
