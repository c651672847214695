// Entry point of every test binary. Before any test runs, HOME and the XDG
// folders point at a fresh temporary folder, so no test reads or writes a real
// user's settings, desktop or plug-in folders, and no two test processes share
// one. The folder is removed when the process ends. The system bus points
// nowhere, so no test asks the machine's session manager or real-time
// service for anything; tests that need them serve fakes on a bus of their
// own. Scanner child processes are started from the real program, never from
// the test binary.

#include "harness/PrivateSystemBus.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScannerCoordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    zq::test::TestHome home;
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", zq::test::PrivateSystemBus::nowhereAddress().c_str(), 1);

    // Scanner children are the real program: a test binary started with the
    // scanner token would run every test again.
    zq::PluginScannerCoordinator::setScannerExecutable (zq::test::programFile());
    return RUN_ALL_TESTS();
}
