#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace zq
{
class RackChannel;
class RackEngine;

// What travels with one accepted load of a rack channel, from the request
// through the pre-flight answer to the ready instance. Each copy holds its
// own weak references: the channel (or the whole engine) may go in between.
// Message thread.
struct LoadRequest
{
    // The outcome of a load: empty when the plug-in is in its slot, else a
    // text for the user.
    using Callback = std::function<void (const juce::String& error)>;

    juce::WeakReference<RackChannel> channel;
    int slot = 0;
    Callback onDone;
    bool applyUserDefault = false;
    juce::PluginDescription description;
    juce::WeakReference<RackEngine> engine; // holds one pending load of it
    // Asked while the rack put a stored state back: what the load
    // changes is no edit either.
    bool restoring = false;
    // A reload: the graph node of the plug-in it replaces; 0 for a load
    // that replaces whatever the slot holds when it is ready.
    juce::uint32 replacesNode = 0;
    // A stored slot's state, given to the instance before it is weighed
    // and prepared; empty for none. A plug-in that faults on it is
    // reported with faultedOnSettingsReason, and the log line says what
    // brought it back (storedStateContext, e.g. "while restoring rack").
    juce::MemoryBlock storedState;
    const char* storedStateContext = "";

    // Asks the engine's format manager for the instance, unless the
    // channel is gone already.
    void startInstanceCreation() const;
    // Gives back the pending load this request holds.
    void endPendingLoad() const;
    void report (const juce::String& text) const;
};
} // namespace zq
