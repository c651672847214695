#pragma once

#include <systemd/sd-bus.h>

#include "harness/FakeBusService.h"

#include <mutex>
#include <string>
#include <vector>

namespace zq::test
{
// The session manager's (logind's) sleep-lock call, served on the test's
// private bus. Each lock handed out is one end of a pipe; the fake keeps the
// other end, so it sees when every holder has closed the lock.
class FakeSessionManager final : public FakeBusService
{
public:
    struct InhibitCall
    {
        std::string what, who, why, mode;
    };

    explicit FakeSessionManager (Behaviour behaviour = Behaviour::answers);
    ~FakeSessionManager() override;

    std::vector<InhibitCall> calls() const;

    // Whether the lock handed out last is still open somewhere.
    bool lockHeld() const;

    // Waits (up to timeoutMs) until the lock handed out last is closed.
    bool waitUntilReleased (int timeoutMs) const;

private:
    static const sd_bus_vtable* vtable();
    static int inhibit (sd_bus_message* call, void* self, sd_bus_error* error);

    mutable std::mutex lock;
    std::vector<InhibitCall> received;
    int watchedEnd = -1;
};
} // namespace zq::test
