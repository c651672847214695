/*
 * Shows the MIDI-learn manager's mappings in a table and edits them. The tab is the table's model:
 * getNumRows and paintCell read the manager on every paint, and the two button columns get
 * MidiLearnRowButton components that refreshComponentForCell recycles. Every edit goes to the
 * manager, whether it comes from a row button, Add or Clear, and the table redraws only when the
 * manager's change message arrives. openLearnDialog is static, so row buttons can call it with
 * just the manager, engine and registry they carry.
 */
#include "ui/settings/MidiLearnTab.h"

#include "services/MidiActionText.h"
#include "services/TopLevelWindowRegistry.h"
#include "engine/MidiLearnManager.h"
#include "engine/PerformanceMode.h"
#include "engine/RackEngine.h"
#include "ui/settings/LearnDialog.h"
#include "ui/settings/MidiLearnActions.h"
#include "ui/settings/MidiLearnRowButton.h"

namespace zq
{
namespace
{
constexpr juce::uint32 tabBackground = 0xff1e1e2e;

// The dialog's window: the content's end of the modal state deletes it
// through the registry that owns it.
std::unique_ptr<juce::DialogWindow> makeLearnWindow (std::unique_ptr<LearnDialog> dialog)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = TRANS ("Learn MIDI mapping");
    options.dialogBackgroundColour = juce::Colour (tabBackground);
    // setOwned hands the dialog to the window, so releasing the unique_ptr here moves ownership
    // rather than dropping it.
    options.content.setOwned (dialog.release());
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    options.componentToCentreAround = nullptr;
    std::unique_ptr<juce::DialogWindow> window (options.create());

    // The window was fitted round the content before it took the native
    // title bar, which left the content larger than it was made: fit again.
    window->setContentComponentSize (LearnDialog::width, LearnDialog::height);
    // The centring uses the window's own size, which now includes the native title bar around the
    // refitted content.
    window->centreWithSize (window->getWidth(), window->getHeight());
    return window;
}
} // namespace

MidiLearnTab::MidiLearnTab (MidiLearnManager& m, RackEngine& rack)
    : manager (m), rackEngine (rack)
{
    titleLabel.setText (TRANS ("MIDI control mappings"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (18.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    addButton.setButtonText (TRANS ("Add mapping"));
    addButton.onClick = [this] { addMappingClicked(); };
    clearButton.setButtonText (TRANS ("Clear all"));
    clearButton.onClick = [this] { clearAllClicked(); };

    table.setComponentID (tableId);
    table.setModel (this);
    auto& header = table.getHeader();
    // Each column gets a starting width and a minimum width; these ids are the ColumnIds that
    // paintCell and refreshComponentForCell switch on.
    header.addColumn (TRANS ("Action"), actionColumn, 240, 120);
    header.addColumn (TRANS ("MIDI source"), sourceColumn, 180, 100);
    header.addColumn (TRANS ("Re-learn"), relearnColumn, 110, 80);
    header.addColumn (TRANS ("Remove"), removeColumn, 100, 80);
    table.setHeaderHeight (28);
    table.setRowHeight (36);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff181826));

    hintLabel.setText (TRANS ("Enable a MIDI input device on the MIDI Devices page so the host can receive control "
                              "messages."),
                       juce::dontSendNotification);
    hintLabel.setFont (juce::Font (12.0f, juce::Font::plain));
    hintLabel.setColour (juce::Label::textColourId, juce::Colour (0xff808080));

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &addButton, &clearButton, &table,
                                                                 &hintLabel })
        addAndMakeVisible (child);

    // Listening starts before the first updateContent, so any later change reaches the table.
    manager.addChangeListener (this);
    table.updateContent();
    table.repaint();
}

MidiLearnTab::~MidiLearnTab()
{
    manager.removeChangeListener (this);
    // Detaching the model keeps the table, destroyed after this body, from calling back into the
    // tab.
    table.setModel (nullptr);
}

void MidiLearnTab::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (tabBackground));
}

void MidiLearnTab::resized()
{
    auto area = getLocalBounds().reduced (16, 12);
    titleLabel.setBounds (area.removeFromTop (38));
    area.removeFromTop (6);
    auto buttons = area.removeFromTop (32);
    addButton.setBounds (buttons.removeFromLeft (140));
    buttons.removeFromLeft (8);
    clearButton.setBounds (buttons.removeFromLeft (120));
    area.removeFromTop (8);
    hintLabel.setBounds (area.removeFromBottom (28));
    area.removeFromBottom (4);
    table.setBounds (area);
}

void MidiLearnTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Row count and texts are re-read from the manager, and row buttons get their new row indices,
    // which shift after a removal.
    table.updateContent();
    table.repaint();
}

int MidiLearnTab::getNumRows()
{
    return manager.getNumMappings();
}

void MidiLearnTab::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    if (selected)
        g.fillAll (juce::Colour (0xff3a8ca8));
    else
        g.fillAll (juce::Colour (row % 2 != 0 ? 0xff262633 : 0xff20202c));
}

void MidiLearnTab::paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool)
{
    // The button columns are drawn by their own components; the bounds check keeps a row index the
    // manager no longer has from reaching getMapping.
    if (row < 0 || row >= manager.getNumMappings() || columnId == relearnColumn || columnId == removeColumn)
        return;

    const auto mapping = manager.getMapping (row);
    const auto text = columnId == actionColumn ? actionText (mapping.action)
                                               : sourceText (mapping.type, mapping.number, mapping.channel);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    // The text is inset 8 pixels on each side; jmax keeps the width at 0 or more in a column
    // narrower than 16 pixels.
    g.drawText (text, 8, 0, juce::jmax (0, width - 16), height, juce::Justification::centredLeft, true);
}

juce::Component* MidiLearnTab::refreshComponentForCell (int row, int columnId, bool, juce::Component* existing)
{
    // The table hands existing over to this call, so a component not returned must be deleted
    // here.
    if (columnId != relearnColumn && columnId != removeColumn)
    {
        delete existing;
        return nullptr;
    }

    auto* button = dynamic_cast<MidiLearnRowButton*> (existing);
    // A recycled component is reused only if it is a row button for this same column; otherwise a
    // Remove button could appear under Re-learn.
    if (button == nullptr || button->columnId != columnId)
    {
        delete existing;
        button = new MidiLearnRowButton (manager, rackEngine, columnId);
    }
    // Row and registry are set on every refresh, on reused and new buttons alike, because the
    // table moves components between rows.
    button->setRow (row);
    button->dialogWindows = dialogWindows;
    return button;
}

void MidiLearnTab::addMappingClicked()
{
    // -1 names no row to replace, which is how Add differs from Re-learn, which passes its row.
    openLearnDialog (manager, rackEngine, -1, dialogWindows);
}

void MidiLearnTab::clearAllClicked()
{
    manager.clearMappings();
}

juce::DialogWindow* MidiLearnTab::openLearnDialog (MidiLearnManager& manager, RackEngine& rackEngine,
                                                   int replaceIndex, TopLevelWindowRegistry* windows)
{
    // Both Add and Re-learn pass through here, so Live Mode blocks both; with no performance mode
    // object the dialog always opens.
    if (rackEngine.performanceMode != nullptr && rackEngine.performanceMode->isLive())
    {
        PerformanceMode::showLockedAlert (TRANS ("MIDI Learn"));
        return nullptr;
    }

    auto window = makeLearnWindow (std::make_unique<LearnDialog> (manager, rackEngine, replaceIndex));
    if (windows == nullptr)
    {
        // With no registry the window owns itself: the third argument to enterModalState deletes
        // it when it is dismissed.
        auto* own = window.release();
        own->enterModalState (true, nullptr, true);
        return own;
    }

    return windows->adoptModal (std::move (window));
}

juce::String MidiLearnTab::actionText (const juce::String& storedAction)
{
    // For "bypassAll" this gives "Bypass All toggle"; a channel action stored without an index
    // shows only its label.
    const auto parsed = MidiActionText::parse (storedAction);
    const auto* row = MidiLearnActions::find (parsed.id);
    if (row == nullptr)
        return storedAction;
    if (row->needsChannel && parsed.index != MidiActionText::noIndex)
        return juce::String (row->label) + "  (Ch " + juce::String (parsed.index + 1) + ")";
    return row->label;
}

juce::String MidiLearnTab::sourceText (int type, int number, int channel)
{
    // Type 1 shows as Note and any other type as CC; channel 0 reads "any".
    return juce::String (type == 1 ? "Note" : "CC") + " #" + juce::String (number) + " ch "
           + (channel == 0 ? juce::String ("any") : juce::String (channel));
}
} // namespace zq
