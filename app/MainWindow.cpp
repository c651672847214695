#include "app/MainWindow.h"

#include "app/MainComponent.h"
#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/SettingsFileWriter.h"
#include "services/WindowActivity.h"
#include "services/WindowOwnership.h"
#include "platform/ThreadControl.h"

namespace zq
{
namespace
{
const juce::Colour windowBackground { 0xff1e1e2e };
}

MainWindow::MainWindow (const juce::String& title, juce::ApplicationProperties* settings, AudioEngine& engine)
    : juce::DocumentWindow (title, windowBackground, juce::DocumentWindow::allButtons, true),
      settingsStore (settings)
{
    setComponentID (WindowOwnership::mainWindowId);
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setContentOwned (new MainComponent (engine), true);
    setResizeLimits (MainComponent::minimumWidth(), MainComponent::minimumHeight(), 16384, 16384);

    restorePlacement();
    setVisible (true);
    applyRenderingEnginePreference();

    // Without a window manager (a bare stage machine, or a test display)
    // nothing gives a new window the keyboard focus, and popup menus close
    // at once in a program that thinks it is in the background. The main
    // component takes it, so that its keys (Space) work from the start; once
    // more after the window is mapped, when the display can take the request.
    giveFocusToContent();
    juce::Component::SafePointer<MainWindow> safeThis (this);
    juce::MessageManager::callAsync ([safeThis]
    {
        if (safeThis != nullptr)
            safeThis->giveFocusToContent();
    });
}

void MainWindow::giveFocusToContent()
{
    toFront (true);
    if (auto* content = getContentComponent())
        content->grabKeyboardFocus();
}

MainWindow::~MainWindow()
{
    // Full screen only stretches the window over the display here: leave it
    // (and the drag's quiet state) first, so the saved bounds are the
    // window's own and the message thread is back at its priority.
    if (isFullScreen())
        juce::Desktop::getInstance().setKioskModeComponent (nullptr);
    stopTimer();
    endDragQuiet();
    saveBounds();
}

void MainWindow::restorePlacement()
{
    const auto stored = userSettings() != nullptr ? userSettings()->getValue (boundsKey) : juce::String();
    if (const auto bounds = parseBounds (stored); ! bounds.isEmpty())
    {
        placement.place (*this, bounds);
        return;
    }

    // A placement that cannot be read (a damaged or hand-edited settings
    // file) would leave the window wherever it was created.
    if (stored.isNotEmpty())
        juce::Logger::writeToLog ("[MainWindow] Stored window position '" + stored + "' is unusable - window centred");
    placement.place (*this, juce::Rectangle<int> (getWidth(), getHeight()).withCentre (DisplayList::primary().userArea.getCentre()));
}

// "x y w h", the window's own bounds without the frame. Earlier versions
// wrote the framework's form, which may start with "fs " and end with the
// frame's sizes: its first four numbers are the same bounds.
juce::Rectangle<int> MainWindow::parseBounds (const juce::String& text)
{
    juce::StringArray tokens;
    tokens.addTokens (text, " ,", "");
    tokens.removeEmptyStrings();
    if (tokens[0] == "fs")
        tokens.remove (0);
    if (tokens.size() < 4)
        return {};
    for (int i = 0; i < 4; ++i)
        if (! tokens[i].containsOnly ("-0123456789"))
            return {};
    return { tokens[0].getIntValue(), tokens[1].getIntValue(), tokens[2].getIntValue(), tokens[3].getIntValue() };
}

juce::PropertiesFile* MainWindow::userSettings() const
{
    return settingsStore != nullptr ? settingsStore->getUserSettings() : nullptr;
}

void MainWindow::saveBounds()
{
    if (auto* settings = userSettings())
    {
        settings->setValue (boundsKey, placement.boundsToKeep (*this).toString());
        SettingsFileWriter::saveIfNeeded (*settings);
    }
}

MainComponent& MainWindow::getMainComponent() const
{
    return *static_cast<MainComponent*> (getContentComponent());
}

//==============================================================================
void MainWindow::applyRenderingEnginePreference()
{
    auto* peer = getPeer();
    if (peer == nullptr)
    {
        juce::Logger::writeToLog ("[Render] No peer yet - rendering engine pref not applied");
        return;
    }

    const auto engines = peer->getAvailableRenderingEngines();
    if (engines.isEmpty())
        return;

    const bool wantDirect2D = userSettings() == nullptr || userSettings()->getBoolValue (direct2DKey, true);
    const int wanted = juce::jmax (0, wantDirect2D ? engines.indexOf ("Direct2D") : -1);
    const int current = peer->getCurrentRenderingEngine();

    if (wanted == current)
    {
        juce::Logger::writeToLog ("[Render] Engine unchanged: " + engines[wanted] + " (index " + juce::String (wanted)
                                  + ")");
        return;
    }

    peer->setCurrentRenderingEngine (wanted);
    const int now = peer->getCurrentRenderingEngine();
    juce::Logger::writeToLog ("[Render] Engine switched to: " + engines[now] + " (index " + juce::String (now)
                              + ", was " + juce::String (current) + " '" + engines[current] + "')");
}

//==============================================================================
bool MainWindow::isFullScreen() const
{
    return juce::Desktop::getInstance().getKioskModeComponent() == this;
}

void MainWindow::toggleFullScreen()
{
    juce::Desktop::getInstance().setKioskModeComponent (isFullScreen() ? nullptr : this);
}

bool MainWindow::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();
    if (key.getKeyCode() == juce::KeyPress::F11Key && ! modifiers.isShiftDown() && ! modifiers.isCtrlDown()
        && ! modifiers.isAltDown())
    {
        toggleFullScreen();
        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::escapeKey && isFullScreen())
    {
        toggleFullScreen();
        return true;
    }

    // Keys come here first when nothing inside holds the keyboard: when the
    // component that held it is deleted (a channel's name field, after a
    // rename), the framework leaves the focus nowhere. Space still steps the
    // snapshots then.
    if (auto* content = dynamic_cast<MainComponent*> (getContentComponent()))
        return content->keyPressed (key, this);
    return false;
}

// The display hands its focus to the window as a whole; the keys belong to
// the main component first (Space steps snapshots) and come up here only
// when it declines them.
void MainWindow::focusGained (FocusChangeType)
{
    if (auto* content = getContentComponent(); content != nullptr && content->isShowing())
        content->grabKeyboardFocus();
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

//==============================================================================
// Drag-quiet state.

void MainWindow::moved()
{
    placement.settle (*this);
    lastWindowActivityMs = Clock::milliseconds();
    beginDragQuiet();
    juce::ResizableWindow::moved();
}

void MainWindow::resized()
{
    placement.settle (*this);
    lastWindowActivityMs = Clock::milliseconds();
    beginDragQuiet();
    juce::DocumentWindow::resized();
}

void MainWindow::beginDragQuiet()
{
    if (! dragQuietActive)
    {
        auto* peer = getPeer();
        if (peer == nullptr || peer->getNativeHandle() == nullptr)
            return;

        redrawSuspended = true;
        dragQuietActive = true;
        // The message thread steps back only when it may step up again.
        messageThreadLowered =
            platform::ThreadControl::get().lowerCurrentThreadBelowNormal (messageThreadNiceToRestore);
    }

    startTimer (dragQuietTimerMs);
}

void MainWindow::timerCallback()
{
    if (isWindowActivityQuiet (Clock::milliseconds()))
        return;

    endDragQuiet();
    stopTimer();
}

void MainWindow::endDragQuiet()
{
    if (! dragQuietActive)
        return;

    if (messageThreadLowered)
        platform::ThreadControl::get().restoreCurrentThreadNice (messageThreadNiceToRestore);
    messageThreadLowered = false;

    if (redrawSuspended && getPeer() != nullptr)
        repaint();
    redrawSuspended = false;
    dragQuietActive = false;
}
} // namespace zq
