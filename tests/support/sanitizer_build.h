// ZU_TEST_ASAN is defined in the builds that run under AddressSanitizer,
// which owns malloc there, for a test that must tell the builds apart. To
// count or fail allocations use AllocationProbe, which works in both.
#ifndef ZU_TESTS_SANITIZER_BUILD_H
#define ZU_TESTS_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__)
#define ZU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_TEST_ASAN 1
#endif
#endif

#endif
