#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace zq
{
// The modal list of plug-ins that an empty slot offers: a search field that
// filters as the user types (best matches first), a table sortable by name,
// manufacturer, category and latency, and Load and Cancel. It loads nothing
// itself: the chosen description goes to onPick, at most once, just before
// the dialog closes. It lives as the owned content of a DialogWindow.
class PluginPickerDialog : public juce::Component,
                           public juce::TextEditor::Listener,
                           public juce::TableListBoxModel
{
public:
    using PickCallback = std::function<void (const juce::PluginDescription&)>;
    // A plug-in's latency in samples; -1 when the catalogue has none.
    using LatencyFunction = std::function<int (const juce::PluginDescription&)>;

    enum ColumnId
    {
        nameColumn = 1,
        manufacturerColumn = 2,
        typeColumn = 3,
        latencyColumn = 4
    };

    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;
    static constexpr juce::uint32 selectedRowColour = 0xff3a8ca8;
    static constexpr juce::uint32 oddRowColour = 0xff262633;
    static constexpr juce::uint32 evenRowColour = 0xff20202c;
    static constexpr juce::uint32 listBackgroundColour = 0xff181826;

    // Without a latency function the table has no latency column.
    PluginPickerDialog (const juce::Array<juce::PluginDescription>& types, PickCallback onPick,
                        LatencyFunction latencyFn);
    ~PluginPickerDialog() override;

    // Latencies are shown in milliseconds at 48 kHz, the rate at which the
    // catalogue measures them, whatever the device runs at. "n/a" for none.
    static juce::String latencyText (int samples);

    // Picks the selected row, or the first row when none is selected, and
    // closes; nothing (the dialog stays) when no plug-in is listed.
    void loadSelected();
    // Leaves the enclosing dialog window's modal state without a pick.
    void closeDialog();

    // What the table shows, for the owner's tests and for screenshots.
    const juce::Array<juce::PluginDescription>& getRows() const noexcept { return rows; }
    bool hasSelectedPlugin() const noexcept { return hasSelection; }
    const juce::PluginDescription& getSelection() const noexcept { return selection; }
    juce::TableListBox& getTable() noexcept { return table; }
    juce::TextEditor& getSearchBox() noexcept { return searchBox; }
    juce::TextButton& getLoadButton() noexcept { return loadButton; }
    juce::TextButton& getCancelButton() noexcept { return cancelButton; }
    const juce::Label& getHintLabel() const noexcept { return hintLabel; }

    // Component
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    // TableListBoxModel
    int getNumRows() override;
    void paintRowBackground (juce::Graphics& g, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height,
                    bool rowIsSelected) override;
    void cellClicked (int rowNumber, int columnId, const juce::MouseEvent& event) override;
    void cellDoubleClicked (int rowNumber, int columnId, const juce::MouseEvent& event) override;
    void sortOrderChanged (int newSortColumnId, bool isForwards) override;
    void returnKeyPressed (int lastRowSelected) override;

    // TextEditor::Listener
    void textEditorTextChanged (juce::TextEditor& editor) override;
    void textEditorReturnKeyPressed (juce::TextEditor& editor) override;

private:
    class Header;
    class FocusRedirect;

    void updateFilter();
    void sortRows();
    void selectRow (int rowNumber);
    void pick (const juce::PluginDescription& description);
    juce::String cellText (const juce::PluginDescription& description, int columnId) const;
    int latencyOf (const juce::PluginDescription& description) const;

    juce::Label hintLabel;
    juce::TextEditor searchBox;
    juce::TableListBox table { "pluginPickerTable", this };
    juce::TextButton loadButton;
    juce::TextButton cancelButton;

    const juce::Array<juce::PluginDescription> allTypes;
    juce::Array<juce::PluginDescription> rows;
    juce::PluginDescription selection;
    bool hasSelection = false;
    bool picked = false; // onPick is called once at most
    PickCallback onPick;
    LatencyFunction latencyFn;

    std::unique_ptr<FocusRedirect> focusRedirect;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginPickerDialog)
};
} // namespace zq
