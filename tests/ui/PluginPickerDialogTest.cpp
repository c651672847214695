// The plug-in picker: its order of rows as the user types and sorts (opened
// by an empty slot over the catalogue of the real engine), its selection and
// keys, its latency column, and how it looks.

#include "UiTestSupport.h"

#include "harness/TestPlugins.h"
#include "ui/widgets/ZQLookAndFeel.h"
#include "ui/rack/PluginPickerDialog.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/SlotComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/XInput.h"

namespace zq::test
{
namespace
{
// Builds a catalogue entry that points at no real file. The id is the name's hash limited below
// 2^30, so it fits in an int and is the same for a given name on every run.
juce::PluginDescription madeUp (const juce::String& name, const juce::String& maker, const juce::String& category)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.manufacturerName = maker;
    d.category = category;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = "/nowhere/" + name + ".vst3";
    d.uniqueId = d.deprecatedUid = (int) juce::DefaultHashFunctions::generateHash (name, 1 << 30);
    return d;
}

// A plain click on a table cell (the picker does not look at it).
juce::MouseEvent aClick (juce::Component& on)
{
    // One click at this moment, aimed at the given component, at position zero.
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {},
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &on, &on, now, {}, now, 1,
                             false);
}

// Types into the search field as the program would hear it: the field tells
// its listeners of a change asynchronously.
void search (PluginPickerDialog& picker, const juce::String& query)
{
    // The change is sent with notification, and the message pump lets the asynchronous change
    // reach the picker before the rows are read.
    picker.getSearchBox().setText (query, true);
    pumpMessages (30);
}

// The picker inside a dialog window of its own, modal as the slot shows it.
struct PickerWindow
{
    // The window owns the picker once the content is set; picker stays a plain pointer for the
    // tests to use. Each pick appends the plug-in's name to picks.
    PickerWindow (const juce::Array<juce::PluginDescription>& types, PluginPickerDialog::LatencyFunction latency = {})
    {
        picker = new PluginPickerDialog (types, [this] (const juce::PluginDescription& d) { picks.add (d.name); },
                                         std::move (latency));
        window.setContentOwned (picker, true);
        // The framework answers a dismissal later, maybe after this is gone.
        window.enterModalState (false, juce::ModalCallbackFunction::create ([count = dismissals] (int) { ++*count; }));
    }

    // Pumps messages first, so a dismissal already requested has been counted.
    int dismissed() const
    {
        pumpMessages (20);
        return *dismissals;
    }

    // window is declared first, so it is built before the constructor body creates the picker and
    // destroyed last, deleting the picker it owns.
    juce::DialogWindow window { "Picker", juce::Colour (PluginPickerDialog::backgroundColour), true, true };
    PluginPickerDialog* picker = nullptr;
    juce::StringArray picks;
    std::shared_ptr<int> dismissals = std::make_shared<int> (0);
};

// The lowercase "beta" checks that name order ignores case: Alpha, beta, Gamma.
const juce::Array<juce::PluginDescription> fewPlugins { madeUp ("Alpha", "Acme", "EQ"), madeUp ("beta", "Zed", "Delay"),
                                                        madeUp ("Gamma", "Mu", "Reverb") };

//==============================================================================
class PickerOnSlot : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        addChannels ({ 2 });
        auto& catalogue = engine->scanManager;
        // The catalogue goes into the real engine's scan manager; only the first three entries get
        // a latency, so the others show "n/a".
        for (const auto& d : catalogue_)
            catalogue.getKnownPluginList().addType (d);
        catalogue.setLatencySamples (catalogue_[0], 0);  // Compressor
        catalogue.setLatencySamples (catalogue_[1], 96); // MultiComp
        catalogue.setLatencySamples (catalogue_[2], 64); // Limiter
        slot = std::make_unique<SlotComponent> (0, channel (0), &catalogue, windows);
    }

    void TearDown() override
    {
        // Any picker dialog still modal is ended, so the slot is destroyed with no open picker.
        for (auto* c : showingDesktopComponents())
            if (auto* dialog = dynamic_cast<juce::DialogWindow*> (c))
                dialog->exitModalState (0);
        pumpMessages (50);
        slot.reset();
        EngineWithWindowTest::TearDown();
    }

    const juce::Array<juce::PluginDescription> catalogue_ {
        madeUp ("Compressor", "Acme", "Dynamics"),    madeUp ("MultiComp", "Acme", "Dynamics"),
        madeUp ("Limiter", "Compton Works", "Dynamics"), madeUp ("compact EQ", "Zed", "EQ"),
        madeUp ("BigComp", "Zed", "Dynamics"),        madeUp ("Delay", "Acme Comp Labs", "Delay"),
        madeUp ("Reverb", "Verbia", "Reverb"),
    };
    PluginWindowList windows;
    std::unique_ptr<SlotComponent> slot;
};

// The cases run in order on one picker: the header's sort column carries
// over from one case to the next, as it does for the user.
TEST_F (PickerOnSlot, OrdersRowsByRelevanceUntilAColumnIsClicked)
{
    // A SafePointer, because the window can delete itself when it is dismissed.
    juce::Component::SafePointer<juce::DialogWindow> window (slot->openPluginPicker());
    ASSERT_NE (window, nullptr);
    auto* picker = dynamic_cast<PluginPickerDialog*> (window->getContentComponent());
    ASSERT_NE (picker, nullptr);
    // Without this pump the first sort could land after the first case and reorder its rows.
    pumpMessages (100); // the header's first sort arrives asynchronously
    auto& header = picker->getTable().getHeader();

    // Trace for "comp": the names starting with it, compact EQ and Compressor, tie and go by name
    // ("compa" before "compr"); Limiter's maker starts with it; BigComp contains it at position 3,
    // before MultiComp at 5; Delay's maker only contains it; Reverb matches nothing.
    const struct
    {
        const char* title;
        const char* query;
        int clickColumn; // 0: no header click
        bool forwards;
        int readColumn; // what the expected texts are
        juce::StringArray expected;
    } cases[] = {
        { "blank query: every plug-in by name", "   ", 0, true, PluginPickerDialog::nameColumn,
          { "BigComp", "compact EQ", "Compressor", "Delay", "Limiter", "MultiComp", "Reverb" } },
        // name starts > maker starts > name contains (earlier first) > maker
        // contains; ties by name ignoring case.
        { "tiers", "comp", 0, true, PluginPickerDialog::nameColumn,
          { "compact EQ", "Compressor", "Limiter", "BigComp", "MultiComp", "Delay" } },
        { "case and blanks do not matter", "  COMP ", 0, true, PluginPickerDialog::nameColumn,
          { "compact EQ", "Compressor", "Limiter", "BigComp", "MultiComp", "Delay" } },
        { "words across name and maker", "acme comp", 0, true, PluginPickerDialog::nameColumn,
          { "Delay", "Compressor", "MultiComp" } },
        { "no match", "acme verb", 0, true, PluginPickerDialog::nameColumn, {} },
        { "sorted by maker, then typing: relevance stands", "", PluginPickerDialog::manufacturerColumn, false,
          PluginPickerDialog::nameColumn, {} },
        { "...typed", "comp", 0, true, PluginPickerDialog::nameColumn,
          { "compact EQ", "Compressor", "Limiter", "BigComp", "MultiComp", "Delay" } },
        { "a header click sorts the filtered rows", "comp", PluginPickerDialog::nameColumn, false,
          PluginPickerDialog::nameColumn, { "MultiComp", "Limiter", "Delay", "Compressor", "compact EQ", "BigComp" } },
        { "latency forwards: unknown first", "comp", PluginPickerDialog::latencyColumn, true,
          PluginPickerDialog::latencyColumn, { "n/a", "n/a", "n/a", "0.00", "1.33", "2.00" } },
        { "latency backwards: unknown last", "comp", PluginPickerDialog::latencyColumn, false,
          PluginPickerDialog::latencyColumn, { "2.00", "1.33", "0.00", "n/a", "n/a", "n/a" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        search (*picker, c.query);
        if (c.clickColumn != 0)
        {
            header.setSortColumnId (c.clickColumn, c.forwards);
            pumpMessages (50);
        }
        // A case with a header click and no expected rows only prepares the sort for the next
        // case.
        if (c.expected.isEmpty() && c.clickColumn != 0)
            continue; // only set the header up for the next case

        juce::StringArray shown;
        // The latency texts use the same formatting function as the picker, fed from the engine's
        // catalogue.
        for (const auto& d : picker->getRows())
            shown.add (c.readColumn == PluginPickerDialog::latencyColumn
                           ? PluginPickerDialog::latencyText (engine->scanManager.getLatencySamples (d))
                           : d.name);
        EXPECT_EQ (shown, c.expected);
        // The picker holds a selection exactly when it shows rows.
        EXPECT_EQ (picker->hasSelectedPlugin(), ! c.expected.isEmpty());
    }
    // The last header click is still in force after the loop.
    EXPECT_EQ (header.getSortColumnId(), PluginPickerDialog::latencyColumn);
}

TEST_F (PickerOnSlot, OpensOverTheUserListAndLooksAsDesigned)
{
    // Excluding Reverb and user-blacklisting Delay should leave 5 of the 7 entries.
    engine->scanManager.setExcluded (catalogue_[6], true);                     // Reverb
    engine->scanManager.setUserBlacklistedWithReason (catalogue_[5], true, "x"); // Delay
    // First input 4 makes the title read "5-6"; the channel's own name "Vocals" must not appear.
    channel (0).setFirstInputChannel (4);
    channel (0).setName ("Vocals");

    juce::Component::SafePointer<juce::DialogWindow> window (slot->openPluginPicker());
    ASSERT_NE (window, nullptr);
    auto* picker = dynamic_cast<PluginPickerDialog*> (window->getContentComponent());
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (window->getName(), "Load into slot 1 - 5-6") << "the input-based name, not the user's";
    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_EQ (picker->getRows().size(), 5) << "excluded and blacklisted plug-ins are not offered";
    EXPECT_EQ (picker->getTable().getName(), "pluginPickerTable");
    // Four columns, the latency column included, because the slot opens the picker over a
    // catalogue that knows latencies.
    EXPECT_EQ (picker->getTable().getHeader().getNumColumns (true), 4);

    ASSERT_TRUE (showAndFocus (*window));
    EXPECT_TRUE (waitUntil ([&] { return picker->getSearchBox().hasKeyboardFocus (true); }))
        << "the search field has the focus once the window is up";

    EXPECT_EQ (picker->getHintLabel().getText(), "Type to filter. Enter to load, Esc to cancel.");

    // The first row is selected and drawn so; the others alternate.
    const auto image = picker->createComponentSnapshot (picker->getLocalBounds());
    // Takes a 26-pixel header and 32-pixel rows, sampling each row 16 pixels down at x = 14.
    const auto rowsTop = picker->getTable().getY() + 26;
    EXPECT_EQ (image.getPixelAt (14, rowsTop + 16), juce::Colour (PluginPickerDialog::selectedRowColour));
    EXPECT_EQ (image.getPixelAt (14, rowsTop + 32 + 16), juce::Colour (PluginPickerDialog::oddRowColour));
    EXPECT_EQ (image.getPixelAt (14, rowsTop + 64 + 16), juce::Colour (PluginPickerDialog::evenRowColour));
    EXPECT_EQ (image.getPixelAt (4, 4), juce::Colour (PluginPickerDialog::backgroundColour));
    saveWindowImage (*window, "picker");

    // Escape closes it without a pick.
    ASSERT_TRUE (XInput::key ("Escape"));
    // The SafePointer turns null when the dismissed window is deleted, and the slot must still be
    // empty because nothing was picked.
    EXPECT_TRUE (waitUntil ([&] { return window == nullptr; }));
    EXPECT_TRUE (slot->isEmpty());
}

//==============================================================================
class PickerAlone : public UiTest
{
};

TEST_F (PickerAlone, PicksTheSelectionOrTheFirstRowAndKeepsTheRowNumberOnResort)
{
    {
        SCOPED_TRACE ("a click selects, a re-sort keeps the row number");
        PickerWindow w (fewPlugins);
        auto& p = *w.picker;
        pumpMessages (50);
        EXPECT_EQ (namesOf (p.getRows()), juce::StringArray ({ "Alpha", "beta", "Gamma" }));
        // Selects row 2, Gamma; the column does not matter.
        p.cellClicked (2, 1, aClick (p));
        EXPECT_EQ (p.getSelection().name, "Gamma");
        p.getTable().getHeader().setSortColumnId (PluginPickerDialog::nameColumn, false);
        pumpMessages (50);
        // Reversed name order puts Alpha in row 2, and the selection stays on the row number
        // rather than on the plug-in.
        EXPECT_EQ (namesOf (p.getRows()), juce::StringArray ({ "Gamma", "beta", "Alpha" }));
        EXPECT_EQ (p.getSelection().name, "Alpha") << "the row now at the highlighted position";
        // Row 7 is past the three rows, so the selection is unchanged.
        p.cellClicked (7, 1, aClick (p)); // beyond the rows: nothing
        EXPECT_EQ (p.getSelection().name, "Alpha");
        p.loadSelected();
        EXPECT_EQ (w.picks, juce::StringArray ({ "Alpha" }));
        EXPECT_EQ (w.dismissed(), 1);
    }
    {
        SCOPED_TRACE ("Return with rows but nothing selected picks the first row");
        PickerWindow w (fewPlugins);
        auto& p = *w.picker;
        // With no selection, Return falls back to the first row, Gamma after the reverse sort.
        p.getTable().deselectAllRows();
        p.getTable().getHeader().setSortColumnId (PluginPickerDialog::nameColumn, false);
        pumpMessages (50);
        EXPECT_FALSE (p.hasSelectedPlugin());
        p.returnKeyPressed (-1);
        EXPECT_EQ (w.picks, juce::StringArray ({ "Gamma" }));
    }
    {
        SCOPED_TRACE ("nothing to pick: the dialog stays");
        PickerWindow w (fewPlugins);
        auto& p = *w.picker;
        // "zzz" matches nothing, so the three pick routes below find no row and do nothing.
        search (p, "zzz");
        p.loadSelected();
        p.textEditorReturnKeyPressed (p.getSearchBox());
        p.cellDoubleClicked (0, 1, aClick (p));
        EXPECT_TRUE (w.picks.isEmpty());
        EXPECT_EQ (w.dismissed(), 0);
        EXPECT_TRUE (w.window.isCurrentlyModal());
    }
    {
        SCOPED_TRACE ("a double click picks that row");
        PickerWindow w (fewPlugins);
        // Row 1 is beta; the column number is again ignored.
        w.picker->cellDoubleClicked (1, 2, aClick (*w.picker));
        EXPECT_EQ (w.picks, juce::StringArray ({ "beta" }));
        EXPECT_EQ (w.dismissed(), 1);
    }
}

TEST_F (PickerAlone, LaysItselfOutAtItsInitialSize)
{
    // Width 720 minus 12-pixel margins gives 696; the table starts at 76 = 36 + 32 + 8 and ends at
    // 436; Cancel ends at 708 = 720 - 12, and Load sits 6 pixels to its left (462 + 120 + 6 =
    // 588).
    PluginPickerDialog picker (fewPlugins, {}, {});
    EXPECT_EQ (picker.getWidth(), 720);
    EXPECT_EQ (picker.getHeight(), 500);
    EXPECT_EQ (picker.getSearchBox().getBounds(), juce::Rectangle<int> (12, 36, 696, 32));
    EXPECT_EQ (picker.getTable().getBounds(), juce::Rectangle<int> (12, 76, 696, 360));
    EXPECT_EQ (picker.getLoadButton().getBounds(), juce::Rectangle<int> (462, 450, 120, 38));
    EXPECT_EQ (picker.getCancelButton().getBounds(), juce::Rectangle<int> (588, 450, 120, 38));
}

TEST_F (PickerAlone, EscapeAndReturnOnlyWithoutModifiers)
{
    using K = juce::KeyPress;
    using M = juce::ModifierKeys;
    // Only plain Escape and Return are handled; Return picks the selected first row and dismisses,
    // while any modifier or other key passes through untouched.
    const struct
    {
        const char* title;
        K key;
        bool handled;
        int picks;
        int dismissed;
    } cases[] = {
        { "Escape", K (K::escapeKey), true, 0, 1 },
        { "Return", K (K::returnKey), true, 1, 1 },
        { "Shift+Escape", K (K::escapeKey, M::shiftModifier, 0), false, 0, 0 },
        { "Ctrl+Return", K (K::returnKey, M::ctrlModifier, 0), false, 0, 0 },
        { "Alt+Return", K (K::returnKey, M::altModifier, 0), false, 0, 0 },
        { "another key", K ('a'), false, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.title);
        PickerWindow w (fewPlugins);
        EXPECT_EQ (w.picker->keyPressed (c.key), c.handled);
        pumpMessages (20);
        EXPECT_EQ (w.picks.size(), c.picks);
        EXPECT_EQ (w.dismissed(), c.dismissed);
    }
}

// Typed into the search field, as the user does: the field also hears
// Return, yet the plug-in is picked once; Escape cancels from there too.
TEST_F (PickerAlone, KeysTypedIntoTheSearchFieldPickOnceOrCancel)
{
    {
        PickerWindow w (fewPlugins);
        ASSERT_TRUE (showAndFocus (w.window));
        pumpMessages (300); // the window system's focus settles
        ASSERT_TRUE (waitUntil ([&] { return w.picker->getSearchBox().hasKeyboardFocus (true); }));
        // The first key event after a window is focused can be lost on a
        // server without a window manager: a shift press takes that place.
        ASSERT_TRUE (XInput::key ("shift"));
        // The query's case does not matter, so "GAM" leaves Gamma as the only row.
        ASSERT_TRUE (XInput::type ("GAM"));
        ASSERT_TRUE (waitUntil ([&] { return w.picker->getRows().size() == 1; }))
            << w.picker->getSearchBox().getText();
        ASSERT_TRUE (XInput::key ("shift+Escape"));
        EXPECT_EQ (w.dismissed(), 0) << "not with a modifier";
        // The search field hears Return as well, yet only one pick may come of it.
        ASSERT_TRUE (XInput::key ("Return"));
        EXPECT_TRUE (waitUntil ([&] { return w.dismissed() == 1; }));
        pumpMessages (100);
        EXPECT_EQ (w.picks, juce::StringArray ({ "Gamma" }));
    }
    {
        PickerWindow w (fewPlugins);
        ASSERT_TRUE (showAndFocus (w.window));
        pumpMessages (300);
        ASSERT_TRUE (waitUntil ([&] { return w.picker->getSearchBox().hasKeyboardFocus (true); }));
        ASSERT_TRUE (XInput::key ("shift"));
        ASSERT_TRUE (XInput::key ("Escape"));
        EXPECT_TRUE (waitUntil ([&] { return w.dismissed() == 1; }));
        EXPECT_TRUE (w.picks.isEmpty());
    }
}

TEST_F (PickerAlone, ShowsLatencyInMillisecondsAtFortyEightKilohertz)
{
    // Milliseconds are samples / 48 with two decimals: 96 gives 2.00, 64 gives 1.33 and 4800 gives
    // 100.00, while -1 means unknown.
    const struct
    {
        int samples;
        const char* text;
    } cases[] = { { 96, "2.00" }, { 64, "1.33" }, { 0, "0.00" }, { -1, "n/a" }, { 4800, "100.00" } };
    for (const auto& c : cases)
        EXPECT_EQ (PluginPickerDialog::latencyText (c.samples), c.text) << c.samples;

    // Without a latency function the picker has no latency column, so only three columns remain.
    PluginPickerDialog withoutLatency (fewPlugins, {}, {});
    EXPECT_EQ (withoutLatency.getTable().getHeader().getNumColumns (true), 3);

    // The header says at which rate the milliseconds are worked out, over
    // that column only.
    PluginPickerDialog picker (fewPlugins, {}, [] (const juce::PluginDescription&) { return 96; });
    auto& header = picker.getTable().getHeader();
    ASSERT_EQ (header.getNumColumns (true), 4);
    ASSERT_TRUE (showAndFocus (picker));
    auto* tooltips = dynamic_cast<juce::TooltipClient*> (&header);
    ASSERT_NE (tooltips, nullptr);

    // Aims at the horizontal centre of the latency column's header cell.
    const auto latencyX = header.getColumnPosition (header.getIndexOfColumnId (PluginPickerDialog::latencyColumn, true))
                              .getCentreX();
    ASSERT_TRUE (XInput::moveTo (screenPoint (header, { latencyX, 10 })));
    EXPECT_TRUE (waitUntil ([&] { return tooltips->getTooltip().contains ("48 kHz"); })) << tooltips->getTooltip();
    // x = 20 lies over the name column, where the header gives no tooltip.
    ASSERT_TRUE (XInput::moveTo (screenPoint (header, { 20, 10 })));
    EXPECT_TRUE (waitUntil ([&] { return tooltips->getTooltip().isEmpty(); })) << "not over the name column";
}
} // namespace
} // namespace zq::test
