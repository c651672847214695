#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace zq
{
class RackChannelComponent;

// Saving and loading the channel preset of one column: the file dialogs,
// the questions, the Live Mode check and the alerts for what did not load.
// The dialogs and questions answer later, when the column or its channel
// may be gone: every step asks the column for its channel again, so a
// detached column's presets do nothing. Owned by the column. Message thread
// only.
class ChannelPresets
{
public:
    explicit ChannelPresets (RackChannelComponent& column);
    ~ChannelPresets();

    void choosePresetToSave();
    void choosePresetToLoad();

    // The answers of the dialogs and the question before a load.
    void onSavePresetChosen (const juce::Array<juce::File>& chosen);
    void onLoadPresetChosen (const juce::Array<juce::File>& chosen);
    void onLoadPresetConfirmed (int result, const juce::XmlElement& preset);

private:
    void writePreset (const juce::File& file);
    void applyPreset (const juce::XmlElement& preset);

    RackChannelComponent& column;
    // The open preset dialog; a new one replaces it.
    std::unique_ptr<juce::FileChooser> fileChooser;

    JUCE_DECLARE_NON_COPYABLE (ChannelPresets)
};
} // namespace zq
