// Drives one VST3 plug-in through its whole life in a process of its own:
//   zq_plugin_driver <bundle> [--editor]
// (the editor is made only when asked: it needs a display).
// It prints "step <name>" before each step and "done" at the end, so a test
// can tell at which step a faulting plug-in ended the process.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
void announce (const char* step)
{
    std::printf ("step %s\n", step);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: zq_plugin_driver <bundle> [--editor]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    announce ("construct"); // describing the plug-in creates an instance already
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, juce::String (argv[1]));
    if (found.isEmpty())
    {
        std::fprintf (stderr, "no plug-in in %s\n", argv[1]);
        return 3;
    }

    juce::String error;
    auto plugin = format.createInstanceFromDescription (*found[0], 48000.0, 128, error);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "creation failed: %s\n", error.toRawUTF8());
        return 4;
    }

    announce ("buses");
    plugin->enableAllBuses();
    auto layout = plugin->getBusesLayout();
    layout.getChannelSet (true, 0) = juce::AudioChannelSet::mono();
    layout.getChannelSet (false, 0) = juce::AudioChannelSet::mono();
    plugin->setBusesLayout (layout);

    announce ("getState");
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    announce ("setState");
    plugin->setStateInformation (state.getData(), (int) state.getSize());

    announce ("prepare");
    plugin->prepareToPlay (48000.0, 128);

    announce ("process");
    const int channels = juce::jmax (2, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, 128);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin->processBlock (buffer, midi);

    announce ("editor");
    if (argc > 2 && std::strcmp (argv[2], "--editor") == 0)
        delete plugin->createEditorIfNeeded();

    announce ("destroy");
    plugin->releaseResources();
    plugin.reset();

    announce ("done");
    return 0;
}
