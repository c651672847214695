/*
 * Runs one fake service on its own system-bus connection: start connects, registers the vtable
 * with this object as the handlers' userdata, and claims the name. Unless told never to answer, it
 * then processes messages on a thread of its own, which stopServing ends; the destructor stops
 * that thread before it releases the slot and the connection.
 */
#include "harness/FakeBusService.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace zq::test
{
FakeBusService::~FakeBusService()
{
    stopServing();
    sd_bus_slot_unref (object);
    sd_bus_flush_close_unref (bus);
}

void FakeBusService::start (const char* name, const char* path, const char* interface, const sd_bus_vtable* vtable,
                            Behaviour behaviour)
{
    int result = sd_bus_open_system (&bus);
    if (result >= 0)
        result = sd_bus_add_object_vtable (bus, &object, path, interface, vtable, this);
    if (result >= 0)
        result = sd_bus_request_name (bus, name, 0);
    // A failed step leaves ready false and keeps the error text; a bus or slot made before the
    // failure is released by the destructor.
    if (result < 0)
    {
        startProblem = std::string ("cannot serve ") + name + ": " + std::strerror (-result);
        return;
    }

    ready = true;
    if (behaviour == Behaviour::answers)
        server = std::thread ([this] { serve(); });
}

void FakeBusService::stopServing()
{
    stopping = true;
    if (server.joinable())
        server.join();
}

void FakeBusService::serve()
{
    while (! stopping)
    {
        // A result of 0 means nothing was pending, so the loop waits up to 20000 µs (20 ms) and
        // then checks stopping again; a negative result ends serving.
        const int result = sd_bus_process (bus, nullptr);
        if (result < 0)
            return;
        if (result == 0)
            sd_bus_wait (bus, 20000);
    }
}
} // namespace zq::test
