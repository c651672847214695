#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class MidiLearnManager;
class RackEngine;
class TopLevelWindowRegistry;

// The "Re-learn" or "Remove" button in one row of the MIDI-learn table. The
// table reuses it as rows scroll, so the row it serves is set each time the
// table refreshes the cell.
class MidiLearnRowButton : public juce::Component
{
public:
    // columnId: 3 for Re-learn, 4 for Remove.
    MidiLearnRowButton (MidiLearnManager& manager, RackEngine& rackEngine, int columnId);
    ~MidiLearnRowButton() override;

    void resized() override;
    void buttonClicked();

    void setRow (int newRow) noexcept { row = newRow; }
    int getRow() const noexcept { return row; }

    MidiLearnManager& manager;
    RackEngine& rackEngine;
    const int columnId;
    juce::TextButton button;
    TopLevelWindowRegistry* dialogWindows = nullptr; // where a Re-learn's dialog goes

private:
    int row = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiLearnRowButton)
};
} // namespace zq
