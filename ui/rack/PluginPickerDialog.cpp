/*
 * A modal plug-in picker. The search field filters and ranks the known plug-in descriptions into
 * rows, and a sortable table shows them. Enter, a double click or Load hands the chosen
 * description to the pick callback and then closes the surrounding DialogWindow. rows holds the
 * visible subset; selection keeps a copy of the chosen row, with hasSelection kept in step by
 * updateFilter, selectRow and sortOrderChanged. An optional latency function adds a latency column
 * and its sort, FocusRedirect steers typing into the search field, and picked stops a second pick.
 */
#include "ui/rack/PluginPickerDialog.h"

#include "scanning/PluginSearchMatch.h"

#include <algorithm>

namespace zq
{
// The column header; over the latency column its tooltip says how the
// milliseconds are worked out.
class PluginPickerDialog::Header : public juce::TableHeaderComponent,
                                   public juce::TooltipClient
{
public:
    juce::String getTooltip() override
    {
        // Asked for wherever the header is hovered; it answers only inside the header and over the
        // latency column.
        const auto mouse = getMouseXYRelative();
        if (! getLocalBounds().contains (mouse) || getColumnIdAtX (mouse.x) != latencyColumn)
            return {};
        return TRANS ("Latency in milliseconds at 48 kHz, the sample rate at which plugin latencies are "
                      "measured, whatever the audio device runs at.");
    }
};

// A window takes the keyboard focus for itself when it is brought to the
// front, and a focus asked for before the window system has focused the
// window is dropped: whenever the dialog's window receives the focus, it goes
// on to the search field.
class PluginPickerDialog::FocusRedirect : private juce::FocusChangeListener
{
public:
    FocusRedirect (juce::Component& dialogToWatch, juce::Component& fieldToFocus)
        : dialog (dialogToWatch), field (fieldToFocus)
    {
        // Every focus change on the desktop reaches this listener until the destructor removes it.
        juce::Desktop::getInstance().addFocusChangeListener (this);
    }

    ~FocusRedirect() override { juce::Desktop::getInstance().removeFocusChangeListener (this); }

private:
    void globalFocusChanged (juce::Component* focused) override
    {
        // isParentOf is true only when the focused component is an ancestor of the dialog, such as
        // its window; focus landing inside the dialog, on the table for example, is left where it
        // is.
        if (focused != nullptr && focused->isParentOf (&dialog) && field.isShowing())
            field.grabKeyboardFocus();
    }

    juce::Component& dialog;
    juce::Component& field;
};

namespace
{
bool isRow (const juce::Array<juce::PluginDescription>& rows, int rowNumber)
{
    return rowNumber >= 0 && rowNumber < rows.size();
}

int compareInts (int a, int b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
} // namespace

PluginPickerDialog::PluginPickerDialog (const juce::Array<juce::PluginDescription>& types, PickCallback pickCallback,
                                        LatencyFunction latencyFunction)
    : allTypes (types), onPick (std::move (pickCallback)), latencyFn (std::move (latencyFunction))
{
    hintLabel.setText (TRANS ("Type to filter. Enter to load, Esc to cancel."), juce::dontSendNotification);
    hintLabel.setFont (juce::Font (13.0f, juce::Font::plain));
    hintLabel.setColour (juce::Label::textColourId, juce::Colour (0xff808080));
    addAndMakeVisible (hintLabel);

    searchBox.setFont (juce::Font (14.0f, juce::Font::plain));
    searchBox.setTextToShowWhenEmpty (TRANS ("plugin name, manufacturer or category..."), juce::Colour (0xff555555));
    searchBox.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff10101a));
    searchBox.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    searchBox.addListener (this);
    // Escape and Return go on to this dialog's own key handler, which knows
    // about modifier keys; Return then also reaches the field's listener,
    // which finds the pick made.
    searchBox.setEscapeAndReturnKeysConsumed (false);
    addAndMakeVisible (searchBox);

    table.setHeader (std::make_unique<Header>());
    table.setRowHeight (32);
    table.setHeaderHeight (26);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colour (listBackgroundColour));
    auto& header = table.getHeader();
    header.setStretchToFitActive (true);
    header.addColumn (TRANS ("Name"), nameColumn, 260, 120, -1);
    header.addColumn (TRANS ("Manufacturer"), manufacturerColumn, 190, 100, -1);
    header.addColumn (TRANS ("Type"), typeColumn, 150, 100, -1);
    // Without a latency function there is no latency column, so its sort and its cell text never
    // come up.
    if (latencyFn)
        header.addColumn (TRANS ("Latency (ms)"), latencyColumn, 110, 70, -1);
    header.setSortColumnId (nameColumn, true);

    // Must follow the header setup: sortRows reads the sort column and direction from the header.
    updateFilter();
    addAndMakeVisible (table);

    loadButton.setButtonText (TRANS ("Load"));
    cancelButton.setButtonText (TRANS ("Cancel"));
    loadButton.onClick = [this] { loadSelected(); };
    cancelButton.onClick = [this] { closeDialog(); };
    addAndMakeVisible (loadButton);
    addAndMakeVisible (cancelButton);

    setSize (720, 500);

    // The dialog window is put on screen after this constructor: focus the
    // field once it is there.
    juce::MessageManager::callAsync ([field = juce::Component::SafePointer<juce::TextEditor> (&searchBox)] {
        if (field != nullptr)
            field->grabKeyboardFocus();
    });
    if (! rows.isEmpty())
        selectRow (0);
    setWantsKeyboardFocus (true);
    focusRedirect = std::make_unique<FocusRedirect> (*this, searchBox);
}

PluginPickerDialog::~PluginPickerDialog()
{
    // Reset explicitly so the desktop focus listener is removed before any member it refers to is
    // destroyed.
    focusRedirect.reset();
    searchBox.removeListener (this);
}

juce::String PluginPickerDialog::latencyText (int samples)
{
    if (samples < 0)
        return TRANS ("n/a");
    // Latencies are in samples at 48 kHz, so 48 samples are one millisecond: 240 samples give
    // "5.00" and 100 give "2.08".
    return juce::String (samples * (1.0 / 48.0), 2);
}

//==============================================================================
void PluginPickerDialog::updateFilter()
{
    const auto query = searchBox.getText().trim();
    rows.clearQuick();
    // A filter that matches nothing leaves no selection and no rows, so Load then does nothing.
    hasSelection = false;

    if (query.isEmpty())
    {
        rows = allTypes;
        sortRows();
    }
    else
    {
        // Relevance order stands until the user clicks a column header.
        for (const auto& entry : rankPluginSearch (allTypes, query))
            rows.add (entry.description);
    }

    table.updateContent();
    table.repaint();
    // Each filter change moves the selection to the top row, so Enter picks the best match.
    if (! rows.isEmpty())
        selectRow (0);
}

void PluginPickerDialog::sortRows()
{
    const auto& header = table.getHeader();
    const int column = header.getSortColumnId();
    const bool forwards = header.isSortedForwards();
    // A sort column id of 0 means the header has no sort column.
    if (column == 0 || rows.size() < 2)
        return;

    auto compare = [this, column] (const juce::PluginDescription& a, const juce::PluginDescription& b) {
        switch (column)
        {
            case nameColumn: return a.name.compareIgnoreCase (b.name);
            case manufacturerColumn: return a.manufacturerName.compareIgnoreCase (b.manufacturerName);
            case typeColumn: return a.category.compareIgnoreCase (b.category);
            // Plug-ins without a latency count as -1, so they sort before any measured value when
            // ascending.
            case latencyColumn: return compareInts (latencyOf (a), latencyOf (b));
            default: return 0;
        }
    };
    std::sort (rows.begin(), rows.end(), [&] (const juce::PluginDescription& a, const juce::PluginDescription& b) {
        const int c = compare (a, b);
        // Descending order reverses the comparison; ties give 0 and are false both ways, as
        // std::sort needs.
        return forwards ? c < 0 : c > 0;
    });
}

void PluginPickerDialog::selectRow (int rowNumber)
{
    table.selectRow (rowNumber);
    // Callers check that the row exists first; a copy is kept so the selection survives rows being
    // rebuilt or re-sorted.
    selection = rows.getReference (rowNumber);
    hasSelection = true;
}

int PluginPickerDialog::latencyOf (const juce::PluginDescription& description) const
{
    return latencyFn ? latencyFn (description) : -1;
}

//==============================================================================
void PluginPickerDialog::loadSelected()
{
    // With no selection but rows present, the top row is loaded.
    if (hasSelection)
        pick (selection);
    else if (! rows.isEmpty())
        pick (rows.getFirst());
}

void PluginPickerDialog::pick (const juce::PluginDescription& description)
{
    // Return can reach both keyPressed and the search field's listener; picked keeps the pick
    // callback to one call.
    if (picked)
        return;
    picked = true;
    // A copy: closing deletes this dialog and the row with it.
    const auto chosen = description;
    if (onPick)
        onPick (chosen);
    closeDialog();
}

void PluginPickerDialog::closeDialog()
{
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (0);
}

//==============================================================================
void PluginPickerDialog::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

bool PluginPickerDialog::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();
    // Keys held with Shift, Ctrl or Alt are passed on, so a modified Return or Escape neither
    // picks nor closes.
    if (modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown())
        return false;

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        closeDialog();
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::returnKey)
    {
        loadSelected();
        return true;
    }
    return false;
}

void PluginPickerDialog::resized()
{
    // Example at 720 x 500: the margins leave 696 x 476. The hint, search field and gaps take 64
    // from the top and the button strip with its gap takes 52, leaving the table 696 x 360.
    auto area = getLocalBounds().reduced (12);
    hintLabel.setBounds (area.removeFromTop (18));
    area.removeFromTop (6);
    searchBox.setBounds (area.removeFromTop (32));
    area.removeFromTop (8);

    auto bottom = area.removeFromBottom (44);
    area.removeFromBottom (8);
    table.setBounds (area);

    bottom.removeFromTop (6);
    cancelButton.setBounds (bottom.removeFromRight (120));
    bottom.removeFromRight (6);
    loadButton.setBounds (bottom.removeFromRight (120));
}

//==============================================================================
int PluginPickerDialog::getNumRows()
{
    return rows.size();
}

void PluginPickerDialog::paintRowBackground (juce::Graphics& g, int rowNumber, int, int, bool rowIsSelected)
{
    if (rowIsSelected)
        g.fillAll (juce::Colour (selectedRowColour));
    else
        g.fillAll (juce::Colour ((rowNumber % 2) != 0 ? oddRowColour : evenRowColour));
}

void PluginPickerDialog::paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool)
{
    // A row number outside rows draws nothing.
    if (! isRow (rows, rowNumber))
        return;

    g.setColour (juce::Colours::white);
    g.setFont (columnId == nameColumn ? juce::Font (14.0f, juce::Font::bold) : juce::Font (13.0f, juce::Font::plain));
    g.drawText (cellText (rows.getReference (rowNumber), columnId), 10, 0, width - 16, height,
                juce::Justification::centredLeft, true);
}

juce::String PluginPickerDialog::cellText (const juce::PluginDescription& description, int columnId) const
{
    switch (columnId)
    {
        case nameColumn: return description.name;
        case manufacturerColumn: return description.manufacturerName;
        case typeColumn: return description.category;
        case latencyColumn: return latencyText (latencyOf (description));
        default: return {};
    }
}

void PluginPickerDialog::cellClicked (int rowNumber, int, const juce::MouseEvent&)
{
    if (isRow (rows, rowNumber))
        selectRow (rowNumber);
}

void PluginPickerDialog::cellDoubleClicked (int rowNumber, int, const juce::MouseEvent&)
{
    if (! isRow (rows, rowNumber))
        return;
    selectRow (rowNumber);
    loadSelected();
}

void PluginPickerDialog::sortOrderChanged (int, bool)
{
    sortRows();
    table.updateContent();
    table.repaint();

    // The highlighted row number stays: the selection is whatever row now
    // stands there.
    const int selected = table.getSelectedRow();
    // With no row highlighted, getSelectedRow gives -1 and hasSelection turns false.
    hasSelection = isRow (rows, selected);
    if (hasSelection)
        selection = rows.getReference (selected);
}

void PluginPickerDialog::returnKeyPressed (int)
{
    loadSelected();
}

void PluginPickerDialog::textEditorTextChanged (juce::TextEditor&)
{
    // Every keystroke rebuilds rows from allTypes and moves the selection back to the top.
    updateFilter();
}

void PluginPickerDialog::textEditorReturnKeyPressed (juce::TextEditor&)
{
    loadSelected();
}
} // namespace zq
