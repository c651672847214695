#pragma once

#include <string>

#include <sys/types.h>

namespace zq::test
{
// A message bus of the test's own, standing in for the system bus: starts
// Debian's dbus-daemon on a socket in a fresh temporary folder and points
// DBUS_SYSTEM_BUS_ADDRESS at it for its lifetime, so the program's system
// bus connections reach it and nothing else. Stops the daemon and puts the
// previous address back on destruction; a test process that ends otherwise
// (a crash) takes the daemon with it.
class PrivateSystemBus
{
public:
    PrivateSystemBus();
    ~PrivateSystemBus();

    // False when the daemon could not be started (startError says why).
    bool isRunning() const noexcept { return daemon > 0; }
    const std::string& startError() const noexcept { return problem; }
    const std::string& address() const noexcept { return busAddress; }
    pid_t processId() const noexcept { return daemon; }

    // An address where no bus listens, for the "no bus at all" case.
    static std::string nowhereAddress();

    PrivateSystemBus (const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator= (const PrivateSystemBus&) = delete;

private:
    bool start();
    bool waitUntilListening();
    void stop();

    std::string folder;
    std::string socketPath;
    std::string busAddress;
    std::string previousAddress;
    bool hadPreviousAddress = false;
    pid_t daemon = -1;
    std::string problem;
};

} // namespace zq::test
