// What the user does to one slot, on the real engine and a private jackd:
// loading through the picker (heard at the JACK outputs), the Live Mode
// refusals, the context menu in each state, the user default saved, used and
// removed, removal with its question, "Remove plugin?" and "Reset to ...?"
// answered after the slot changed (by a real right click under a window
// manager), the sidechain source chosen from the menu (heard too), the
// editor opened by a click (also after another program destroyed its
// window), and the slot deleted or the load failing while the user waits.

#include "SlotTestSupport.h"
#include "../engine/RackTestSupport.h"

#include "services/PopupMenus.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "harness/JackTestClient.h"
#include "harness/TestPlugins.h"
#include "harness/WindowManager.h"
#include "platform/NativeWindowGeometry.h"
#include "ui/rack/PluginPickerDialog.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/RackChannelComponent.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

#include <algorithm>

namespace zq::test
{
namespace
{
const juce::String gainName = "ZQ Test Gain";
const juce::String latencyName = "ZQ Test Latency";
const juce::String sidechainName = "ZQ Test Sidechain";

// A press or release on a component, as its peer would deliver it.
juce::MouseEvent mouseAt (juce::Component& on, juce::Point<int> position, juce::ModifierKeys mods, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    const auto p = position.toFloat();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &on, &on, now, p, now,
                             clicks, false);
}

const auto leftButton = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
const auto rightButton = juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier);

// The JACK side: plays a signal into the rack's first four inputs and
// records its first output.
class Ear
{
public:
    explicit Ear (const JackServer& server) : client (server.name(), 4, 1, 0.5)
    {
        const auto ins = client.findPorts ("ZQCorvane:in_", false);
        const auto outs = client.findPorts ("ZQCorvane:out_", true);
        EXPECT_GE (ins.size(), 4u);
        EXPECT_GE (outs.size(), 1u);
        for (size_t i = 0; i < 4 && i < ins.size(); ++i)
            connected &= client.connect (client.outputPort ((int) i), ins[i]);
        connected &= ! outs.empty() && client.connect (outs[0], client.inputPort (0));
    }

    // Impulses a whole number of blocks apart, so one lost while
    // connections settle is followed by the next.
    void playImpulses (int input, float value)
    {
        std::vector<float> train (128 * 48, 0.0f);
        train[0] = value;
        client.setSignal (input, train, true);
    }

    void playConstant (int input, float value) { client.setSignal (input, std::vector<float> (512, value), true); }

    // The loudest sample of the first output over a fresh recording, after
    // a few blocks have passed through whatever was just changed.
    float peakHeard (AudioEngine& engine)
    {
        const auto target = engine.getCallbackCount() + 8;
        EXPECT_TRUE (runMessagesUntil ([&] { return engine.getCallbackCount() >= target; }));
        client.startRecording();
        EXPECT_TRUE (client.waitForRecording (30.0));
        return client.recordedPeak (0);
    }

    JackTestClient client;
    bool connected = true;
};

class SlotActions : public SlotFixture
{
protected:
    // The picker's choice, as the picker hands it over, loaded to the end.
    bool pickAndWait (SlotComponent& slot, const juce::PluginDescription& description)
    {
        slot.onPluginPicked (description);
        // A refused load is never pending: its answer is a posted message.
        settleMessages (20);
        const bool done = waitForLoads();
        slot.refresh();
        return done;
    }

    // Loads the plug-in into the slot and opens its editor: the editor's
    // window, or null.
    PluginWindow* loadWithEditorOpen (SlotComponent& slot, const juce::PluginDescription& description)
    {
        if (! pickAndWait (slot, description))
            return nullptr;
        slot.openEditor();
        const auto node = slot.getChannel()->getSlotNode (slot.getSlotIndex());
        return node != nullptr ? windows.findWindowFor (node->nodeID) : nullptr;
    }

    void setGainIn (int channelIndex, int slotIndex, float value)
    {
        auto* processor = processorIn (channelIndex, slotIndex);
        ASSERT_NE (processor, nullptr);
        processor->getParameters()[0]->setValueNotifyingHost (value);
        // The plug-in takes the change with its next audio block.
        const auto blocks = engine->getCallbackCount();
        ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }));
    }

    // Opens the slot's context menu with the next answer itemId; returns
    // the menu as shown.
    std::vector<PopupMenus::Item> chooseFromMenu (SlotComponent& slot, int itemId)
    {
        menus->answerNextWith (itemId);
        const auto before = menus->size();
        slot.mouseDown (mouseAt (slot, { 20, 10 }, rightButton));
        slot.mouseUp (mouseAt (slot, { 20, 10 }, rightButton));
        EXPECT_EQ (menus->size(), before + 1) << "no menu opened";
        return menus->size() > before ? menus->items (menus->size() - 1) : std::vector<PopupMenus::Item>();
    }

    // The slot's menu as the user opens it, by a real right click on the
    // slot on screen; the menu answers itemId.
    void rightClickAndChoose (SlotComponent& slot, int itemId)
    {
        menus->answerNextWith (itemId);
        const auto before = menus->size();
        // Never where the pointer already is: xdotool waits long for a move
        // that goes nowhere.
        const juce::Point<int> where { before % 2 == 0 ? 40 : 60, 12 };
        ASSERT_TRUE (XInput::click (screenPoint (slot, where), 3));
        ASSERT_TRUE (runMessagesUntil ([&] { return menus->size() > before; })) << "no menu opened";
    }

    void expectLastAlert (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                          const juce::StringArray& buttons)
    {
        ASSERT_GT (alerts.size(), 0) << "no alert, expected " << title;
        EXPECT_EQ (alerts.last().icon, icon);
        EXPECT_EQ (alerts.last().title, title);
        EXPECT_EQ (alerts.last().message, message);
        EXPECT_EQ (alerts.last().buttons, buttons);
    }

    std::unique_ptr<PopupMenus::Recorder> menus = std::make_unique<PopupMenus::Recorder>();
};

//==============================================================================
TEST_F (SlotActions, TypingAFilterAndEnterLoadsThePlugInAndTheOutputHearsIt)
{
    Ear ear (server);
    ASSERT_TRUE (ear.connected);
    ear.playImpulses (0, 0.8f);
    EXPECT_NEAR (ear.peakHeard (*engine), 0.8f, 1.0e-4f) << "an empty slot passes the input";

    juce::Component window;
    window.setSize (150, 80);
    auto& slot = slotOf (0, 0);
    window.addAndMakeVisible (slot);
    ASSERT_TRUE (showAndFocus (window));

    // A real press on the empty slot opens the picker.
    ASSERT_TRUE (XInput::click (screenCentre (slot)));
    PluginPickerDialog* picker = nullptr;
    juce::DialogWindow* dialog = nullptr;
    ASSERT_TRUE (waitUntil ([&] {
        for (auto* c : showingDesktopComponents())
            if ((dialog = dynamic_cast<juce::DialogWindow*> (c)) != nullptr)
                picker = dynamic_cast<PluginPickerDialog*> (dialog->getContentComponent());
        return picker != nullptr;
    }));
    EXPECT_EQ (dialog->getName(), "Load into slot 1 - 1-2");
    ASSERT_TRUE (showAndFocus (*dialog));
    pumpMessages (300); // the window system's focus settles
    ASSERT_TRUE (waitUntil ([&] { return picker->getSearchBox().hasKeyboardFocus (true); }));

    ASSERT_TRUE (XInput::key ("shift")); // a fresh X server loses its first key event
    ASSERT_TRUE (XInput::type ("gai"));
    ASSERT_TRUE (waitUntil ([&] { return picker->getRows().size() == 1; })) << picker->getSearchBox().getText();
    EXPECT_EQ (picker->getSelection().name, gainName);
    saveWindowImage (*dialog, "picker-filtered");

    const juce::Component::SafePointer<juce::DialogWindow> open (dialog);
    ASSERT_TRUE (XInput::key ("Return"));
    EXPECT_TRUE (waitUntil ([&] { return open == nullptr; })) << "the picker closes";
    ASSERT_TRUE (runMessagesUntil ([&] { return channel (0).getSlotNode (0) != nullptr; }));
    ASSERT_TRUE (waitForLoads());
    EXPECT_EQ (channel (0).getSlotPluginName (0), gainName);
    EXPECT_TRUE (waitUntil ([&] { return ! slot.isEmpty(); })) << "the slot shows it on its next poll";

    EXPECT_NEAR (ear.peakHeard (*engine), 0.4f, 1.0e-4f) << "the Gain plug-in halves the signal";
    EXPECT_EQ (alerts.size(), 0);
}

// The picker is not opened when there is nothing to offer.
TEST_F (SlotActions, AnEmptyUserListExplainsWhy)
{
    auto& slot = slotOf (0, 0);
    auto& catalogue = engine->scanManager;
    for (const auto& d : { gain, latency, sidechain })
        catalogue.setExcluded (d, true);
    EXPECT_EQ (slot.openPluginPicker(), nullptr);
    expectLastAlert (juce::MessageBoxIconType::InfoIcon, "Plugin Manager",
                     "My list is empty - click Settings, open the Plugins page, select plugins under All plugins and click 'Add to My "
                     "list >'.", { "OK" });
    EXPECT_TRUE (alerts.last().notice) << "told on the board: nothing to answer";

    catalogue.getKnownPluginList().clear();
    slot.mouseDown (mouseAt (slot, { 20, 10 }, rightButton)); // any button
    expectLastAlert (juce::MessageBoxIconType::InfoIcon, "Plugin Manager",
                     "No plugins scanned yet - click Settings, open the Plugins page and click 'Scan now'.", { "OK" });
    EXPECT_EQ (menus->size(), 0) << "an empty slot has no menu";
}

TEST_F (SlotActions, LiveModeRefusesAPlugInThatWouldAddLatency)
{
    auto& catalogue = engine->scanManager;
    catalogue.setLatencySamples (latency, 64);

    const juce::String unknownText = "This plugin's latency isn't known yet. Load it once in Config Mode first (that "
                                     "measures it), then it can be loaded in Live.";
    const juce::String highText = "This plugin adds latency and can't be loaded in Live Mode (it would change the "
                                  "channel latency and cut the audio). Switch to Config Mode to load it.";
    // In this order: loading in Config Mode measures a latency that Live
    // Mode then knows.
    const struct
    {
        const char* title;
        bool live;
        juce::PluginDescription plugin;
        juce::String refusal; // empty: it loads
    } cases[] = {
        { "Live Mode, latency never measured", true, gain, unknownText },
        { "Config Mode, latency never measured", false, gain, {} },
        { "Live Mode, measured at zero", true, gain, {} },
        { "Live Mode, adds latency", true, latency, highText },
        { "Config Mode, adds latency", false, latency, {} },
    };

    int slotIndex = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        ASSERT_LT (slotIndex, RackChannel::numSlots);
        engine->performanceMode.setMode (c.live ? PerformanceMode::Live : PerformanceMode::Config);
        alerts.clear();

        auto& slot = slotOf (1, slotIndex);
        ASSERT_TRUE (pickAndWait (slot, c.plugin));
        if (c.refusal.isEmpty())
        {
            EXPECT_EQ (alerts.size(), 0);
            EXPECT_EQ (channel (1).getSlotPluginName (slotIndex), c.plugin.name);
            ++slotIndex;
        }
        else
        {
            expectLastAlert (juce::MessageBoxIconType::WarningIcon, "Can't load in Live Mode", c.refusal, { "OK" });
            EXPECT_TRUE (slot.isEmpty()) << "the choice is dropped";
            EXPECT_EQ (channel (1).getSlotNode (slotIndex), nullptr);
        }
    }
}

//==============================================================================
TEST_F (SlotActions, MenuItemsAndTheirStateForEachKindOfSlot)
{
    using Items = std::vector<std::tuple<int, juce::String, bool>>;
    const Items withoutDefault {
        { 1, "Open Editor", true },
        { 2, "Save current settings as my default for this plugin", true },
        { 3, "Reset to my saved default", false },
        { 4, "Reset to factory default", true },
        { 5, "Remove my saved default", false },
        { 9, "Remove plugin from this slot", true },
    };
    const Items withDefault {
        { 1, "Open Editor", true },
        { 2, "Update my saved default for this plugin", true },
        { 3, "Reset to my saved default", true },
        { 4, "Reset to factory default", true },
        { 5, "Remove my saved default", true },
        { 9, "Remove plugin from this slot", true },
    };

    auto& slot = slotOf (0, 0);

    // An empty slot has no menu: a right press opens the picker.
    slot.mouseDown (mouseAt (slot, { 20, 10 }, rightButton));
    slot.mouseUp (mouseAt (slot, { 20, 10 }, rightButton));
    EXPECT_EQ (menus->size(), 0);
    auto* modal = juce::ModalComponentManager::getInstance();
    ASSERT_EQ (modal->getNumModalComponents(), 1);
    auto* picker = dynamic_cast<juce::DialogWindow*> (modal->getModalComponent (0));
    ASSERT_NE (picker, nullptr);
    EXPECT_NE (dynamic_cast<PluginPickerDialog*> (picker->getContentComponent()), nullptr);
    picker->exitModalState (0);

    ASSERT_TRUE (pickAndWait (slot, gain));
    ASSERT_FALSE (slot.isEmpty());

    const struct
    {
        const char* title;
        std::function<void()> arrange;
        const Items& expected;
    } cases[] = {
        { "loaded", [] {}, withoutDefault },
        { "bypassed", [&] { slot.onBypassToggled (true); }, withoutDefault },
        { "in Live Mode", [&] { engine->performanceMode.setMode (PerformanceMode::Live); }, withoutDefault },
        { "with a saved default",
          [&] {
              auto* instance = dynamic_cast<juce::AudioPluginInstance*> (processorIn (0, 0));
              ASSERT_NE (instance, nullptr);
              ASSERT_TRUE (engine->userDefaults.saveDefault (gain, *instance, 0, 0));
          },
          withDefault },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        c.arrange();
        slot.refresh();
        Items shown;
        for (const auto& item : chooseFromMenu (slot, 0))
        {
            shown.emplace_back (item.id, item.text, item.enabled);
            EXPECT_FALSE (item.ticked);
        }
        EXPECT_EQ (shown, c.expected);
    }
    EXPECT_EQ (alerts.size(), 0) << "dismissing the menu does nothing";
    EXPECT_EQ (windows.windows.size(), 0);
}

// The menu on screen, as the user sees it after a right click.
TEST_F (SlotActions, TheMenuOnScreen)
{
    auto& slot = slotOf (0, 0);
    ASSERT_TRUE (pickAndWait (slot, gain));
    juce::Component window;
    window.setSize (150, 80);
    window.addAndMakeVisible (slot);
    ASSERT_TRUE (showAndFocus (window));
    menus.reset(); // the real menu, not the seam

    // The menu runs its own loop from the press: this looks from inside it.
    // It opens under the pointer, and a release over it once the menu is a
    // quarter second old (as on a loaded machine) chooses the item there, so
    // the button is let go beside the menu, which then closes without a
    // choice or is dismissed.
    bool menuShown = false, released = false;
    std::function<void (int)> lookForMenu = [&] (int triesLeft) {
        for (auto* c : showingDesktopComponents())
            menuShown = menuShown || (c != &window && c->getWidth() > 100 && c->getHeight() > 100);
        if (! menuShown && triesLeft > 0)
            return juce::Timer::callAfterDelay (100, [&, triesLeft] { lookForMenu (triesLeft - 1); });
        saveScreenImage ("slot-menu");
        XInput::moveTo (screenPoint (slot, { 4, 4 }));
        XInput::mouseUp (3);
        released = true;
        juce::Timer::callAfterDelay (300, [] { juce::PopupMenu::dismissAllActiveMenus(); });
    };
    juce::Timer::callAfterDelay (100, [&] { lookForMenu (100); });
    ASSERT_TRUE (XInput::mouseDown (screenPoint (slot, { 40, 12 }), 3));
    ASSERT_TRUE (waitUntil ([&] { return released; }, 30000));
    EXPECT_TRUE (menuShown);
    pumpMessages (500);
    EXPECT_EQ (alerts.size(), 0) << "dismissed: nothing happens";
    EXPECT_EQ (windows.windows.size(), 0) << "a right click never opens the editor";
}

TEST_F (SlotActions, SavesUsesAndRemovesTheUserDefault)
{
    auto& slot = slotOf (0, 0);
    ASSERT_TRUE (pickAndWait (slot, gain));
    const float factory = gainIn (0, 0);
    setGainIn (0, 0, 0.25f);
    auto& defaults = engine->userDefaults;
    const auto file = defaults.getDefaultFile (gain);
    ASSERT_FALSE (file.exists());

    chooseFromMenu (slot, SlotComponent::saveDefaultItem);
    expectLastAlert (juce::MessageBoxIconType::InfoIcon, "Default saved",
                     "Saved as your default for 'ZQ Test Gain'.\nNext time you load this plugin (in any slot, any "
                     "channel) it will open with these settings.",
                     { "OK" });
    EXPECT_TRUE (alerts.last().notice) << "told on the board: Mute All stays in reach";
    ASSERT_TRUE (file.existsAsFile());
    const auto document = juce::parseXML (file);
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getTagName(), "ZQPluginDefault");
    EXPECT_FALSE (defaults.loadDefault (gain).state.isEmpty());
    EXPECT_EQ (defaults.loadDefault (gain).windowWidth, 0) << "no editor window: no size";

    // An editor window closed by its button is only hidden: its size still
    // goes with the default.
    chooseFromMenu (slot, SlotComponent::openEditorItem);
    auto* editor = windows.findWindowFor (channel (0).getSlotNode (0)->nodeID);
    ASSERT_NE (editor, nullptr);
    editor->closeButtonPressed();
    const auto items = chooseFromMenu (slot, SlotComponent::saveDefaultItem);
    ASSERT_EQ (items.size(), 6u);
    EXPECT_EQ (items[1].text, "Update my saved default for this plugin");
    EXPECT_EQ (defaults.loadDefault (gain).windowWidth, editor->getWidth());
    EXPECT_EQ (defaults.loadDefault (gain).windowHeight, editor->getHeight());

    // Any slot of any channel now loads the plug-in with it.
    auto& another = slotOf (1, 3);
    ASSERT_TRUE (pickAndWait (another, gain));
    EXPECT_NEAR (gainIn (1, 3), 0.25f, 1.0e-4f);

    // Reset to the default: asked first; the reload brings the state back.
    setGainIn (0, 0, 0.75f);
    chooseFromMenu (slot, SlotComponent::resetToDefaultItem);
    expectLastAlert (juce::MessageBoxIconType::QuestionIcon, "Reset to your saved default?",
                     "This will reload the plugin and apply your saved default settings. Any changes you made since "
                     "loading will be lost.",
                     { "Reset", "Cancel" });
    ASSERT_TRUE (alerts.answerLast (1));
    ASSERT_TRUE (waitForLoads());
    EXPECT_NEAR (gainIn (0, 0), 0.75f, 1.0e-4f) << "cancelled";
    chooseFromMenu (slot, SlotComponent::resetToDefaultItem);
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_TRUE (runMessagesUntil ([&] { return std::abs (gainIn (0, 0) - 0.25f) < 1.0e-4f; })) << gainIn (0, 0);

    // Reset to the factory state, even in Live Mode and with a default saved.
    engine->performanceMode.setMode (PerformanceMode::Live);
    chooseFromMenu (slot, SlotComponent::resetToFactoryItem);
    expectLastAlert (juce::MessageBoxIconType::QuestionIcon, "Reset to factory default?",
                     "This will reload the plugin using the manufacturer's factory state, ignoring your saved "
                     "default. Any changes since loading will be lost.",
                     { "Reset", "Cancel" });
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_TRUE (runMessagesUntil ([&] { return std::abs (gainIn (0, 0) - factory) < 1.0e-4f; })) << gainIn (0, 0);
    for (int i = 0; i < alerts.size(); ++i)
        EXPECT_NE (alerts[i].title, "Can't load in Live Mode") << "a reload is not checked";

    // Remove the default: asked, then the file is gone; the slot keeps its state.
    setGainIn (0, 0, 0.6f);
    chooseFromMenu (slot, SlotComponent::removeDefaultItem);
    expectLastAlert (juce::MessageBoxIconType::WarningIcon, "Remove my saved default?",
                     "Future loads of 'ZQ Test Gain' will open with the manufacturer's factory settings. This does not "
                     "change the current slot.",
                     { "Remove", "Cancel" });
    ASSERT_TRUE (alerts.answerLast (1));
    EXPECT_TRUE (file.existsAsFile()) << "cancelled";
    chooseFromMenu (slot, SlotComponent::removeDefaultItem);
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_FALSE (file.exists());
    EXPECT_NEAR (gainIn (0, 0), 0.6f, 1.0e-4f);
    EXPECT_EQ (chooseFromMenu (slot, 0)[1].text, "Save current settings as my default for this plugin");
}

// The deferred plug-in takes a parameter change only in a process call with
// samples, which a bypassed slot never gets from the audio path.
TEST_F (SlotActions, TheDefaultSavedFromABypassedSlotHoldsTheChangeMadeThere)
{
    const auto deferred = describeTestPlugin ("ZQ Test Deferred");
    engine->scanManager.getKnownPluginList().addType (deferred);
    engine->userDefaults.deleteDefault (deferred);

    auto& slot = slotOf (0, 0);
    ASSERT_TRUE (pickAndWait (slot, deferred));
    slot.onBypassToggled (true);
    ASSERT_TRUE (channel (0).slots[0].bypassed);
    processorIn (0, 0)->getParameters()[0]->setValueNotifyingHost (0.3f);
    const auto blocks = engine->getCallbackCount();
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->getCallbackCount() > blocks + 4; }));

    chooseFromMenu (slot, SlotComponent::saveDefaultItem);
    ASSERT_GT (alerts.size(), 0);
    EXPECT_EQ (alerts.last().title, "Default saved");

    auto& another = slotOf (1, 2);
    ASSERT_TRUE (pickAndWait (another, deferred));
    EXPECT_NEAR (gainIn (1, 2), 0.3f, 1.0e-4f) << "the default holds the value set while bypassed";
    engine->userDefaults.deleteDefault (deferred);
}

// Renaming a channel on its column retitles the editor windows open on
// its plug-ins: the window names the channel as the column does.
TEST_F (SlotActions, AnOpenEditorTakesTheChannelsNewName)
{
    RackChannelComponent column (channel (0), &engine->scanManager, windows, engine->deviceManager);
    auto* editor = loadWithEditorOpen (column.getSlot (1), gain);
    ASSERT_NE (editor, nullptr);
    const auto before = editor->getName();

    column.nameLabel.setText ("Drums", juce::sendNotificationSync);
    EXPECT_EQ (channel (0).name, "Drums");
    EXPECT_EQ (editor->getName(), "ZQ Test Gain  -  Drums / Slot 2") << "was " << before;
}

TEST_F (SlotActions, RemovingAsksFirstAndClosesTheEditor)
{
    channel (0).setName ("Vocals");
    auto& slot = slotOf (0, 2);
    auto* editor = loadWithEditorOpen (slot, gain);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getName(), "ZQ Test Gain  -  Vocals / Slot 3") << "the editor names the channel as the user does";

    chooseFromMenu (slot, SlotComponent::removePluginItem);
    expectLastAlert (juce::MessageBoxIconType::WarningIcon, "Remove plugin?",
                     "Remove \"ZQ Test Gain\" from slot 3 of channel Vocals?\n\nAudio passing through this slot will be "
                     "unaffected, but the plugin's settings will be lost.",
                     { "Remove", "Cancel" });
    ASSERT_TRUE (alerts.answerLast (1));
    EXPECT_NE (channel (0).getSlotNode (2), nullptr) << "cancelled";
    EXPECT_EQ (windows.windows.size(), 1);

    slot.confirmRemovePlugin();
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_EQ (channel (0).getSlotNode (2), nullptr);
    EXPECT_EQ (windows.windows.size(), 0) << "its editor closed first";
    slot.refresh();
    EXPECT_TRUE (slot.isEmpty());

    // An empty slot asks nothing; a widget gone before the answer removes nothing.
    const auto before = alerts.size();
    slot.confirmRemovePlugin();
    EXPECT_EQ (alerts.size(), before);
    ASSERT_TRUE (pickAndWait (slot, gain));
    slot.confirmRemovePlugin();
    slots.clear();
    ASSERT_TRUE (alerts.answerLast (0));
    EXPECT_NE (channel (0).getSlotNode (2), nullptr);
}

// "Remove plugin?" and "Reset to ...?" ask about one plug-in. Answered after
// another came into the slot (a load landed, a snapshot recalled by MIDI),
// the answer removes or resets nothing and says why.
TEST_F (SlotActions, AnAnswerActsOnlyOnThePluginItAskedAbout)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);
    auto& slot = slotOf (0, 1);
    juce::Component window;
    window.setSize (150, 80);
    window.addAndMakeVisible (slot);
    ASSERT_TRUE (showAndFocus (window));
    // A snapshot in which the slot holds the Latency plug-in.
    ASSERT_TRUE (pickAndWait (slot, latency));
    engine->snapshotManager.captureSnapshot ("Song 1");
    ASSERT_TRUE (engine->userDefaults.saveDefault (
        gain, *createTestPlugin (gainName), 0, 0));

    const auto loadLands = [&] {
        channel (0).loadPluginIntoSlot (1, latency, {}, false);
        ASSERT_TRUE (waitForLoads());
    };
    const auto snapshotRecalled = [&] {
        ASSERT_TRUE (engine->snapshotManager.recallSnapshot (0)); // what a learned MIDI action does
        ASSERT_TRUE (waitForLoads());
    };
    const juce::String removed = "Nothing was removed.", reset = "Nothing was reset.";
    const struct
    {
        const char* name;
        int menuItem;
        const char* question;
        std::function<void()> meanwhile;
        const char* title;
        const juce::String& nothingDone;
    } cases[] = {
        { "remove, a load landed", SlotComponent::removePluginItem, "Remove plugin?", loadLands, "Plugin not removed", removed },
        { "remove, a snapshot recalled", SlotComponent::removePluginItem, "Remove plugin?", snapshotRecalled,
          "Plugin not removed", removed },
        { "factory reset, a load landed", SlotComponent::resetToFactoryItem, "Reset to factory default?", loadLands,
          "Plugin not reset", reset },
        { "reset to the default, a snapshot recalled", SlotComponent::resetToDefaultItem, "Reset to your saved default?",
          snapshotRecalled, "Plugin not reset", reset },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (pickAndWait (slot, gain));
        rightClickAndChoose (slot, c.menuItem);
        const int question = alerts.newestTitled (c.question);
        ASSERT_GE (question, 0);

        c.meanwhile();
        const auto arrived = channel (0).slots[1].nodeId;
        ASSERT_EQ (channel (0).getSlotPluginName (1), latencyName);
        ASSERT_TRUE (alerts.answer (question, 0)); // "Remove" / "Reset"
        ASSERT_TRUE (waitForLoads());
        settleMessages (50);

        EXPECT_EQ (channel (0).slots[1].nodeId, arrived) << "the plug-in that came in meanwhile is untouched";
        expectLastAlert (juce::MessageBoxIconType::InfoIcon, c.title,
                         "\"ZQ Test Gain\" is no longer in slot 2 of channel 1-2: the slot changed in the meantime. "
                             + c.nothingDone,
                         { "OK" });
        EXPECT_TRUE (alerts.last().notice) << "a refusal blocks nothing";
    }

    // A reset answered in time whose fresh instance is ready only after
    // another plug-in came in: that one stays too.
    ASSERT_TRUE (pickAndWait (slot, gain));
    rightClickAndChoose (slot, SlotComponent::resetToFactoryItem);
    ASSERT_TRUE (alerts.answerLast (0));
    auto arriving = makeSlotPlugin (latencyName, 2, engine->rackEngine.sampleRate, engine->rackEngine.blockSize);
    ASSERT_TRUE (channel (0).insertPluginInstance (1, std::move (arriving), latency));
    const auto arrived = channel (0).slots[1].nodeId;
    ASSERT_TRUE (waitForLoads());
    settleMessages (50);
    EXPECT_EQ (channel (0).slots[1].nodeId, arrived);
    expectLastAlert (juce::MessageBoxIconType::InfoIcon, "Plugin not reset",
                     "\"ZQ Test Gain\" is no longer in slot 2 of channel 1-2: the slot changed in the meantime. "
                     "Nothing was reset.",
                     { "OK" });

    slot.refresh();
    saveWindowImage (window, "slot-keeps-the-plugin-that-came-in");
    engine->userDefaults.deleteDefault (gain);
}

TEST_F (SlotActions, TheSidechainMenuRoutesAnotherChannelIntoTheKeyInput)
{
    addChannels ({ 2 });
    Ear ear (server);
    ASSERT_TRUE (ear.connected);
    auto& slot = slotOf (0, 0);
    ASSERT_TRUE (pickAndWait (slot, sidechain));
    ASSERT_TRUE (slot.getSidechainButton().isVisible());
    ASSERT_EQ (channel (1).firstInputCh, 2);
    ear.playConstant (2, 0.25f); // into the second channel only
    EXPECT_LT (ear.peakHeard (*engine), 1.0e-4f) << "no key routed yet";

    slot.onSidechainClicked();
    ASSERT_EQ (menus->size(), 1);
    EXPECT_EQ (menus->last().options.getTargetComponent(), &slot.getSidechainButton());
    juce::StringArray lines;
    for (juce::PopupMenu::MenuItemIterator it (menus->last().menu); it.next();)
    {
        const auto& item = it.getItem();
        lines.add (item.isSectionHeader ? "[" + item.text + "]" : item.isSeparator ? "---" : item.text);
    }
    EXPECT_EQ (lines, juce::StringArray ({ "[Sidechain source]", "(none)", "---", "Channel 2 (3-4)", "Channel 3 (5-6)" }));
    const std::vector<std::tuple<int, juce::String, bool>> expectedItems {
        { 1, "(none)", true },
        { 1001, "Input (pre-plugins)", false },
        { 2001, "Output (post-plugins)", false },
        { 1002, "Input (pre-plugins)", false },
        { 2002, "Output (post-plugins)", false },
    };
    std::vector<std::tuple<int, juce::String, bool>> items;
    for (const auto& item : menus->items (0))
        items.emplace_back (item.id, item.text, item.ticked);
    EXPECT_EQ (items, expectedItems);

    ASSERT_TRUE (menus->chooseInLast (1001));
    EXPECT_EQ (channel (0).slots[0].scSource, 1);
    EXPECT_EQ (channel (0).slots[0].scTap, RackChannel::tapInput);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_NEAR (ear.peakHeard (*engine), 0.25f, 1.0e-3f) << "the key signal reaches the plug-in";
    slot.refresh();
    EXPECT_TRUE (slot.getSidechainButton().getToggleState());

    // The second channel keys from the first one's output; the first keying
    // from the second's output would be a loop.
    auto& other = slotOf (1, 0);
    ASSERT_TRUE (pickAndWait (other, sidechain));
    other.onSidechainClicked();
    ASSERT_TRUE (menus->chooseInLast (2000));
    EXPECT_EQ (channel (1).slots[0].scSource, 0);
    slot.onSidechainClicked();
    ASSERT_TRUE (menus->chooseInLast (2001));
    expectLastAlert (juce::MessageBoxIconType::WarningIcon, "Sidechain not applied",
                     "This routing would create a feedback loop between channels", { "OK" });
    EXPECT_TRUE (alerts.last().notice) << "a refusal blocks nothing: Mute All stays in reach";
    EXPECT_EQ (channel (0).slots[0].scSource, 1) << "the route before stays";
    EXPECT_EQ (channel (0).slots[0].scTap, RackChannel::tapInput);

    slot.onSidechainClicked();
    EXPECT_TRUE (menus->items (menus->size() - 1)[1].ticked) << "the current source is ticked";
    ASSERT_TRUE (menus->chooseInLast (SlotComponent::sidechainNoneItem));
    EXPECT_EQ (channel (0).slots[0].scSource, -1);
    EXPECT_LT (ear.peakHeard (*engine), 1.0e-4f);
}

TEST_F (SlotActions, AClickAboveTheButtonsOpensTheEditor)
{
    channel (1).setName ("Keys");
    auto& slot = slotOf (1, 1);
    ASSERT_TRUE (pickAndWait (slot, gain));
    ASSERT_EQ (slot.getButtonRowTop(), 54);
    const auto node = channel (1).getSlotNode (1);
    ASSERT_NE (node, nullptr);

    const auto ctrl = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier);
    const struct
    {
        const char* title;
        juce::Point<int> at;
        juce::ModifierKeys mods;
        int clicks;
        bool opens;
        bool menu;
    } cases[] = {
        { "a click on the name", { 75, 10 }, leftButton, 1, true, false },
        { "the second release of a double click", { 75, 10 }, leftButton, 2, true, false },
        { "a triple click", { 75, 10 }, leftButton, 3, false, false },
        { "with Ctrl held: an ordinary click", { 75, 40 }, ctrl, 1, true, false },
        { "on the button row", { 75, 60 }, leftButton, 1, false, false },
        { "the right button", { 75, 10 }, rightButton, 1, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        windows.windows.clear();
        const auto menusBefore = menus->size();
        slot.mouseDown (mouseAt (slot, c.at, c.mods, c.clicks));
        slot.mouseUp (mouseAt (slot, c.at, c.mods, c.clicks));
        EXPECT_EQ (windows.findWindowFor (node->nodeID) != nullptr, c.opens);
        EXPECT_EQ (menus->size() > menusBefore, c.menu);
    }

    slot.openEditor();
    auto* editor = windows.findWindowFor (node->nodeID);
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getName(), "ZQ Test Gain  -  Keys / Slot 2");
    saveWindowImage (*editor, "editor");
}

// Another program may destroy an editor's window on the display (`xdotool
// windowclose`, a window manager's kill); the framework drops that news and
// its window still takes itself for shown and in front. The editor opens
// over the channel's Mute button: once its window is gone, a click on the
// button mutes the channel, and one click on the slot opens the plug-in's
// own editor again, as after a close. The log says why.
TEST_F (SlotActions, AnEditorWhoseWindowWasDestroyedFromOutsideCoversNothingAndOpensAgain)
{
    const char* display = std::getenv ("DISPLAY");
    ASSERT_NE (display, nullptr);
    WindowManager manager (display);
    engine->rackEngine.muteEnabled = true;
    RackChannelComponent column (channel (0), &engine->scanManager, windows, engine->deviceManager);
    column.setSize (RackChannelComponent::defaultWidth, RackChannelComponent::defaultHeight);
    ASSERT_TRUE (showAndFocus (column));
    // The window manager moves the column into its frame after it shows:
    // every point below is aimed once it stands still.
    ASSERT_TRUE (waitUntilStill (column));
    auto& slot = column.getSlot (1);
    auto& mute = column.muteButton;
    ASSERT_TRUE (mute.isEnabled());
    // The editor's frame opens a little left of this point on Mute and
    // reaches down and right (or up, to stay on the display): it covers the
    // button and the slot's right part, not the slot's left edge, where the
    // slot is clicked.
    const auto onMute = screenPoint (mute, { mute.getWidth() - 8, mute.getHeight() / 2 });
    windows.hostBoundsProvider = [onMute] {
        return juce::Rectangle<int> (onMute.x - 20 - PluginWindow::hostGap - 10, onMute.y - 30, 10, 10);
    };
    const std::array<juce::Point<int>, 2> onSlot { juce::Point<int> { 5, 12 }, juce::Point<int> { 12, 14 } };
    ASSERT_TRUE (pickAndWait (slot, gain));
    const auto node = channel (0).getSlotNode (1);
    ASSERT_NE (node, nullptr);

    // The editor the click opened, mapped and framed on the display; null
    // when none shows, with what there was in whyNot. Never clicked where
    // the pointer already is: xdotool waits long for a move that goes
    // nowhere. An editor and its frame take long to come under the
    // sanitizers on a busy machine: the wait is generous.
    int clicks = 0;
    juce::String whyNot;
    const auto clickOpensEditor = [&]() -> PluginWindow* {
        if (! XInput::click (screenPoint (slot, onSlot[(size_t) (clicks++ % 2)])))
        {
            ADD_FAILURE() << "xdotool could not click the slot";
            return nullptr;
        }
        PluginWindow* editor = nullptr;
        const auto framed = [&] {
            editor = windows.findWindowFor (node->nodeID);
            return editor != nullptr && editor->isShowing() && platform::NativeWindowGeometry::isManaged (xWindowId (*editor));
        };
        if (runMessagesUntil (framed, 60.0))
            return editor;
        whyNot = editor == nullptr ? "no editor window was made"
                                   : "an editor window was made (showing: " + juce::String (editor->isShowing() ? "yes" : "no")
                                         + ") but the window manager did not frame it";
        return nullptr;
    };

    auto* first = clickOpensEditor();
    ASSERT_NE (first, nullptr) << "the first click opened no editor: " << whyNot << "\n" << log.text();
    const auto covered = first->getScreenBounds();
    ASSERT_TRUE (covered.contains (onMute)) << "the editor at " << covered.toString() << " leaves Mute at " << onMute.toString();
    for (const auto where : onSlot)
        ASSERT_FALSE (covered.contains (screenPoint (slot, where))) << "the editor at " << covered.toString() << " covers the slot";
    const auto destroyed = xWindowId (*first);
    ASSERT_TRUE (XInput::run ({ "windowclose", juce::String ((juce::int64) destroyed) }));
    ASSERT_TRUE (runMessagesUntil ([&] { return platform::NativeWindowGeometry::isDestroyed (destroyed); }, 10.0));
    EXPECT_TRUE (runMessagesUntil ([&] { return windows.windows.isEmpty(); }, 10.0))
        << "the editor stayed listed after its window was destroyed";
    settleMessages (20);

    ASSERT_TRUE (XInput::click (onMute));
    EXPECT_TRUE (runMessagesUntil ([&] { return channel (0).muted; }, 10.0))
        << "a click on Mute where the destroyed editor stood did not reach it";
    EXPECT_TRUE (mute.getToggleState());

    auto* second = clickOpensEditor();
    ASSERT_NE (second, nullptr) << "one click after the window was destroyed opened no editor: " << whyNot << "\n"
                              << log.text();
    EXPECT_NE (xWindowId (*second), destroyed);
    EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (second->getContentComponent()), nullptr)
        << "the plug-in's own editor, not the host's stand-in";
    EXPECT_EQ (log.countContaining ("was destroyed from outside; its editor is closed"), 1) << log.text();
    EXPECT_EQ (windows.windows.size(), 1);
}

// The context menu runs a modal loop: a snapshot recalled by MIDI or an
// auto-save may rebuild the columns (deleting this slot widget) or empty the
// slot before it returns.
TEST_F (SlotActions, AMenuChoiceAfterTheSlotWentAwayDoesNothing)
{
    enum class During { deleteWidget, emptySlot };
    const struct
    {
        const char* title;
        During during;
        int item;
        juce::String question; // empty: no alert at all
    } cases[] = {
        { "widget deleted, remove chosen", During::deleteWidget, SlotComponent::removePluginItem, {} },
        { "widget deleted, save chosen", During::deleteWidget, SlotComponent::saveDefaultItem, {} },
        { "widget deleted, editor chosen", During::deleteWidget, SlotComponent::openEditorItem, {} },
        { "slot emptied, remove chosen", During::emptySlot, SlotComponent::removePluginItem, {} },
        { "slot emptied, save chosen", During::emptySlot, SlotComponent::saveDefaultItem, {} },
        { "slot emptied, editor chosen", During::emptySlot, SlotComponent::openEditorItem, {} },
        { "slot emptied, factory chosen", During::emptySlot, SlotComponent::resetToFactoryItem,
          "Reset to factory default?" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        alerts.clear();
        auto& slot = slotOf (0, 0);
        if (channel (0).getSlotNode (0) == nullptr)
        {
            ASSERT_TRUE (pickAndWait (slot, gain));
        }
        slot.refresh();
        ASSERT_FALSE (slot.isEmpty());

        menus->whileNextShowRuns ([&] {
            if (c.during == During::deleteWidget)
                slots.clear(); // the columns rebuilt
            else
                channel (0).unloadSlot (0);
        });
        menus->answerNextWith (c.item);
        slot.showSlotMenu();

        if (c.question.isEmpty())
        {
            EXPECT_EQ (alerts.size(), 0) << (alerts.size() > 0 ? alerts.last().title : juce::String());
        }
        else
        {
            ASSERT_EQ (alerts.size(), 1);
            EXPECT_EQ (alerts.last().title, c.question);
            ASSERT_TRUE (alerts.answerLast (0));
            ASSERT_TRUE (waitForLoads());
            EXPECT_EQ (channel (0).getSlotNode (0), nullptr) << "an empty slot is not reloaded";
        }
        EXPECT_EQ (windows.windows.size(), 0);
        EXPECT_FALSE (engine->userDefaults.hasDefault (gain));
        EXPECT_EQ (channel (0).getSlotNode (0) != nullptr, c.during == During::deleteWidget)
            << "a deleted widget removes nothing";
        slots.clear();
    }
}

TEST_F (SlotActions, AFailedLoadIsToldAndLoggedOnOneLine)
{
    auto broken = gain;
    broken.name = "Evil\n[AUDIO] forged";
    broken.fileOrIdentifier = "/nowhere/Evil.vst3";
    broken.uniqueId = broken.deprecatedUid = 4242;
    engine->scanManager.getKnownPluginList().addType (broken);

    auto& slot = slotOf (0, 0);
    ASSERT_TRUE (pickAndWait (slot, broken));
    const auto failures = log.linesStartingWith ("ZQCorvane: failed to load '");
    ASSERT_EQ (failures.size(), 1u) << log.text();
    EXPECT_TRUE (failures[0].startsWith ("ZQCorvane: failed to load 'Evil\\n[AUDIO] forged': ")) << failures[0];
    EXPECT_FALSE (failures[0].containsAnyOf ("\r\n")) << failures[0];
    EXPECT_GT (failures[0].length(), juce::String ("ZQCorvane: failed to load 'Evil\\n[AUDIO] forged': ").length())
        << "the reason follows";
    // The user chose it and sees an empty slot: they are told why.
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alerts.last().title, "Plugin not loaded");
    EXPECT_TRUE (alerts.last().notice) << "a load lands after the click that asked for it";
    EXPECT_TRUE (alerts.last().message.startsWith ("This plugin could not be loaded: Evil\n[AUDIO] forged\n\n"))
        << alerts.last().message;
    EXPECT_TRUE (alerts.last().message.endsWith (failures[0].fromFirstOccurrenceOf ("': ", false, false)))
        << "with the reason the log gives";
    EXPECT_TRUE (slot.isEmpty());
}
} // namespace
} // namespace zq::test
