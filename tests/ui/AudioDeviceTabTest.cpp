// The "Audio" page on a made-up driver: the buffer sizes it lets the user
// pick, also after the device changed; a size the driver refuses; the
// latency read-out; the page without a device; the channel toggles; the
// Live Mode lock and how it survives a rebuild of the selector.

#include "UiTestSupport.h"

#include "harness/FakeAudioDevice.h"
#include "services/UiLanguage.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "uiharness/XInput.h"

#include <vector>

namespace zq::test
{
namespace
{
using DeviceTab = AudioSettingsComponent::DeviceTab;

juce::Array<juce::ComboBox*> allCombos (juce::Component& root)
{
    juce::Array<juce::ComboBox*> combos;
    for (auto* child : root.getChildren())
    {
        if (auto* combo = dynamic_cast<juce::ComboBox*> (child))
            combos.add (combo);
        combos.addArray (allCombos (*child));
    }
    return combos;
}

// The sizes of the list that can be chosen, and those greyed out.
struct SizeChoice
{
    std::vector<int> selectable, greyed;
};

SizeChoice sizeChoice (juce::ComboBox& combo)
{
    SizeChoice choice;
    for (int i = 0; i < combo.getNumItems(); ++i)
        (combo.isItemEnabled (combo.getItemId (i)) ? choice.selectable : choice.greyed).push_back (combo.getItemId (i));
    return choice;
}

class FakeDeviceTabTest : public UiTest
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
    }

    void TearDown() override
    {
        playing.reset();
        window.reset();
        content.reset();
        engine.reset();
        settleMessages (20);
    }

    // The device plays on like a real one: a step a busy machine slows down
    // past the heartbeat would otherwise lose it and open it again.
    void startEngine()
    {
        engine = std::make_unique<AudioEngine> (&settings.store);
        playing = std::make_unique<DevicePlaysOn> (driver);
        settleMessages();
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    }

    // The page as the settings window builds it.
    DeviceTab& makeTab()
    {
        content = SettingsWindowBuilder::buildContent (*engine, {});
        tab = content->deviceTab.get();
        tab->setSize (1000, 800);
        settleMessages (50);
        return *tab;
    }

    juce::ComboBox& bufferCombo()
    {
        auto* combo = DeviceTab::findBufferSizeCombo (tab->selector);
        EXPECT_NE (combo, nullptr);
        return *combo;
    }

    AudioSettingsComponent::LatencyInfoPanel& panel() { return tab->latencyPanel; }

    // The page in a window of its own, on the "Audio" tab, for real clicks.
    void showAudioPage()
    {
        content->setSize (1000, 760);
        window = std::make_unique<juce::DocumentWindow> ("Settings", juce::Colours::black, 0);
        window->setUsingNativeTitleBar (true);
        window->setContentNonOwned (content.get(), true);
        ASSERT_TRUE (showAndFocus (*window));
        content->tabs.setCurrentTabIndex (content->tabs.getTabNames().indexOf ("Audio"));
        settleMessages (100);
    }

    // A real click on the tick box of an output pair. A tick that restarted
    // the device has the page make its channel lists anew once the device is
    // back, which on a loaded machine may come after the last click's
    // settling: the list is waited for.
    void clickOutputTick (int row, const juce::String& listLabel = "Active output channels:")
    {
        juce::ListBox* list = nullptr;
        ASSERT_TRUE (runMessagesUntil ([&] {
            list = attachedToLabel<juce::ListBox> (tab->selector, listLabel);
            return list != nullptr;
        }, 10.0));
        list->scrollToEnsureRowIsOnscreen (row);
        settleMessages (50);
        const auto place = list->getRowPosition (row, true);
        ASSERT_TRUE (XInput::click (screenPoint (*list, { list->getRowHeight() / 2, place.getCentreY() })));
        settleMessages (300);
    }

    juce::BigInteger activeOutputs() const { return engine->deviceManager.getAudioDeviceSetup().outputChannels; }

    juce::StringArray rows()
    {
        auto& p = panel();
        return { p.sampleRateRow.getText(), p.bufferSizeRow.getText(), p.inputLatencyRow.getText(),
                 p.outputLatencyRow.getText(), p.roundTripRow.getText() };
    }

    FakeDriver driver;
    FakeDeviceTypes types { driver };
    platform::AudioDeviceTypes::ScopedReplacement useFakeTypes { types };
    EngineSettings settings;
    CapturedLog log;
    Alerts::Recorder alerts;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<DevicePlaysOn> playing;
    std::unique_ptr<AudioSettingsComponent> content;
    DeviceTab* tab = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
};

//==============================================================================
// Buffer sizes.

TEST_F (FakeDeviceTabTest, OnlySizesFrom32To256CanBeChosenAlsoAfterTheDeviceChanged)
{
    startEngine();
    makeTab();
    const std::vector<int> inRange { 32, 64, 128, 256 }, outOfRange { 16, 512, 544, 1024 };

    ASSERT_TRUE (waitUntil ([&] { return ! tab->isRestrictionTimerRunning(); }))
        << "the timer stops after the pass that greyed sizes out";
    EXPECT_EQ (sizeChoice (bufferCombo()).selectable, inRange);
    EXPECT_EQ (sizeChoice (bufferCombo()).greyed, outOfRange) << "greyed sizes stay listed";

    // A new sample rate makes the selector fill its size list anew, after
    // the timer has stopped: the greyed sizes once came back selectable.
    auto* rates = attachedToLabel<juce::ComboBox> (tab->selector, "Sample rate:");
    ASSERT_NE (rates, nullptr);
    rates->setSelectedId (96000, juce::sendNotificationSync);
    ASSERT_TRUE (waitUntil ([&] { return bufferCombo().getItemText (bufferCombo().getNumItems() - 1).contains ("(10.7 ms)"); }))
        << "the list was filled for 96 kHz";
    pumpMessages (300);
    EXPECT_EQ (driver.sampleRate, 96000.0);
    EXPECT_EQ (sizeChoice (bufferCombo()).selectable, inRange);
    EXPECT_EQ (sizeChoice (bufferCombo()).greyed, outOfRange);
}

TEST_F (FakeDeviceTabTest, ADriverWithOnlyAllowedSizesGreysNothingAndKeepsWatching)
{
    driver.bufferSizes = { 32, 64, 128, 256 };
    startEngine();
    makeTab();
    pumpMessages (300);
    EXPECT_TRUE (sizeChoice (bufferCombo()).greyed.empty());
    EXPECT_TRUE (tab->isRestrictionTimerRunning());
}

TEST (DeviceTabItemSize, IsTheLeadingNumberOfTheFirstWord)
{
    const std::pair<const char*, int> cases[] = {
        { "128 samples (2.7 ms)", 128 }, { "1024", 1024 }, { "+64 samples", 64 }, { "-32 samples", -32 },
        { " 128 samples", 0 }, { "samples", 0 }, { "", 0 }, { "64x", 64 },
    };
    for (const auto& [text, size] : cases)
        EXPECT_EQ (DeviceTab::sizeOfItem (text), size) << "\"" << text << "\"";
}

// A size the driver offers but does not take: it keeps running at its own,
// and the page shows that size again, in the list and in the read-out.
TEST_F (FakeDeviceTabTest, ARefusedSizeLeavesTheDriversOwnOnThePage)
{
    driver.refusedBufferSizes = { 64 };
    startEngine();
    makeTab();
    ASSERT_EQ (bufferCombo().getSelectedId(), 128);

    bufferCombo().setSelectedId (64, juce::sendNotificationSync);
    EXPECT_EQ (driver.openedWith.back(), 64) << "the size was asked for";
    ASSERT_TRUE (waitUntil ([&] { return bufferCombo().getSelectedId() == 128; }));
    EXPECT_EQ (driver.bufferSize, 128);
    panel().updateFromDevice();
    EXPECT_EQ (panel().bufferSizeRow.getText(), "Buffer size: 128 samples  (2.67 ms)");
    EXPECT_EQ (alerts.size(), 0) << "a size within the limits needs no warning";

    // A size it takes is taken.
    bufferCombo().setSelectedId (256, juce::sendNotificationSync);
    ASSERT_TRUE (waitUntil ([&] { return bufferCombo().getSelectedId() == 256; }));
    EXPECT_EQ (driver.bufferSize, 256);
}

//==============================================================================
// Read-out.

struct Readout
{
    double rate;
    int buffer, input, output;
    const char* rows[5];
};

TEST_F (FakeDeviceTabTest, TheReadoutShowsWhatTheDriverReports)
{
    const Readout cases[] = {
        { 48000.0, 128, 160, 192,
          { "Sample rate: 48000 Hz", "Buffer size: 128 samples  (2.67 ms)", "Input latency:  160 samples (3.33 ms)",
            "Output latency:  192 samples (4.00 ms)", "Round-trip:  352 samples (7.33 ms)" } },
        { 44100.0, 64, 0, 0,
          { "Sample rate: 44100 Hz", "Buffer size: 64 samples  (1.45 ms)", "Input latency:  0 samples (0.00 ms)",
            "Output latency:  0 samples (0.00 ms)", "Round-trip:  0 samples (0.00 ms)" } },
        { 0.0, 64, 10, 20,
          { "Sample rate: 0 Hz", "Buffer size: 64 samples  (0.00 ms)", "Input latency:  10 samples (0.00 ms)",
            "Output latency:  20 samples (0.00 ms)", "Round-trip:  30 samples (0.00 ms)" } },
    };

    startEngine();
    makeTab();
    EXPECT_EQ (panel().header.getText(), "Latency reported by the audio driver");
    EXPECT_TRUE (panel().note.getText().contains ("JACK server")) << "the note names where the buffer is set";

    for (const auto& c : cases)
    {
        driver.sampleRate = c.rate;
        driver.bufferSize = c.buffer;
        driver.inputLatency = c.input;
        driver.outputLatency = c.output;
        panel().updateFromDevice();
        EXPECT_EQ (rows(), juce::StringArray (c.rows, 5)) << c.rate << " Hz, " << c.buffer;
    }
}

TEST_F (FakeDeviceTabTest, TheReadoutSaysNoDeviceOnceTheInterfaceIsGone)
{
    driver.inputLatency = 64;
    startEngine();
    makeTab();
    ASSERT_EQ (panel().sampleRateRow.getText(), "Sample rate: 48000 Hz") << "filled before it is shown";

    unplug (driver);
    ASSERT_TRUE (waitUntil ([&] { return panel().sampleRateRow.getText().contains ("(no device)"); }))
        << "the 500 ms refresh finds the device gone";
    EXPECT_EQ (rows(), juce::StringArray ({ "Sample rate: (no device)", "Buffer size: (no device)",
                                            "Input latency: (no device)", "Output latency: (no device)",
                                            "Round-trip: (no device)" }));
    EXPECT_EQ (DeviceTab::findBufferSizeCombo (tab->selector), nullptr) << "no device, no size list";
}

//==============================================================================
// Channels.

// The selector once allowed two channels each way: one click on a channel
// toggle left the device with a single pair, and every rack channel beyond
// it went silent.
TEST_F (FakeDeviceTabTest, AChannelToggleChangesOnlyThatPair)
{
    startEngine();
    makeTab();
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 8);

    for (const auto* labelText : { "Active output channels:", "Active input channels:" })
    {
        auto* list = attachedToLabel<juce::ListBox> (tab->selector, labelText);
        ASSERT_NE (list, nullptr) << labelText;
        ASSERT_EQ (list->getModel()->getNumRows(), 4) << "eight channels as four pairs";

        list->getModel()->returnKeyPressed (3); // the last pair off
        settleMessages (100);
        device = engine->deviceManager.getCurrentAudioDevice();
        EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits()
                       + device->getActiveInputChannels().countNumberOfSetBits(),
                   14)
            << labelText;

        list = attachedToLabel<juce::ListBox> (tab->selector, labelText);
        list->getModel()->returnKeyPressed (3); // and on again
        settleMessages (100);
        device = engine->deviceManager.getCurrentAudioDevice();
        EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 8) << labelText;
        EXPECT_EQ (device->getActiveInputChannels().countNumberOfSetBits(), 8) << labelText;
    }
    EXPECT_EQ (engine->rackEngine.numPhysicalOutputs, 8);
    EXPECT_EQ (engine->rackEngine.numPhysicalInputs, 8);
}

// The framework makes room for one more pair by turning the lowest active
// one off, which silences the rack's first channels: the tick is refused.
TEST_F (FakeDeviceTabTest, ATickPastTheRacksChannelsIsRefusedAndChangesNothing)
{
    driver.numInputs = driver.numOutputs = 40;
    startEngine();
    makeTab();
    showAudioPage();
    const auto before = activeOutputs();
    ASSERT_EQ (before.countNumberOfSetBits(), 32);
    const auto opens = driver.openedWith.size();

    clickOutputTick (17); // outputs 35 and 36
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Channel limit reached");
    EXPECT_TRUE (alerts.last().notice) << "told on the board: nothing to answer";
    EXPECT_EQ (alerts.last().message, "The rack uses at most 32 output channels, and that many are active.\n"
                                      "Untick another pair first. Nothing was changed.");
    EXPECT_EQ (activeOutputs(), before) << "outputs 1 and 2 stay on";
    EXPECT_EQ (driver.openedWith.size(), opens) << "the device was not restarted";

    // With room made by hand the same tick goes through.
    clickOutputTick (15);
    ASSERT_EQ (activeOutputs().countNumberOfSetBits(), 30);
    clickOutputTick (17);
    EXPECT_EQ (alerts.size(), 1);
    EXPECT_TRUE (activeOutputs()[0] && activeOutputs()[34] && activeOutputs()[35]);
    EXPECT_EQ (activeOutputs().countNumberOfSetBits(), 32);
}

//==============================================================================
// Live Mode.

TEST_F (FakeDeviceTabTest, LiveModeLeavesOnlyTheBufferSizeAndHoldsThroughARebuild)
{
    driver.otherOutputs = { "Second Interface" };
    startEngine();
    engine->performanceMode.setMode (PerformanceMode::Live);
    auto content = SettingsWindowBuilder::buildContent (*engine, {});
    auto& page = *content->deviceTab;
    ASSERT_TRUE (page.isLiveLocked());

    auto enabledCombos = [&] {
        juce::Array<juce::ComboBox*> enabled;
        for (auto* combo : allCombos (page.selector))
            if (combo->isEnabled())
                enabled.add (combo);
        return enabled;
    };
    ASSERT_GE (allCombos (page.selector).size(), 3) << "device, sample rate and buffer size";
    EXPECT_EQ (enabledCombos(), juce::Array<juce::ComboBox*> { DeviceTab::findBufferSizeCombo (page.selector) });
    // The sizes out of range are greyed on the tab's next pass, which a
    // loaded machine may hold up.
    const std::vector<int> outOfRange { 16, 512, 544, 1024 };
    EXPECT_TRUE (waitUntil ([&] { return sizeChoice (*DeviceTab::findBufferSizeCombo (page.selector)).greyed == outOfRange; }));
    EXPECT_EQ (sizeChoice (*DeviceTab::findBufferSizeCombo (page.selector)).greyed, outOfRange);

    // Closed and reopened, the selector builds its rate and size lists anew.
    engine->deviceManager.closeAudioDevice();
    settleMessages (100);
    ASSERT_EQ (DeviceTab::findBufferSizeCombo (page.selector), nullptr);
    engine->deviceManager.restartLastAudioDevice();
    ASSERT_TRUE (waitUntil ([&] { return DeviceTab::findBufferSizeCombo (page.selector) != nullptr; }));
    ASSERT_TRUE (waitUntil ([&] {
        return enabledCombos() == juce::Array<juce::ComboBox*> { DeviceTab::findBufferSizeCombo (page.selector) };
    })) << "the lock is back on the rebuilt controls";
    EXPECT_FALSE (attachedToLabel<juce::ComboBox> (page.selector, "Sample rate:")->isEnabled());

    // Back in Config the window lifts the lock.
    engine->performanceMode.setMode (PerformanceMode::Config);
    ASSERT_TRUE (waitUntil ([&] { return ! page.isLiveLocked(); }));
    pumpMessages (300);
    EXPECT_EQ (enabledCombos().size(), allCombos (page.selector).size());
}

// One click on a channel tick restarts the device, which on JACK drops every
// connection: on stage the ticks are locked like the rest of the page.
TEST_F (FakeDeviceTabTest, LiveModeLocksTheChannelTicks)
{
    startEngine();
    makeTab();
    showAudioPage();
    engine->performanceMode.setMode (PerformanceMode::Live);
    ASSERT_TRUE (waitUntil ([&] { return tab->isLiveLocked(); }));
    const auto before = activeOutputs();
    const auto opens = driver.openedWith.size();

    clickOutputTick (2);
    pumpMessages (500);
    EXPECT_EQ (activeOutputs(), before);
    EXPECT_EQ (driver.openedWith.size(), opens) << "the device was not restarted";
    EXPECT_FALSE (attachedToLabel<juce::ListBox> (tab->selector, "Active input channels:")->isEnabled());

    // The same kind of click in Config Mode does reach the tick (another
    // row, so that it cannot count as a double click).
    engine->performanceMode.setMode (PerformanceMode::Config);
    ASSERT_TRUE (waitUntil ([&] { return ! tab->isLiveLocked(); }));
    clickOutputTick (3);
    EXPECT_TRUE (waitUntil ([&] { return ! (activeOutputs()[6] || activeOutputs()[7]); })) << "in Config the tick works";
    EXPECT_EQ (driver.openedWith.size(), opens + 1);
}
// A switch of language takes effect for texts made from then on, while the
// page keeps its labels in the language it was built in until the restart.
// Either way round, Live Mode locks both channel lists, and a click on a
// tick changes nothing.
TEST_F (FakeDeviceTabTest, LiveModeLocksTheChannelTicksAfterASwitchOfLanguage)
{
    struct LanguageBack
    {
        ~LanguageBack() { applyUiLanguage (UiLanguage::english); }
    } languageBack;
    startEngine();

    for (const auto& [builtIn, switchedTo] : { std::pair<int, int> { UiLanguage::english, UiLanguage::spanish },
                                               { UiLanguage::spanish, UiLanguage::english } })
    {
        SCOPED_TRACE (builtIn == UiLanguage::english ? "built in English, switched to Spanish"
                                                     : "built in Spanish, switched to English");
        window.reset();
        applyUiLanguage (builtIn);
        makeTab();
        showAudioPage();
        const auto outputsLabel = TRANS ("Active output channels:");
        const auto inputsLabel = TRANS ("Active input channels:");
        applyUiLanguage (switchedTo);
        ASSERT_NE (TRANS ("Active output channels:"), outputsLabel);

        engine->performanceMode.setMode (PerformanceMode::Live);
        ASSERT_TRUE (waitUntil ([&] { return tab->isLiveLocked(); }));
        const auto before = activeOutputs();
        const auto opens = driver.openedWith.size();
        clickOutputTick (2, outputsLabel);
        pumpMessages (500);
        EXPECT_EQ (activeOutputs(), before);
        EXPECT_EQ (driver.openedWith.size(), opens) << "the device was not restarted";
        for (const auto& label : { outputsLabel, inputsLabel })
        {
            auto* list = attachedToLabel<juce::ListBox> (tab->selector, label);
            ASSERT_NE (list, nullptr) << label;
            EXPECT_FALSE (list->isEnabled()) << label;
        }

        engine->performanceMode.setMode (PerformanceMode::Config);
        ASSERT_TRUE (waitUntil ([&] { return ! tab->isLiveLocked(); }));
        EXPECT_TRUE (attachedToLabel<juce::ListBox> (tab->selector, inputsLabel)->isEnabled());
        EXPECT_EQ (tab->findChannelList (false), attachedToLabel<juce::ListBox> (tab->selector, outputsLabel));
        EXPECT_EQ (tab->findChannelList (true), attachedToLabel<juce::ListBox> (tab->selector, inputsLabel));
    }
}
} // namespace
} // namespace zq::test
