#pragma once

#include <dlfcn.h>

namespace zq::test
{
// True in the sanitised build (ZQ_SANITIZE). AddressSanitizer turns
// mlockall and munlockall into no-ops and keeps freed memory in quarantine,
// so tests of memory locking or of memory growth cannot mean anything there.
// Asked of the process, not of the compiler: test code is compiled alike in
// both trees, only the code under test is instrumented.
inline bool underAddressSanitizer()
{
    return dlsym (RTLD_DEFAULT, "__asan_init") != nullptr;
}
} // namespace zq::test
