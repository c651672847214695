#pragma once

#include <cstdint>

struct sd_bus;

namespace zq::platform
{
// One private connection to the system message bus, where the desktop's
// session manager and real-time service answer. The address comes from
// DBUS_SYSTEM_BUS_ADDRESS when it is set, else the system's default socket.
//
// Nothing here may hang the caller: connecting, authenticating and every
// method call made through get() end with an error after timeoutMicros, so a
// machine without a bus, or with a service that never answers, costs at most
// that long per step. Still a round trip to another process: never use it on
// a thread that is already doing real-time work.
class SystemBus
{
public:
    static constexpr uint64_t timeoutMicros = 1000000;

    SystemBus() noexcept;
    ~SystemBus();

    bool isConnected() const noexcept { return bus != nullptr; }

    // Why the connection failed (an errno value); 0 when connected.
    int connectError() const noexcept { return error; }

    // The connection, for sd-bus calls; its method calls time out as above.
    sd_bus* get() const noexcept { return bus; }

    SystemBus (const SystemBus&) = delete;
    SystemBus& operator= (const SystemBus&) = delete;

private:
    int connect() noexcept;
    int waitUntilReady() noexcept;

    sd_bus* bus = nullptr;
    int error = 0;
};
} // namespace zq::platform
