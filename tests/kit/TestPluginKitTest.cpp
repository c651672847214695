// The VST3 test kit, loaded through the framework's real VST3 hosting.

#include "harness/ChildProcess.h"
#include "harness/TestDisplay.h"
#include "harness/TestPlugins.h"
#include "harness/BuildTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <functional>
#include <cstdlib>

namespace zq::test
{
namespace
{
class TestPluginKit : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
};

TEST_F (TestPluginKit, EveryPluginIsFoundAndInstantiated)
{
    for (const auto& name : allTestPluginNames())
    {
        SCOPED_TRACE (name.toStdString());
        const auto description = describeTestPlugin (name);
        EXPECT_EQ (description.name, name);
        EXPECT_EQ (description.manufacturerName, "ZQ Test Kit");
        EXPECT_EQ (description.pluginFormatName, "VST3");

        juce::String error;
        auto plugin = createTestPlugin (name, 48000.0, 128, &error);
        ASSERT_NE (plugin, nullptr) << error;
        EXPECT_EQ (plugin->getName(), name);
        ASSERT_NE (statsOf (name), nullptr) << "the module exports its statistics";
    }
}

TEST_F (TestPluginKit, IdentifiersAreStableAndDistinct)
{
    juce::StringArray identifiers;
    for (const auto& name : allTestPluginNames())
        identifiers.addIfNotAlreadyThere (describeTestPlugin (name).createIdentifierString());
    EXPECT_EQ (identifiers.size(), allTestPluginNames().size());
    EXPECT_EQ (describeTestPlugin ("ZQ Test Gain").createIdentifierString(),
               describeTestPlugin ("ZQ Test Gain").createIdentifierString());
}

// What a host knows each bundle by, as the scanner describes it: catalogues
// and sessions that tests keep name the plug-ins by these, so none may change
// with how the bundles are built.
TEST_F (TestPluginKit, EveryPluginKeepsTheIdentityHostsKnowItBy)
{
    struct Identity
    {
        const char* name;
        int uniqueId, deprecatedUid;
        const char* category;
        bool isInstrument;
        int inputs, outputs;
        bool takesMidi;
    };
    const Identity identities[] = {
        { "ZQ Test Gain", -1668510739, 1266793790, "Fx", false, 2, 2, false },
        { "ZQ Test Latency", -1668183053, 1266798601, "Fx", false, 2, 2, false },
        { "ZQ Test Sidechain", -1667723550, 1266805404, "Fx", false, 4, 2, false },
        { "ZQ Test NaN", -1668051987, 1266800517, "Fx", false, 2, 2, false },
        { "ZQ Test Slow", -1667721482, 1266805672, "Fx", false, 2, 2, false },
        { "ZQ Test AuxOut", -1668898825, 1266788654, "Fx", false, 2, 2, false },
        { "ZQ Test Midi", -1668115485, 1266799794, "Fx", false, 2, 2, true },
        { "ZQ Test Tempo", -1667655697, 1266806657, "Fx", false, 2, 2, false },
        { "ZQ Test Synth", -1667718163, 1266806066, "Instrument|Synth", true, 2, 2, true },
        { "ZQ Test Faulty", -1668573453, 1266793176, "Fx", false, 2, 2, false },
        { "ZQ Test QuadIn", -1667853331, 1266803648, "Fx", false, 4, 2, false },
        { "ZQ Test Heavy", -1668439816, 1266795413, "Fx", false, 2, 2, false },
        { "ZQ Test Fixed Editor", -1668570396, 1266793533, "Fx", false, 2, 2, false },
        { "ZQ Test Small Editor", -1667721244, 1266805685, "Fx", false, 2, 2, false },
        { "ZQ Test Wide Editor", -1667461404, 1266809250, "Fx", false, 2, 2, false },
        { "ZQ Test No Editor", -1668048412, 1266800942, "Fx", false, 2, 2, false },
        { "ZQ Test Optional Sidechain", -1667981854, 1266802025, "Fx", false, 2, 2, false },
        { "ZQ Test Deferred", -1668706331, 1266791023, "Fx", false, 2, 2, false },
        { "ZQ Test Programs", -1667916570, 1266802959, "Fx", false, 2, 2, false },
        { "ZQ Test Large State", -1668178445, 1266799159, "Fx", false, 2, 2, false },
    };

    juce::StringArray pinned;
    for (const auto& expected : identities)
    {
        SCOPED_TRACE (expected.name);
        pinned.add (expected.name);
        const auto description = describeTestPlugin (expected.name);
        EXPECT_EQ (description.name, expected.name);
        EXPECT_EQ (description.descriptiveName, expected.name);
        EXPECT_EQ (description.manufacturerName, "ZQ Test Kit");
        EXPECT_EQ (description.version, "0.1.0");
        EXPECT_EQ (description.uniqueId, expected.uniqueId);
        EXPECT_EQ (description.deprecatedUid, expected.deprecatedUid);
        EXPECT_EQ (description.category, expected.category);
        EXPECT_EQ (description.isInstrument, expected.isInstrument);
        EXPECT_EQ (description.numInputChannels, expected.inputs);
        EXPECT_EQ (description.numOutputChannels, expected.outputs);
        EXPECT_EQ (juce::File (description.fileOrIdentifier), testPluginBundle (expected.name));

        auto plugin = createTestPlugin (expected.name);
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (plugin->acceptsMidi(), expected.takesMidi);
        EXPECT_FALSE (plugin->producesMidi());
    }
    pinned.sort (true);
    auto all = allTestPluginNames();
    all.sort (true);
    EXPECT_EQ (pinned, all) << "every bundle of the kit has its identity pinned here";
}

// The programs plug-in acts as a user inside its editor would: a program
// chosen there reaches the host as a program change with the program's
// values, and a change of what no parameter holds as a state change. It
// tells from its own thread, so the host hears it a little later.
TEST_F (TestPluginKit, TheProgramsPluginTellsItsHostOfWhatChangesInside)
{
    struct Heard : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++values; }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            programs += details.programChanged ? 1 : 0;
            states += details.nonParameterStateChanged ? 1 : 0;
        }
        std::atomic<int> values { 0 }, programs { 0 }, states { 0 };
    } heard;

    auto plugin = createTestPlugin (programsPlugin);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getNumPrograms(), 3);
    plugin->addListener (&heard);
    const auto runUntil = [] (const std::function<bool()>& done)
    {
        for (int i = 0; i < 500 && ! done(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        return done();
    };

    ASSERT_TRUE (chooseProgramInsidePlugin (1));
    EXPECT_TRUE (runUntil ([&] { return plugin->getCurrentProgram() == 1; })) << "program " << plugin->getCurrentProgram();
    EXPECT_TRUE (runUntil ([&] { return std::abs (plugin->getParameters()[0]->getValue() - 0.0625f) < 1.0e-4f; }))
        << "gain " << plugin->getParameters()[0]->getValue();
    // The program change's own report may come after the values: the
    // framework's host gathers the restarts a plug-in asks for and handles
    // them later.
    EXPECT_TRUE (runUntil ([&] { return heard.programs.load() > 0; })) << "no program change heard";

    const int reports = heard.values.load();
    ASSERT_TRUE (choosePresetInsidePlugin (0));
    EXPECT_TRUE (runUntil ([&] { return std::abs (plugin->getParameters()[0]->getValue() - 0.25f) < 1.0e-4f; }))
        << "gain " << plugin->getParameters()[0]->getValue();
    EXPECT_GT (heard.values.load(), reports);
    EXPECT_EQ (plugin->getCurrentProgram(), 1) << "a preset of its own is no program";

    ASSERT_TRUE (changePrivateStateInsidePlugin());
    EXPECT_TRUE (runUntil ([&] { return heard.states.load() > 0; }));
    plugin->removeListener (&heard);
}

// The host sees each editor at its own size; a resizable one takes the size
// a window gives it, a fixed one keeps its own (the plug-in's side tells).
TEST_F (TestPluginKit, EditorsHaveTheirSizeAndResizabilityThroughTheHost)
{
    ZQ_REQUIRE_DISPLAY();
    // JUCE installs its X error handlers only in an application; without
    // them the first X error (a BadAtom on mapping) ends the process.
    if (juce::JUCEApplicationBase::createInstance == nullptr)
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };

    for (const auto& shape : kitEditorShapes)
    {
        SCOPED_TRACE (shape.plugin.toStdString());
        auto plugin = createTestPlugin (shape.plugin);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->hasEditor());
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), shape.width);
        EXPECT_EQ (editor->getHeight(), shape.height);

        // The host passes a new size on only while the editor is on screen.
        editor->addToDesktop (0);
        editor->setVisible (true);
        editor->setSize (shape.width + 200, shape.height + 150);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        auto* stats = statsOf (shape.plugin);
        ASSERT_NE (stats, nullptr);
        if (shape.resizable)
        {
            EXPECT_EQ (stats->editorWidth.load(), shape.width + 200);
            EXPECT_EQ (stats->editorHeight.load(), shape.height + 150);
        }
        else
        {
            EXPECT_EQ (stats->editorWidth.load(), shape.width);
            EXPECT_EQ (stats->editorHeight.load(), shape.height);
        }
        editor.reset();
    }
}

TEST_F (TestPluginKit, NoEditorPluginOffersNone)
{
    auto plugin = createTestPlugin (noEditorPlugin);
    ASSERT_NE (plugin, nullptr);
    EXPECT_FALSE (plugin->hasEditor());
    EXPECT_EQ (plugin->createEditorIfNeeded(), nullptr);
}

// Its sidechain has no layout of its own: off at first, still off after the
// host enables every bus, and on only with a layout the host chooses; then
// it adds the sidechain to the main output, as the other sidechain does.
TEST_F (TestPluginKit, OptionalSidechainStaysOffUntilTheHostChoosesALayout)
{
    auto plugin = createTestPlugin (optionalSidechainPlugin);
    ASSERT_NE (plugin, nullptr);
    ASSERT_EQ (plugin->getBusCount (true), 2);
    auto* sidechain = plugin->getBus (true, 1);
    EXPECT_EQ (sidechain->getName(), "Sidechain");
    EXPECT_FALSE (sidechain->isEnabledByDefault());
    EXPECT_TRUE (sidechain->getDefaultLayout().isDisabled());
    EXPECT_FALSE (sidechain->isEnabled());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);

    plugin->enableAllBuses();
    EXPECT_FALSE (sidechain->isEnabled());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);

    auto layout = plugin->getBusesLayout();
    layout.inputBuses.getReference (1) = juce::AudioChannelSet::mono();
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    EXPECT_TRUE (sidechain->isEnabled());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 3);

    plugin->prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (3, 64);
    buffer.clear();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (2), 0.25f, 64);
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 63), 0.25f);
    EXPECT_EQ (buffer.getSample (1, 63), 0.25f);
    plugin->releaseResources();
}

TEST_F (TestPluginKit, GainProcessesABlockWithTheExactGain)
{
    for (const auto& layout : { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo() })
    {
        SCOPED_TRACE (layout.getDescription().toStdString());
        auto plugin = createTestPlugin ("ZQ Test Gain");
        ASSERT_NE (plugin, nullptr);

        auto buses = plugin->getBusesLayout();
        buses.getChannelSet (true, 0) = layout;
        buses.getChannelSet (false, 0) = layout;
        ASSERT_TRUE (plugin->setBusesLayout (buses));
        plugin->prepareToPlay (48000.0, 64);

        juce::AudioBuffer<float> buffer (layout.size(), 64);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, (float) (i + 1) / 64.0f * (ch == 0 ? 1.0f : -1.0f));

        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_EQ (buffer.getSample (ch, i), 0.5f * (float) (i + 1) / 64.0f * (ch == 0 ? 1.0f : -1.0f));
        plugin->releaseResources();
    }
}

// The heavy plug-in's cascade is a low-pass with unity gain at DC: a steady
// level passes, the highest frequency is gone; with no stages it is a wire.
TEST_F (TestPluginKit, HeavyPluginLowPassesWithItsStagesAndPassesWithNone)
{
    auto plugin = createTestPlugin ("ZQ Test Heavy");
    ASSERT_NE (plugin, nullptr);
    juce::AudioProcessorParameter* stages = nullptr;
    for (auto* p : plugin->getParameters())
        if (p->getName (32) == "Stages")
            stages = p;
    ASSERT_NE (stages, nullptr);
    plugin->prepareToPlay (48000.0, 64);

    const auto runBlocks = [&] (int blocks, auto signal)
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 64; ++i)
                    buffer.setSample (ch, i, signal (i));
            plugin->processBlock (buffer, midi);
        }
        return buffer;
    };

    const auto steady = runBlocks (40, [] (int) { return 0.5f; });
    EXPECT_NEAR (steady.getSample (0, 63), 0.5f, 1.0e-3f);
    EXPECT_NEAR (steady.getSample (1, 63), 0.5f, 1.0e-3f);

    const auto highest = runBlocks (40, [] (int i) { return i % 2 == 0 ? 0.5f : -0.5f; });
    EXPECT_LT (highest.getMagnitude (0, 0, 64), 1.0e-3f);

    stages->setValueNotifyingHost (0.0f);
    const auto wire = runBlocks (1, [] (int i) { return i % 2 == 0 ? 0.5f : -0.5f; });
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (wire.getSample (0, i), i % 2 == 0 ? 0.5f : -0.5f) << i;
}

TEST_F (TestPluginKit, LatencyPluginReportsAndAppliesItsLatency)
{
    auto plugin = createTestPlugin ("ZQ Test Latency");
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 128);
    EXPECT_EQ (plugin->getLatencySamples(), 64);

    juce::AudioBuffer<float> buffer (2, 128);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 64), 1.0f);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 64), 0.0f);
}

// The faulty plug-in ends a process of its own at the chosen point, with the
// signal that belongs to the chosen kind of fault.
struct FaultCase
{
    const char* point;
    const char* kind;
    int expectedSignal; // 0: the process hangs
};

void PrintTo (const FaultCase& c, std::ostream* os)
{
    *os << c.point << ":" << c.kind;
}

// The driver opens the plug-in's editor only where there is a display.
std::vector<std::string> driverCommand (const std::string& bundle)
{
    std::vector<std::string> command { std::string (test::buildTree::toolsFolder) + "/zq_plugin_driver", bundle };
    if (TestDisplay::exists())
        command.push_back ("--editor");
    return command;
}

class FaultyPlugin : public ::testing::TestWithParam<FaultCase> {};

TEST_P (FaultyPlugin, FaultsWhereAndHowItIsTold)
{
    const auto c = GetParam();
    if (std::string (c.point) == "editor")
        ZQ_REQUIRE_DISPLAY();

    const auto driver = std::string (test::buildTree::toolsFolder) + "/zq_plugin_driver";
    const auto bundle = testPluginBundle ("ZQ Test Faulty").getFullPathName().toStdString();
    const auto fault = std::string (c.point) + ":" + c.kind;

    const auto result = runChild (driverCommand (bundle), { { "ZQ_TEST_FAULT", fault } },
                                  c.expectedSignal == 0 ? 3.0 : 30.0);

    if (c.expectedSignal == 0)
    {
        EXPECT_TRUE (result.timedOut) << result.output;
    }
    else
    {
        EXPECT_TRUE (result.signalled) << result.output;
        EXPECT_EQ (result.signal, c.expectedSignal) << result.output;
    }
    EXPECT_EQ (result.output.find ("step done"), std::string::npos);

    // The host asks for the state while it creates the instance, so a
    // getState fault can end the process during construction already.
    const auto lastStep = result.output.substr (result.output.rfind ("step ") + 5);
    if (std::string (c.point) == "getState")
        EXPECT_TRUE (lastStep.rfind ("construct", 0) == 0 || lastStep.rfind ("getState", 0) == 0) << lastStep;
    else
        EXPECT_EQ (lastStep.rfind (c.point, 0), 0u) << result.output;
}

INSTANTIATE_TEST_SUITE_P (EveryPointAndKind, FaultyPlugin,
    ::testing::Values (FaultCase { "construct", "null", SIGSEGV },
                       FaultCase { "buses", "null", SIGSEGV },
                       FaultCase { "getState", "null", SIGSEGV },
                       FaultCase { "setState", "null", SIGSEGV },
                       FaultCase { "prepare", "null", SIGSEGV },
                       FaultCase { "process", "null", SIGSEGV },
                       FaultCase { "editor", "null", SIGSEGV },
                       FaultCase { "destroy", "null", SIGSEGV },
                       FaultCase { "process", "intdiv", SIGFPE },
                       FaultCase { "process", "illegal", SIGILL },
                       FaultCase { "process", "exception", SIGABRT },
                       FaultCase { "process", "hang", 0 },
                       FaultCase { "construct", "hang", 0 }),
    [] (const auto& info) { return std::string (info.param.point) + "_" + info.param.kind; });

TEST (FaultyPluginOff, RunsItsWholeLifeWithoutAFault)
{
    const auto bundle = testPluginBundle ("ZQ Test Faulty").getFullPathName().toStdString();
    const auto result = runChild (driverCommand (bundle), {}, 30.0);
    EXPECT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_NE (result.output.find ("step done"), std::string::npos) << result.output;
}
} // namespace
} // namespace zq::test
