// Programs a test starts: they start whatever the test's other threads do
// meanwhile, and they end with the test process, however it ends.

#include "harness/ChildProcess.h"
#include "harness/JackServer.h"
#include "harness/PrivateSystemBus.h"
#include "harness/TestHome.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace zq::test
{
namespace
{
// A child forked from a test process inherits every lock another thread
// held at the fork, and none of them is ever released there: a child that
// changed its environment before running its program (the environment's
// lock), or allocated (the allocator's), could stall before it starts.
TEST (ChildLaunch, AProgramStartsWhileAnotherThreadChangesTheEnvironment)
{
    std::atomic<bool> done { false };
    std::thread churn ([&] {
        for (int i = 0; ! done; ++i)
        {
            setenv ("ZQ_ENVIRONMENT_CHURN", std::to_string (i).c_str(), 1);
            unsetenv ("ZQ_ENVIRONMENT_CHURN");
        }
    });

    for (int run = 0; run < 300; ++run)
    {
        const auto result = runChild ({ "sh", "-c", "echo \"$ZQ_LAUNCHED\"" }, { { "ZQ_LAUNCHED", std::to_string (run) } }, 20.0);
        if (! result.succeeded() || result.output != std::to_string (run) + "\n")
        {
            ADD_FAILURE() << "start " << run << ": " << result.describe() << ", saying: " << result.output;
            break;
        }
    }
    done = true;
    churn.join();
}

// Run twice: as the test, and as a copy of it killed with SIGKILL, as a
// crash ends a death test's child. A process so ended removes nothing: the
// copy's home lies inside this one's and goes with it.
TEST (ChildLaunch, AKilledCopyOfATestLeavesItsHomeToTheTestThatStartedIt)
{
    if (const char* reportFile = std::getenv ("ZQ_COPY_HOME_REPORT"))
    {
        std::ofstream (reportFile) << TestHome::path() << "\n";
        raise (SIGKILL);
    }

    const auto reportFile = TestHome::path() + "/copy-home.txt";
    const auto killed = runThisTestAgain ({ { "ZQ_COPY_HOME_REPORT", reportFile } }, 60);
    ASSERT_TRUE (killed.signalled && killed.signal == SIGKILL) << killed.describe() << ", saying:\n" << killed.output;

    std::string copyHome;
    std::getline (std::ifstream (reportFile), copyHome);
    ASSERT_FALSE (copyHome.empty()) << "the copy wrote no home";
    EXPECT_EQ (copyHome.rfind (TestHome::path() + "/", 0), 0u)
        << "the copy's home " << copyHome << " lies outside " << TestHome::path() << ", where nobody removes it";
}

// In a copy of a test: names the server it started in the report file,
// then dies as a crash or CTest's time-out ends a test.
[[noreturn]] void reportServerAndDie (const char* reportFile, pid_t server, const std::string& serverName)
{
    {
        std::ofstream report (reportFile);
        report << server << "\n" << serverName << "\n";
    }
    raise (SIGKILL);
    std::abort();
}

// Runs this test again with reportVariable set, and expects the server the
// copy named to end with the copy.
void expectTheServerOfAKilledCopyEnds (const char* reportVariable, double copySeconds)
{
    const auto reportFile = TestHome::path() + "/killed-server.txt";
    const auto killed = runThisTestAgain ({ { reportVariable, reportFile } }, copySeconds);
    ASSERT_TRUE (killed.signalled && killed.signal == SIGKILL) << killed.describe() << ", saying:\n" << killed.output;

    std::ifstream report (reportFile);
    pid_t server = -1;
    std::string serverName;
    report >> server >> serverName;
    ASSERT_GT (server, 0) << "the copy wrote no server";

    const bool ended = processEnds (server, serverName, 20.0);
    EXPECT_TRUE (ended) << serverName << " (pid " << server << ") outlived the test process that started it";
    if (! ended)
        kill (server, SIGKILL);
}

// Run twice: as the test, and as a copy of it that starts a server and is
// then killed with SIGKILL.
TEST (ChildLaunch, AServerEndsWithTheTestProcessThatStartedIt)
{
    if (const char* reportFile = std::getenv ("ZQ_KILLED_SERVER_REPORT"))
    {
        JackServer server;
        reportServerAndDie (reportFile, server.processId(), server.name());
    }
    // The copy waits its turn for the machine-wide JACK lock.
    expectTheServerOfAKilledCopyEnds ("ZQ_KILLED_SERVER_REPORT", JackServer::lockWaitSeconds() + 60);
}

TEST (ChildLaunch, ThePrivateSystemBusEndsWithTheTestProcessThatStartedIt)
{
    if (const char* reportFile = std::getenv ("ZQ_KILLED_BUS_REPORT"))
    {
        PrivateSystemBus bus;
        if (! bus.isRunning())
        {
            std::fprintf (stderr, "%s\n", bus.startError().c_str());
            std::_Exit (1);
        }
        reportServerAndDie (reportFile, bus.processId(), "dbus-daemon");
    }
    expectTheServerOfAKilledCopyEnds ("ZQ_KILLED_BUS_REPORT", 60);
}
} // namespace
} // namespace zq::test
