/*
 * Takes the session manager's sleep lock over a fresh SystemBus connection and keeps its own
 * close-on-exec copy of the returned descriptor; release() closes that copy.
 */
#include "platform/SleepInhibitor.h"

#include "platform/SystemBus.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <unistd.h>

namespace zq::platform
{
OsResult SleepInhibitor::acquire (const char* who, const char* why) noexcept
{
    // Already held: no second call is made, so the held descriptor is never overwritten and left
    // open.
    if (isHeld())
        return OsResult::success();

    SystemBus bus;
    if (! bus.isConnected())
        return OsResult::failure (bus.connectError());

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method (bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                     what, who, why, mode);
    // The descriptor is read only after a successful call, and duplicated only after a successful
    // read.
    int descriptor = -1;
    if (result >= 0)
        result = sd_bus_message_read_basic (reply, SD_BUS_TYPE_UNIX_FD, &descriptor);

    // The reply owns the descriptor it carries: keep a copy of our own, which
    // no program started later inherits.
    if (result >= 0 && (lockDescriptor = fcntl (descriptor, F_DUPFD_CLOEXEC, 3)) < 0)
        result = -errno;

    sd_bus_message_unref (reply);
    sd_bus_error_free (&error);
    // Each failing step leaves a negative errno in result, turned positive for the failure, so
    // -EACCES becomes EACCES.
    return result < 0 ? OsResult::failure (-result) : OsResult::success();
}

void SleepInhibitor::release() noexcept
{
    if (lockDescriptor >= 0)
        close (lockDescriptor);
    lockDescriptor = -1;
}
} // namespace zq::platform
