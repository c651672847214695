#include "ui/settings/SettingsDocumentWindow.h"

#include "services/DisplayList.h"
#include "services/SettingsFileWriter.h"

namespace zq
{
SettingsDocumentWindow::SettingsDocumentWindow (const juce::String& title, juce::Colour background,
                                                juce::ApplicationProperties* settings)
    : juce::DocumentWindow (title, background, juce::DocumentWindow::closeButton, true),
      settingsStore (settings)
{
}

SettingsDocumentWindow::~SettingsDocumentWindow()
{
    // Deleted with a move not yet at rest (the program is closing).
    if (isTimerRunning())
        saveBounds();
}

juce::PropertiesFile* SettingsDocumentWindow::userSettings() const
{
    return settingsStore != nullptr ? settingsStore->getUserSettings() : nullptr;
}

bool SettingsDocumentWindow::liesOnADisplay (juce::Rectangle<int> bounds)
{
    for (const auto& display : DisplayList::all())
        if (display.userArea.intersects (bounds))
            return true;
    return false;
}

void SettingsDocumentWindow::restorePlacement()
{
    juce::Rectangle<int> stored;
    if (auto* user = userSettings())
    {
        const auto text = user->getValue (boundsKey);
        if (text.isNotEmpty())
            stored = juce::Rectangle<int>::fromString (text);
    }

    // Bounds left on a display that is gone would put the window out of
    // reach; those, like bounds too small, fall back to the default
    // placement.
    auto bounds = stored;
    if (stored.getWidth() < minimumWidth || stored.getHeight() < minimumHeight || ! liesOnADisplay (stored))
    {
        bounds = juce::Rectangle<int> (defaultWidth, defaultHeight);
        if (! DisplayList::all().isEmpty())
            bounds.setCentre (DisplayList::primary().userArea.getCentre());
    }
    placement.place (*this, bounds);

    placementRestored = true;
}

void SettingsDocumentWindow::saveBounds()
{
    stopTimer();
    if (! placementRestored)
        return;

    if (auto* user = userSettings())
    {
        user->setValue (boundsKey, placement.boundsToKeep (*this).toString());
        SettingsFileWriter::saveIfNeeded (*user);
    }
}

void SettingsDocumentWindow::resized()
{
    juce::DocumentWindow::resized();
    boundsChanged();
}

void SettingsDocumentWindow::moved()
{
    juce::DocumentWindow::moved();
    boundsChanged();
}

void SettingsDocumentWindow::boundsChanged()
{
    // Bounds the window manager has not yet framed are not the user's.
    if (placementRestored && ! placement.settle (*this))
        startTimer (restingDelayMs);
}

void SettingsDocumentWindow::timerCallback()
{
    saveBounds();
}

void SettingsDocumentWindow::closeButtonPressed()
{
    saveBounds();
    if (onCloseRequested)
        onCloseRequested (*this);
    else
        delete this;
}
} // namespace zq
