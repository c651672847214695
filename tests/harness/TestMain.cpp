// Entry point of every test binary but the window tests'. Before any test
// runs, HOME and the XDG folders point at a fresh temporary folder, so no
// test reads or writes a real user's settings, desktop or plug-in folders,
// and no two test processes share one. The folder is removed when the
// process ends.

#include "harness/TestProcess.h"
#include "platform/JackScanChild.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    // The rack's JACK device type lists the server's interfaces in a copy of
    // the running executable: in the test's namespaces, before any of its own.
    if (zq::platform::JackScanChild::isCommandLine (argc, argv))
        return zq::platform::JackScanChild::run();
    ::testing::InitGoogleTest (&argc, argv);
    return zq::test::runTestsInPrivateHome();
}
