// Where an alert opens on the screen: centred over the window the user works
// in, never at the display's centre or corner, away from what it is about.

#include "app/Alerts.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

namespace zq::test
{
namespace
{
class AlertPlacement : public UiTest
{
protected:
    struct Window : juce::DocumentWindow
    {
        Window (const juce::String& name, juce::Rectangle<int> bounds)
            : juce::DocumentWindow (name, juce::Colours::darkgrey, 0)
        {
            setUsingNativeTitleBar (true);
            setBounds (bounds);
        }
    };

    juce::AlertWindow* showingAlert()
    {
        for (auto* c : showingDesktopComponents())
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (c))
                return alert;
        return nullptr;
    }
};

// Checks that an alert shown now opens centred over owner, then closes it.
#define EXPECT_ALERT_CENTRED_OVER(owner, imageName)                                                                    \
    {                                                                                                                  \
        Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, "Placed", "Where does this open?");              \
        juce::AlertWindow* alert = nullptr;                                                                            \
        ASSERT_TRUE (waitUntil ([&] { return (alert = showingAlert()) != nullptr; }));                               \
        pumpMessages (100);                                                                                            \
        const auto centre = alert->getScreenBounds().getCentre();                                                     \
        const auto expected = (owner).getScreenBounds().getCentre();                                                  \
        EXPECT_LE (centre.getDistanceFrom (expected), 2)                                                               \
            << "alert at " << centre.toString() << ", window centre " << expected.toString();                         \
        saveScreenImage (imageName);                                                                                   \
        alert->exitModalState (0);                                                                                     \
        ASSERT_TRUE (waitUntil ([&] { return showingAlert() == nullptr; }));                                         \
    }

TEST_F (AlertPlacement, AnAlertOpensCentredOverTheProgramsWindow)
{
    // Away from the display's centre (960, 540), and not focused: a notice
    // that comes while the user works in another program (a dropout burst,
    // a load that failed late) still opens over the program's window.
    Window main ("Main", { 40, 60, 500, 400 });
    main.addToDesktop();
    main.setVisible (true);
    ASSERT_TRUE (waitUntil ([&] { return main.isShowing(); }));
    pumpMessages (200);
    ASSERT_EQ (juce::TopLevelWindow::getActiveTopLevelWindow(), nullptr) << "nothing has the focus";
    EXPECT_ALERT_CENTRED_OVER (main, "alert-over-unfocused-main");

    // With a window in use, over that one.
    Window other ("Other", { 1300, 500, 560, 500 });
    ASSERT_TRUE (showAndFocus (other));
    ASSERT_TRUE (waitUntil ([&] { return juce::TopLevelWindow::getActiveTopLevelWindow() == &other; }));
    EXPECT_ALERT_CENTRED_OVER (other, "alert-over-focused-window");
}
} // namespace
} // namespace zq::test
