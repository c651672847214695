/*
 * Asks the desktop's real-time service for SCHED_FIFO on a thread. It connects to the system bus,
 * reads the service's three limits, clamps the wanted priority to the service's maximum and sets
 * the run-time limit through RealtimeRunLimit. Only then does it call MakeThreadRealtime. On
 * refusal it falls back to MakeThreadHighPriority at the service's lowest nice value. describe
 * turns the resulting Grant into one log line.
 */
#include "platform/RealtimeKit.h"

#include "platform/RealtimeRunLimit.h"
#include "platform/SystemBus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>

namespace zq::platform
{
namespace
{
// Held as int64 so that any integer type the service publishes fits.
struct ServiceLimits
{
    int64_t maxRealtimePriority = 0;
    int64_t rtTimeUSecMax = 0;
    int64_t minNiceLevel = 0;
};

// Reads one integer property of the service, whichever integer type it is
// published as. Returns 0 or an errno value.
int readIntegerProperty (sd_bus* bus, const char* name, int64_t& value) noexcept
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Properties.Get answers with a variant: its inner type is peeked first, then the variant is
    // entered so the value can be read by that type.
    int result = sd_bus_call_method (bus, RealtimeKit::serviceName, RealtimeKit::objectPath,
                                     "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                                     RealtimeKit::interfaceName, name);
    char type = 0;
    const char* contents = nullptr;
    if (result >= 0)
        result = sd_bus_message_peek_type (reply, &type, &contents);
    if (result >= 0)
        result = sd_bus_message_enter_container (reply, SD_BUS_TYPE_VARIANT, contents);

    if (result >= 0 && contents != nullptr)
    {
        switch (contents[0])
        {
            case SD_BUS_TYPE_INT32:  { int32_t v = 0;  result = sd_bus_message_read_basic (reply, 'i', &v); value = v; break; }
            case SD_BUS_TYPE_UINT32: { uint32_t v = 0; result = sd_bus_message_read_basic (reply, 'u', &v); value = v; break; }
            case SD_BUS_TYPE_INT64:  { int64_t v = 0;  result = sd_bus_message_read_basic (reply, 'x', &v); value = v; break; }
            case SD_BUS_TYPE_UINT64: { uint64_t v = 0; result = sd_bus_message_read_basic (reply, 't', &v); value = (int64_t) v; break; }
            default: result = -EBADMSG; break;
        }
    }

    // Reply and error are released on every path, including a failed call that left reply null.
    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    // sd-bus reports failures as negative errno values; they become positive here, and success
    // becomes 0.
    return result < 0 ? -result : 0;
}

// Stops at the first property that cannot be read and returns its error.
int readLimits (sd_bus* bus, ServiceLimits& limits) noexcept
{
    if (const int error = readIntegerProperty (bus, "MaxRealtimePriority", limits.maxRealtimePriority))
        return error;
    if (const int error = readIntegerProperty (bus, "RTTimeUSecMax", limits.rtTimeUSecMax))
        return error;
    return readIntegerProperty (bus, "MinNiceLevel", limits.minNiceLevel);
}

// types must match the argument types, for example "tu" for a uint64 thread id and a uint32
// priority; the reply is not kept.
template <typename Value>
int callService (sd_bus* bus, const char* method, const char* types, uint64_t threadId, Value value) noexcept
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method (bus, RealtimeKit::serviceName, RealtimeKit::objectPath,
                                           RealtimeKit::interfaceName, method, &error, nullptr, types, threadId, value);
    sd_bus_error_free (&error);
    return result < 0 ? -result : 0;
}
} // namespace

RealtimeKit::Grant RealtimeKit::makeThreadRealtime (uint32_t threadId, int wantedPriority) noexcept
{
    Grant grant;
    SystemBus bus;
    if (! bus.isConnected())
    {
        grant.error = bus.connectError();
        return grant;
    }

    ServiceLimits limits;
    if ((grant.error = readLimits (bus.get(), limits)) != 0)
        return grant;

    // Example: wanted 80 with a service maximum of 20 gives 20; a maximum of 0 gives 0, which is
    // refused below as EPERM without asking the service.
    const int priority = (int) std::min<int64_t> (wantedPriority, limits.maxRealtimePriority);
    if (priority < 1)
        grant.error = EPERM;
    // The service refuses a process whose real-time threads could run for
    // ever without blocking.
    else if ((grant.error = RealtimeRunLimit::apply (limits.rtTimeUSecMax)) == 0)
        grant.error = callService (bus.get(), "MakeThreadRealtime", "tu", (uint64_t) threadId, (uint32_t) priority);

    if (grant.error == 0)
    {
        grant.realtime = true;
        grant.fifoPriority = priority;
        return grant;
    }

    // Some priority is better than none: the service's lowest nice value.
    // A service that did not answer in time is not asked a second time.
    if (grant.error != ETIMEDOUT
        && callService (bus.get(), "MakeThreadHighPriority", "ti", (uint64_t) threadId, (int32_t) limits.minNiceLevel) == 0)
    {
        grant.highPriority = true;
        grant.niceLevel = (int) limits.minNiceLevel;
    }
    return grant;
}

// One of three shapes: granted, fallback nice value, or neither.
std::string RealtimeKit::describe (uint32_t threadId, const Grant& grant)
{
    const auto thread = "thread " + std::to_string (threadId);
    if (grant.realtime)
        return "[Priority] RealtimeKit: " + thread + " set to SCHED_FIFO " + std::to_string (grant.fifoPriority);
    if (grant.highPriority)
        return "[Priority] RealtimeKit refused SCHED_FIFO for " + thread + " (err " + std::to_string (grant.error)
             + "), nice " + std::to_string (grant.niceLevel) + " instead";
    return "[Priority] RealtimeKit unavailable for " + thread + " (err " + std::to_string (grant.error)
         + ") - stays at normal priority, non-fatal";
}
} // namespace zq::platform
