// A plug-in that faults while the load road sets it up, one case per child
// process: a fault poisons the faulting module (its locks, its message
// thread), so no later case could trust it, and it cannot be unloaded
// cleanly. The rack, its other plug-ins and the caller all go on.

#include "LoadRoadSupport.h"

#include "engine/SehGuard.h"

#include <thread>

namespace zq::test
{
namespace
{
// One guarded set-up case. The load runs in a child process with `fault` in `ZQ_TEST_FAULT`, and
// the case states what the caller is told, the one log line that must appear, and whether the
// faulty plug-in ends in slot 0.
struct FaultCase
{
    const char* name;
    int channelWidth;
    const char* fault;            // ZQ_TEST_FAULT while the load runs
    const char* faultAfterLogLine; // when set: ZQ_TEST_FAULT becomes this once such a line is logged
    bool withUserDefault;
    const char* expectedText;     // the load's outcome
    const char* expectedLog;      // one line of the log, exactly
    bool loads;                   // the faulty plug-in ends up in the slot
};

// Makes gtest print only the case name for a parameter, not the raw bytes of the struct.
void PrintTo (const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Switches the plug-in's fault when a line appears in the log: lets a test
// make the instance that replaces a faulted one fault somewhere else.
class FaultSwitchingLog : public CapturedLog
{
public:
    // An empty trigger turns the switch off, since `logMessage` tests `isNotEmpty` first. With no
    // trigger, the fault set before the load stays for the whole load.
    FaultSwitchingLog (juce::String trigger, juce::String nextFault)
        : triggerLine (std::move (trigger)), next (std::move (nextFault)) {}

protected:
    void logMessage (const juce::String& message) override
    {
        // `startsWith` lets a trigger that is only the head of a line, without its ": SEH: ..."
        // tail, match the full line that is logged.
        if (triggerLine.isNotEmpty() && message.startsWith (triggerLine))
            setenv ("ZQ_TEST_FAULT", next.toRawUTF8(), 1);
        // Passing the message on keeps every line in the captured text that `hasLine` and `text`
        // read.
        CapturedLog::logMessage (message);
    }

private:
    juce::String triggerLine, next;
};

// Each instance of this suite runs one `FaultCase` through `expectTheRackGoesOn` inside a
// death-test child.
class RackLoadFault : public LoadRoadFixture, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void SetUp() override
    {
        // The fault variable starts empty, so nothing the fixture loads faults before a case sets
        // it.
        setenv ("ZQ_TEST_FAULT", "", 1);
        // gtest's "threadsafe" style runs the death test by executing the test binary again,
        // rather than forking a process that has threads running, so the child begins from a fresh
        // start.
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }

    // Clears the fault in the parent process too, so a later test there never inherits one.
    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    void expectTheRackGoesOn (const FaultCase& c);
};

// Runs inside the child. It loads a healthy plug-in, then loads the faulty one over it, and checks
// the outcome, the log, and either the new occupant or the unchanged old one.
void RackLoadFault::expectTheRackGoesOn (const FaultCase& c)
{
    // Width 1 gives the mono cases their mono channel, and width 2 gives the stereo cases theirs.
    engine->addChannel (c.channelWidth);
    auto& target = channel (0);
    const auto gain = known ("ZQ Test Gain");
    const auto faulty = known ("ZQ Test Faulty");

    // The slot holds a healthy plug-in from another module.
    ASSERT_EQ (load (target, 0, gain).text, "");
    // The raw processor and node id are kept so that a failed load can be shown to leave this very
    // instance in place.
    auto* previous = processorIn (target, 0);
    const auto previousNode = target.slots[0].nodeId;

    // The default is taken from a separate instance with parameter 0 at 0.75 and a window of 640
    // by 480. A load that drops the default state can then be told apart by its gain, while the
    // window size survives.
    if (c.withUserDefault)
    {
        auto plugin = createTestPlugin ("ZQ Test Faulty");
        ASSERT_NE (plugin, nullptr);
        plugin->getParameters()[0]->setValueNotifyingHost (0.75f);
        ASSERT_TRUE (defaults.saveDefault (faulty, *plugin, 640, 480));
    }

    // The log is set to switch to `c.fault` only when the case has a trigger line. Otherwise both
    // strings are empty and nothing is switched.
    FaultSwitchingLog faultLog (c.faultAfterLogLine != nullptr ? c.faultAfterLogLine : "",
                                c.faultAfterLogLine != nullptr ? c.fault : "");
    setenv ("ZQ_TEST_FAULT", c.fault, 1);
    // Worked case "UserDefaultStateThenTheFreshInstancesBuses": the first instance faults in
    // `setState:null` while the default is applied. The logged "applying user default" line then
    // switches the fault to `buses:null`, so the fresh instance faults in its buses and the load
    // ends as "could not be re-instantiated".
    if (c.faultAfterLogLine != nullptr)
        setenv ("ZQ_TEST_FAULT", "setState:null", 1);

    // The fourth argument asks the load to apply the saved user default, which only the default
    // cases set up.
    const auto outcome = load (target, 0, faulty, c.withUserDefault);
    // Cleared at once, so the checks below and `expectGainStillInSlotZero` run against a plug-in
    // that no longer faults.
    setenv ("ZQ_TEST_FAULT", "", 1);

    // The load reports exactly once, and only after `load` itself has returned, even when a fault
    // cut the set-up short.
    EXPECT_EQ (outcome.calls, 1);
    EXPECT_TRUE (outcome.afterReturn);
    EXPECT_EQ (outcome.text, juce::String (c.expectedText));
    // A fault must not leave the engine's pending count raised, or later loads would be waited on
    // for ever.
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
    EXPECT_TRUE (faultLog.hasLine (c.expectedLog)) << faultLog.text();

    if (c.loads)
    {
        EXPECT_EQ (target.getSlotPluginName (0), "ZQ Test Faulty");
        // A new node id shows that the faulty plug-in replaced the gain plug-in rather than taking
        // over its node.
        EXPECT_NE (target.slots[0].nodeId, previousNode);
        if (c.withUserDefault)
        {
            // A fresh instance without the default state, but with the
            // default's window size.
            auto node = target.getSlotNode (0);
            // The 0.75 from the saved default is absent, which shows that this is the fresh
            // instance.
            EXPECT_FLOAT_EQ (gainOf (*node->getProcessor()), 0.25f) << "the factory gain 1.0 of 0..4";
            // The window size stored with the default is applied even though its state faulted.
            EXPECT_EQ ((int) node->properties["zqWindowW"], 640);
            EXPECT_EQ ((int) node->properties["zqWindowH"], 480);
        }
        // A loaded case has replaced the gain plug-in, so the unchanged-slot check does not apply.
        return;
    }

    // Not loaded: the slot and its plug-in are exactly as they were, and the
    // rack still runs it.
    expectGainStillInSlotZero (previous, previousNode);
}

TEST_P (RackLoadFault, TheLoadEndsAsItShouldAndTheRackGoesOn)
{
    const auto c = GetParam();
    // The checks run in a child process. The parent passes only if the child exits with code 0,
    // and the empty pattern accepts any error output.
    EXPECT_EXIT (runChecksAndExit ([&] { expectTheRackGoesOn (c); }), ::testing::ExitedWithCode (0), "");
}

// In each fault string, the part before the colon is the call that faults and the part after it is
// how. In the expected lines, "null" pairs with "access violation", "intdiv" with "integer divide
// by zero", "illegal" with "illegal instruction", and "exception" with the plug-in's own "failed
// in" text.
const FaultCase faultCases[] = {
    { "BusesOnAStereoChannel", 2, "buses:null", nullptr, false,
      "Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.",
      "[Watchdog] enableAllBuses() crashed for 'ZQ Test Faulty': SEH: access violation - plugin not loaded.", false },
    { "BusesThrowing", 2, "buses:exception", nullptr, false,
      "Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.",
      "[Watchdog] enableAllBuses() crashed for 'ZQ Test Faulty': ZQ Test Faulty failed in buses - plugin not loaded.",
      false },
    { "MonoBusOnAMonoChannel", 1, "monoBuses:intdiv", nullptr, false,
      "Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.",
      "[Buses] forcing mono crashed for 'ZQ Test Faulty': SEH: integer divide by zero - plugin not loaded.", false },
    { "UserDefaultState", 2, "setState:null", nullptr, true, "",
      "[Watchdog] setStateInformation() crashed for 'ZQ Test Faulty' applying user default: SEH: access violation"
      " - loading plugin without the default.",
      true },
    { "UserDefaultStateThenTheFreshInstancesBuses", 2, "buses:null",
      "[Watchdog] setStateInformation() crashed for 'ZQ Test Faulty' applying user default", true,
      "Plugin crashed applying user defaults and could not be re-instantiated. Not loaded.",
      "[Watchdog] setStateInformation() crashed for 'ZQ Test Faulty' applying user default: SEH: access violation"
      " - loading plugin without the default.",
      false },
    { "WarmUpPrepare", 2, "prepare:null", nullptr, false,
      "Plugin crashed during warm-up. Not loaded - your rack is unchanged.",
      "[Warmup] processBlock dummy crashed for 'ZQ Test Faulty': SEH: access violation - plugin not loaded.", false },
    { "WarmUpProcess", 2, "process:illegal", nullptr, false,
      "Plugin crashed during warm-up. Not loaded - your rack is unchanged.",
      "[Warmup] processBlock dummy crashed for 'ZQ Test Faulty': SEH: illegal instruction - plugin not loaded.", false },
    { "WarmUpProcessOnAMonoChannel", 1, "process:intdiv", nullptr, false,
      "Plugin crashed during warm-up. Not loaded - your rack is unchanged.",
      "[Warmup] processBlock dummy crashed for 'ZQ Test Faulty': SEH: integer divide by zero - plugin not loaded.",
      false },
};

// Each instantiated test is named after its case, so a failure names the road and not an index.
INSTANTIATE_TEST_SUITE_P (GuardedSetUp, RackLoadFault, ::testing::ValuesIn (faultCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// The state calls of the rack state XML, on a plug-in that faults in them.
enum class StateRoad
{
    // `engine->saveToXml` reads the state of every slot, and here that read faults.
    savingTheRack,
    savingASlotPreset,
    restoringTheRack,
    // `applySnapshotXml` onto a slot that already runs the same plug-in sets the state on that
    // instance without loading anything.
    snapshotFastPath,
    flushingBeforeTheSave,     // the parameter flush of no samples faults
    silentBlockBeforeTheSave   // a change waits in the bypassed slot; its silent block faults
};

// One state-call fault: the road that reaches the call, the fault to inject, and the one log line
// expected.
struct StateFaultCase
{
    const char* name;
    StateRoad road;
    const char* fault;
    const char* expectedLog;
};

void PrintTo (const StateFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs each `StateFaultCase` inside a death-test child, with the same fault-variable handling as
// `RackLoadFault`.
class RackStateFault : public LoadRoadFixture, public ::testing::WithParamInterface<StateFaultCase>
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }

    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    void expectTheRackGoesOn (const StateFaultCase& c);
};

// Builds a channel with a healthy gain plug-in in slot 0 and the faulty plug-in in bypassed slot
// 1. It then drives one road with the fault on and checks that slot 0 keeps playing while slot 1
// is held with its last stored settings.
void RackStateFault::expectTheRackGoesOn (const StateFaultCase& c)
{
    engine->addChannel (2);
    auto& target = channel (0);
    ASSERT_EQ (load (target, 0, known ("ZQ Test Gain")).text, "");
    ASSERT_EQ (load (target, 1, known ("ZQ Test Faulty")).text, "");
    target.slots[1].bypassed = true;
    target.applySlotBypass (1);
    // Saved before any fault, this XML is the "settings as last stored" that every later save and
    // restore is compared against.
    const auto healthy = target.saveToXml();
    // Only lines logged by the faulting road are then searched by `hasLine`.
    log.clear();
    // A parameter change on the bypassed slot leaves work that the save must push through with a
    // silent block first. That block is the call this road makes fault.
    if (c.road == StateRoad::silentBlockBeforeTheSave)
        processorIn (target, 1)->getParameters()[0]->setValueNotifyingHost (0.5f);

    // The fault is set only now, after the healthy save, so `healthy` holds a real state read.
    setenv ("ZQ_TEST_FAULT", c.fault, 1);
    switch (c.road)
    {
        case StateRoad::savingTheRack:
        case StateRoad::flushingBeforeTheSave:
        case StateRoad::silentBlockBeforeTheSave:
        {
            // The rack save is the call that faults for all three of these roads: in the state
            // read, in the parameter flush, or in the silent block.
            const auto rack = engine->saveToXml();
            const auto* written = rack->getChildElement (0);
            // Child 0 of the channel is slot 0, whose state is still read. Child 1 is the faulted
            // slot 1, which must still be written with its plug-in description.
            EXPECT_NE (written->getChildElement (0)->getChildByName ("State"), nullptr);
            EXPECT_NE (written->getChildElement (1)->getChildByName ("PLUGIN"), nullptr);
            // A plug-in that faulted in its process call or in its state
            // read leaves the audio path, and the slot holds it back with the
            // settings last saved, which this save writes: never a slot
            // without them.
            EXPECT_EQ (target.getSlotNode (1), nullptr);
            EXPECT_TRUE (target.slots[1].heldAfterFault);
            const auto* state = written->getChildElement (1)->getChildByName ("State");
            ASSERT_NE (state, nullptr);
            EXPECT_EQ (state->getAllSubText(), healthy->getChildElement (1)->getChildByName ("State")->getAllSubText());
            EXPECT_NE (target.getSlotNode (0), nullptr);
            break;
        }
        case StateRoad::savingASlotPreset:
        {
            // A single-slot save takes the same guarded state read. It must fall back to the
            // stored state and still hold the slot.
            const auto slot = target.saveSlotToXml (1);
            ASSERT_NE (slot, nullptr);
            EXPECT_NE (slot->getChildByName ("PLUGIN"), nullptr);
            const auto* state = slot->getChildByName ("State");
            ASSERT_NE (state, nullptr);
            EXPECT_EQ (state->getAllSubText(), healthy->getChildElement (1)->getChildByName ("State")->getAllSubText());
            EXPECT_TRUE (target.slots[1].heldAfterFault);
            break;
        }
        case StateRoad::restoringTheRack:
        {
            // The rack holds a copy of the healthy channel, so the restore loads slot 1 with its
            // stored state, and that state is what faults.
            juce::XmlElement rack ("Rack");
            rack.addChildElement (new juce::XmlElement (*healthy));
            ASSERT_TRUE (engine->restoreFromXml (rack));
            ASSERT_TRUE (waitForPendingLoads());
            EXPECT_EQ (channel (0).getSlotNode (1), nullptr) << "a plug-in that faulted never reaches the audio path";
            EXPECT_TRUE (channel (0).slots[1].isMissing()) << "its stored slot is kept";
            EXPECT_TRUE (channel (0).slots[1].heldAfterFault) << "held for the user's try, not retried by itself";
            // Slot 0 is restored alongside, with the gain value stored in `healthy`, so one
            // faulting slot does not stop the rest of the channel.
            EXPECT_FLOAT_EQ (gainOf (*processorIn (channel (0), 0)), 0.125f);
            break;
        }
        case StateRoad::snapshotFastPath:
        {
            // The instance is taken before the recall. `healthy` names the same plug-in in slot 1,
            // so the recall takes the fast path and hands the state to this running instance.
            auto* faulty = processorIn (target, 1);
            target.slots[1].bypassed = false;
            target.applySlotBypass (1);
            ASSERT_NE (faulty, nullptr);
            ASSERT_TRUE (target.applySnapshotXml (*healthy));
            // The fast path sets state in place, so no load is started even though the instance
            // then faults.
            EXPECT_EQ (engine->pendingLoadCount.load(), 0);
            EXPECT_EQ (target.getSlotNode (1), nullptr) << "a plug-in that just faulted leaves the audio path";
            break;
        }
    }
    // Cleared before the log check, so nothing after this point runs with the fault on.
    setenv ("ZQ_TEST_FAULT", "", 1);
    EXPECT_TRUE (log.hasLine (c.expectedLog)) << log.text();
}

TEST_P (RackStateFault, TheGuardLogsAndTheRackGoesOn)
{
    const auto c = GetParam();
    EXPECT_EXIT (runChecksAndExit ([&] { expectTheRackGoesOn (c); }), ::testing::ExitedWithCode (0), "");
}

// Each expected line names the call, the road that made it, the fault seen, and what became of the
// slot and its settings.
const StateFaultCase stateFaultCases[] = {
    { "SavingTheRack", StateRoad::savingTheRack, "getState:null",
      "[Watchdog] getStateInformation() crashed for 'ZQ Test Faulty' while saving rack: SEH: access violation"
      " - plugin removed from the slot; the save keeps its settings as last stored." },
    { "SavingASlotPreset", StateRoad::savingASlotPreset, "getState:intdiv",
      "[Watchdog] getStateInformation() crashed for 'ZQ Test Faulty' while saving slot preset: SEH: integer divide"
      " by zero - plugin removed from the slot; the save keeps its settings as last stored." },
    { "RestoringTheRack", StateRoad::restoringTheRack, "setState:exception",
      "[Watchdog] setStateInformation() crashed for 'ZQ Test Faulty' while restoring rack: ZQ Test Faulty failed in"
      " setState - plugin not loaded; its stored settings are kept." },
    { "SnapshotFastPath", StateRoad::snapshotFastPath, "setState:null",
      "[Watchdog] setStateInformation() crashed for 'ZQ Test Faulty' during snapshot recall (fast path): SEH: access"
      " violation - plugin removed from the slot; its stored settings are kept." },
    { "FlushingBeforeTheSave", StateRoad::flushingBeforeTheSave, "flush:null",
      "[Watchdog] parameter flush crashed for 'ZQ Test Faulty' while saving rack: SEH: access violation - its state"
      " is not read; plugin removed from the slot." },
    { "SilentBlockBeforeTheSave", StateRoad::silentBlockBeforeTheSave, "process:intdiv",
      "[Watchdog] parameter flush crashed for 'ZQ Test Faulty' while saving rack: SEH: integer divide by zero - its"
      " state is not read; plugin removed from the slot." },
};

// The suite's prefix groups these tests under the rack state XML whose calls they guard.
INSTANTIATE_TEST_SUITE_P (RackStateXml, RackStateFault, ::testing::ValuesIn (stateFaultCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// A plug-in that faults while it takes its stored settings, on every road
// that gives them: it leaves the slot, and the slot holds it back with its
// settings as stored, reported as not loaded. Every save writes them back;
// nothing tries it again by itself; the user's try that faults again leaves
// it held as it was, and one that no longer faults brings it back with them.
enum class SettingsRoad
{
    sessionOpen,
    channelPreset,
    slotCopy,
    snapshotSamePlugin,
    snapshotOtherPlugin
};

// One stored-settings fault: the road that gives slot 1 its stored state, and how that state call
// faults.
struct SettingsFaultCase
{
    const char* name;
    SettingsRoad road;
    const char* fault;
};

void PrintTo (const SettingsFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs each `SettingsFaultCase` inside a death-test child, with the same fault-variable handling
// as the other guarded suites.
class RackSettingsFault : public LoadRoadFixture, public ::testing::WithParamInterface<SettingsFaultCase>
{
protected:
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }

    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    void expectTheSettingsAreKept (const SettingsFaultCase& c);
};

// Stores channel 0 with a gain plug-in and a set-up faulty plug-in. One road then gives that
// stored state to slot 1 with the fault on, and the test follows the held slot through a save, an
// automatic retry, a faulting user try and a clean user try.
void RackSettingsFault::expectTheSettingsAreKept (const SettingsFaultCase& c)
{
    // Channel 1 is the target of the preset and slot-copy roads. The session and snapshot roads
    // act on channel 0.
    engine->addChannel (2);
    engine->addChannel (2);
    ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Gain")).text, "");
    ASSERT_EQ (load (channel (0), 1, known ("ZQ Test Faulty")).text, "");
    // Moving the parameter away from its factory value gives the stored state a value that is
    // checked for at the end, 0.3 within 1e-4.
    processorIn (channel (0), 1)->getParameters()[0]->setValueNotifyingHost (0.3f);
    const auto stored = channel (0).saveToXml();
    // Child 1 is slot 1. Its state text is what every later save must write back unchanged.
    const auto storedState = stored->getChildElement (1)->getChildByName ("State")->getAllSubText();
    ASSERT_TRUE (storedState.isNotEmpty());

    std::vector<RackChannel::SlotOutcome> outcomes;
    // Only the preset and slot-copy roads are passed this listener. On the other roads `outcomes`
    // stays empty and the check at 916 does nothing.
    const auto heard = [&outcomes] (const RackChannel::SlotOutcome& outcome) { outcomes.push_back (outcome); };
    int heldCalls = 0;
    // Only holds of slot 1 are counted, so the count shows one hold per faulting try.
    engine->onPluginHeldAfterFault = [&heldCalls] (const RackChannel&, int slot) { heldCalls += slot == 1 ? 1 : 0; };

    setenv ("ZQ_TEST_FAULT", c.fault, 1);
    // The target defaults to channel 0 for the snapshot roads. Each other road sets it to the
    // channel it filled.
    RackChannel* target = &channel (0);
    switch (c.road)
    {
        case SettingsRoad::sessionOpen:
        {
            juce::XmlElement rack ("Rack");
            rack.addChildElement (new juce::XmlElement (*stored));
            ASSERT_TRUE (engine->restoreFromXml (rack));
            // Channel 0 is looked up again after the restore, which sets the rack to the one
            // stored channel.
            target = &channel (0);
            break;
        }
        case SettingsRoad::channelPreset:
            ASSERT_TRUE (channel (1).restoreFromXml (*stored, nullptr, heard, RackChannel::LiveChain::wholeChainMustFit));
            target = &channel (1);
            break;
        case SettingsRoad::slotCopy:
            ASSERT_TRUE (channel (1).restoreSlotFromXml (1, *stored->getChildElement (1), nullptr, heard));
            target = &channel (1);
            break;
        case SettingsRoad::snapshotSamePlugin:
            ASSERT_TRUE (channel (0).applySnapshotXml (*stored));
            break;
        case SettingsRoad::snapshotOtherPlugin:
            // With a different plug-in in slot 1, the recall must load the faulty plug-in anew
            // instead of handing state to a running instance.
            ASSERT_EQ (load (channel (0), 1, known ("ZQ Test Gain")).text, "");
            ASSERT_TRUE (channel (0).applySnapshotXml (*stored));
            break;
    }
    // Both the pending loads and the posted messages must have finished before the slot record is
    // read.
    ASSERT_TRUE (waitForPendingLoads());
    settleMessageLoop();

    // The reference is read again after each retry below, so those checks see the slot's state at
    // that point.
    const auto& record = target->slots[1];
    EXPECT_EQ (target->getSlotNode (1), nullptr) << "a plug-in that just faulted leaves the audio path";
    ASSERT_TRUE (record.isMissing()) << log.text();
    EXPECT_TRUE (record.heldAfterFault);
    EXPECT_EQ (record.missingName, "ZQ Test Faulty");
    EXPECT_EQ (heldCalls, 1);
    // On the roads with a listener, slot 1's report must not claim a load, though the plug-in was
    // found and created.
    for (const auto& outcome : outcomes)
    {
        if (outcome.slot == 1)
        {
            EXPECT_FALSE (outcome.loaded()) << "reported as loaded";
        }
    }

    // Each save of a held slot must still write the plug-in description and exactly the state text
    // captured at 871.
    const auto expectWrittenBack = [&] (const char* when)
    {
        SCOPED_TRACE (when);
        const auto written = target->saveToXml();
        const auto* slot = written->getChildElement (1);
        ASSERT_NE (slot, nullptr);
        EXPECT_NE (slot->getChildByName ("PLUGIN"), nullptr);
        const auto* state = slot->getChildByName ("State");
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (state->getAllSubText(), storedState);
    };
    expectWrittenBack ("held");

    // Nothing tries it again by itself (a scan's end would).
    target->retryMissingSlots();
    // The retry made after a scan skips slots held after a fault, so no load is started.
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);

    // The user's try while it still faults: held as it was.
    juce::String error;
    // `true` means the try was started. If it is refused, `error` says why and is printed.
    EXPECT_TRUE (target->retryHeldSlot (1, error)) << error;
    ASSERT_TRUE (waitForPendingLoads());
    settleMessageLoop();
    EXPECT_EQ (target->getSlotNode (1), nullptr);
    EXPECT_TRUE (record.heldAfterFault);
    EXPECT_EQ (engine->pendingLoadCount.load(), 0);
    // The second hold comes from the try that faulted again, so each faulting try is reported
    // once.
    EXPECT_EQ (heldCalls, 2);
    expectWrittenBack ("after a try that faulted again");

    // The try once it no longer faults: back with its settings.
    setenv ("ZQ_TEST_FAULT", "", 1);
    EXPECT_TRUE (target->retryHeldSlot (1, error)) << error;
    ASSERT_TRUE (waitForPendingLoads());
    settleMessageLoop();
    ASSERT_NE (target->getSlotNode (1), nullptr) << log.text();
    EXPECT_FALSE (record.isMissing());
    // The restored gain matches the 0.3 set before the save, so the stored settings were applied
    // and not the factory ones.
    EXPECT_NEAR (gainOf (*processorIn (*target, 1)), 0.3f, 1.0e-4f);
    // The callback holds a reference to the local `heldCalls`. Clearing it keeps a later hold from
    // reaching a finished frame.
    engine->onPluginHeldAfterFault = {};
}

TEST_P (RackSettingsFault, TheSlotKeepsThePlugInWithItsStoredSettings)
{
    const auto c = GetParam();
    EXPECT_EXIT (runChecksAndExit ([&] { expectTheSettingsAreKept (c); }), ::testing::ExitedWithCode (0), "");
}

// Every settings road is covered, each with either a null access or a thrown exception in its
// state call.
const SettingsFaultCase settingsFaultCases[] = {
    { "SessionOpen", SettingsRoad::sessionOpen, "setState:exception" },
    { "ChannelPreset", SettingsRoad::channelPreset, "setState:null" },
    { "SlotCopy", SettingsRoad::slotCopy, "setState:exception" },
    { "SnapshotSamePlugin", SettingsRoad::snapshotSamePlugin, "setState:null" },
    { "SnapshotOtherPlugin", SettingsRoad::snapshotOtherPlugin, "setState:exception" },
};

INSTANTIATE_TEST_SUITE_P (StoredSettings, RackSettingsFault, ::testing::ValuesIn (settingsFaultCases),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace zq::test

namespace zq::test
{
namespace
{
// A plug-in whose destructor faults while channels or slots are removed under
// a guard (as a session open does): the audio thread must still get the
// engine lock afterwards, or the device would be locked out for good.
class RackRemovalFault : public LoadRoadFixture
{
protected:
    // The fault variable starts empty, so the load in `removeWhileTheDestructorFaults` succeeds.
    // Only the later removal sees a fault.
    void SetUp() override
    {
        setenv ("ZQ_TEST_FAULT", "", 1);
        GTEST_FLAG_SET (death_test_style, "threadsafe");
    }

    void TearDown() override { setenv ("ZQ_TEST_FAULT", "", 1); }

    // The lock is tried from a new thread because a JUCE critical section is re-entrant: this
    // thread would get it even if it still held it. `tryEnter` never blocks, so a lock left held
    // gives `false` instead of a hang.
    bool audioThreadCanLock()
    {
        bool locked = false;
        std::thread audio ([&] {
            locked = engine->getCallbackLock().tryEnter();
            if (locked)
                engine->getCallbackLock().exit();
        });
        audio.join();
        return locked;
    }

    void removeWhileTheDestructorFaults (const std::function<void()>& removal)
    {
        engine->addChannel (2);
        ASSERT_EQ (load (channel (0), 0, known ("ZQ Test Faulty")).text, "");
        // Set after the load, so the only call that faults is the plug-in's destructor during the
        // removal.
        setenv ("ZQ_TEST_FAULT", "destroy:null", 1);

        juce::String crash;
        // `runGuarded` must report the fault by returning `false` and passing its text to the
        // handler, without ending the process.
        EXPECT_FALSE (SehGuard::runGuarded (removal, [&] (const juce::String& text) { crash = text; }));
        EXPECT_FALSE (crash.isEmpty());
        // After the guarded removal faulted part-way, another thread must still be able to take
        // the engine lock.
        EXPECT_TRUE (audioThreadCanLock());
    }
};

// Removing every channel destroys the faulty plug-in, and that is done inside the guard.
TEST_F (RackRemovalFault, RemovingAllChannelsLeavesTheEngineLockFree)
{
    EXPECT_EXIT (runChecksAndExit ([&] {
                     removeWhileTheDestructorFaults ([&] { engine->removeAllChannels(); });
                 }),
                 ::testing::ExitedWithCode (0), "");
}

// Unloading the one slot destroys the faulty plug-in, and that is done inside the guard.
TEST_F (RackRemovalFault, UnloadingASlotLeavesTheEngineLockFree)
{
    EXPECT_EXIT (runChecksAndExit ([&] {
                     removeWhileTheDestructorFaults ([&] { channel (0).unloadSlot (0); });
                 }),
                 ::testing::ExitedWithCode (0), "");
}
} // namespace
} // namespace zq::test
