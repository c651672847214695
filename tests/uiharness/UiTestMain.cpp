// Entry point of the window tests. Like every test binary they run in a
// private HOME; in addition each process gets an X server of its own, started
// before the first test (and not for a mere listing of the tests), and the
// framework treats the binary as an application, so that it installs its X
// error handlers: without them the first X error (a BadAtom, say) would end
// the process.

#include "harness/TestProcess.h"
#include "harness/XvfbServer.h"
#include "platform/JackScanChild.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
// Never called: the framework only asks whether a factory is set.
juce::JUCEApplicationBase* noApplication()
{
    return nullptr;
}

class PrivateDisplay final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // A failure here runs no test and fails the process.
        try
        {
            server = std::make_unique<zq::test::XvfbServer>();
            // xdotool and import started later by this process inherit it.
            setenv ("DISPLAY", server->displayName().c_str(), 1);
        }
        catch (const std::exception& e)
        {
            FAIL() << e.what();
        }
    }
    void TearDown() override { server.reset(); }

private:
    std::unique_ptr<zq::test::XvfbServer> server;
};
} // namespace

int main (int argc, char** argv)
{
    // The JACK device type's interface scan runs in a copy of this executable.
    if (zq::platform::JackScanChild::isCommandLine (argc, argv))
        return zq::platform::JackScanChild::run();
    ::testing::InitGoogleTest (&argc, argv);
    juce::JUCEApplicationBase::createInstance = &noApplication;
    ::testing::AddGlobalTestEnvironment (new PrivateDisplay());
    return zq::test::runTestsInPrivateHome();
}
