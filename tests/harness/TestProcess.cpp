#include "harness/TestProcess.h"

#include "harness/DeathTestDeadline.h"
#include "harness/PrivateSharedMemoryFolder.h"
#include "harness/PrivateSystemBus.h"
#include "harness/TestDisplay.h"
#include "harness/TestHome.h"
#include "harness/TestPlugins.h"
#include "platform/FaultTrap.h"
#include "scanning/PluginScannerCoordinator.h"
#include "services/CrashReporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>

namespace zq::test
{
namespace
{
// A test process that ends in std::terminate (an exception nothing caught,
// a thread cancelled inside a noexcept frame) says why and where as the
// program does: the reason and a backtrace, here on standard error, where
// the test's output keeps them, whatever logger the test had put in place.
void reportTerminate()
{
    juce::Logger::setCurrentLogger (nullptr);
    onTerminate();
}
} // namespace

int runTestsInPrivateHome()
{

    // Before anything starts a thread: a new mount namespace is the calling
    // thread's alone, and only the threads it starts afterwards share it.
    PrivateSharedMemoryFolder::enter();
    DeathTestDeadline::applyToThisProcess();
    TestDisplay::keepAwayFromTheDefaultDisplay();
    TestHome home;
    // Its crash report lands in the private HOME too.
    std::set_terminate (&reportTerminate);

    // The system bus points nowhere, so no test asks the machine's session
    // manager or real-time service for anything; tests that need them serve
    // fakes on a bus of their own.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", PrivateSystemBus::nowhereAddress().c_str(), 1);

    // The kit's faulty plug-in reads its fault from the environment on
    // every call, the audio thread's too, while a test sets it. A setenv
    // that adds a variable may reallocate the environment under that
    // reader; one that only changes a value swaps a pointer. So the variable
    // is there, empty (no fault), before any thread runs, and tests clear it
    // by emptying it rather than unsetting it.
    setenv ("ZQ_TEST_FAULT", "", 0);

    // Test processes host plug-ins as the program does, and like it they
    // outlive a write to a closed pipe: a plug-in's own message queue torn
    // down while one of its threads still posts to it, say.
    FaultTrap::survivePipeWritesWithoutReader();

    // Scanner children are the real program: a test binary started with the
    // scanner token would run every test again.
    PluginScannerCoordinator::setScannerExecutable (programFile());
    return RUN_ALL_TESTS();
}
} // namespace zq::test
