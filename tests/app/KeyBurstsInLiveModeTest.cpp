// Keys that come in bursts on the real program in Live Mode, under a window
// manager, heard through a private JACK server. Tab and Return arriving
// together (a quick hand, or a busy message thread that reads both in one
// go) once switched Bypass All on: Tab gave the keyboard to the first
// switch of the toolbar, and Return clicked it before the keys were taken
// back. Every channel played dry, and the log said nothing.

#include "ProgramOnJack.h"

#include <cmath>

namespace zq::test
{
namespace
{
class KeyBurstsInLiveMode : public ProgramOnJack
{
protected:
    // Bounded well below the time the machine-wide JACK lock may be held.
    KeyBurstsInLiveMode() : ProgramOnJack (8, 1.0) {}

    void SetUp() override
    {
        ProgramOnJack::SetUp();
        ASSERT_TRUE (addToInstalledKit (gainPlugin));
    }

    // A loaded machine drops blocks on the private server, and the program
    // says so in a notice below the rack, which takes room from the slots:
    // it is closed before a click.
    bool closeNoticesBeforeInput() override
    {
        const auto main = findWindow (display.displayName(), mainWindowTitle, 0);
        return main.isNotEmpty() && noticeIsUp (display.displayName(), main) && closeNotices (display.displayName(), main);
    }

    // The picker of the first slot, the gain's name typed into its search
    // field and its first match loaded with Return; keys that came before
    // the field had the focus are typed again.
    bool loadGainIntoTheFirstSlot()
    {
        const auto picker = clickUntilShown (window, rackLayout::slot (0, 0), "^Load into slot 1 - ", 15);
        for (int attempt = 0; attempt < 3 && picker.isNotEmpty(); ++attempt)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
            activateWindow (display.displayName(), picker);
            xdotool ({ "key", "ctrl+a" });
            xdotool ({ "type", "--delay", "40", gainPlugin });
            xdotool ({ "key", "Return" });
            if (waitFor ([&] { return windowGone ("^Load into slot "); }, 15))
                return true;
        }
        return false;
    }
};

// A channel through the kit's gain, which halves the signal, in Live Mode;
// then ten bursts of Tab and Return with no pause between the keys.
TEST_F (KeyBurstsInLiveMode, TabAndReturnTogetherChangeNothing)
{
    running = start();
    ASSERT_TRUE (home.waitForLog ("Built-in scan done: 1 new built-in plugin(s) added.", 180)) << home.logText();

    // The panel may still follow the main window being placed: it is
    // clicked once it has come to rest.
    const auto panel = findWindow (display.displayName(), welcomeTitle);
    ASSERT_TRUE (panel.isNotEmpty()) << home.logText();
    waitUntilStill (display.displayName(), panel);
    const juce::Point<int> continueWithoutSession { welcomePanelLayout::width / 2, welcomePanelLayout::choiceCentreY (2) };
    ASSERT_TRUE (clickUntil (panel, continueWithoutSession, [&] { return windowGone (welcomeTitle); }));
    window = findWindow (display.displayName(), mainWindowTitle);
    ASSERT_TRUE (window.isNotEmpty());

    // One mono channel: the add panel moves one column on.
    ASSERT_TRUE (addChannel (0, false)) << home.logText();
    ASSERT_TRUE (loadGainIntoTheFirstSlot()) << home.logText();
    const float throughTheGain = 0.4f;
    ASSERT_TRUE (waitFor ([&] { return std::abs (firstOutputPeak() - throughTheGain) < 0.02f; }, 30)) << home.logText();

    ASSERT_NO_FATAL_FAILURE (switchToLiveMode());
    ASSERT_FALSE (bypassAllShowsOn());
    ASSERT_FALSE (muteAllShowsOn());

    const int logBefore = home.logText().length();
    for (int burst = 1; burst <= 10; ++burst)
    {
        activateWindow (display.displayName(), window);
        xdotool ({ "key", "--delay", "0", "Tab", "Return" });
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Looked at after each burst: two bursts that both clicked it would
        // leave it off again.
        EXPECT_FALSE (bypassAllShowsOn()) << "burst " << burst << " switched Bypass All on";
        EXPECT_FALSE (muteAllShowsOn()) << "burst " << burst << " switched Mute All on";
    }
    saveScreen (display.displayName(), outputFolder.getChildFile ("after-the-bursts.png"));
    const auto since = home.logText().substring (logBefore);
    EXPECT_FALSE (since.contains ("switched to CONFIG")) << since;
    EXPECT_NEAR (firstOutputPeak(), throughTheGain, 0.02f) << "the channel plays dry or not at all";
    EXPECT_TRUE (running->isRunning());

    endWithSigterm();
}
} // namespace
} // namespace zq::test
