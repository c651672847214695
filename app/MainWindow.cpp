#include "app/MainWindow.h"

namespace zq
{
MainWindow::MainWindow (const juce::String& title, juce::ApplicationProperties& settingsStore, AudioEngine& audioEngine)
    : juce::DocumentWindow (title, juce::Colour (backgroundColour), juce::DocumentWindow::allButtons, true),
      settings (settingsStore),
      engine (audioEngine)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);

    auto content = std::make_unique<juce::Component>();
    content->setSize (contentWidth, contentHeight);
    setContentOwned (content.release(), true);

    restorePlacement();
    setVisible (true);

    // Without a window manager (a bare X server, a kiosk session) nothing
    // gives the new window the keyboard focus, and the framework then treats
    // the program as being in the background: menus close at once.
    toFront (true);
}

MainWindow::~MainWindow()
{
    if (auto* userSettings = settings.getUserSettings())
    {
        userSettings->setValue (boundsKey, getWindowStateAsString());
        userSettings->saveIfNeeded();
    }
}

void MainWindow::restorePlacement()
{
    auto* userSettings = settings.getUserSettings();
    const auto stored = userSettings != nullptr ? userSettings->getValue (boundsKey) : juce::String();
    if (stored.isNotEmpty() && restoreWindowStateFromString (stored))
        return;

    // Nothing stored, or a placement the framework could not read (a damaged
    // or hand-edited settings file): the window would otherwise stay wherever
    // it was created, usually half hidden in a corner.
    if (stored.isNotEmpty())
        juce::Logger::writeToLog ("[MainWindow] Stored window position '" + stored + "' is unusable - window centred");
    centreWithSize (getWidth(), getHeight());
}

void MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}
} // namespace zq
