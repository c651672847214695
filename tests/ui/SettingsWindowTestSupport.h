#pragma once

// The main component on a real engine with the settings window it opens,
// for the tests of the settings pages.

#include "UiTestSupport.h"

#include "services/DisplayList.h"
#include "services/TopLevelWindowRegistry.h"
#include "services/UiLanguage.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/SettingsDocumentWindow.h"
#include "ui/settings/SettingsWindowBuilder.h"

namespace zq::test
{
class SettingsWindowFixture : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        if (IsSkipped())
            return;
        makeMainComponent();
    }

    void TearDown() override
    {
        windows.closeAll();
        main.reset();
        applyUiLanguage (UiLanguage::english);
        EngineWithWindowTest::TearDown();
    }

    void makeMainComponent()
    {
        main = std::make_unique<MainComponent> (*engine);
        main->setTopLevelWindows (&windows);
    }

    // Closes everything and starts a new engine on the settings file as it
    // is now, as the next start of the program would.
    void restartEngine()
    {
        windows.closeAll();
        main.reset();
        engine.reset();
        settleMessages (20);
        engine = std::make_unique<AudioEngine> (&settings.store);
        settleMessages();
        makeMainComponent();
    }

    // The settings window, opened from the toolbar and showing.
    SettingsDocumentWindow& openSettingsWindow()
    {
        main->settingsButton.triggerClick();
        EXPECT_TRUE (runMessagesUntil ([] { return SettingsWindowBuilder::getOpenWindow() != nullptr; }, 10.0));
        auto* window = SettingsWindowBuilder::getOpenWindow();
        EXPECT_TRUE (runMessagesUntil ([window] { return window->isShowing(); }, 10.0));
        return *window;
    }

    static AudioSettingsComponent& content (SettingsDocumentWindow& window)
    {
        return *dynamic_cast<AudioSettingsComponent*> (window.getContentComponent());
    }

    static void click (juce::Button& button)
    {
        button.triggerClick();
        settleMessages (20);
    }

    TopLevelWindowRegistry windows;
    std::unique_ptr<MainComponent> main;
    DisplayList::Fake oneDisplay { { DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, true) } };
};
} // namespace zq::test
