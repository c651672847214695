#include "platform/SystemBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace zq::platform
{
namespace
{
constexpr const char* defaultSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

uint64_t monotonicMicros() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_MONOTONIC, &now);
    return uint64_t (now.tv_sec) * 1000000 + uint64_t (now.tv_nsec) / 1000;
}

const char* systemBusAddress() noexcept
{
    const char* address = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != 0 ? address : defaultSystemBusAddress;
}
} // namespace

SystemBus::SystemBus() noexcept
{
    error = connect();
    if (error != 0 && bus != nullptr)
        bus = sd_bus_flush_close_unref (bus);
}

SystemBus::~SystemBus()
{
    if (bus != nullptr)
        sd_bus_flush_close_unref (bus);
}

// sd_bus_open_system() would start the connection with the library's default
// time-out of many seconds for the greeting; set ours first, then start.
int SystemBus::connect() noexcept
{
    int result = sd_bus_new (&bus);
    if (result < 0)
        return -result;

    if ((result = sd_bus_set_address (bus, systemBusAddress())) < 0
        || (result = sd_bus_set_bus_client (bus, 1)) < 0
        || (result = sd_bus_set_method_call_timeout (bus, timeoutMicros)) < 0
        || (result = sd_bus_start (bus)) < 0)
        return -result;

    return waitUntilReady();
}

// The authentication has a time-out of its own, far longer than ours: wait
// for the bus's greeting here, against our own deadline.
int SystemBus::waitUntilReady() noexcept
{
    const auto deadline = monotonicMicros() + timeoutMicros;
    for (;;)
    {
        int result = sd_bus_is_ready (bus);
        if (result > 0)
            return 0;
        if (result < 0)
            return -result;

        result = sd_bus_process (bus, nullptr);
        if (result < 0)
            return -result;
        if (result > 0)
            continue;

        const auto now = monotonicMicros();
        if (now >= deadline)
            return ETIMEDOUT;
        result = sd_bus_wait (bus, deadline - now);
        if (result < 0)
            return -result;
    }
}
} // namespace zq::platform
