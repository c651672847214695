// An opened session's audio interface: on a private JACK server a session
// naming the running device opens on it and one naming a missing device
// brings up the picker, from which the running one is chosen; on the made-up
// driver the saved rates and sizes (taken or kept by the driver), a device
// that is listed but will not open, and the chooser's lists.

#include "UiTestSupport.h"

#include "app/MainWindow.h"
#include "app/SessionMenu.h"
#include "harness/FakeAudioDevice.h"
#include "harness/TestHome.h"
#include "harness/WindowManager.h"
#include "services/PopupMenus.h"
#include "services/WindowOwnership.h"
#include "ui/session/SessionDevicePickerPanel.h"
#include "uiharness/XInput.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zq::test
{
namespace
{
// Builds a SESSION element whose DEVICESETUP child names the same device for output and input, the
// shape the tests pass to resolveSessionDeviceHook and onDeviceSetupLoaded. Rate and size are
// optional: sessionDevice("system", "48000", "128") writes audioDeviceRate="48000" and
// audioDeviceBufferSize="128", while sessionDevice("Studio Desk 32") writes only the two names.
std::unique_ptr<juce::XmlElement> sessionDevice (const juce::String& name, const juce::String& rate = {},
                                                 const juce::String& size = {})
{
    auto session = std::make_unique<juce::XmlElement> ("SESSION");
    auto* setup = session->createNewChildElement ("DEVICESETUP");
    setup->setAttribute ("audioOutputDeviceName", name);
    setup->setAttribute ("audioInputDeviceName", name);
    // An empty argument leaves the attribute out rather than writing it empty, so the rate table
    // can tell a missing value from "0", which is not empty and is written.
    if (rate.isNotEmpty())
        setup->setAttribute ("audioDeviceRate", rate);
    if (size.isNotEmpty())
        setup->setAttribute ("audioDeviceBufferSize", size);
    return session;
}

// A session file on disk whose rack is empty and whose device set-up is the
// one sessionDevice makes.
juce::File writeSession (const juce::String& folderName, const juce::XmlElement& device)
{
    // Each show gets its own folder under the test home, named by folderName, with session.zqsn
    // inside; a second call with the same folder name writes over the same file, as the
    // channel-ticks rows do.
    const auto file = juce::File (TestHome::path()).getChildFile (folderName).getChildFile ("session.zqsn");
    file.getParentDirectory().createDirectory();
    juce::XmlElement session ("Session");
    session.createNewChildElement ("Rack");
    // Only the DEVICESETUP child of device is copied, as a deep copy that the Session element then
    // owns; device must have that child, which sessionDevice always creates.
    session.addChildElement (new juce::XmlElement (*device.getChildByName ("DEVICESETUP")));
    // A failed write returns a default File, so callers check existsAsFile or let openSession
    // report the failure.
    return session.writeTo (file) ? file : juce::File();
}

// Polls with waitUntil until the modal component is a SessionDevicePickerPanel that is showing,
// and returns the last one seen; if waitUntil gives up, this may be null or a picker not yet
// showing, which is why callers assert on the result.
SessionDevicePickerPanel* waitForPicker()
{
    SessionDevicePickerPanel* found = nullptr;
    waitUntil ([&] {
        auto* modal = juce::Component::getCurrentlyModalComponent();
        found = dynamic_cast<SessionDevicePickerPanel*> (modal);
        return found != nullptr && found->isShowing();
    });
    return found;
}

// True once the currently modal component is no longer a picker; another modal component, or none
// at all, both count as gone.
bool pickerIsGone()
{
    return waitUntil ([] {
        return dynamic_cast<SessionDevicePickerPanel*> (juce::Component::getCurrentlyModalComponent()) == nullptr;
    });
}

//==============================================================================
class JackSessionDevice : public EngineWithWindowTest
{
protected:
    // MainComponent is built on the engine the base class set up, so it has to come after the base
    // SetUp.
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        component = std::make_unique<MainComponent> (*engine);
    }

    // Modal components are cancelled and the message loop pumped first, so a picker left up by a
    // failed test is dismissed while the component that showed it still exists; the component then
    // goes before the base TearDown, the reverse of SetUp.
    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        component.reset();
        EngineWithWindowTest::TearDown();
    }

    std::unique_ptr<MainComponent> component;
};

TEST_F (JackSessionDevice, SessionNamingTheRunningServerOpensOnIt)
{
    // The fixture's engine must already have a running device; log.clear then drops the start-up
    // lines, so the searches below find only what loading the set-up wrote.
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << log.text();
    log.clear();

    engine->sessionManager.onDeviceSetupLoaded (*sessionDevice ("system", "48000", "128"));
    pumpMessages (100);

    // Both lines are found as iterators into one snapshot, so comparing the iterators compares
    // their positions: the device is applied before resolution logs that it selected it.
    const auto lines = log.lines();
    const auto applied = std::find (lines.begin(), lines.end(),
                                    juce::String ("AudioEngine: applied session device 'system' @ 48000 Hz, 128 samples"));
    const auto selected = std::find (lines.begin(), lines.end(),
                                     juce::String ("resolveSessionDevice: auto-selected session interface 'system'"));
    ASSERT_NE (applied, lines.end()) << log.text();
    ASSERT_NE (selected, lines.end()) << log.text();
    EXPECT_LT (applied, selected) << log.text();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getName(), "system");
    // A session naming the running device raises no picker.
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

TEST_F (JackSessionDevice, MissingInterfaceShowsThePickerAndTheRunningOneCanBeChosen)
{
    // Closing the device first means the picker opens with no device, so its rate list starts
    // empty, and the later checks see the device that the picker itself opens.
    engine->deviceManager.closeAudioDevice();
    log.clear();

    component->resolveSessionDeviceHook (*sessionDevice ("Studio Desk 32"));
    EXPECT_TRUE (log.hasLine ("resolveSessionDevice: session interface 'Studio Desk 32' NOT available - prompting "
                              "for one."))
        << log.text();

    auto* picker = waitForPicker();
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->titleLabel.getText(), "Session audio interface not available");
    EXPECT_TRUE (picker->messageLabel.getText().contains ("\"Studio Desk 32\"")) << picker->messageLabel.getText();
    // The && keeps getPeer from being called when the picker is not on the desktop; a picker that
    // is on the desktop must not have the windowIsTemporary style.
    EXPECT_FALSE (picker->isOnDesktop() && (picker->getPeer()->getStyleFlags() & juce::ComponentPeer::windowIsTemporary));

    auto& chooser = picker->chooser;
    EXPECT_EQ (chooser.rateCombo.getNumItems(), 0) << "no device is open yet";
    // Finds the index of the "system" entry in the interface list, or -1 when the list has none,
    // which the assertion that follows turns into a failure.
    const int systemIndex = [&] {
        for (int i = 0; i < chooser.interfaceCombo.getNumItems(); ++i)
            if (chooser.interfaceCombo.getItemText (i) == "system")
                return i;
        return -1;
    }();
    ASSERT_GE (systemIndex, 0);
    // sendNotificationSync runs the combo's change handling before setSelectedId returns, so by
    // the next line the device is open and the rate and size lists are filled.
    chooser.interfaceCombo.setSelectedId (chooser.interfaceCombo.getItemId (systemIndex), juce::sendNotificationSync);

    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << log.text();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice()->getName(), "system");
    EXPECT_EQ (chooser.rateCombo.getText(), "48000 Hz");
    EXPECT_EQ (chooser.bufferCombo.getText(), "128 samples");
    EXPECT_FALSE (chooser.driverPanelButton.isEnabled()) << "a JACK server has no control panel";

    // Continue closes the picker; pickerIsGone waits for the modal component to change rather than
    // checking only once.
    picker->continueButton.triggerClick();
    EXPECT_TRUE (pickerIsGone());
}

//==============================================================================
// The made-up driver.

class FakeSessionDevice : public UiTest
{
protected:
    // Builds one engine on the made-up driver. The ScopedReplacement is alive only until start
    // returns, so the engine and main component built while it lives see the fake device types.
    // Tests set driver's fields before calling start, and table tests call start again after each
    // row's TearDown.
    void start()
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        types = std::make_unique<FakeDeviceTypes> (driver);
        const platform::AudioDeviceTypes::ScopedReplacement replacement (*types);
        engine = std::make_unique<AudioEngine> (&settings.store);
        component = std::make_unique<MainComponent> (*engine);
        // Messages are settled so start-up work is done before log.clear, which leaves each test
        // only its own lines.
        playing = std::make_unique<DevicePlaysOn> (driver);
        settleMessages();
        log.clear();
    }

    // Destroys in the reverse order of start. Table tests call it themselves after each row and
    // the test framework calls it once more at the end; resetting an already empty pointer does
    // nothing, so the last call only cancels and pumps again.
    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (50);
        playing.reset();
        component.reset();
        engine.reset();
    }

    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
    // Held by value and reassigned with FakeDriver{} between rows; start builds the device types
    // and DevicePlaysOn from it, and tests read back what it recorded, such as openedWith and
    // controlPanelShown.
    FakeDriver driver;
    std::unique_ptr<FakeDeviceTypes> types;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainComponent> component;
    // The made-up device calls back only when asked; a real one plays on,
    // and a step a busy machine slows down must not pass for a stopped
    // device.
    std::unique_ptr<DevicePlaysOn> playing;
};

// One row of the rate and size table: what the session asks for, what the device must end at, and
// which log lines the engine must write.
struct SavedValues
{
    const char* name;
    // Copied into driver.takesRequests; it is false in exactly the rows whose log says the driver
    // kept its own value.
    bool takesRequests;
    const char* rate;  // attribute text; empty: missing
    const char* size;
    // The rate and size read back from the open device after the set-up is applied.
    double expectedRate;
    int expectedSize;
    const char* appliedLine; // the rate and size it names
    const char* keptLine;    // empty: none
};

TEST_F (FakeSessionDevice, SavedRatesAndSizesTakenOrKeptByTheDriver)
{
    // The driver starts at 48000 Hz and 128 samples.
    const SavedValues table[] = {
        { "taken", true, "96000", "64", 96000.0, 64, "96000 Hz, 64 samples", "" },
        { "size below the floor", true, "44100", "16", 44100.0, 32, "44100 Hz, 32 samples", "" },
        { "size above the ceiling", true, "48000", "512", 48000.0, 256, "48000 Hz, 256 samples", "" },
        { "zero keeps the current", true, "0", "0", 48000.0, 128, "48000 Hz, 128 samples", "" },
        { "missing keeps the current", true, "", "", 48000.0, 128, "48000 Hz, 128 samples", "" },
        { "negative size keeps the current", true, "", "-64", 48000.0, 128, "48000 Hz, 128 samples", "" },
        { "non-numeric size keeps the current", true, "", "many", 48000.0, 128, "48000 Hz, 128 samples", "" },
        { "server keeps its rate", false, "96000", "128", 48000.0, 128, "96000 Hz, 128 samples",
          "AudioEngine: the driver kept its own sample rate 48000 Hz (the session asked for 96000 Hz)" },
        { "server keeps its size", false, "48000", "64", 48000.0, 128, "48000 Hz, 64 samples",
          "AudioEngine: the driver kept its own buffer size 128 samples (the session asked for 64)" },
    };

    // Each row starts from a fresh driver at 48000 Hz and 128 samples and a fresh engine. Worked
    // rows: 44100 with 16 samples ends at 32, and 48000 with 512 ends at 256, so the driver's
    // sizes here run from 32 to 256; "0", missing, "-64" and "many" leave 48000 and 128; a driver
    // that refuses requests stays at 48000 and 128 while the applied line still names what the
    // session asked for.
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.name);
        driver = FakeDriver {};
        driver.takesRequests = row.takesRequests;
        start();

        // The log lines below give driver.deviceName as 'Fake Interface'.
        component->resolveSessionDeviceHook (*sessionDevice (driver.deviceName, row.rate, row.size));

        auto* device = engine->deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr) << log.text();
        EXPECT_EQ (device->getCurrentSampleRate(), row.expectedRate);
        EXPECT_EQ (device->getCurrentBufferSizeSamples(), row.expectedSize);
        EXPECT_TRUE (log.hasLine ("AudioEngine: applied session device 'Fake Interface' @ "
                                  + juce::String (row.appliedLine)))
            << log.text();
        // An empty keptLine is a C string whose first character is 0; then no line may mention a
        // kept value at all.
        if (*row.keptLine != 0)
            EXPECT_TRUE (log.hasLine (row.keptLine)) << log.text();
        else
            EXPECT_FALSE (log.contains ("kept its own")) << log.text();
        EXPECT_TRUE (log.hasLine ("resolveSessionDevice: auto-selected session interface 'Fake Interface'"));

        // Ends this row's engine, so the next start builds a new one on the reset driver.
        TearDown();
    }
}

// Opening a session in Live Mode once applied its device set-up and
// restarted the device, against the Performance page's "device LOCKED". The
// session is opened from the session menu by a click on the session's name
// in the main window, and Live Mode left by a click on the mode button.
TEST_F (FakeSessionDevice, ASessionOpenedInLiveModeLeavesTheRunningDeviceUntilConfigMode)
{
    start();
    component.reset(); // the main window's own takes the session's device set-up
    // DISPLAY may be unset; the window manager then gets an empty name.
    const char* display = std::getenv ("DISPLAY");
    WindowManager manager (display != nullptr ? display : "");
    // The window builds its own main component on the engine and settings store; main below is
    // that one, not the fixture's.
    MainWindow window ("Zantoq Engineer Corvane", &settings.store, *engine);
    // Placed for good before any click aims at it.
    ASSERT_TRUE (runMessagesUntil ([&] {
        return window.isShowing() && ! WindowOwnership::frameOf (window).isEmpty() && ! window.isBeingPlaced();
    }, 30.0));
    auto& main = window.getMainComponent();

    // A show saved on this interface at another rate and block size.
    const auto sessionFile = writeSession ("Live Show", *sessionDevice (driver.deviceName, "96000", "64"));
    ASSERT_TRUE (sessionFile.existsAsFile());
    // Adding it to the recent list makes it the first recent entry, the one firstRecentSessionId
    // answers.
    engine->sessionManager.addToRecentSessions (sessionFile.getFullPathName());
    // Live Mode is entered before the open and the open count read after settling, so any
    // reopening caused by the mode change itself is not counted.
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    const auto opens = driver.openedWith.size();
    log.clear();

    // The recorder answers the next popup menu with the first recent session, and the click is
    // real pointer input at the label's screen centre, which is why the window had to be placed
    // first.
    PopupMenus::Recorder menus;
    menus.answerNextWith (SessionMenu::firstRecentSessionId);
    ASSERT_TRUE (XInput::click (screenCentre (main.sessionLabel)));
    // Opening runs through the message loop; this waits up to ten seconds for the current file to
    // become sessionFile.
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->sessionManager.getCurrentFile() == sessionFile; }, 10.0))
        << log.text();
    settleMessages();

    // An unchanged open count means the device was never reopened; its rate and size are still the
    // driver's 48000 and 128, not the session's 96000 and 64.
    EXPECT_EQ (driver.openedWith.size(), opens) << "the device was restarted";
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
    EXPECT_TRUE (log.hasLine ("AudioEngine: Live Mode keeps the running audio device 'Fake Interface' @ 48000 Hz, "
                              "128 samples; the session's set-up 'Fake Interface' @ 96000 Hz, 64 samples is applied "
                              "when Config Mode returns."))
        << log.text();
    // newestTitled gives a negative index when no alert has this title.
    const int notice = alerts.newestTitled ("Session audio set-up waits for Config Mode");
    ASSERT_GE (notice, 0);
    EXPECT_TRUE (alerts[notice].notice) << "said without blocking the rack";
    EXPECT_EQ (alerts[notice].message,
               "Live Mode keeps the running audio device: the rack goes on with 'Fake Interface' @ 48000 Hz, 128 "
               "samples. The session was saved with 'Fake Interface' @ 96000 Hz, 64 samples; its set-up is applied "
               "when you switch back to Config Mode.");
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);

    // Saved meanwhile, the session keeps its own set-up.
    ASSERT_TRUE (engine->sessionManager.saveSession()) << log.text();
    // The saved file is read back from disk: its DEVICESETUP still carries the session's 96000 and
    // 64, not the 48000 and 128 the device runs at.
    const auto saved = juce::parseXML (sessionFile);
    ASSERT_NE (saved, nullptr);
    const auto* savedSetup = saved->getChildByName ("DEVICESETUP");
    ASSERT_NE (savedSetup, nullptr);
    EXPECT_EQ (savedSetup->getStringAttribute ("audioDeviceRate"), "96000");
    EXPECT_EQ (savedSetup->getStringAttribute ("audioDeviceBufferSize"), "64");

    // Config Mode again: the session's set-up comes now.
    ASSERT_TRUE (XInput::click (screenCentre (main.modeButton)));
    ASSERT_TRUE (runMessagesUntil ([&] { return ! engine->performanceMode.isLive(); }, 10.0));
    EXPECT_TRUE (runMessagesUntil ([&] { return driver.openedWith.size() > opens; }, 10.0));
    device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 64);
    EXPECT_TRUE (log.hasLine ("AudioEngine: applied session device 'Fake Interface' @ 96000 Hz, 64 samples"))
        << log.text();
    // Once applied, nothing is held any more.
    EXPECT_EQ (engine->getHeldSessionDeviceSetup(), nullptr);
}

// What Live Mode holds back: nothing when the session asks for what runs,
// and a set-up whose session has gone by Config Mode stays unapplied.
TEST_F (FakeSessionDevice, LiveModeHoldsOnlyASetUpThatDiffersAndOnlyForTheSessionStillOpen)
{
    start();
    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    // The open count is taken after entering Live Mode, so the checks below see that none of the
    // later steps reopens the device.
    const auto opens = driver.openedWith.size();

    // A set-up equal to the running 48000 and 128 is not held and raises no alert.
    component->resolveSessionDeviceHook (*sessionDevice (driver.deviceName, "48000", "128"));
    EXPECT_EQ (engine->getHeldSessionDeviceSetup(), nullptr);
    EXPECT_TRUE (log.hasLine ("AudioEngine: Live Mode - the session's audio set-up 'Fake Interface' @ 48000 Hz, 128 "
                              "samples is the running one; the device is left as it is."))
        << log.text();
    EXPECT_EQ (alerts.size(), 0);

    // A session on a missing interface waits too: no picker in Live Mode.
    const auto sessionFile = writeSession ("Desk Show", *sessionDevice ("Studio Desk 32"));
    // openSession succeeds for a session whose interface is missing; in Live Mode its set-up is
    // held and one alert is raised instead of the picker.
    ASSERT_TRUE (engine->sessionManager.openSession (sessionFile)) << log.text();
    EXPECT_NE (engine->getHeldSessionDeviceSetup(), nullptr);
    EXPECT_EQ (alerts.size(), 1);
    pumpMessages (100);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr) << "no picker";

    // That session is closed before Config Mode returns.
    engine->sessionManager.closeSession();
    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages();
    EXPECT_EQ (engine->getHeldSessionDeviceSetup(), nullptr);
    EXPECT_TRUE (log.hasLine ("AudioEngine: the audio set-up held in Live Mode belonged to a session that is no "
                              "longer open - not applied."))
        << log.text();
    EXPECT_EQ (driver.openedWith.size(), opens);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

// A session whose set-up differed from the running one only in its channel
// ticks was taken for the running one: its ticks never came, and a save in
// Live Mode wrote the running ticks over its own. Such a set-up is held like
// any other, and the notice names the channels that differ.
TEST_F (FakeSessionDevice, ChannelTicksThatDifferAreHeldForConfigModeAndNamed)
{
    // Ticks are binary strings whose last character is channel 1: parseString("0011", 2) gives 3,
    // bits 0 and 1, so outputs 1 and 2 on and 3 and 4 off; "0111" gives 7, inputs 1 to 3 on and
    // input 4 off, as the named lines in the table say.
    struct Case
    {
        const char* name;
        const char* runningOutputs; // ticked before Live Mode; empty: the default (all)
        const char* sessionInputs;  // as the session stores them; empty: none stored (the default)
        const char* sessionOutputs;
        const char* named;          // the notice's lines naming channels; empty: nothing held
    };
    // In the last row the running outputs are 0011 while the session stores no ticks, and nothing
    // is held: an absent attribute does not count as differing.
    const Case cases[] = {
        { "the same channels", "", "1111", "1111", "" },
        { "an input off in the session", "", "0111", "", "Off in the session, on now: Input 4 (in4)" },
        { "outputs on in the session", "0011", "", "1111",
          "On in the session, off now: Output 3 (out3), Output 4 (out4)" },
        { "the default as it runs", "0011", "", "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        driver = FakeDriver {};
        // Four inputs and four outputs, so the all-on default is four bits, as the expected lambda
        // below assumes.
        driver.numInputs = driver.numOutputs = 4;
        settings.user().removeValue (AudioEngine::deviceStateKey); // the last row's device
        start();
        if (*c.runningOutputs != 0)
        {
            auto running = sessionDevice (driver.deviceName);
            running->getChildByName ("DEVICESETUP")->setAttribute ("audioDeviceOutChans", c.runningOutputs);
            // applySessionDeviceSetup returns an empty string on success; here it makes the
            // running outputs differ from the default before Live Mode is entered.
            ASSERT_EQ (engine->applySessionDeviceSetup (*running), "");
        }
        engine->performanceMode.setMode (PerformanceMode::Live);
        settleMessages();
        const auto opens = driver.openedWith.size();
        // The active channels before the open, to check that a save in Live Mode leaves the
        // running ticks alone.
        const auto inputsBefore = engine->deviceManager.getCurrentAudioDevice()->getActiveInputChannels();
        const auto outputsBefore = engine->deviceManager.getCurrentAudioDevice()->getActiveOutputChannels();

        auto session = sessionDevice (driver.deviceName, "48000", "128");
        auto* stored = session->getChildByName ("DEVICESETUP");
        if (*c.sessionInputs != 0)
            stored->setAttribute ("audioDeviceInChans", c.sessionInputs);
        if (*c.sessionOutputs != 0)
            stored->setAttribute ("audioDeviceOutChans", c.sessionOutputs);
        // Each row writes over the same Ticks Show file.
        const auto sessionFile = writeSession ("Ticks Show", *session);
        log.clear();
        alerts.clear();
        ASSERT_TRUE (engine->sessionManager.openSession (sessionFile)) << log.text();
        settleMessages();

        // A row holds a set-up exactly when it names channels; rows with an empty named must raise
        // no notice.
        const bool held = *c.named != 0;
        EXPECT_EQ (engine->getHeldSessionDeviceSetup() != nullptr, held) << log.text();
        EXPECT_EQ (driver.openedWith.size(), opens) << "the device was restarted in Live Mode";
        const int notice = alerts.newestTitled ("Session audio set-up waits for Config Mode");
        // Nothing held: the row ends here with its own TearDown, so the save and Config Mode
        // checks below run only for rows that hold a set-up.
        if (! held)
        {
            EXPECT_LT (notice, 0);
            TearDown();
            continue;
        }
        ASSERT_GE (notice, 0);
        // The notice is the plain Live Mode text plus a paragraph naming the differing channels;
        // both halves name 48000 and 128 because only the ticks differ.
        EXPECT_EQ (alerts[notice].message,
                   "Live Mode keeps the running audio device: the rack goes on with 'Fake Interface' @ 48000 Hz, 128 "
                   "samples. The session was saved with 'Fake Interface' @ 48000 Hz, 128 samples; its set-up is "
                   "applied when you switch back to Config Mode.\n\nThe session ticks other channels of this "
                   "device:\n"
                       + juce::String (c.named));

        // Saved in Live Mode, the session keeps its own ticks.
        ASSERT_TRUE (engine->sessionManager.saveSession()) << log.text();
        const auto saved = juce::parseXML (sessionFile);
        ASSERT_NE (saved, nullptr);
        const auto* savedSetup = saved->getChildByName ("DEVICESETUP");
        ASSERT_NE (savedSetup, nullptr);
        // Presence is compared as well as text, so an attribute the session lacked must still be
        // missing after the save rather than written with the running ticks.
        for (const auto* attribute : { "audioDeviceInChans", "audioDeviceOutChans" })
        {
            EXPECT_EQ (savedSetup->hasAttribute (attribute), stored->hasAttribute (attribute)) << attribute;
            EXPECT_EQ (savedSetup->getStringAttribute (attribute), stored->getStringAttribute (attribute)) << attribute;
        }
        auto* device = engine->deviceManager.getCurrentAudioDevice();
        EXPECT_EQ (device->getActiveInputChannels(), inputsBefore) << "the show's channels stay as they are";
        EXPECT_EQ (device->getActiveOutputChannels(), outputsBefore);

        // Config Mode brings the session's ticks.
        engine->performanceMode.setMode (PerformanceMode::Config);
        settleMessages();
        device = engine->deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        // The channels Config Mode must bring: an empty tick string means the session stored none,
        // and the device then runs all four channels.
        const auto expected = [] (const char* ticks) {
            juce::BigInteger channels;
            if (*ticks != 0)
                channels.parseString (ticks, 2);
            else
                channels.setRange (0, 4, true);
            return channels;
        };
        EXPECT_EQ (device->getActiveInputChannels(), expected (c.sessionInputs));
        EXPECT_EQ (device->getActiveOutputChannels(), expected (c.sessionOutputs));
        TearDown();
    }
}

TEST_F (FakeSessionDevice, InterfaceListedOnlyAsAnInputCountsAsPresent)
{
    // The box is listed only among inputs, which separateInputsAndOutputs keeps apart from the
    // outputs.
    driver.otherInputs = { "Input Only Box" };
    driver.separateInputsAndOutputs = true;
    start();

    // A bare DEVICESETUP with only an input name, passed without the SESSION wrapper sessionDevice
    // builds; being found among the inputs is enough for it to count as present.
    auto setup = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    setup->setAttribute ("audioInputDeviceName", "Input Only Box");
    component->resolveSessionDeviceHook (*setup);
    EXPECT_FALSE (log.contains ("NOT available")) << log.text();
}

// Without the picker here, a device that would not open left only a log
// line behind and the rack silent.
TEST_F (FakeSessionDevice, PresentInterfaceThatFailsToOpenShowsThePickerWithTheError)
{
    start();
    // Set after start, so the engine's own start-up open is unaffected and only the open the
    // session asks for fails.
    driver.openError = "device busy";

    component->resolveSessionDeviceHook (*sessionDevice (driver.deviceName, "48000", "64"));
    EXPECT_TRUE (log.hasLine ("resolveSessionDevice: 'Fake Interface' available but apply failed: device busy"))
        << log.text();

    // The picker's message names both the device and the driver's error.
    auto* picker = waitForPicker();
    ASSERT_NE (picker, nullptr);
    EXPECT_TRUE (picker->messageLabel.getText().contains ("\"Fake Interface\"")) << picker->messageLabel.getText();
    EXPECT_TRUE (picker->messageLabel.getText().contains ("device busy")) << picker->messageLabel.getText();
}

TEST_F (FakeSessionDevice, PickerContentFitsThePanel)
{
    start();
    // Built directly and never shown, so only the layout it has once constructed is checked: the
    // continue button keeps its fixed size and stays at least topMargin above the bottom, and the
    // buffer combo's bottom lands on the chooser's preferred height.
    SessionDevicePickerPanel picker (engine->deviceManager, "Gone");
    EXPECT_EQ (picker.continueButton.getHeight(), SessionDevicePickerPanel::buttonHeight);
    EXPECT_EQ (picker.continueButton.getWidth(), SessionDevicePickerPanel::buttonWidth);
    EXPECT_LE (picker.continueButton.getBottom(), picker.getHeight() - SessionDevicePickerPanel::topMargin);
    EXPECT_EQ (picker.chooser.getHeight(), DeviceChooserComponent::preferredHeight);
    EXPECT_EQ (picker.chooser.bufferCombo.getBottom(), DeviceChooserComponent::preferredHeight);
}

TEST_F (FakeSessionDevice, PickerClosesOnAClickElsewhereInTheProgram)
{
    start();
    component->showSessionDevicePicker ("Gone");
    auto* picker = waitForPicker();
    ASSERT_NE (picker, nullptr);
    // inputAttemptWhenModal is what the framework calls when input lands outside the modal
    // component; the picker must close on it.
    picker->inputAttemptWhenModal();
    EXPECT_TRUE (pickerIsGone());
}

TEST_F (FakeSessionDevice, ChooserListsSizesOutsideTheLimitsDisabled)
{
    // Only 32 and 256 fall within the limits the rate table showed, so 16 and 512 are listed but
    // disabled.
    driver.bufferSizes = { 16, 32, 256, 512 };
    driver.hasControlPanel = true;
    start();

    DeviceChooserComponent chooser (engine->deviceManager);
    // Keyed by item text; operator[] on a missing key yields false, so a size absent from the list
    // also reads as disabled.
    std::map<juce::String, bool> enabled;
    for (int i = 0; i < chooser.bufferCombo.getNumItems(); ++i)
        enabled[chooser.bufferCombo.getItemText (i)] = chooser.bufferCombo.isItemEnabled (chooser.bufferCombo.getItemId (i));
    EXPECT_FALSE (enabled["16 samples"]);
    EXPECT_TRUE (enabled["32 samples"]);
    EXPECT_TRUE (enabled["256 samples"]);
    EXPECT_FALSE (enabled["512 samples"]);
    EXPECT_TRUE (chooser.driverPanelButton.isEnabled());

    // The panel changes the driver's rate: the lists are refilled after it.
    driver.onControlPanel = [this] { driver.sampleRate = 96000.0; return true; };
    chooser.showDriverPanel();
    EXPECT_EQ (driver.controlPanelShown, 1);
    EXPECT_EQ (chooser.rateCombo.getText(), "96000 Hz");

    // A size change does not refill the lists.
    driver.sampleRate = 44100.0;
    chooser.bufferCombo.setSelectedId (chooser.bufferCombo.getItemId (1), juce::sendNotificationSync);
    EXPECT_EQ (driver.bufferSize, 32);
    EXPECT_EQ (chooser.rateCombo.getText(), "96000 Hz");
}

TEST_F (FakeSessionDevice, ChooserWithoutAnOpenDeviceOrPanel)
{
    start();
    DeviceChooserComponent chooser (engine->deviceManager);
    // The made-up driver has no control panel by default, so the button is disabled and a direct
    // call only logs.
    EXPECT_FALSE (chooser.driverPanelButton.isEnabled());
    chooser.showDriverPanel();
    EXPECT_TRUE (log.hasLine ("DeviceChooser: 'Fake Interface' has no driver control panel.")) << log.text();

    // With the device closed, refreshing leaves both lists empty and no interface selected,
    // selected id 0 meaning none.
    engine->deviceManager.closeAudioDevice();
    chooser.refreshInterfaceList();
    chooser.refreshRateAndBufferLists();
    EXPECT_EQ (chooser.rateCombo.getNumItems(), 0);
    EXPECT_EQ (chooser.bufferCombo.getNumItems(), 0);
    EXPECT_EQ (chooser.interfaceCombo.getSelectedId(), 0);
}
} // namespace
} // namespace zq::test
