// scripts/run.sh as the README has engineers use it, on a machine with no
// display and no JACK server: it starts a private Xvfb display and a private
// jackd, and however it is ended (kill, Ctrl+C, a signal to its process
// group, a closed terminal, another signal during its clean-up) the program
// shuts down in order before the display and the server go; a server that
// does not start is told with jackd's reason.

#include "ProgramTestSupport.h"

#include "harness/JackServer.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <poll.h>
#include <stdlib.h>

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
// The Xvfb serving a display, as the display's lock file names it; 0 when
// no lock file is there.
pid_t displayServerOf (const juce::String& display)
{
    return (pid_t) juce::File ("/tmp/.X" + display.substring (1) + "-lock").loadFileAsString().trim().getIntValue();
}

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

// The one process of home whose command is name (Xvfb, jackd, ZQCorvane),
// or -1.
pid_t processOfHome (const juce::File& home, const std::string& name)
{
    for (const auto pid : processesOfHome (home))
    {
        std::string command;
        std::getline (std::ifstream ("/proc/" + std::to_string (pid) + "/comm"), command);
        if (command == name)
            return pid;
    }
    return -1;
}

// Gone, or a zombie its parent has not reaped yet.
bool isGoneOrZombie (pid_t pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string line;
    if (! std::getline (stat, line))
        return true;
    const auto afterName = line.rfind (')');
    return afterName != std::string::npos && afterName + 2 < line.size() && line[afterName + 2] == 'Z';
}

// A terminal as a terminal window holds one: what the programs on it write
// is read as it comes, and closing it hangs up the session it controls.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt (master) == 0 && unlockpt (master) == 0)
            slave = open (ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader = std::thread ([this] { readUntilHungUp(); });
    }

    ~PseudoTerminal()
    {
        hangUp();
        closeSlave();
    }

    bool isOpen() const { return slave >= 0; }
    int slaveDescriptor() const { return slave; }
    // Once the programs on the terminal hold it themselves.
    void closeSlave()
    {
        if (slave >= 0)
            close (std::exchange (slave, -1));
    }

    juce::String text() const
    {
        const std::lock_guard<std::mutex> lock (textLock);
        return juce::String::fromUTF8 (received.data(), (int) received.size());
    }

    // As the window closes: the terminal's side that held it goes.
    void hangUp()
    {
        if (master < 0)
            return;
        stopReading = true;
        reader.join();
        close (std::exchange (master, -1));
    }

private:
    void readUntilHungUp()
    {
        while (! stopReading)
        {
            pollfd p { master, POLLIN, 0 };
            if (master < 0 || ::poll (&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            const auto n = read (master, chunk, sizeof chunk);
            if (n > 0)
            {
                const std::lock_guard<std::mutex> lock (textLock);
                received.append (chunk, (size_t) n);
            }
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (50)); // nobody holds the terminal yet or any more
        }
    }

    int master = -1;
    int slave = -1;
    std::atomic<bool> stopReading { false };
    mutable std::mutex textLock;
    std::string received;
    std::thread reader;
};

class RunScriptFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        endProcessesOfHome (home.folder());
        script.reset();
    }

    juce::String output() const { return home.folder().getChildFile ("output.txt").loadFileAsString(); }

    // No display and no JACK server, as on a machine without either: the
    // script starts its own.
    Environment scriptEnvironment() const
    {
        auto environment = home.environment ("");
        environment["DISPLAY"] = ""; // empty, as none
        environment["JACK_DEFAULT_SERVER"] = "zq-none-" + std::to_string (getpid());
        environment["ZQ_BUILD_DIR"] = programFile().getParentDirectory().getFullPathName().toStdString();
        environment["ZQ_RUN_NO_BUILD"] = "1";
        return environment;
    }

    // Through setsid it leads a process group of its own, as a command
    // started from a shell does.
    void startScript (const Environment& environment)
    {
        script = std::make_unique<RunningProcess> (std::vector<std::string> { "/usr/bin/setsid", "/bin/bash", ZQ_RUN_SCRIPT },
                                                   environment, home.folder().getChildFile ("output.txt"));
    }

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

    // Once the script has ended, nothing it started runs on.
    void expectNothingOfTheRunLeft (const juce::String& said)
    {
        const bool nothingLeft = waitFor ([&] { return processesOfHome (home.folder()).empty(); }, 20);
        juce::StringArray left;
        for (const auto pid : processesOfHome (home.folder()))
        {
            std::string command;
            std::getline (std::ifstream ("/proc/" + std::to_string (pid) + "/comm"), command);
            left.add (juce::String (command + " (" + std::to_string (pid) + ")"));
        }
        EXPECT_TRUE (nothingLeft) << "still running: " << left.joinIntoString (", ") << "\nthe script said:\n" << said;
    }

    // Holds the machine's JACK lock while the script's own server runs; the
    // script is pointed at a server name nobody runs, so it starts its own.
    JackServer lockHolder;
    ProgramHome home;
    std::unique_ptr<RunningProcess> script;
    RunDeadline deadline { 300 };
};

struct EndCase
{
    const char* name;
    int signalNumber;
    bool toProcessGroup;  // else to the script alone
    const char* heardAs;  // the signal the program names in its log
};

class RunScriptTest : public RunScriptFixture, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P (RunScriptTest, TheProgramShutsDownInOrderBeforeThePrivateDisplayAndServerStop)
{
    startScript (scriptEnvironment());

    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 180)) << output() << "\n" << home.logText();
    ASSERT_TRUE (waitFor ([&] { return ! instanceSockets().empty(); }, 30)) << "the program holds its instance socket";
    const auto display = output().fromFirstOccurrenceOf ("private Xvfb display (", false, false).upToFirstOccurrenceOf (")", false, false);
    EXPECT_TRUE (display.startsWith (":")) << "the script names the display it started\n" << output();
    const auto displaySocket = juce::File ("/tmp/.X11-unix/X" + display.substring (1));
    const pid_t displayServer = displayServerOf (display);
    EXPECT_GT (displayServer, 0) << "the private display has a lock file naming its server";
    const auto server = "zq-run-" + juce::String (script->id());
    ASSERT_TRUE (output().contains ("'" + server + "'")) << output();
    // It looked for a running server quietly, and found none.
    EXPECT_FALSE (output().contains ("jack server is not running")) << output();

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
        // Its Xvfb has ended and taken its socket and lock with it. Another
        // test's display may have taken the same number since, under a lock
        // of its own.
        EXPECT_NE (::kill (displayServer, 0), 0) << "the private display's Xvfb runs on\n" << output();
        EXPECT_TRUE (! displaySocket.exists() || displayServerOf (display) != displayServer)
            << "the private display's socket was left behind\n" << output();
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

// A terminal window closed under the script: the session on it is hung up,
// and every word the script writes there fails from then on. The program
// ends in order, and the display and the server go with the script.
TEST_F (RunScriptFixture, AClosedTerminalStillStopsTheDisplayAndTheServer)
{
    PseudoTerminal terminal;
    ASSERT_TRUE (terminal.isOpen());
    // The terminal becomes the controlling terminal of a session of the
    // script's own, as a terminal window's shell has it.
    ChildLaunch launch;
    launch.args = { "/bin/bash", "-c", "exec 0<&1 && exec /usr/bin/setsid --ctty /bin/bash \"$0\"", ZQ_RUN_SCRIPT };
    launch.environment = scriptEnvironment();
    launch.standardOutput = launch.standardError = terminal.slaveDescriptor();
    script = std::make_unique<RunningProcess> (launch);
    terminal.closeSlave();

    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 180)) << terminal.text() << "\n" << home.logText();
    const auto said = terminal.text();
    ASSERT_TRUE (said.contains ("private Xvfb display") && said.contains ("starting a private one")) << said;
    ASSERT_NE (processOfHome (home.folder(), "jackd"), -1) << said;

    terminal.hangUp();
    EXPECT_TRUE (waitFor ([&] { return ! script->isRunning(); }, 150)) << "the script runs on after the hang-up";
    EXPECT_TRUE (containsInOrder (home.logText(), { "[Signal] SIGTERM received - shutting down", "ZQCorvane shutting down" }))
        << home.logText();
    expectNothingOfTheRunLeft (said);
}

// The program has ended and the script stops what it started; a signal
// that comes meanwhile (Ctrl+C pressed again) must not cut that short. The
// display is held still, so the clean-up is surely under way when the
// second signal comes.
TEST_F (RunScriptFixture, ASecondSignalDuringTheCleanUpStillStopsTheServer)
{
    startScript (scriptEnvironment());
    ASSERT_TRUE (home.waitForLog ("MainWindow constructed OK", 180)) << output() << "\n" << home.logText();
    const auto program = processOfHome (home.folder(), "ZQCorvane");
    const auto display = processOfHome (home.folder(), "Xvfb");
    ASSERT_NE (program, -1);
    ASSERT_NE (display, -1);

    // The script is held while the program ends (as a logout's TERM would
    // end it), then the display, and the script goes on into its clean-up.
    script->signal (SIGSTOP);
    ::kill (program, SIGTERM);
    const bool programEnded = waitFor ([&] { return isGoneOrZombie (program); }, 120);
    ::kill (display, SIGSTOP);
    script->signal (SIGCONT);
    ASSERT_TRUE (programEnded) << home.logText();

    ASSERT_TRUE (waitFor ([&] { return output().contains ("stopping the private display"); }, 30)) << output();
    script->signal (SIGTERM);
    ::kill (display, SIGCONT);

    EXPECT_TRUE (waitFor ([&] { return ! script->isRunning(); }, 60)) << output();
    EXPECT_TRUE (output().contains ("stopping the private JACK server")) << output();
    expectNothingOfTheRunLeft (output());
}

// JACK runs only so many servers on a machine, and a server may fail for
// other reasons: the script says what jackd said, and nothing of JACK's
// library's own noise.
TEST_F (RunScriptFixture, APrivateServerThatDoesNotStartIsToldWithItsReason)
{
    const auto bin = home.folder().getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto jackd = bin.getChildFile ("jackd");
    // Written as is: a carriage return after the interpreter would make it a
    // program that cannot run, and the real jackd would be found instead.
    ASSERT_TRUE (jackd.replaceWithText ("#!/bin/sh\necho 'Too many servers already active' >&2\nexit 1\n", false, false, nullptr));
    ASSERT_TRUE (jackd.setExecutePermission (true));
    auto environment = scriptEnvironment();
    environment["PATH"] = bin.getFullPathName().toStdString() + ":" + std::getenv ("PATH");

    startScript (environment);
    EXPECT_EQ (script->waitForExit (60), std::optional<int> (1)) << output();
    EXPECT_TRUE (output().contains ("run.sh: the private JACK server did not start; jackd said:\n"
                                    "    Too many servers already active\n"))
        << output();
    EXPECT_FALSE (output().contains ("jack server is not running")) << output();
    expectNothingOfTheRunLeft (output());
}
// A kill of the script while its first build runs ends the build with its
// compilers at once, as Ctrl+C does; the build does not run on for minutes
// behind the script's back. The build here is a stand-in for cmake whose
// "compiler" would run for ten minutes.
TEST_F (RunScriptFixture, AKillDuringTheBuildEndsTheBuildAtOnce)
{
    const auto bin = home.folder().getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto started = home.folder().getChildFile ("build-started");
    const auto cmake = bin.getChildFile ("cmake");
    ASSERT_TRUE (cmake.replaceWithText ("#!/bin/sh\nsleep 600 &\necho $! > '" + started.getFullPathName()
                                            + "'\nwait\n",
                                        false, false, nullptr));
    ASSERT_TRUE (cmake.setExecutePermission (true));
    auto environment = scriptEnvironment();
    environment.erase ("ZQ_RUN_NO_BUILD");
    environment["ZQ_BUILD_DIR"] = home.folder().getChildFile ("build").getFullPathName().toStdString();
    environment["PATH"] = bin.getFullPathName().toStdString() + ":" + std::getenv ("PATH");

    startScript (environment);
    ASSERT_TRUE (waitFor ([&] { return started.loadFileAsString().trim().isNotEmpty(); }, 120)) << output();
    const int compiler = started.loadFileAsString().trim().getIntValue();

    script->signal (SIGTERM);
    EXPECT_EQ (script->waitForExit (60), std::optional<int> (130)) << output();
    EXPECT_TRUE (processEnds (compiler, "sleep", 30)) << "the build's compiler runs on";
    expectNothingOfTheRunLeft (output());
}
} // namespace
} // namespace zq::test
