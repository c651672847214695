#pragma once

#include "platform/OsResult.h"
#include "platform/Replaceable.h"
#include "platform/SleepInhibitor.h"

#include <cstdint>

namespace zq::platform
{
// Process-wide settings for real-time work: priority class, sleep
// prevention, power throttling, timer resolution and error mode, set from
// the message thread. Each call reports exactly what it achieved; where this system has no such facility
// the stand-in does nothing and says so (notSupportedError).
//
// The system behaviour is in the virtual functions; tests swap in a fake
// through ScopedReplacement to see branches this machine never takes.
class ProcessControl : public Replaceable<ProcessControl>
{
public:
    // The priority classes in the numbering the diagnostic lines print.
    enum PriorityClass : uint32_t
    {
        idle = 0x40,
        belowNormal = 0x4000,
        normal = 0x20,
        aboveNormal = 0x8000,
        high = 0x80,
        realtime = 0x100
    };

    struct SleepBlock
    {
        bool systemKeptAwake = false; // the machine will not suspend
        bool displayKeptOn = false;   // the screen saver and blanking are suspended
        int error = 0;                // why not everything was achieved; 0 when it was
        bool noDisplay = false;       // there is no display to keep on

        bool complete() const noexcept { return systemKeptAwake && (displayKeptOn || noDisplay); }
    };

    ProcessControl() = default;
    virtual ~ProcessControl() = default;

    // The class becomes a nice value for every thread of the process
    // (realtime -20, high -10, above normal -5, normal 0, below normal 5,
    // idle 19); threads started later inherit it from their creator. This is
    // not real-time scheduling: no class can starve the rest of the system.
    // Lowering the nice value needs privilege or an RLIMIT_NICE allowance;
    // EACCES is the usual refusal.
    virtual OsResult setPriorityClass (PriorityClass priorityClass);

    // The class of the process's main thread, read back from its nice value.
    // One system call, no allocation: safe on real-time threads.
    virtual uint32_t getPriorityClass();

    // Keeps the machine from suspending through the session manager's
    // inhibitor lock, taken for who (the program's name) and why (the reason
    // it shows), and suspends the display's screen saver through the
    // framework when a display is connected. Message thread only: taking the
    // lock is a bus round trip that gives up after a short time-out when
    // there is no bus or no session manager (error says why).
    virtual SleepBlock preventSleep (const char* who, const char* why);

    // Undoes preventSleep: releases the lock and lets the screen saver run.
    virtual void allowSleep();

    // This system does not throttle a process's execution speed on its own,
    // and has no per-process switch for it: notSupportedError.
    virtual OsResult disablePowerThrottling();

    // Makes timers of the calling thread (and of threads it starts later)
    // fire as precisely as the kernel can: timer slack 1 ns instead of the
    // default 50 us. Counted: each begin needs one end; the last end puts
    // back the slack found by the first begin. Threads scheduled real-time
    // have no slack anyway. Begin and end on the same thread (the message
    // thread), at start-up before other threads exist.
    virtual OsResult beginTimerResolution();
    virtual OsResult endTimerResolution();

    // There are no system error dialogs to suppress here, so nothing is
    // changed: notSupportedError.
    virtual OsResult suppressErrorDialogs();

    static int niceValueOf (PriorityClass priorityClass) noexcept;
    static uint32_t priorityClassOfNice (int niceValue) noexcept;

private:
    int timerResolutionUsers = 0;
    unsigned long slackBeforeTimerResolution = 0;
    bool screenSaverSuspended = false;
    SleepInhibitor sleepLock;
};
} // namespace zq::platform
