/*
 * Serves a fake logind Inhibit method through FakeBusService. Each call is recorded and answered
 * with the write end of a fresh pipe, while the fake keeps the read end in watchedEnd under the
 * mutex. Once every copy of that write end is closed, polling the read end reports POLLHUP;
 * waitUntilReleased and lockHeld read the lock's state that way.
 */
#include "harness/FakeSessionManager.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zq::test
{
FakeSessionManager::FakeSessionManager (Behaviour behaviour)
{
    start ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable(), behaviour);
}

const sd_bus_vtable* FakeSessionManager::vtable()
{
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START (0),
        SD_BUS_METHOD ("Inhibit", "ssss", "h", &FakeSessionManager::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END
    };
    return table;
}

FakeSessionManager::~FakeSessionManager()
{
    // The serving thread stops first, so that inhibit cannot replace or close watchedEnd while it
    // is being closed here.
    stopServing();
    if (watchedEnd >= 0)
        close (watchedEnd);
}

int FakeSessionManager::inhibit (sd_bus_message* call, void* self, sd_bus_error*)
{
    auto& fake = *static_cast<FakeSessionManager*> (self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (const int result = sd_bus_message_read (call, "ssss", &what, &who, &why, &mode); result < 0)
        return result;

    int ends[2];
    if (pipe2 (ends, O_CLOEXEC) != 0)
        return -errno;

    {
        std::lock_guard<std::mutex> guard (fake.lock);
        fake.received.push_back ({ what, who, why, mode });
        // Only the newest lock is watched: the read end kept for an earlier one is closed here,
        // under the lock.
        if (fake.watchedEnd >= 0)
            close (fake.watchedEnd);
        fake.watchedEnd = ends[0];
    }

    // The reply carries a copy of the writing end; ours closes at once, so
    // the caller's copy is the only one left.
    const int result = sd_bus_reply_method_return (call, "h", ends[1]);
    close (ends[1]);
    return result;
}

std::vector<FakeSessionManager::InhibitCall> FakeSessionManager::calls() const
{
    std::lock_guard<std::mutex> guard (lock);
    return received;
}

bool FakeSessionManager::lockHeld() const
{
    // A timeout of zero makes poll return at once, so this reads the current state without
    // waiting.
    return ! waitUntilReleased (0);
}

bool FakeSessionManager::waitUntilReleased (int timeoutMs) const
{
    int end = -1;
    {
        std::lock_guard<std::mutex> guard (lock);
        end = watchedEnd;
    }
    if (end < 0)
        return false;

    pollfd watch { end, POLLIN, 0 };
    // Only a hang-up counts as released: readable data alone returns false.
    return poll (&watch, 1, timeoutMs) == 1 && (watch.revents & POLLHUP) != 0;
}
} // namespace zq::test
