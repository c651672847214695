#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zq
{
// Creates a plug-in instance synchronously on the message thread inside the
// crash guard. The plug-in's constructor runs here, and so do the calls the
// framework's VST3 host makes into it while creating it (its state among
// them): a plug-in that faults there costs the load, not the host.
class GuardedInstanceCreation
{
public:
    // The first line of the error after a processor fault; the second says
    // which fault, as SehGuard::SehException::signalWords.
    static constexpr const char* crashedWhileLoading = "Plugin crashed while loading. Not loaded - your rack is unchanged.";

    struct Result
    {
        std::unique_ptr<juce::AudioPluginInstance> instance; // null when none was made
        juce::String error;   // the framework's error text; after a fault, what happened; after an exception, its text
        bool crashed = false; // the plug-in faulted or threw: its module is not to be trusted
    };

    // A crash is logged ("[Watchdog] createPluginInstance() crashed for ...").
    // Whatever the plug-in had built before it faulted is left where it is:
    // unwinding a faulted module's objects would run more of its code.
    static Result create (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description,
                          double sampleRate, int blockSize);
};
} // namespace zq
