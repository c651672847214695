/*
 * Keeps the calling thread's affinity mask in one atomic, recorded on request or lazily on first
 * read; 0 in the atomic means nothing is recorded, so a zero mask read back is refused.
 */
#include "platform/ProcessAffinity.h"

#include "platform/ThreadControl.h"

#include <atomic>

namespace zq::platform
{
namespace
{
std::atomic<uint64_t> startupMask { 0 };
} // namespace

bool ProcessAffinity::recordAtStartup() noexcept
{
    uint64_t mask = 0;
    if (! ThreadControl::get().getThreadAffinityMask (pthread_self(), mask) || mask == 0)
        return false;
    startupMask.store (mask);
    return true;
}

uint64_t ProcessAffinity::getStartupMask() noexcept
{
    if (startupMask.load() == 0)
        recordAtStartup();
    return startupMask.load();
}
} // namespace zq::platform
