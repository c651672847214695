// The real program as a user without root meets it: a memory lock limit
// (Debian's default of 8 MB, and 64 KB, about the least under which JACK
// runs at all), no real-time priority, a JACK server of that user's own.
// The program must open the device and play at its start, after a plug-in
// load raised its lock, and after the server came back.

#include "ProgramTestSupport.h"

#include "harness/BuildTree.h"
#include "harness/ChildProcess.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"

#include <cmath>
#include <cstdlib>
#include <sys/resource.h>

namespace zq::test
{
namespace
{
struct LockLimitCase
{
    const char* name;
    unsigned long long bytes;
};

// The limits of a Debian user without the audio group's grant.
constexpr unsigned long long debianUserLockLimit = 8ull << 20;

// Root's lock limit binds nothing (CAP_IPC_LOCK): the test runs once more
// as nobody, with Debian's default limits for a user, and passes only if it
// passed there. A build tree that user cannot reach (a clone in root's
// home) is given to it by the tree script, or the copy ends at once saying
// why.
void runAsAUserWithoutRoot()
{
    if (const char* run = std::getenv ("ZQ_UNPRIVILEGED_RUN"); run != nullptr && std::string (run) == "0")
        GTEST_SKIP() << "runs as a user without root, left out here (ZQ_UNPRIVILEGED_RUN=0)";

    // The copy's own home goes into a folder of that user's, which this
    // process removes afterwards whatever the copy left.
    char pattern[] = "/tmp/zq-user-run-XXXXXX";
    ASSERT_NE (mkdtemp (pattern), nullptr);
    const juce::File userFolder (pattern);
    const auto buildTreeFolder = juce::File (buildTree::toolsFolder).getParentDirectory().getFullPathName().toStdString();
    ASSERT_EQ (chown (pattern, 65534, 65534), 0);
    const auto again = runThisTestAgain (
        { { "HOME", pattern }, { "TMPDIR", pattern }, { "ZQ_ENCLOSING_TEST_HOME", pattern },
          // The copy starts displays of its own; the one of this process is not that user's.
          { "DISPLAY", "" }, { "XAUTHORITY", "" } }, 600,
        { ZQ_TREE_FOR_USER_SCRIPT, "65534", "65534", buildTreeFolder, "--",
          "prlimit", "--memlock=" + std::to_string (debianUserLockLimit) + ":" + std::to_string (debianUserLockLimit),
          "--rtprio=0:0", "--", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all" });
    EXPECT_TRUE (again.succeeded() && again.output.find ("[  PASSED  ] 1 test") != std::string::npos)
        << again.describe() << "\n" << again.output;
    userFolder.deleteRecursively();
}

unsigned long long lockLimitOfThisProcess()
{
    rlimit limit {};
    getrlimit (RLIMIT_MEMLOCK, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? ~0ull : (unsigned long long) limit.rlim_cur;
}

// A session whose one mono channel holds the kit's gain plug-in, offered
// at the start as the session of a run that crashed: recovering it loads
// the plug-in while the device plays.
juce::File writeSessionToRecover (const ProgramHome& home)
{
    const juce::ScopedJuceInitialiser_GUI hosting; // the description comes through real VST3 hosting
    auto slot = std::make_unique<juce::XmlElement> ("Slot");
    slot->setAttribute ("index", 0);
    slot->setAttribute ("bypassed", 0);
    // From a folder the program scans as one of the system's VST3 folders.
    const auto bundle = home.systemPluginFolder().getChildFile (testPluginBundle (gainPlugin).getFileName());
    EXPECT_TRUE (testPluginBundle (gainPlugin).copyDirectoryTo (bundle));
    auto description = describeTestPlugin (gainPlugin);
    description.fileOrIdentifier = bundle.getFullPathName();
    slot->addChildElement (description.createXml().release());

    juce::XmlElement session ("Session");
    auto* channel = session.createNewChildElement ("Rack")->createNewChildElement ("Channel");
    channel->setAttribute ("name", "Lead");
    channel->setAttribute ("type", "mono");
    channel->setAttribute ("firstInputCh", 0);
    channel->setAttribute ("firstOutputCh", 0);
    channel->addChildElement (slot.release());
    for (int index = 1; index < 5; ++index)
    {
        auto* empty = channel->createNewChildElement ("Slot");
        empty->setAttribute ("index", index);
        empty->setAttribute ("bypassed", 0);
    }

    const auto file = home.folder().getChildFile ("Desktop/Lead/session.zqsn");
    file.getParentDirectory().createDirectory();
    EXPECT_TRUE (session.writeTo (file));
    home.logsFolder().createDirectory();
    EXPECT_TRUE (home.logsFolder().getChildFile ("crash.log").replaceWithText ("Crashed at 1 Jan 2026 1:00:00am\n"));
    EXPECT_TRUE (home.logsFolder().getChildFile ("last-open-session.txt").replaceWithText (file.getFullPathName()));
    return file;
}

// The loudest sample the rack's first output gives back while a 1 kHz tone
// plays into its first input, from a client connected afresh each try (a
// rack back from a lost server has new ports).
float tonePeakThroughTheRack (const JackServer& jack)
{
    std::vector<float> tone ((size_t) jack.sampleRate() / 10);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * (float) std::sin (2.0 * M_PI * 1000.0 * (double) i / jack.sampleRate());

    float peak = 0.0f;
    for (int attempt = 0; attempt < 4 && peak <= 0.0f; ++attempt)
    {
        JackTestClient client (jack.name(), 1, 1, 1.5);
        const auto ins = client.findPorts ("ZQCorvane:in_", false);
        const auto outs = client.findPorts ("ZQCorvane:out_", true);
        if (! ins.empty() && ! outs.empty())
        {
            client.connect (client.outputPort (0), ins[0]);
            client.connect (outs[0], client.inputPort (0));
        }
        client.setSignal (0, tone, true);
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        client.startRecording();
        client.waitForRecording (std::min (30.0, RunDeadline::secondsLeft()));
        peak = client.recordedPeak (0);
        if (peak <= 0.0f)
            std::this_thread::sleep_for (std::chrono::seconds (2));
    }
    return peak;
}

int occurrences (const juce::String& text, const juce::String& piece)
{
    int count = 0;
    for (int at = text.indexOf (piece); at >= 0; at = text.indexOf (at + piece.length(), piece))
        ++count;
    return count;
}

class LockLimitTest : public ::testing::TestWithParam<LockLimitCase>
{
};

TEST_P (LockLimitTest, TheProgramPlaysFromItsStartThroughAPluginLoadAndAServerRestart)
{
    if (geteuid() == 0)
    {
        runAsAUserWithoutRoot();
        return;
    }
    if (lockLimitOfThisProcess() < GetParam().bytes)
        GTEST_SKIP() << "this user's memory lock limit (" << lockLimitOfThisProcess() << " bytes) is below the "
                     << GetParam().bytes << " this case runs the program with";

    RunDeadline deadline (420);
    JackServer jack;
    PrivateDisplay display;
    ASSERT_TRUE (display.isRunning()) << "no private X server could be started";
    ProgramHome home;
    const auto session = writeSessionToRecover (home);

    const auto limit = std::to_string (GetParam().bytes);
    RunningProcess program ({ "prlimit", "--memlock=" + limit + ":" + limit, "--",
                              programFile().getFullPathName().toStdString() },
                            home.environment (display.displayName()), home.folder().getChildFile ("output.txt"));

    // The device at its start, not through a recovery.
    ASSERT_TRUE (home.waitForLog ("[Diag] FIRST connection", 90)) << home.logText();
    EXPECT_TRUE (containsInOrder (home.logText(), { "[MemoryLocking] Memory lock limit ", "AudioEngine: active device 'system'",
                                                    "AudioEngine constructed OK", "[Diag] FIRST connection" }));
    EXPECT_FALSE (home.logText().contains ("no active device after initialise")) << home.logText();

    // Every real-time step this user may not take falls back, says so once
    // and leaves the audio going.
    const auto log = home.logText();
    for (const auto* fallback : { "[Priority] Nice value -10 refused too", "[Priority] Sleep inhibitor failed",
                                  "[MemoryLocking] Memory lock limit ", "[Diag] FIRST connection" })
        EXPECT_EQ (occurrences (log, fallback), 1) << fallback << "\n" << log;
    EXPECT_TRUE (log.fromFirstOccurrenceOf ("[Diag] FIRST connection", false, false)
                     .upToFirstOccurrenceOf ("\n", false, false).contains ("realtime=refused")) << log;

    // The plug-in load raises the lock; the device plays on.
    const auto prompt = findWindow (display.displayName(), "Recover previous session?");
    ASSERT_TRUE (prompt.isNotEmpty()) << home.logText();
    const auto loadedBefore = home.logText().length();
    EXPECT_TRUE (pressReturnUntil (display.displayName(), prompt, [&] {
        return home.logText().contains ("Session opened: " + session.getFullPathName());
    })) << home.logText();
    EXPECT_TRUE (waitFor ([&] {
        return home.logText().substring (loadedBefore).contains ("[MemoryLocking] Loaded modules locked in RAM")
               || home.logText().substring (loadedBefore).contains ("[MemoryLocking] Nothing locked in RAM");
    }, 90)) << "no lock raised after the plug-in load\n" << home.logText().substring (loadedBefore);
    EXPECT_GT (tonePeakThroughTheRack (jack), 0.05f) << "no tone through the rack after the plug-in load\n"
                                                     << home.logText();

    // The server goes and comes back: the device opens again and plays.
    const auto lostAt = home.logText().length();
    jack.kill();
    EXPECT_TRUE (home.waitForLog ("[AUDIO] Device lost", 60)) << home.logText().substring (lostAt);
    bool restarted = false;
    for (int attempt = 0; attempt < 6 && ! restarted; ++attempt)
        restarted = jack.start() || (std::this_thread::sleep_for (std::chrono::seconds (1)), false);
    ASSERT_TRUE (restarted) << "the JACK server did not start again";
    EXPECT_TRUE (waitFor ([&] { return home.logText().substring (lostAt).contains ("[AUDIO] Device recovered"); }, 120))
        << home.logText().substring (lostAt);
    EXPECT_GT (tonePeakThroughTheRack (jack), 0.05f) << "no tone through the rack after the server restart\n"
                                                     << home.logText().substring (lostAt);

    EXPECT_TRUE (program.isRunning());
    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (120), std::optional<int> (0)) << home.logText().substring (lostAt);
}

INSTANTIATE_TEST_SUITE_P (Limits, LockLimitTest,
                          ::testing::Values (LockLimitCase { "DebianDefault8MB", debianUserLockLimit },
                                             LockLimitCase { "JackMinimum64KB", 64ull << 10 }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test
