// The "Audio" page on a private JACK server: the read-out of the server's
// rate, block size and port latencies, the only device type offered, a
// channel toggle that leaves every rack channel's audio in place, a
// picture of the page, and the test tone while an audio block is stuck.

#include "UiTestSupport.h"

#include "harness/JuceJackDevice.h"
#include "harness/JackTestClient.h"
#include "harness/JackTools.h"
#include "harness/LockHeldByAStuckBlock.h"
#include "harness/WindowManager.h"
#include "services/WindowOwnership.h"
#include "ui/settings/DeviceTab.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "ui/session/SessionDevicePickerPanel.h"
#include "ui/session/WelcomeSessionPanel.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace zq::test
{
namespace
{
using DeviceTab = AudioSettingsComponent::DeviceTab;

juce::Array<juce::ComboBox*> showingCombos (juce::Component& root)
{
    juce::Array<juce::ComboBox*> combos;
    for (auto* child : root.getChildren())
    {
        if (auto* combo = dynamic_cast<juce::ComboBox*> (child); combo != nullptr && combo->isShowing())
            combos.add (combo);
        combos.addArray (showingCombos (*child));
    }
    return combos;
}

juce::String samplesAndMs (int samples, const char* gap)
{
    return juce::String (samples) + " samples" + gap + "(" + juce::String (samples * 1000.0 / 48000.0, 2) + " ms)";
}

class JackDeviceTabTest : public EngineWithWindowTest
{
protected:
    void TearDown() override
    {
        window.reset();
        EngineWithWindowTest::TearDown();
    }

    // The settings content in a window of its own on the test's display,
    // showing the "Audio" page.
    DeviceTab& showAudioPage()
    {
        content = SettingsWindowBuilder::buildContent (*engine, {}).release();
        window = std::make_unique<juce::DocumentWindow> ("Settings", juce::Colours::black, 0);
        window->setUsingNativeTitleBar (true);
        window->setContentOwned (content, true);
        EXPECT_TRUE (showAndFocus (*window));
        content->tabs.setCurrentTabIndex (content->tabs.getTabNames().indexOf ("Audio"));
        settleMessages (100);
        return *content->deviceTab;
    }

    std::unique_ptr<juce::DocumentWindow> window;
    AudioSettingsComponent* content = nullptr;
};

juce::Array<int> itemIds (const juce::ComboBox& combo)
{
    juce::Array<int> ids;
    for (int i = 0; i < combo.getNumItems(); ++i)
        ids.add (combo.getItemId (i));
    return ids;
}

// The selector's button of that text, or null.
juce::TextButton* buttonLabelled (juce::Component& root, const juce::String& text)
{
    const auto buttons = findAll<juce::TextButton> (root);
    const auto found = std::find_if (buttons.begin(), buttons.end(),
                                     [&] (auto* button) { return button->getButtonText() == text; });
    return found != buttons.end() ? *found : nullptr;
}

TEST_F (JackDeviceTabTest, ShowsTheServersRateBlockSizeAndPortLatencies)
{
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    ASSERT_GT (engine->deviceManager.getAvailableDeviceTypes().size(), 1) << "the framework builds ALSA too";

    // The rack runs on JACK alone: nothing on the page offers another type.
    auto& page = showAudioPage();
    for (auto* combo : showingCombos (page.selector))
        for (int i = 0; i < combo->getNumItems(); ++i)
            EXPECT_NE (combo->getItemText (i), "ALSA");
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), "JACK");
    const int input = device->getInputLatencyInSamples(), output = device->getOutputLatencyInSamples();
    EXPECT_GT (input + output, 0) << "the server reports its ports' latencies";

    auto& panel = page.latencyPanel;
    panel.updateFromDevice();
    EXPECT_EQ (panel.sampleRateRow.getText(), "Sample rate: 48000 Hz");
    EXPECT_EQ (panel.bufferSizeRow.getText(), "Buffer size: 128 samples  (2.67 ms)");
    EXPECT_EQ (panel.inputLatencyRow.getText(), "Input latency:  " + samplesAndMs (input, " "));
    EXPECT_EQ (panel.outputLatencyRow.getText(), "Output latency:  " + samplesAndMs (output, " "));
    EXPECT_EQ (panel.roundTripRow.getText(), "Round-trip:  " + samplesAndMs (input + output, " "));

    auto* sizes = DeviceTab::findBufferSizeCombo (page.selector);
    ASSERT_NE (sizes, nullptr);
    EXPECT_EQ (itemIds (*sizes), (juce::Array<int> { 32, 64, 128, 256 })) << "the sizes the rack runs at";
    EXPECT_EQ (sizes->getSelectedId(), 128) << "the server's own";

    EXPECT_TRUE (saveWindowImage (*window, "audio-tab-jack").existsAsFile());
}

// A size picked in the list is asked of the server, in Config Mode and in
// Live Mode alike (where each size but the running one says that the change
// is a gap in the sound): the server runs it, as jack_bufsize prints it, and
// the rack and the list follow.
TEST_F (JackDeviceTabTest, ASizePickedInTheListIsAskedOfTheServer)
{
    struct Pick
    {
        const char* mode;
        bool live;
        int size;
    };
    for (const auto& pick : { Pick { "Config", false, 64 }, Pick { "Live", true, 256 } })
    {
        SCOPED_TRACE (pick.mode);
        engine->performanceMode.setMode (pick.live ? PerformanceMode::Live : PerformanceMode::Config);
        settleMessages (100);
        auto& page = showAudioPage();
        // Found afresh at each look: the selector builds its lists anew after
        // every change of the device (a restart for late connections).
        const auto list = [&] { return DeviceTab::findBufferSizeCombo (page.selector); };
        ASSERT_NE (list(), nullptr);
        ASSERT_TRUE (list()->isEnabled());
        const int running = engine->deviceManager.getCurrentAudioDevice()->getCurrentBufferSizeSamples();
        ASSERT_NE (running, pick.size);

        ASSERT_TRUE (runMessagesUntil ([&] {
            auto* sizes = list();
            if (sizes == nullptr || sizes->getSelectedId() != running)
                return false;
            for (int i = 0; i < sizes->getNumItems(); ++i)
            {
                const bool noted = sizes->getItemText (i).endsWith (DeviceTab::gapNote());
                if (noted != (pick.live && sizes->getItemId (i) != running))
                    return false;
            }
            return true;
        }, 5.0)) << "Live Mode notes the gap on every size but the running one";
        EXPECT_EQ (DeviceTab::gapNote(), " - a gap in the sound while the server changes");

        // As a click on the item in the list's menu picks it.
        list()->setSelectedId (pick.size);
        EXPECT_TRUE (runMessagesUntil ([&] { return jackBufsize() == pick.size; })) << log.text();
        EXPECT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.blockSize == pick.size; })) << log.text();
        EXPECT_TRUE (runMessagesUntil ([&] { return list() != nullptr && list()->getSelectedId() == pick.size; }))
            << "the list shows what the server runs";
        EXPECT_EQ (engine->performanceMode.isLive(), pick.live);
        window.reset();
        settleMessages (100);
    }
    EXPECT_EQ (alerts.size(), 0);
}

// A block size the server takes from outside (jack_bufsize at a terminal,
// another client) shows in every list of sizes the program has up: the
// Audio page's, and those of the welcome panel over the main window and of
// the session device picker, which once kept the sizes they were made with.
// Under a window manager; the welcome panel's list is opened with a real
// click and pictured with the server's new size ticked.
TEST_F (JackDeviceTabTest, EveryListOfSizesFollowsASizeTheServerTookFromOutside)
{
    const char* display = std::getenv ("DISPLAY");
    WindowManager manager (display != nullptr ? display : "");
    auto& page = showAudioPage();
    std::unique_ptr<MainWindow> mainWindow;
    ASSERT_NO_FATAL_FAILURE (openFocusedMainWindow (mainWindow, settings.store, *engine));
    mainWindow->getMainComponent().showWelcomePanel();
    juce::Component::SafePointer<WelcomeSessionPanel> welcome;
    ASSERT_TRUE (runMessagesUntil ([&] {
        welcome = dynamic_cast<WelcomeSessionPanel*> (juce::Component::getCurrentlyModalComponent());
        return welcome != nullptr && welcome->isShowing();
    }, 10.0));
    SessionDevicePickerPanel picker (engine->deviceManager, "Gone");

    const std::pair<const char*, std::function<juce::ComboBox*()>> lists[] = {
        { "the Audio page", [&] { return DeviceTab::findBufferSizeCombo (page.selector); } },
        { "the welcome panel", [&] { return welcome != nullptr ? &welcome->chooser.bufferCombo : nullptr; } },
        { "the session device picker", [&] { return &picker.chooser.bufferCombo; } },
    };
    const auto shows = [] (juce::ComboBox* list, int size) {
        return list != nullptr && list->getText().startsWith (juce::String (size) + " samples");
    };
    for (const auto& [name, list] : lists)
        EXPECT_TRUE (shows (list(), 128)) << name << " shows " << (list() != nullptr ? list()->getText() : "no list");

    for (const int size : { 64, 256 })
    {
        SCOPED_TRACE (size);
        ASSERT_TRUE (runJackTool ({ "jack_bufsize", juce::String (size) }));
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->rackEngine.blockSize == size; })) << log.text();
        for (const auto& [name, list] : lists)
            EXPECT_TRUE (runMessagesUntil ([&] { return shows (list(), size); }, 10.0))
                << name << " shows " << (list() != nullptr ? list()->getText() : "no list");
    }

    // The list as the engineer sees it: opened by a click, the server's size
    // ticked.
    // A loaded machine may still be placing the panel, or hand the focus
    // elsewhere, when the first click comes: it is given again.
    ASSERT_TRUE (welcome != nullptr);
    ASSERT_TRUE (waitUntilStill (*welcome));
    const int windowsBefore = juce::Desktop::getInstance().getNumComponents();
    const auto menuIsOpen = [&] { return juce::Desktop::getInstance().getNumComponents() > windowsBefore; };
    for (int attempt = 1; attempt <= 3 && ! menuIsOpen(); ++attempt)
    {
        XInput::run ({ "windowactivate", "--sync", juce::String (xWindowId (*welcome)) });
        ASSERT_TRUE (XInput::click (screenCentre (welcome->chooser.bufferCombo)));
        runMessagesUntil (menuIsOpen, 5.0);
    }
    EXPECT_TRUE (menuIsOpen()) << "the list's menu did not open";
    settleMessages (200);
    saveScreenImage ("welcome-panel-sizes-after-the-server-went-to-256");
    juce::PopupMenu::dismissAllActiveMenus();
    settleMessages (100);
    EXPECT_TRUE (shows (&welcome->chooser.bufferCombo, 256)) << "opening the list changed nothing";
    EXPECT_EQ (jackBufsize(), 256);

    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    settleMessages (100);
}

// The selector's "Test" plays a second of 440 Hz at -6 dBFS at every output,
// past the rack and Mute All. It once stayed enabled in Live Mode. Clicked
// for real under a window manager, the outputs recorded from the server.
TEST_F (JackDeviceTabTest, TheTestToneSoundsInConfigModeAndNeverInLiveMode)
{
    const char* display = std::getenv ("DISPLAY");
    WindowManager manager (display != nullptr ? display : "");

    struct Row
    {
        const char* mode;
        bool live;
    };
    for (const auto& row : { Row { "Config", false }, Row { "Live", true } })
    {
        SCOPED_TRACE (row.mode);
        engine->performanceMode.setMode (row.live ? PerformanceMode::Live : PerformanceMode::Config);
        settleMessages (100);
        auto& page = showAudioPage();
        ASSERT_TRUE (runMessagesUntil ([&] { return ! WindowOwnership::frameOf (*window).isEmpty(); }, 30.0));
        auto* test = buttonLabelled (page.selector, "Test");
        ASSERT_NE (test, nullptr);
        EXPECT_EQ (test->isEnabled(), ! row.live);
        saveWindowImage (*window, juce::String ("audio-page-in-") + row.mode + "-mode");

        // The device may have read its connections before the server ran
        // them and be opened again meanwhile, which ends a tone under way:
        // the click waits until it passes both outputs.
        ASSERT_TRUE (runMessagesUntil ([&] { return JuceJackDevice::passesItsChannels (engine->deviceManager, 0, 2); }, 30.0));

        // Long enough for a click that comes late on a loaded machine: a
        // tone missed by the recording would pass for a locked button.
        JackTestClient client (server.name(), 0, 2, 10.0);
        const auto outs = client.findPorts ("ZQCorvane:out_", true);
        ASSERT_GE (outs.size(), 2u);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
        bool clicked = false;
        if (! row.live)
        {
            auto play = test->onClick;
            test->onClick = [&clicked, play] { clicked = true; play(); };
        }
        client.startRecording();
        // Framed, the window is then moved into its frame, late on a loaded
        // machine: a click aimed before that lands beside the button. In
        // Config Mode, where the button takes a click, it is clicked again
        // until one lands.
        for (int attempt = 1; attempt <= 3; ++attempt)
        {
            ASSERT_TRUE (waitUntilStill (*window));
            ASSERT_TRUE (XInput::click (screenCentre (*test)));
            if (row.live || waitUntil ([&] { return clicked; }, 2000))
                break;
        }
        EXPECT_TRUE (row.live || clicked) << "no click reached Test";
        if (row.live)
        {
            // The selector enables it again after every device change, a
            // moment before the lock's next pass: what a click in that
            // moment runs.
            test->setEnabled (true);
            ASSERT_TRUE (test->onClick != nullptr);
            test->onClick();
        }
        // The loop runs while the server records: a click the loop reads
        // late on a loaded machine still plays within the recording.
        ASSERT_TRUE (runMessagesUntil ([&] { return client.waitForRecording (0.0); }, 30.0));

        for (int ch = 0; ch < 2; ++ch)
        {
            if (row.live)
                EXPECT_LT (client.recordedPeak (ch), 1.0e-4f) << "output " << ch + 1;
            else
                EXPECT_NEAR (client.recordedPeak (ch), 0.5f, 0.05f) << "output " << ch + 1 << "\n" << log.text();
        }
        window.reset();
        settleMessages (100);
    }
}

// One click on a channel toggle once shrank the device to a single pair.
TEST_F (JackDeviceTabTest, AChannelToggleKeepsEveryRackChannelsAudio)
{
    addChannels ({ 2, 2, 2 });
    auto& page = showAudioPage();
    auto* outputs = attachedToLabel<juce::ListBox> (page.selector, "Active output channels:");
    ASSERT_NE (outputs, nullptr);
    ASSERT_EQ (outputs->getModel()->getNumRows(), 4);

    // The unused fourth output pair, off and on again with real clicks on
    // its tick box.
    auto clickTick = [&] {
        auto* list = attachedToLabel<juce::ListBox> (page.selector, "Active output channels:");
        const auto row = list->getRowPosition (3, true);
        ASSERT_TRUE (XInput::click (screenPoint (*list, { list->getRowHeight() / 2, row.getCentreY() })));
        settleMessages (300);
    };
    auto activeOutputs = [&] { return engine->deviceManager.getAudioDeviceSetup().outputChannels; };
    clickTick();
    EXPECT_FALSE (activeOutputs()[6] || activeOutputs()[7]) << "the pair went off";
    clickTick();
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_TRUE (activeOutputs()[ch]) << "output " << ch + 1 << " is active again";

    // Every rack channel still takes its inputs to its outputs.
    JackTestClient client (server.name(), 6, 6, 2.0);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_GE (ins.size(), 6u);
    ASSERT_GE (outs.size(), 6u);
    for (int ch = 0; ch < 6; ++ch)
    {
        ASSERT_TRUE (client.connect (client.outputPort (ch), ins[(size_t) ch]));
        ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
    }
    for (int ch = 0; ch < 6; ++ch)
    {
        std::vector<float> train ((size_t) server.blockSize() * 96, 0.0f);
        train[0] = 0.1f * (float) (ch + 1);
        client.setSignal (ch, std::move (train), true);
    }
    client.startRecording();
    ASSERT_TRUE (client.waitForRecording (30.0));

    EXPECT_EQ (engine->rackEngine.numPhysicalOutputs, 8);
    for (int ch = 0; ch < 6; ++ch)
    {
        const auto recorded = client.recorded (ch);
        ASSERT_FALSE (recorded.empty());
        EXPECT_NEAR (*std::max_element (recorded.begin(), recorded.end()), 0.1f * (float) (ch + 1), 1.0e-4f)
            << "rack output " << ch + 1;
    }
}

// The test tone is handed over under the device manager's callback lock,
// which a block stuck inside a plug-in holds for good: a real click on
// "Test" then is refused within a second, saying so, and the page answers.
TEST_F (JackDeviceTabTest, TheTestToneIsRefusedWhileABlockIsStuck)
{
    const char* display = std::getenv ("DISPLAY");
    WindowManager manager (display != nullptr ? display : "");
    // The heartbeat would take the held callback for a lost device.
    engine->stopTimer();
    auto& page = showAudioPage();
    ASSERT_TRUE (runMessagesUntil ([&] { return ! WindowOwnership::frameOf (*window).isEmpty(); }, 30.0));
    auto* test = buttonLabelled (page.selector, "Test");
    ASSERT_NE (test, nullptr);
    ASSERT_TRUE (test->isEnabled());

    const juce::String refusal = "[AUDIO] 'Test' on the audio page not made: an audio block has been inside a "
                                 "plug-in's process call for over 500 ms";
    double seconds = 0.0;
    {
        const LockHeldByAStuckBlock stuck (engine->deviceManager.getAudioCallbackLock());
        // Framed late on a loaded machine, the window may move under a click
        // aimed before: it is clicked again until one lands.
        for (int attempt = 1; attempt <= 3 && ! log.contains (refusal); ++attempt)
        {
            ASSERT_TRUE (waitUntilStill (*window));
            ASSERT_TRUE (XInput::click (screenCentre (*test)));
            const auto start = std::chrono::steady_clock::now();
            waitUntil ([&] { return log.contains (refusal); }, 2000);
            seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        }
    }
    EXPECT_TRUE (log.contains (refusal)) << log.text();
    EXPECT_LT (seconds, 1.5) << "the click waited for the stuck block";
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts[0].title, "Audio stuck in a plugin");
}
} // namespace
} // namespace zq::test
