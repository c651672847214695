#pragma once

#include <functional>
#include <memory>

namespace zq
{
class AudioEngine;
class AudioSettingsComponent;
class SettingsDocumentWindow;
class TopLevelWindowRegistry;

// Builds the settings window, one at a time: a second request brings the
// open window to the front and builds nothing. The window is handed to the
// registry of top-level windows, which deletes it when its close button is
// pressed or, at the latest, before the engine goes at shutdown.
//
// A later settings area adds its page in buildContent, at its place in the
// tab order (Performance, Audio, Stability, Plugins, MIDI, Diagnostics):
// make the page into a member of AudioSettingsComponent, add it with
// AudioSettingsComponent::addPage, and give AudioSettingsComponent::
// applyLiveModeLocks its lock if Live Mode locks it. A page that does not
// exist yet is simply left out.
class SettingsWindowBuilder
{
public:
    struct Callbacks
    {
        std::function<void()> onHelpRequested;          // the "Help" button
        std::function<void()> onDisplaySettingsChanged; // after a display setting changed
    };

    // Message thread. Returns the window shown (the one already open, or the
    // new one).
    static SettingsDocumentWindow* open (AudioEngine& engine, TopLevelWindowRegistry& windows, Callbacks callbacks);

    // The open settings window, or null.
    static SettingsDocumentWindow* getOpenWindow();

    // The window's content, with every page that exists, locked as the
    // performance mode says now.
    static std::unique_ptr<AudioSettingsComponent> buildContent (AudioEngine& engine, const Callbacks& callbacks);
};
} // namespace zq
