#pragma once

namespace zq::test
{
// True in the sanitised build (ZQ_SANITIZE). AddressSanitizer turns
// mlockall and munlockall into no-ops and keeps freed memory in quarantine,
// so tests of memory locking or of memory growth cannot mean anything there.
constexpr bool underAddressSanitizer =
   #if defined(__SANITIZE_ADDRESS__)
    true;
   #else
    false;
   #endif
} // namespace zq::test
