// scripts/run.sh as the README has engineers use it, on a machine with no
// display and no JACK server: it starts a private Xvfb display and a private
// jackd, and however it is ended (kill, Ctrl+C, a signal to its process
// group, a closed terminal) the program shuts down in order before the
// display and the server go.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"

#include <csignal>
#include <filesystem>
#include <fstream>

namespace zq::test
{
namespace
{
// The processes whose environment carries this HOME: the script and all it
// started. Only this test's own private home matches.
std::vector<pid_t> processesOfHome (const juce::File& home)
{
    const auto wanted = "HOME=" + home.getFullPathName().toStdString();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
    {
        const pid_t pid = (pid_t) std::atoi (entry.path().filename().c_str());
        if (pid <= 0 || pid == getpid())
            continue;
        // The kernel reports these files as empty: read them to their end.
        std::ifstream environment (entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline (environment, variable, '\0');)
            if (variable == wanted)
                found.push_back (pid);
    }
    return found;
}

// What a failed run leaves behind must not outlive the test. Asked to end
// first: a JACK server killed outright keeps its place in JACK's registry
// of the machine's servers, which holds eight.
void endProcessesOfHome (const juce::File& home)
{
    for (const auto pid : processesOfHome (home))
        ::kill (pid, SIGTERM);
    // Not bounded by the run's deadline, which a failed run may have used up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! processesOfHome (home).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    for (const auto pid : processesOfHome (home))
        ::kill (pid, SIGKILL);
}

struct EndCase
{
    const char* name;
    int signalNumber;
    bool toProcessGroup;  // else to the script alone
    const char* heardAs;  // the signal the program names in its log
};

class RunScriptTest : public ::testing::TestWithParam<EndCase>
{
protected:
    void TearDown() override
    {
        endProcessesOfHome (home.folder());
        script.reset();
    }

    juce::String output() const { return home.folder().getChildFile ("output.txt").loadFileAsString(); }

    // The sockets through which a running program takes later starts over;
    // its orderly end removes its own.
    std::vector<std::string> instanceSockets() const
    {
        std::vector<std::string> sockets;
        const auto folder = home.folder().getChildFile ("run").getFullPathName().toStdString();
        for (const auto& entry : std::filesystem::directory_iterator (folder))
            if (entry.is_socket())
                sockets.push_back (entry.path().filename().string());
        return sockets;
    }

    // Holds the machine's JACK lock while the script's own server runs; the
    // script is pointed at a server name nobody runs, so it starts its own.
    JackServer lockHolder;
    ProgramHome home;
    std::unique_ptr<RunningProcess> script;
    RunDeadline deadline { 300 };
};

TEST_P (RunScriptTest, TheProgramShutsDownInOrderBeforeThePrivateDisplayAndServerStop)
{
    auto environment = home.environment ("");
    environment["DISPLAY"] = ""; // empty, as none: the script starts its own
    environment["JACK_DEFAULT_SERVER"] = "zq-none-" + std::to_string (getpid());
    environment["ZQ_BUILD_DIR"] = programFile().getParentDirectory().getFullPathName().toStdString();
    environment["ZQ_RUN_NO_BUILD"] = "1";
    // Through setsid it leads a process group of its own, as a command
    // started from a shell does.
    script = std::make_unique<RunningProcess> (std::vector<std::string> { "/usr/bin/setsid", "/bin/bash", ZQ_RUN_SCRIPT },
                                               environment, home.folder().getChildFile ("output.txt"));

    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 180)) << output() << "\n" << home.logText();
    ASSERT_TRUE (waitFor ([&] { return ! instanceSockets().empty(); }, 30)) << "the program holds its instance socket";
    const auto display = output().fromFirstOccurrenceOf ("private Xvfb display (", false, false).upToFirstOccurrenceOf (")", false, false);
    EXPECT_TRUE (display.startsWith (":")) << "the script names the display it started\n" << output();
    const auto displaySocket = juce::File ("/tmp/.X11-unix/X" + display.substring (1));
    const auto server = "zq-run-" + juce::String (script->id());
    ASSERT_TRUE (output().contains ("'" + server + "'")) << output();

    if (GetParam().toProcessGroup)
        script->signalGroup (GetParam().signalNumber);
    else
        script->signal (GetParam().signalNumber);
    EXPECT_EQ (script->waitForExit (150), std::optional<int> (0)) << output();

    const auto log = home.logText();
    EXPECT_TRUE (containsInOrder (log, { "MainWindow constructed OK",
                                         juce::String ("[Signal] ") + GetParam().heardAs + " received - shutting down",
                                         "ZQCorvane shutting down" }));
    EXPECT_FALSE (log.contains ("received during shutdown")) << "the signal reached the program twice";
    EXPECT_TRUE (instanceSockets().empty()) << "the program ended without its shutdown: its socket stays";
    EXPECT_TRUE (home.settingsFile().loadFileAsString().contains ("mainWindowBounds"));

    // What the script started is gone once it has ended.
    if (display.startsWith (":"))
    {
        EXPECT_FALSE (displaySocket.exists()) << output();
    }
    EXPECT_TRUE (runOnDisplay ("", { "jack_wait", "-s", server, "-c" }).contains ("not running")) << output();
    EXPECT_TRUE (containsInOrder (output(), { "stopping the private display", "stopping the private JACK server" }));
}

INSTANTIATE_TEST_SUITE_P (Ends, RunScriptTest,
                          ::testing::Values (EndCase { "KillOfTheScript", SIGTERM, false, "SIGTERM" },
                                             EndCase { "TermToItsProcessGroup", SIGTERM, true, "SIGTERM" },
                                             EndCase { "CtrlC", SIGINT, true, "SIGINT" },
                                             EndCase { "ClosedTerminal", SIGHUP, true, "SIGTERM" }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test
