#pragma once

#include <systemd/sd-bus.h>

#include "harness/FakeBusService.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace zq::test
{
// The desktop's real-time service, served on the test's private bus. Like
// the real one it publishes its limits, refuses a process whose real-time
// run-time limit is missing or above its maximum, and applies what it grants
// to the thread (so granting needs a test process that may set SCHED_FIFO);
// it records every request with the run-time limit the process had then.
class FakeRealtimeKit final : public FakeBusService
{
public:
    struct Limits
    {
        int32_t maxRealtimePriority = 20;
        int64_t rtTimeUSecMax = 200000;
        int32_t minNiceLevel = -15;
    };

    struct Request
    {
        std::string method;     // "MakeThreadRealtime" or "MakeThreadHighPriority"
        uint64_t threadId = 0;
        int64_t value = 0;      // the priority or the nice level asked for
        rlimit runTimeLimit {}; // RLIMIT_RTTIME of the process when it asked
    };

    explicit FakeRealtimeKit (Limits limits, Behaviour behaviour = Behaviour::answers, bool refuseRealtime = false);
    ~FakeRealtimeKit() override;

    std::vector<Request> requests() const;

    // Waits (up to timeoutMs) until at least count requests have come.
    bool waitForRequests (size_t count, int timeoutMs) const;

    // Whether the process may set SCHED_FIFO itself, which granting needs.
    static bool canGrantRealtime();

private:
    static const sd_bus_vtable* vtable();
    static int makeThreadRealtime (sd_bus_message* call, void* self, sd_bus_error* error);
    static int makeThreadHighPriority (sd_bus_message* call, void* self, sd_bus_error* error);
    static int readLimit (sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* self, sd_bus_error* error);

    void record (const char* method, uint64_t threadId, int64_t value);

    const Limits limits;
    const bool refusesRealtime;
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Request> received;
};
} // namespace zq::test
