// The scanner child mode, through the real program started as a child.

#include "ScannerTestSupport.h"

#include "harness/ChildProcess.h"
#include "harness/ForkedChild.h"
#include "scanning/PluginScanReply.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/ScannerChildMode.h"

#include <cstdlib>

namespace zq::test
{
namespace
{
using Outcome = PluginScannerCoordinator::Outcome;

// Default wait for one reply in ask; the fault cases pass 4000 ms instead, so a hanging child is
// given up on quickly.
constexpr int generousTimeoutMs = 60000;

// Sends one request through exchange and returns its outcome and reply. child is taken by
// reference: exchange may start a child when it is null, and after a lost link or a timeout the
// fault cases expect it to be null again, so the next call starts a fresh child.
PluginScannerCoordinator::Exchange ask (std::unique_ptr<PluginScannerCoordinator>& child,
                                        const PluginScanRequest& request,
                                        int timeoutMs = generousTimeoutMs)
{
    return PluginScannerCoordinator::exchange (child, request.toMessage(), timeoutMs);
}

// A SCAN request for a VST3 file; the child answers it with a LIST element holding one description
// per plug-in found.
PluginScanRequest scanOf (const juce::String& file)
{
    return PluginScanRequest::scan ("VST3", file);
}

// A PROBE request; the child answers with a PROBE element whose ok attribute is 1 or 0, and err
// explains a 0.
PluginScanRequest probeOf (const juce::String& file)
{
    return PluginScanRequest::probe ("VST3", file);
}

juce::String bundlePath (const juce::String& productName)
{
    return testPluginBundle (productName).getFullPathName();
}

class ScannerChild : public ScannerTest
{
};

TEST_F (ScannerChild, ScanOfEveryTestPluginReturnsItsDescription)
{
    std::unique_ptr<PluginScannerCoordinator> child;
    // Stays -1 until the first reply, then holds the pid that every later request must still
    // reach.
    pid_t firstPid = -1;

    for (const auto& name : allTestPluginNames())
    {
        SCOPED_TRACE (name.toStdString());
        auto answer = ask (child, scanOf (bundlePath (name)));
        ASSERT_EQ (answer.outcome, Outcome::replied);
        ASSERT_NE (answer.reply, nullptr);
        EXPECT_EQ (answer.reply->getTagName(), "LIST");

        juce::OwnedArray<juce::PluginDescription> found;
        // Each test bundle must yield exactly one description, so found[0] is the plug-in named by
        // the loop.
        ASSERT_EQ (PluginScanReply::readDescriptions (answer.reply.get(), found), 1);
        const auto expected = describeTestPlugin (name);
        // The child's description must match the one built in this process by identity, name,
        // instrument flag, file and identifier string.
        EXPECT_TRUE (found[0]->isDuplicateOf (expected));
        EXPECT_EQ (found[0]->name, expected.name);
        EXPECT_EQ (found[0]->isInstrument, expected.isInstrument);
        EXPECT_EQ (found[0]->fileOrIdentifier, expected.fileOrIdentifier);
        EXPECT_EQ (found[0]->createIdentifierString(), expected.createIdentifierString());

        // One child answers one request after another.
        if (firstPid < 0)
            firstPid = child->getChildPid();
        EXPECT_EQ (child->getChildPid(), firstPid);
    }
}

TEST_F (ScannerChild, ProbeOfGoodPluginsPassesWithOneReplyEach)
{
    std::unique_ptr<PluginScannerCoordinator> child;
    // The side-chain and aux-output plug-ins have more channels once every bus
    // is enabled than their descriptions list; the synth has only an instrument.
    for (const auto* name : { "ZQ Test Gain", "ZQ Test Sidechain", "ZQ Test AuxOut", "ZQ Test QuadIn",
                              "ZQ Test Synth", "ZQ Test Latency", "ZQ Test Midi" })
    {
        SCOPED_TRACE (name);
        auto answer = ask (child, probeOf (bundlePath (name)));
        ASSERT_EQ (answer.outcome, Outcome::replied);
        ASSERT_NE (answer.reply, nullptr);
        EXPECT_EQ (answer.reply->getTagName(), "PROBE");
        EXPECT_EQ (answer.reply->getStringAttribute ("ok"), "1");
        EXPECT_FALSE (answer.reply->hasAttribute ("err"));
        // A passing probe reply carries only attributes, no child elements.
        EXPECT_EQ (answer.reply->getNumChildElements(), 0);

        // No second reply follows: the next wait sees nothing.
        ASSERT_NE (child, nullptr);
        EXPECT_EQ (child->waitForResponse().state, PluginScannerCoordinator::stillWaiting);
    }
}

TEST_F (ScannerChild, FaultyPluginGivesTheExpectedOutcome)
{
    // One fault injected through ZQ_TEST_FAULT and what the coordinator must report for it.
    // Crashes and illegal instructions lose the link, a hang runs out the time, and a thrown
    // exception comes back as a PROBE reply with ok 0.
    struct Case
    {
        const char* fault;
        bool probe;
        Outcome outcome;
        const char* errorStart; // for a PROBE reply with ok="0"
    };
    const Case cases[] = {
        { "construct:null", false, Outcome::linkLost, nullptr },
        { "construct:null", true, Outcome::linkLost, nullptr },
        { "process:null", true, Outcome::linkLost, nullptr },
        { "process:intdiv", true, Outcome::linkLost, nullptr },
        { "prepare:illegal", true, Outcome::linkLost, nullptr },
        { "process:hang", true, Outcome::timedOut, nullptr },
        { "prepare:exception", true, Outcome::replied, "exception: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.fault) + (c.probe ? " PROBE" : " SCAN"));
        // Set before ask starts the child, so the child inherits it; each round begins with a null
        // child, so none started under an earlier fault is reused.
        setenv ("ZQ_TEST_FAULT", c.fault, 1);
        std::unique_ptr<PluginScannerCoordinator> child;
        const auto file = bundlePath ("ZQ Test Faulty");
        auto answer = ask (child, c.probe ? probeOf (file) : scanOf (file), 4000);
        EXPECT_EQ (answer.outcome, c.outcome);
        // Only replied cases have an errorStart; the others leave it null and continue before it
        // is read.
        if (c.outcome != Outcome::replied)
        {
            EXPECT_EQ (child, nullptr) << "a failed child is dropped";
            continue;
        }
        ASSERT_NE (answer.reply, nullptr);
        EXPECT_EQ (answer.reply->getStringAttribute ("ok"), "0");
        EXPECT_TRUE (answer.reply->getStringAttribute ("err").startsWith (c.errorStart))
            << answer.reply->getStringAttribute ("err");
    }
}

TEST_F (ScannerChild, ChildThatDiesAfterReplyingDoesNotFailTheNextRequest)
{
    // The probe replies before the instance is destroyed, and destroying it
    // kills the child: the next request must go to a fresh child, whether
    // the loss is noticed before the request is sent or after.
    setenv ("ZQ_TEST_FAULT", "destroy:null", 1);
    std::unique_ptr<PluginScannerCoordinator> child;
    // Four rounds: odd rounds wait until the child is known dead before the scan, even rounds send
    // the scan at once, so each order is covered twice.
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE (round);
        auto probe = ask (child, probeOf (bundlePath ("ZQ Test Faulty")));
        ASSERT_EQ (probe.outcome, Outcome::replied);
        EXPECT_EQ (probe.reply->getStringAttribute ("ok"), "1");

        if (round % 2 == 1)
        {
            // isUsable turning false shows the coordinator noticed the lost link before the next
            // request is sent.
            ASSERT_TRUE (eventually ([&] { return ! child->isUsable(); }));
        }

        auto scan = ask (child, scanOf (bundlePath ("ZQ Test Gain")));
        ASSERT_EQ (scan.outcome, Outcome::replied);
        juce::OwnedArray<juce::PluginDescription> found;
        EXPECT_EQ (PluginScanReply::readDescriptions (scan.reply.get(), found), 1);
    }
}

TEST_F (ScannerChild, RequestsThatFindNothingGetAnEmptyList)
{
    BundleFolder bundles;
    const auto emptyBundle = bundles.emptyBundle ("Nothing.vst3");
    const auto plainFolder = bundles.getFolder().getFullPathName();

    // Each of these must still get a LIST reply with no children, not a lost link. The format name
    // is matched exactly: VST and lowercase vst3 count as formats the child lacks, and even a
    // probe for one is answered with an empty LIST rather than a PROBE.
    const struct
    {
        const char* what;
        PluginScanRequest request;
    } cases[] = {
        { "bundle folder without a plug-in", scanOf (emptyBundle) },
        { "folder that is no bundle", scanOf (plainFolder) },
        { "missing file", scanOf (plainFolder + "/missing.vst3") },
        { "format the child lacks", PluginScanRequest::scan ("VST", bundlePath ("ZQ Test Gain")) },
        { "probe with a format the child lacks", PluginScanRequest::probe ("vst3", bundlePath ("ZQ Test Gain")) },
    };

    std::unique_ptr<PluginScannerCoordinator> child;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto answer = ask (child, c.request);
        ASSERT_EQ (answer.outcome, Outcome::replied);
        ASSERT_NE (answer.reply, nullptr);
        EXPECT_EQ (answer.reply->getTagName(), "LIST");
        EXPECT_EQ (answer.reply->getNumChildElements(), 0);
    }

    // Unlike the scan of the same bundle, a probe of it is answered as a failed PROBE with err set
    // to no descriptions.
    auto probe = ask (child, probeOf (emptyBundle));
    ASSERT_EQ (probe.outcome, Outcome::replied);
    EXPECT_EQ (probe.reply->getStringAttribute ("ok"), "0");
    EXPECT_EQ (probe.reply->getStringAttribute ("err"), "no descriptions");
}

TEST_F (ScannerChild, ModeIsReadExactly)
{
    std::unique_ptr<PluginScannerCoordinator> child;
    const auto gain = bundlePath ("ZQ Test Gain");
    // Only the exact uppercase PROBE mode selects a probe; any other mode string, empty or in
    // another case included, is served as a scan.
    const struct
    {
        const char* mode;
        const char* replyTag;
    } cases[] = { { "", "LIST" }, { "SCAN", "LIST" }, { "probe", "LIST" }, { "Probe", "LIST" },
                  { "anything", "LIST" }, { "PROBE", "PROBE" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        // The request is built directly from format, file and mode, so the mode string reaches the
        // child unchanged.
        auto answer = ask (child, { "VST3", gain, c.mode });
        ASSERT_EQ (answer.outcome, Outcome::replied);
        EXPECT_EQ (answer.reply->getTagName(), c.replyTag);
    }
}

TEST_F (ScannerChild, DestroyingTheCoordinatorEndsAndReapsTheChild)
{
    auto child = std::make_unique<PluginScannerCoordinator>();
    ASSERT_TRUE (child->waitUntilReady (PluginScannerCoordinator::launchTimeoutMs));
    const auto pid = child->getChildPid();
    EXPECT_TRUE (processIsAlive (pid));
    // A count of 1 shows the pid is a child of this process, so its reaping can be checked after
    // the reset.
    EXPECT_EQ (childProcessesOfThisProcess().count (pid), 1u);

    // The coordinator's destructor must both end the child and wait for it; a child ended but not
    // waited for would stay in the list as a zombie.
    child.reset();
    EXPECT_EQ (childProcessesOfThisProcess().count (pid), 0u) << "no zombie stays behind";
}

TEST_F (ScannerChild, HungChildIsKilledWhenItsCoordinatorGoes)
{
    setenv ("ZQ_TEST_FAULT", "construct:hang", 1);
    auto child = std::make_unique<PluginScannerCoordinator>();
    ASSERT_TRUE (child->waitUntilReady (PluginScannerCoordinator::launchTimeoutMs));
    // The child hangs while constructing the faulty plug-in, so no reply comes and the coordinator
    // is destroyed with a request pending.
    ASSERT_TRUE (child->sendMessageToWorker (scanOf (bundlePath ("ZQ Test Faulty")).toMessage()));
    EXPECT_EQ (child->waitForResponse().state, PluginScannerCoordinator::stillWaiting);

    child.reset();
    // Destruction must kill the hung child rather than wait for the reply it never sends.
    EXPECT_TRUE (childProcessesOfThisProcess().empty());
}

TEST_F (ScannerChild, ChildDiesWithItsHost)
{
    // A host process that ends without a word (as in a crash) takes its
    // scanner children with it. The host is a forked copy of this process
    // that starts a scanner child, says its pid and leaves.
    const auto host = runForked ([] {
        auto* child = new PluginScannerCoordinator(); // left behind on purpose
        const bool ready = child->waitUntilReady (PluginScannerCoordinator::launchTimeoutMs);
        return "\nscanner child " + std::to_string (ready ? child->getChildPid() : -1);
    }, PluginScannerCoordinator::launchTimeoutMs / 1000.0 + 60);
    ASSERT_TRUE (host.finished) << "the host that starts a scanner child and leaves was " << host.how << ", saying: " << host.text;

    // rfind takes the last mention; 14 is the length of the text scanner child with its trailing
    // space, so atoi reads the digits after it. A missing line or the -1 from a failed start fails
    // the next assertion.
    const auto said = host.text.rfind ("scanner child ");
    const int scannerPid = said == std::string::npos ? -1 : std::atoi (host.text.c_str() + said + 14);
    ASSERT_GT (scannerPid, 0) << "the host started no scanner child, saying: " << host.text;
    // Nobody kills the scanner child directly; it must end on its own once its host is gone.
    EXPECT_TRUE (eventually ([&] { return ! processIsAlive (scannerPid); }));
}

TEST (ScannerChildCommandLine, OnlyTheTokenSelectsTheChildMode)
{
    // Only an argument that starts with the double-dash token counts, and it may follow other
    // arguments; the text after the colon is not checked here, as pbogus shows.
    EXPECT_FALSE (isScannerChildCommandLine (""));
    EXPECT_FALSE (isScannerChildCommandLine ("--help"));
    EXPECT_FALSE (isScannerChildCommandLine ("ZQCorvanePluginScanner"));
    EXPECT_TRUE (isScannerChildCommandLine ("--ZQCorvanePluginScanner:fd3"));
    EXPECT_TRUE (isScannerChildCommandLine ("-x --ZQCorvanePluginScanner:pbogus"));

    EXPECT_EQ (createScannerWorkerIfRequested ("--help"), nullptr);
    // Descriptor 0 is no socket of our parent's: no link, no worker.
    EXPECT_EQ (createScannerWorkerIfRequested ("--ZQCorvanePluginScanner:fd0"), nullptr);
    // A descriptor number followed by other characters is rejected, so no worker is made.
    EXPECT_EQ (createScannerWorkerIfRequested ("--ZQCorvanePluginScanner:fd3x"), nullptr);
}

TEST (ScannerChildCommandLine, ChildWithoutItsLinkEndsAtOnceWritingNothing)
{
    // An empty home, with the XDG folders pointed into it, reveals afterwards whether the child
    // wrote any log, settings or cache.
    const auto emptyHome = juce::File (juce::String (TestHome::path())).getChildFile ("empty-home");
    ASSERT_TRUE (emptyHome.createDirectory().wasOk());

    const std::map<std::string, std::string> environment {
        { "HOME", emptyHome.getFullPathName().toStdString() },
        { "XDG_CONFIG_HOME", emptyHome.getChildFile (".config").getFullPathName().toStdString() },
        { "XDG_DATA_HOME", emptyHome.getChildFile (".local/share").getFullPathName().toStdString() },
        { "XDG_CACHE_HOME", emptyHome.getChildFile (".cache").getFullPathName().toStdString() },
    };

    // Tokens naming a link the child cannot use: a p-form token, descriptor 3 with no socket
    // passed, an unopened descriptor 99, and an empty suffix.
    for (const auto* token : { "--ZQCorvanePluginScanner:p7f3a9c01d2e4b5a6", "--ZQCorvanePluginScanner:fd3",
                               "--ZQCorvanePluginScanner:fd99", "--ZQCorvanePluginScanner:" })
    {
        SCOPED_TRACE (token);
        // 30 seconds bounds each run; each child must exit by itself with code 1, print nothing
        // and leave the home empty.
        const auto result = runChild ({ programFile().getFullPathName().toStdString(), token }, environment, 30.0);
        EXPECT_FALSE (result.timedOut);
        EXPECT_TRUE (result.exited);
        EXPECT_EQ (result.exitCode, 1);
        EXPECT_TRUE (result.output.empty()) << result.output;
        EXPECT_TRUE (emptyHome.findChildFiles (juce::File::findFilesAndDirectories, true, "*").isEmpty())
            << "no log, no settings, nothing at all";
    }
}
} // namespace
} // namespace zq::test
