// Entry point of every test binary. Before any test runs, HOME and the XDG
// folders point at a fresh temporary folder, so no test reads or writes a real
// user's settings, desktop or plug-in folders, and no two test processes share
// one. The folder is removed when the process ends. Scanner child processes
// are started from the real program, never from the test binary.

#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScannerCoordinator.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    zq::test::TestHome home;

    // Scanner children are the real program: a test binary started with the
    // scanner token would run every test again.
    zq::PluginScannerCoordinator::setScannerExecutable (zq::test::programFile());
    return RUN_ALL_TESTS();
}
