// The load road with pre-flight validation switched on, and the guarded
// creation of the instance: a plug-in that crashes in its constructor never
// takes the host down, whether a child probes it first or not.

#include "LoadRoadSupport.h"

namespace zq::test
{
namespace
{
class PreflightLoadRoad : public LoadRoadFixture
{
protected:
    void SetUp() override
    {
        // Clearing the fault variable first means a value left by an earlier test cannot arm the
        // plug-in.
        setenv ("ZQ_TEST_FAULT", "", 1);
        engine->addChannel (2);
    }

    // Clearing it again after every test means a test that stops early cannot pass its fault on.
    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    // A copy of the faulty bundle in the search folder, which no scan has
    // seen, failing as its own fault text says.
    juce::PluginDescription faultyCopyInSearchFolder (const juce::String& subfolder, const juce::String& fault)
    {
        const auto copy = searchFolder().getChildFile (subfolder).getChildFile ("ZQ Test Faulty.vst3");
        EXPECT_TRUE (copy.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (testPluginBundle ("ZQ Test Faulty").copyDirectoryTo (copy));
        // The fault text sits in a file inside the copied bundle, so each copy fails in its own
        // way without the environment variable.
        EXPECT_TRUE (copy.getChildFile ("Contents/x86_64-linux/zq-test-fault.txt").replaceWithText (fault));
        // The description is the cached one of the original bundle, with only its path changed to
        // point at the copy.
        auto description = cachedDescription ("ZQ Test Faulty");
        description.fileOrIdentifier = copy.getFullPathName();
        return description;
    }
};

TEST_F (PreflightLoadRoad, APluginThatCrashesItsProbeIsRefusedAndOneThatPassesLoads)
{
    catalogue->setPreflightSubprocessEnabled (true);
    auto& target = channel (0);
    ASSERT_EQ (load (target, 0, known ("ZQ Test Gain")).text, "") << "from the catalogue, without a probe";
    auto* previous = processorIn (target, 0);
    // The Gain processor and its node are kept so that expectGainStillInSlotZero can show the
    // refused load left slot 0 untouched.
    const auto previousNode = target.slots[0].nodeId;

    const auto crashing = faultyCopyInSearchFolder ("crashing", "construct:null");
    const auto refused = load (target, 0, crashing);
    EXPECT_EQ (refused.calls, 1);
    EXPECT_TRUE (refused.afterReturn);
    EXPECT_EQ (refused.text, "Plugin failed pre-flight validation (subprocess crashed) - not loaded.\n"
                             "subprocess died during plugin instantiation");
    EXPECT_TRUE (log.hasLine ("[Preflight] 'ZQ Test Faulty' FAILED validation: subprocess died during plugin instantiation"))
        << log.text();
    // A zero count shows the refusal leaves no load pending.
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
    expectGainStillInSlotZero (previous, previousNode);

    // The same plug-in with fault "none" passes the probe and loads into slot 1, so only the
    // crashing copy was refused.
    const auto passing = faultyCopyInSearchFolder ("passing", "none");
    EXPECT_EQ (load (target, 1, passing).text, "");
    EXPECT_EQ (target.getSlotPluginName (1), "ZQ Test Faulty");
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
}

// One parameter row: the fault text armed through the environment, the guard's text expected in
// the log, and the load's outcome text.
struct CreationFault
{
    const char* name;
    const char* fault;
    const char* guardText; // in the log
    const char* shown;     // the load's outcome, for the user
};

// Gives gtest the row's name to print instead of a dump of the struct's bytes.
void PrintTo (const CreationFault& c, std::ostream* os)
{
    *os << c.name;
}

class GuardedCreation : public PreflightLoadRoad, public ::testing::WithParamInterface<CreationFault>
{
protected:
    void SetUp() override
    {
        PreflightLoadRoad::SetUp();
        // The "threadsafe" style re-runs the test binary to reach this test in the child, rather
        // than forking a process that already has threads.
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }
};

// One case per child process: the faulted module is poisoned for good.
TEST_P (GuardedCreation, APluginCrashingInItsConstructorCostsOnlyItsLoad)
{
    const auto c = GetParam();
    // The case passes only if the child exits with code 0, so a crash that gets past the guard
    // fails it.
    EXPECT_EXIT (runChecksAndExit ([&]
    {
        // With pre-flight off, the constructor crashes inside this process, and only the guard
        // around creation can catch it.
        ASSERT_FALSE (catalogue->isPreflightEffective()) << "pre-flight off, as by default";
        auto& target = channel (0);
        ASSERT_EQ (load (target, 0, known ("ZQ Test Gain")).text, "");
        auto* previous = processorIn (target, 0);
        const auto previousNode = target.slots[0].nodeId;
        const auto faulty = known ("ZQ Test Faulty");

        // The fault is armed for this one load only, so the Midi load below runs clean.
        setenv ("ZQ_TEST_FAULT", c.fault, 1);
        const auto outcome = load (target, 0, faulty);
        setenv ("ZQ_TEST_FAULT", "", 1);

        EXPECT_EQ (outcome.calls, 1);
        EXPECT_TRUE (outcome.afterReturn);
        EXPECT_EQ (outcome.text, juce::String (c.shown));
        EXPECT_EQ (engine->pendingLoadCount.load(), 0);
        EXPECT_TRUE (log.hasLine ("[Watchdog] createPluginInstance() crashed for 'ZQ Test Faulty': " + juce::String (c.guardText)
                                  + " - plugin not loaded."))
            << log.text();
        expectGainStillInSlotZero (previous, previousNode);

        // The host goes on loading other plug-ins.
        EXPECT_EQ (load (target, 1, known ("ZQ Test Midi")).text, "");
        EXPECT_EQ (target.getSlotPluginName (1), "ZQ Test Midi");
    }),
    ::testing::ExitedWithCode (0), "");
}

// For the two hardware faults, the user sees a general line plus an explanation of the signal,
// while the exception's own text is shown as it is.
const CreationFault creationFaults[] = {
    { "NullPointer", "construct:null", "SEH: access violation",
      "Plugin crashed while loading. Not loaded - your rack is unchanged.\n"
      "Segmentation fault (SIGSEGV): the plugin read or wrote memory it may not use." },
    { "IntegerDivision", "construct:intdiv", "SEH: integer divide by zero",
      "Plugin crashed while loading. Not loaded - your rack is unchanged.\n"
      "Arithmetic fault (SIGFPE): the plugin divided an integer by zero." },
    { "Exception", "construct:exception", "ZQ Test Faulty failed in construct", "ZQ Test Faulty failed in construct" },
};

// The name generator uses each row's name, so results read as
// Construct/GuardedCreation.<test>/NullPointer and so on.
INSTANTIATE_TEST_SUITE_P (Construct, GuardedCreation, ::testing::ValuesIn (creationFaults),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test
