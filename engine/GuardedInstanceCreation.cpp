#include "engine/GuardedInstanceCreation.h"

#include "services/LogText.h"
#include "engine/SehGuard.h"

namespace zq
{
GuardedInstanceCreation::Result GuardedInstanceCreation::create (juce::AudioPluginFormatManager& formats,
                                                                 const juce::PluginDescription& description,
                                                                 double sampleRate, int blockSize)
{
    Result result;

    // The VST3 host moves into the bundle's folder while it creates and moves
    // back afterwards; a fault skips the way back.
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();

    std::unique_ptr<juce::AudioPluginInstance> created;
    juce::String error;
    const bool returned = SehGuard::runGuarded ([&]
    {
        created = formats.createPluginInstance (description, sampleRate, blockSize, error);
    },
    [&] (const juce::String& message)
    {
        // The user reads what the system saw; an exception the plug-in threw
        // speaks for itself.
        const auto signalWords = SehGuard::signalWordsOfTheCrashBeingHandled();
        result.error = signalWords.isEmpty() ? message : crashedWhileLoading + juce::String ("\n") + signalWords;
        juce::Logger::writeToLog ("[Watchdog] createPluginInstance() crashed for '" + LogText::oneLine (description.name)
                                  + "': " + LogText::oneLine (message) + " - plugin not loaded.");
    });

    if (! returned)
    {
        result.crashed = true;
        workingDirectory.setAsCurrentWorkingDirectory();
        (void) created.release(); // never handed back: quarantined with its module
        return result;
    }

    result.instance = std::move (created);
    result.error = error;
    return result;
}
} // namespace zq
