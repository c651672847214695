#include "harness/TestProcess.h"

#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "scanning/PluginScannerCoordinator.h"

#include <gtest/gtest.h>

namespace zq::test
{
int runTestsInPrivateHome()
{
    TestHome home;

    // Scanner children are the real program: a test binary started with the
    // scanner token would run every test again.
    PluginScannerCoordinator::setScannerExecutable (programFile());
    return RUN_ALL_TESTS();
}
} // namespace zq::test
