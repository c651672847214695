/*
 * Maps priority classes to nice values set on every thread and reads the class back from the
 * process's nice value. Sleep prevention combines the session inhibitor lock with the framework's
 * screen-saver switch. Timer-slack requests are counted so that the slack found by the first begin
 * is put back by the last end. The private fields tie each pair together: preventSleep with
 * allowSleep, and beginTimerResolution with endTimerResolution.
 */
#include "platform/ProcessControl.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// setpriority(PRIO_PROCESS) reaches one thread only on Linux, so the class
// is applied to every thread listed for the process. The first failure (a
// refusal hits every thread alike) is the result.
OsResult setNiceOfEveryThread (int niceValue)
{
    errno = 0;
    // The calling thread is tried first, so a refusal returns before any other thread is touched;
    // refusals for the listed threads are ignored.
    if (setpriority (PRIO_PROCESS, 0, niceValue) != 0)
        return OsResult::failure (errno);

    if (DIR* tasks = opendir ("/proc/self/task"))
    {
        while (const dirent* entry = readdir (tasks))
        {
            const int tid = std::atoi (entry->d_name);
            // The "." and ".." entries give 0 from atoi and are skipped; the calling thread is
            // listed too and simply gets the same value again.
            if (tid > 0)
                setpriority (PRIO_PROCESS, (id_t) tid, niceValue);
        }
        closedir (tasks);
    }
    return OsResult::success();
}

bool displayIsConnected()
{
    const char* display = std::getenv ("DISPLAY");
    // Without a message manager the Desktop is not asked at all, so this is also safe during
    // start-up and shutdown.
    if (display == nullptr || *display == 0 || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return false;
    return ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
}

// The framework suspends the screen saver through this library and does
// nothing when it is missing, so its presence decides whether asking helps.
bool screenSaverExtensionAvailable()
{
    // Checked once per process; the library handle stays open, since the framework looks the
    // library up by the same name.
    static const bool available = [] {
        void* library = dlopen ("libXss.so.1", RTLD_NOW | RTLD_GLOBAL);
        return library != nullptr && dlsym (library, "XScreenSaverSuspend") != nullptr;
    }();
    return available;
}
} // namespace

OsResult ProcessControl::setPriorityClass (PriorityClass priorityClass)
{
    return setNiceOfEveryThread (niceValueOf (priorityClass));
}

uint32_t ProcessControl::getPriorityClass()
{
    errno = 0;
    const int niceValue = getpriority (PRIO_PROCESS, (id_t) getpid());
    // A nice value of -1 is also returned as -1, so only errno tells a failure apart; on failure
    // the class reported is normal.
    if (niceValue == -1 && errno != 0)
        return normal;
    return priorityClassOfNice (niceValue);
}

ProcessControl::SleepBlock ProcessControl::preventSleep (const char* who, const char* why)
{
    SleepBlock block;
    const auto lock = sleepLock.acquire (who, why);
    block.systemKeptAwake = lock.ok;
    block.error = lock.error;

    block.noDisplay = ! displayIsConnected();
    if (! block.noDisplay)
    {
        if (screenSaverExtensionAvailable())
        {
            juce::Desktop::setScreenSaverEnabled (false);
            screenSaverSuspended = true;
            block.displayKeptOn = true;
        }
        else if (block.error == 0)
        {
            block.error = notSupportedError;
        }
    }
    return block;
}

void ProcessControl::allowSleep()
{
    sleepLock.release();
    // Re-enabled only when this object disabled it and the message manager still exists; the flag
    // is cleared either way.
    if (screenSaverSuspended && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        juce::Desktop::setScreenSaverEnabled (true);
    screenSaverSuspended = false;
}

OsResult ProcessControl::disablePowerThrottling()
{
    return OsResult::failure (notSupportedError);
}

OsResult ProcessControl::beginTimerResolution()
{
    const int current = prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (current < 0)
        return OsResult::failure (errno);
    // A failed begin changes nothing and is not counted, so it needs no matching end.
    if (prctl (PR_SET_TIMERSLACK, 1UL, 0, 0, 0) != 0)
        return OsResult::failure (errno);

    // Only the first of nested begins stores the slack; later ones would read back the 1 ns
    // already set.
    if (timerResolutionUsers++ == 0)
        slackBeforeTimerResolution = (unsigned long) current;
    return OsResult::success();
}

OsResult ProcessControl::endTimerResolution()
{
    // An end without a begin does nothing.
    if (timerResolutionUsers == 0)
        return OsResult::success();
    if (--timerResolutionUsers > 0)
        return OsResult::success();

    // A slack of 0 is read on a real-time thread; setting 0 restores the
    // thread's default, which is what it had.
    if (prctl (PR_SET_TIMERSLACK, slackBeforeTimerResolution, 0, 0, 0) != 0)
        return OsResult::failure (errno);
    return OsResult::success();
}

OsResult ProcessControl::suppressErrorDialogs()
{
    return OsResult::failure (notSupportedError);
}

// The two functions round-trip every class: aboveNormal gives -5, and -5 maps back to aboveNormal.
int ProcessControl::niceValueOf (PriorityClass priorityClass) noexcept
{
    switch (priorityClass)
    {
        case realtime:    return -20;
        case high:        return -10;
        case aboveNormal: return -5;
        case belowNormal: return 5;
        case idle:        return 19;
        case normal:      break;
    }
    return 0;
}

// Any nice value maps to some class, for example -3 to aboveNormal, 10 to belowNormal and 19 or
// more to idle.
uint32_t ProcessControl::priorityClassOfNice (int niceValue) noexcept
{
    if (niceValue <= -20) return realtime;
    if (niceValue <= -10) return high;
    if (niceValue < 0)    return aboveNormal;
    if (niceValue == 0)   return normal;
    if (niceValue < 19)   return belowNormal;
    return idle;
}
} // namespace zq::platform
