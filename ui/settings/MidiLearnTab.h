#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class MidiLearnManager;
class RackEngine;
class TopLevelWindowRegistry;

// The "MIDI Control" page: the learned mappings in a table with a Re-learn
// and a Remove button per row, "Add mapping" and "Clear all". Adding and
// re-learning open the learn dialog, which Live Mode refuses; removing and
// clearing are always allowed. Message thread only.
class MidiLearnTab : public juce::Component,
                     public juce::ChangeListener,
                     public juce::TableListBoxModel
{
public:
    enum ColumnIds
    {
        actionColumn = 1,
        sourceColumn,
        relearnColumn,
        removeColumn
    };

    static constexpr const char* tableId = "midiLearnTable";

    MidiLearnTab (MidiLearnManager& manager, RackEngine& rackEngine);
    ~MidiLearnTab() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    int getNumRows() override;
    void paintRowBackground (juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool selected) override;
    juce::Component* refreshComponentForCell (int row, int columnId, bool selected, juce::Component* existing) override;

    void addMappingClicked();
    void clearAllClicked();

    // The Live check, then the learn dialog in its own window, which the
    // registry owns so that it goes before the engine at shutdown (the
    // settings window hands its own on); without one the window deletes
    // itself when dismissed. Returns the window, or null when Live Mode
    // refused it.
    static juce::DialogWindow* openLearnDialog (MidiLearnManager& manager, RackEngine& rackEngine, int replaceIndex,
                                                TopLevelWindowRegistry* windows = nullptr);

    // The cell texts, never translated: "Channel mute  (Ch 3)" for
    // "channelMute:2", an unknown action as stored; "CC #7 ch any",
    // "Note #60 ch 10".
    static juce::String actionText (const juce::String& storedAction);
    static juce::String sourceText (int type, int number, int channel);

    MidiLearnManager& manager;
    RackEngine& rackEngine;
    juce::Label titleLabel;
    juce::TextButton addButton;
    juce::TextButton clearButton;
    juce::TableListBox table;
    juce::Label hintLabel;

    // Where the learn dialog's window goes; the settings window sets it.
    TopLevelWindowRegistry* dialogWindows = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiLearnTab)
};
} // namespace zq
