#pragma once

#include "platform/OsResult.h"

namespace zq::platform
{
// Keeps the machine from suspending (and from suspending on idle) while it
// is held: the session manager's (systemd-logind's) blocking inhibitor lock,
// taken over the system bus. The lock is a file descriptor the session
// manager hands out; it holds as long as the descriptor stays open, and also
// ends with the process.
//
// Taking the lock is a bus round trip of at most about two SystemBus
// time-outs: message thread only.
class SleepInhibitor
{
public:
    SleepInhibitor() = default;
    ~SleepInhibitor() { release(); }

    // Takes the lock for who (the program's name) with why as the reason the
    // session manager shows. Taking it while held keeps the one already held.
    OsResult acquire (const char* who, const char* why) noexcept;

    // Lets the machine sleep again.
    void release() noexcept;

    bool isHeld() const noexcept { return lockDescriptor >= 0; }

    static constexpr const char* what = "sleep:idle";
    static constexpr const char* mode = "block";

    SleepInhibitor (const SleepInhibitor&) = delete;
    SleepInhibitor& operator= (const SleepInhibitor&) = delete;

private:
    int lockDescriptor = -1;
};
} // namespace zq::platform
