#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <string>
#include <thread>

namespace zq::test
{
// The common part of the small services tests serve on a PrivateSystemBus
// (DBUS_SYSTEM_BUS_ADDRESS): a connection of its own that owns the
// service's well-known name, and a thread that answers calls to one object.
// A service that never answers owns the name but reads nothing, so every
// call to it waits for the caller's time-out.
class FakeBusService
{
public:
    enum class Behaviour { answers, neverAnswers };

    virtual ~FakeBusService();

    bool isReady() const noexcept { return ready; }
    const std::string& problem() const noexcept { return startProblem; }

    FakeBusService (const FakeBusService&) = delete;
    FakeBusService& operator= (const FakeBusService&) = delete;

protected:
    FakeBusService() = default;

    // Connects, publishes vtable (its handlers get this object) and takes
    // name; then serves on a thread of its own unless told never to answer.
    void start (const char* name, const char* path, const char* interface, const sd_bus_vtable* vtable,
                Behaviour behaviour);

    // Ends the serving thread. A derived service calls it first thing in its
    // destructor, before the state its handlers use goes away.
    void stopServing();

private:
    void serve();

    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    std::thread server;
    std::atomic<bool> stopping { false };
    bool ready = false;
    std::string startProblem;
};
} // namespace zq::test
