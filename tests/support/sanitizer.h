// Whether this test program runs under AddressSanitizer, whose runtime owns
// malloc and takes SIGSEGV and SIGABRT itself, so some tests cannot run there.
#pragma once

namespace varnel::testing {

constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace varnel::testing
