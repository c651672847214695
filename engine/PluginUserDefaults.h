#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace zq
{
// The user's own default state for each plug-in, with the size of its editor
// window: one small "ZQPluginDefault" XML file per plug-in in the
// "plugin-defaults" folder beside the user settings. The object holds no
// state; everything lives in the files. Message thread only.
class PluginUserDefaults
{
public:
    struct Entry
    {
        juce::MemoryBlock state; // empty when none
        int windowWidth = 0;     // 0 = not stored
        int windowHeight = 0;    // 0 = not stored
    };

    // Uses getDefaultsFolder(), or the given folder (for a settings file kept
    // elsewhere: pass its sibling "plugin-defaults"). Creates the folder.
    PluginUserDefaults();
    explicit PluginUserDefaults (const juce::File& defaultsFolder);

    static juce::File getDefaultsFolder();

    // "<format>-<maker>-<name>-<unique id in hex>", made legal as a file name.
    static juce::String makeFileStem (const juce::PluginDescription& description);

    juce::File getDefaultFile (const juce::PluginDescription& description) const;
    bool hasDefault (const juce::PluginDescription& description) const;

    // An empty entry when there is no default; a damaged file is logged and
    // read as far as it makes sense (never changed or deleted).
    Entry loadDefault (const juce::PluginDescription& description) const;

    // Takes the instance's state inside the crash guard and writes it with
    // the window size; a width or height of 0 keeps the stored one. False,
    // with the stored default untouched, when the plug-in crashed, its state
    // was empty or the file could not be written.
    bool saveDefault (const juce::PluginDescription& description, juce::AudioPluginInstance& instance,
                      int windowWidth, int windowHeight);

    // True when a default was there and is gone now.
    bool deleteDefault (const juce::PluginDescription& description);

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (PluginUserDefaults)
};
} // namespace zq
