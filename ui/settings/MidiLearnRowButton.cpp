/*
 * Handles a click on one table cell's button. Re-learn opens the learn dialog for the row the
 * table last assigned, and Remove deletes that row's mapping.
 */
#include "ui/settings/MidiLearnRowButton.h"

#include "engine/MidiLearnManager.h"
#include "ui/settings/MidiLearnTab.h"

namespace zq
{
MidiLearnRowButton::MidiLearnRowButton (MidiLearnManager& m, RackEngine& rack, int column)
    : manager (m), rackEngine (rack), columnId (column)
{
    button.setButtonText (columnId == MidiLearnTab::relearnColumn ? "Re-learn" : "Remove");
    button.onClick = [this] { buttonClicked(); };
    addAndMakeVisible (button);
}

MidiLearnRowButton::~MidiLearnRowButton() = default;

void MidiLearnRowButton::resized()
{
    button.setBounds (getLocalBounds().reduced (4));
}

void MidiLearnRowButton::buttonClicked()
{
    // The row stays -1 until the table calls setRow, so a click before the first cell refresh does
    // nothing.
    if (row < 0)
        return;

    if (columnId == MidiLearnTab::relearnColumn)
        MidiLearnTab::openLearnDialog (manager, rackEngine, row, dialogWindows);
    else if (columnId == MidiLearnTab::removeColumn)
        manager.removeMapping (row); // the table follows on the change message
}
} // namespace zq
