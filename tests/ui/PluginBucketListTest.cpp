// The plug-in manager's three lists over a catalogue on a private settings
// file: every way of moving plug-ins between them (buttons, the row menu,
// double-click, drops), each batch persisted with one write of the file; the
// search and the chosen orders; the Time Bypass and reason dialogs; the
// read-only lock.

#include "../scanning/CatalogueFixture.h"

#include "harness/TestPlugins.h"
#include "services/Alerts.h"
#include "services/PopupMenus.h"
#include "scanning/PluginScanManager.h"
#include "ui/settings/PluginBucketList.h"
#include "ui/settings/PluginManagerComponent.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <functional>

namespace juce
{
// Lets a failed comparison show the names.
inline void PrintTo (const StringArray& names, std::ostream* out)
{
    *out << "{ " << names.joinIntoString (", ") << " }";
}
} // namespace juce

namespace zq::test
{
namespace
{
using Kind = PluginBucketList::Kind;
using Descriptions = juce::Array<juce::PluginDescription>;

// Each place is stored as two flags on the scan manager, excluded and user-blacklisted; put writes
// them and placeOf reads them back, so the enum exists only in these tests.
enum class Place
{
    myList,
    catalogue,
    blacklist
};

// Tests compare these names rather than the enum values, so a failed check prints a readable
// place; "?" covers a value outside the three.
juce::String nameOf (Place place)
{
    switch (place)
    {
        case Place::myList: return "My list";
        case Place::catalogue: return "catalogue only";
        case Place::blacklist: return "Blacklist";
    }
    return "?";
}

// Builds a mouse event at the component's origin with a click count of one, so the list callbacks
// can be called directly without a real pointer; passing rightButtonModifier makes the row click
// open the row menu.
juce::MouseEvent clickWith (juce::Component& component, juce::ModifierKeys mods)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, mods, 0.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, &component, &component, now, {}, now, 1, false);
}

class PluginBucketListTest : public UiTest
{
public:
    // The settings file is opened before the manager is built, because the manager keeps the raw
    // pointer from settings.get() and reads and writes its flags through it.
    PluginBucketListTest()
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        settings = openSettings();
        manager = std::make_unique<PluginScanManager> (formats, settings.get());
    }

    ~PluginBucketListTest() override
    {
        // The component was built over *manager, so it is destroyed first; the manager then goes
        // before its settings file is deleted.
        component.reset();
        manager.reset();
        settingsFile.deleteFile();
    }

    // Every call opens a new PropertiesFile over the same path, which lets placeOnDisk and the
    // Time Bypass test read back what was written. The 3000 ms save delay keeps the file's own
    // timed save out of a short test, so the writes that are counted come from the code's explicit
    // saves.
    std::unique_ptr<juce::PropertiesFile> openSettings() const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 3000;
        return std::make_unique<juce::PropertiesFile> (settingsFile, options);
    }

    // The uid is pre-incremented, so the first plug-in gets 101 and each later one a new value.
    // Names must be unique within a test, because rows are found by name.
    juce::PluginDescription add (const juce::String& name, Place place, const juce::String& maker = "Acme")
    {
        auto d = makeDescription (name, "/opt/vst3/" + name + ".vst3", ++nextUid);
        d.manufacturerName = maker;
        manager->getKnownPluginList().addType (d);
        put (*manager, d, place);
        return d;
    }

    // myList clears both flags; catalogue sets excluded only; blacklist sets both, so a
    // blacklisted plug-in is also excluded.
    static void put (PluginScanManager& scans, const juce::PluginDescription& d, Place place)
    {
        scans.setExcluded (d, place != Place::myList);
        scans.setUserBlacklisted (d, place == Place::blacklist);
    }

    // Blacklisting is checked first, so a plug-in with both flags set reads as blacklist rather
    // than catalogue.
    static Place placeOf (const PluginScanManager& scans, const juce::PluginDescription& d)
    {
        if (scans.isUserBlacklisted (d))
            return Place::blacklist;
        return scans.isExcluded (d) ? Place::catalogue : Place::myList;
    }

    // Called after the plug-ins are added, so the lists show them from the first layout; a second
    // call replaces the component.
    PluginManagerComponent& open()
    {
        component = std::make_unique<PluginManagerComponent> (*manager);
        return *component;
    }

    PluginBucketList& list (Kind kind) { return component->list (kind); }
    // Names in the order the list currently displays them, after the search and the chosen sort
    // are applied.
    juce::StringArray shown (Kind kind) { return namesOf (list (kind).getItems()); }

    void search (const juce::String& text)
    {
        // Sending the change notification runs the box's own handler; the message pump then lets
        // any update it posts finish before the lists are read.
        component->searchBox.setText (text, true);
        pumpMessages (50);
    }

    // Returns -1 when the name is not shown, for example when a search has filtered it out.
    int rowOf (Kind kind, const juce::String& name) { return shown (kind).indexOf (name); }

    void select (Kind kind, const juce::StringArray& names)
    {
        auto& box = list (kind).getListBox();
        // Everything is cleared first, and each selectRow keeps the rows already selected, so
        // exactly the named rows end up selected.
        box.deselectAllRows();
        for (const auto& name : names)
            box.selectRow (rowOf (kind, name), false, false);
    }

    // A drag of the named rows from one list, dropped on another.
    void dragAndDrop (Kind from, const juce::StringArray& names, Kind onto)
    {
        juce::SparseSet<int> rows;
        // Each row becomes the half-open range [row, row + 1), which is how SparseSet stores a
        // single row.
        for (const auto& name : names)
            rows.addRange ({ rowOf (from, name), rowOf (from, name) + 1 });
        const auto description = list (from).getDragSourceDescription (rows);
        // The source component is the originating list itself, which is how a target can recognise
        // a drop on its own list.
        const juce::DragAndDropTarget::SourceDetails details (description, &list (from), {});
        // The drop happens only if the target accepts the source, just as the framework would
        // check before delivering it.
        if (list (onto).isInterestedInDragSource (details))
        {
            list (onto).itemDragEnter (details);
            list (onto).itemDropped (details);
        }
    }

    // A fresh catalogue read from the file, as the next start would.
    Place placeOnDisk (const juce::PluginDescription& d)
    {
        // A format manager with no formats can't scan, so the fresh manager only reports the flags
        // it reads from the file. This proves a move was saved, not just held in memory.
        auto reread = openSettings();
        juce::AudioPluginFormatManager noFormats;
        PluginScanManager fresh (noFormats, reread.get());
        return placeOf (fresh, d);
    }

    // getNonexistentChildFile picks a new name under the test home, so each test starts from an
    // empty settings file.
    juce::File settingsFile = juce::File (TestHome::path()).getNonexistentChildFile ("lists", ".settings");
    juce::AudioPluginFormatManager formats; // none: nothing here scans
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<PluginScanManager> manager;
    std::unique_ptr<PluginManagerComponent> component;
    // Dialogs and menus are recorded instead of shown; the tests answer them through
    // answerLastText and chooseInLast.
    Alerts::Recorder alerts;
    PopupMenus::Recorder menus;
    int nextUid = 100;
};

//==============================================================================
// Moves.

class MovingOnePlugin;

// One way of moving a single plug-in: where it starts, where it must end up, and the action that
// moves it, given the fixture and the row's name.
struct MoveCase
{
    const char* way;
    Place from;
    Place to;
    std::function<void (MovingOnePlugin&, const juce::String& name)> act;
};

// Makes gtest print a case as its way name instead of raw bytes.
void PrintTo (const MoveCase& c, std::ostream* out)
{
    *out << c.way;
}

class MovingOnePlugin : public PluginBucketListTest,
                        public ::testing::WithParamInterface<MoveCase>
{
public:
    // Selects just that row and clicks the button; the pump lets any work posted by the click
    // finish before the checks.
    void pressButton (Kind kind, const juce::String& name, juce::Button& button)
    {
        select (kind, { name });
        button.triggerClick();
        pumpMessages (50);
    }

    // The right-click must record a menu, and chooseInLast fails when the item is disabled; either
    // ASSERT returns early, and the calling test then fails on its checks.
    void chooseInMenu (Kind kind, const juce::String& name, int itemId)
    {
        auto& bucket = list (kind);
        bucket.listBoxItemClicked (rowOf (kind, name), clickWith (bucket, juce::ModifierKeys::rightButtonModifier));
        ASSERT_GT (menus.size(), 0);
        ASSERT_TRUE (menus.chooseInLast (itemId)) << "item " << itemId << " not enabled";
    }

    void doubleClick (Kind kind, const juce::String& name)
    {
        auto& bucket = list (kind);
        bucket.listBoxItemDoubleClicked (rowOf (kind, name), clickWith (bucket, {}));
    }
};

TEST_P (MovingOnePlugin, LandsInItsListAndIsWrittenOnce)
{
    const auto& move = GetParam();
    // The bystander is a second plug-in that stays in My list, so the test can see that the move
    // touched only the target.
    const auto moved = add ("Mover", move.from);
    const auto bystander = add ("Bystander", Place::myList);
    open();

    // The counter starts after open(), so only writes caused by the move are counted.
    FileWriteCounter writes (settingsFile);
    ASSERT_TRUE (writes.isWatching());
    move.act (*this, "Mover");
    EXPECT_EQ (writes.count(), 1) << "one write per batch of moves";

    EXPECT_EQ (nameOf (placeOf (*manager, moved)), nameOf (move.to));
    EXPECT_EQ (nameOf (placeOnDisk (moved)), nameOf (move.to));

    // All plugins lists every plug-in whatever its place, including blacklisted ones; only My list
    // and Blacklist depend on the destination.
    EXPECT_TRUE (shown (Kind::AllPlugins).contains ("Mover"));
    EXPECT_EQ (shown (Kind::MyList).contains ("Mover"), move.to == Place::myList);
    EXPECT_EQ (shown (Kind::Blacklist).contains ("Mover"), move.to == Place::blacklist);
    EXPECT_EQ (placeOf (*manager, bystander), Place::myList) << "nothing else moved";
}

// Turns a bare place name into its Place enumerator and wraps the body in a lambda taking the
// fixture as m and the row name as n.
#define MOVE(way, from, to, body) \
    MoveCase { way, Place::from, Place::to, [] (MovingOnePlugin& m, const juce::String& n) { body; } }

// Several cases rely on the list being acted on: Restore returns a plug-in to the catalogue only,
// while a menu Add, a double-click in All plugins or a drop on My list brings a blacklisted one
// straight back into My list.
INSTANTIATE_TEST_SUITE_P (
    PluginBucketList, MovingOnePlugin,
    ::testing::Values (
        MOVE ("AddButton", catalogue, myList, m.pressButton (Kind::AllPlugins, n, m.component->addButton)),
        MOVE ("BlacklistFromCatalogueButton", catalogue, blacklist,
              m.pressButton (Kind::AllPlugins, n, m.component->blacklistFromCatalogueButton)),
        MOVE ("BlacklistFromMyListButton", myList, blacklist,
              m.pressButton (Kind::MyList, n, m.component->blacklistFromMyListButton)),
        MOVE ("RemoveButton", myList, catalogue, m.pressButton (Kind::MyList, n, m.component->removeButton)),
        MOVE ("RestoreButtonGoesToTheCatalogueOnly", blacklist, catalogue,
              m.pressButton (Kind::Blacklist, n, m.component->restoreButton)),
        MOVE ("MenuAddBringsABlacklistedOneBack", blacklist, myList,
              m.chooseInMenu (Kind::AllPlugins, n, PluginBucketList::addToMyListItem)),
        MOVE ("MenuSendToBlacklist", myList, blacklist,
              m.chooseInMenu (Kind::MyList, n, PluginBucketList::sendToBlacklistItem)),
        MOVE ("MenuRemoveFromMyList", myList, catalogue,
              m.chooseInMenu (Kind::AllPlugins, n, PluginBucketList::removeFromMyListItem)),
        MOVE ("MenuRestore", blacklist, catalogue, m.chooseInMenu (Kind::Blacklist, n, PluginBucketList::restoreItem)),
        MOVE ("DoubleClickInAllPluginsUnbans", blacklist, myList, m.doubleClick (Kind::AllPlugins, n)),
        MOVE ("DropFromMyListOnAllPlugins", myList, catalogue,
              m.dragAndDrop (Kind::MyList, { n }, Kind::AllPlugins)),
        MOVE ("DropFromBlacklistOnMyList", blacklist, myList, m.dragAndDrop (Kind::Blacklist, { n }, Kind::MyList)),
        MOVE ("DropFromAllPluginsOnBlacklist", catalogue, blacklist,
              m.dragAndDrop (Kind::AllPlugins, { n }, Kind::Blacklist))),
    [] (const auto& info) { return std::string (info.param.way); });
#undef MOVE

TEST_F (PluginBucketListTest, FiveSelectedRowsMoveInOneWrite)
{
    juce::StringArray names;
    for (int i = 0; i < 5; ++i)
        names.add (add ("Fx " + juce::String (i), Place::catalogue).name);
    open();

    FileWriteCounter writes (settingsFile);
    select (Kind::AllPlugins, names);
    component->addButton.triggerClick();
    pumpMessages (50);

    EXPECT_EQ (shown (Kind::MyList), names);
    EXPECT_EQ (writes.count(), 1);
    // The header shows the list's row count in parentheses.
    EXPECT_EQ (component->headers[Kind::MyList].getText(), "My list (5)");
}

// A second blacklisting (a drag, or a selection that holds banned and free
// plug-ins) once wrote an empty reason over the one the user had typed.
TEST_F (PluginBucketListTest, BlacklistingAgainKeepsTheReason)
{
    const auto banned = add ("Banned", Place::blacklist);
    // A reason can only be stored on a plug-in that is already blacklisted, so the place is set
    // first.
    manager->setUserBlacklistedWithReason (banned, true, "needs a licence");
    const auto free = add ("Free", Place::myList);
    open();

    // The dragged selection mixes an already banned plug-in with a free one: the free one must be
    // banned, and the banned one must keep the reason it already has.
    dragAndDrop (Kind::AllPlugins, { "Banned", "Free" }, Kind::Blacklist);
    EXPECT_EQ (manager->getUserBlacklistReason (banned), "needs a licence");
    EXPECT_TRUE (manager->isUserBlacklisted (free));

    select (Kind::AllPlugins, { "Banned" });
    component->blacklistFromCatalogueButton.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (manager->getUserBlacklistReason (banned), "needs a licence");
    // Blacklist shows both, in ascending name order.
    EXPECT_EQ (shown (Kind::Blacklist), juce::StringArray ({ "Banned", "Free" }));
}

TEST_F (PluginBucketListTest, DroppingOnTheSourceListDoesNothingAndShowsNoHighlight)
{
    add ("Stay", Place::myList);
    open();

    juce::SparseSet<int> rows;
    // The range {0, 1} is row 0, the only row.
    rows.addRange ({ 0, 1 });
    const juce::DragAndDropTarget::SourceDetails details (list (Kind::MyList).getDragSourceDescription (rows),
                                                          &list (Kind::MyList), {});
    list (Kind::MyList).itemDragEnter (details);
    // A list never highlights a drag that came from itself, and a drop on it leaves the row where
    // it was.
    EXPECT_FALSE (list (Kind::MyList).isShowingDropHighlight());
    list (Kind::MyList).itemDropped (details);
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ("Stay"));

    list (Kind::Blacklist).itemDragEnter (details);
    // A different list does highlight on entry, and clears the highlight when the drag leaves.
    EXPECT_TRUE (list (Kind::Blacklist).isShowingDropHighlight());
    list (Kind::Blacklist).itemDragExit (details);
    EXPECT_FALSE (list (Kind::Blacklist).isShowingDropHighlight());

    // A plain string description, not one built by a bucket list, is refused.
    const juce::DragAndDropTarget::SourceDetails foreign (juce::var ("zq-slot"), &list (Kind::MyList), {});
    EXPECT_FALSE (list (Kind::Blacklist).isInterestedInDragSource (foreign));
}

// The framework starts a list's drag only from real mouse events.
TEST_F (PluginBucketListTest, ARealDragMovesTheRowOntoAnotherList)
{
    const auto dragged = add ("Dragged", Place::myList);
    auto& c = open();
    // Real input only reaches a window that is shown and focused.
    ASSERT_TRUE (showAndFocus (c));

    // The start point is 60 pixels in and half a row down, so it lands inside the first row.
    const auto start = screenPoint (list (Kind::MyList), { 60, PluginBucketList::rowHeight / 2 });
    ASSERT_TRUE (XInput::drag (start, screenCentre (list (Kind::Blacklist))));
    // The drop arrives through the event loop, so the test waits for the flag instead of checking
    // at once.
    ASSERT_TRUE (waitUntil ([&] { return manager->isUserBlacklisted (dragged); }));
    EXPECT_EQ (shown (Kind::Blacklist), juce::StringArray ("Dragged"));
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray());
    EXPECT_FALSE (list (Kind::Blacklist).isShowingDropHighlight());

    // The drag image fades out through the desktop's animator; it must be
    // gone before the display is.
    waitUntil ([] { return ! juce::Desktop::getInstance().getAnimator().isAnimating(); });
}

//==============================================================================
// Search and order.

struct SearchCase
{
    const char* label;
    const char* query;
    // The expected rows of All plugins in display order; the My list expectation is derived from
    // it.
    juce::StringArray expected; // All plugins, in display order
};

void PrintTo (const SearchCase& c, std::ostream* out)
{
    *out << "\"" << c.query << "\"";
}

class SearchingTheLists : public PluginBucketListTest,
                          public ::testing::WithParamInterface<SearchCase>
{
};

// Limiter (blacklisted, maker Compton Works) and Deesser (catalogue only) appear only in All
// plugins; the other three are in My list.
TEST_P (SearchingTheLists, ShowsTheMatchesBestFirstAndCountsThem)
{
    add ("MultiComp", Place::myList, "Acme");
    add ("Compressor", Place::myList, "Acme");
    add ("Limiter", Place::blacklist, "Compton Works");
    add ("Deesser", Place::catalogue, "Acme");
    add ("Reverb", Place::myList, "Zeta");
    open();
    // Descending names first: a search ignores the chosen order.
    component->directionButton.triggerClick();
    pumpMessages (50);

    search (GetParam().query);
    EXPECT_EQ (shown (Kind::AllPlugins), GetParam().expected);
    EXPECT_EQ (component->headers[Kind::AllPlugins].getText(),
               "All plugins (" + juce::String (GetParam().expected.size()) + ")");

    juce::StringArray inMyList;
    // My list must show the same matches in the same ranked order, with the two plug-ins it does
    // not hold left out.
    for (const auto& name : GetParam().expected)
        if (name != "Limiter" && name != "Deesser")
            inMyList.add (name);
    EXPECT_EQ (shown (Kind::MyList), inMyList);
    EXPECT_EQ (component->headers[Kind::MyList].getText(), "My list (" + juce::String (inMyList.size()) + ")");
}

// For "e" no name or maker starts with the letter, so rows rank by the letter's position in the
// name: Deesser and Reverb have it at index 1, Compressor and Limiter at 5, and MultiComp, whose
// name lacks it, comes last through its maker Acme. Ties appear in ascending name order even
// though Desc was chosen. "acme verb" finds nothing because Reverb's maker is Zeta, and every word
// must match the name or the maker.
INSTANTIATE_TEST_SUITE_P (
    PluginBucketList, SearchingTheLists,
    ::testing::Values (
        // Name prefix, then maker prefix, then name hit by position.
        SearchCase { "NamePrefixThenMakerPrefixThenInName", "comp",
                     { "Compressor", "Limiter", "MultiComp" } },
        SearchCase { "MakerPrefixByName", "acme", { "Compressor", "Deesser", "MultiComp" } },
        SearchCase { "InNameByPosition", "e", { "Deesser", "Reverb", "Compressor", "Limiter", "MultiComp" } },
        SearchCase { "MakerContains", "works", { "Limiter" } },
        SearchCase { "WordsAcrossNameAndMaker", "  ACME comp ", { "Compressor", "MultiComp" } },
        SearchCase { "NoMatch", "acme verb", {} },
        SearchCase { "BlanksAreNoSearch", "   ", { "Reverb", "MultiComp", "Limiter", "Deesser", "Compressor" } }),
    [] (const auto& info) { return std::string (info.param.label); });

// One sort key and direction, with the names filterAndSortPlugins must return for the four
// plug-ins the test makes.
struct OrderCase
{
    const char* label;
    PluginManagerComponent::Order order;
    bool ascending;
    juce::StringArray expected;
};

void PrintTo (const OrderCase& c, std::ostream* out)
{
    *out << c.label;
}

class OrderingTheLists : public PluginBucketListTest,
                         public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P (OrderingTheLists, FollowsTheChosenKey)
{
    // Two makers differ only in case, and only alpha and charlie get a latency, so the cases cover
    // ties between makers and plug-ins with no measured latency.
    const auto a = add ("alpha", Place::myList, "Zed");
    const auto b = add ("Bravo", Place::myList, "acme");
    const auto c = add ("charlie", Place::myList, "Acme");
    const auto d = add ("Delta", Place::myList, "Mid");
    manager->setLatencySamples (a, 10);
    manager->setLatencySamples (c, 5);

    // The empty query leaves every plug-in in, so only the sort is being tested.
    const auto sorted = PluginManagerComponent::filterAndSortPlugins (manager->getKnownPluginList().getTypes(), {},
                                                                     GetParam().order, GetParam().ascending, *manager);
    EXPECT_EQ (namesOf (sorted), GetParam().expected);
    (void) b, (void) d;
}

// Worked orders: by maker, acme and Acme tie, so Bravo precedes charlie, then Mid (Delta), then
// Zed (alpha); descending reverses the makers but keeps the tied names ascending. By latency,
// charlie (5) comes before alpha (10), and the unmeasured Bravo and Delta follow by name in both
// directions.
INSTANTIATE_TEST_SUITE_P (
    PluginBucketList, OrderingTheLists,
    ::testing::Values (
        OrderCase { "NameAscending", PluginManagerComponent::byName, true, { "alpha", "Bravo", "charlie", "Delta" } },
        OrderCase { "NameDescending", PluginManagerComponent::byName, false, { "Delta", "charlie", "Bravo", "alpha" } },
        OrderCase { "MakerAscending", PluginManagerComponent::byManufacturer, true,
                    { "Bravo", "charlie", "Delta", "alpha" } },
        OrderCase { "MakerDescendingKeepsNamesAscending", PluginManagerComponent::byManufacturer, false,
                    { "alpha", "Delta", "Bravo", "charlie" } },
        OrderCase { "LatencyAscendingUnmeasuredLast", PluginManagerComponent::byLatency, true,
                    { "charlie", "alpha", "Bravo", "Delta" } },
        OrderCase { "LatencyDescendingUnmeasuredStillLast", PluginManagerComponent::byLatency, false,
                    { "alpha", "charlie", "Bravo", "Delta" } }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST_F (PluginBucketListTest, TheControlsChooseTheOrderAndEscapeEndsTheSearch)
{
    add ("alpha", Place::myList);
    add ("Bravo", Place::myList);
    open();
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ({ "alpha", "Bravo" }));

    component->directionButton.triggerClick();
    pumpMessages (50);
    // The button's text shows the current direction and swaps the order each time it is clicked.
    EXPECT_EQ (component->directionButton.getButtonText(), "Desc");
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ({ "Bravo", "alpha" }));
    component->directionButton.triggerClick();
    pumpMessages (50);
    EXPECT_EQ (component->directionButton.getButtonText(), "Asc");
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ({ "alpha", "Bravo" }));

    search ("bra");
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ("Bravo"));
    // The escape callback must exist; calling it empties the box and brings back the full list.
    ASSERT_TRUE (component->searchBox.onEscapeKey);
    component->searchBox.onEscapeKey();
    EXPECT_EQ (component->searchBox.getText(), "");
    EXPECT_EQ (shown (Kind::MyList), juce::StringArray ({ "alpha", "Bravo" }));
}

//==============================================================================
// Dialogs and the row menu.

struct TimeBypassCase
{
    const char* label;
    const char* typed;
    // The value the manager must hold after the typed text is accepted.
    double stored;
};

// Prints the typed text and the stored value, so a failure shows the conversion that went wrong.
void PrintTo (const TimeBypassCase& c, std::ostream* out)
{
    *out << "\"" << c.typed << "\" -> " << c.stored;
}

class EnteringATimeBypass : public PluginBucketListTest,
                            public ::testing::WithParamInterface<TimeBypassCase>
{
};

TEST_P (EnteringATimeBypass, StoresTheClampedSeconds)
{
    const auto fx = add ("Fx", Place::myList);
    // A preset value lets the check see the dialog pre-filled with it as "6.0".
    manager->setTimeBypassSeconds (fx, 6.0);
    open();

    // A double-click in My list opens the Time Bypass dialog, whereas in All plugins it brings
    // back a blacklisted plug-in.
    list (Kind::MyList).listBoxItemDoubleClicked (0, clickWith (list (Kind::MyList), {}));
    ASSERT_EQ (alerts.textSize(), 1);
    EXPECT_EQ (alerts.lastText().title, "Time Bypass");
    ASSERT_EQ (alerts.lastText().fields.size(), 1u);
    EXPECT_EQ (alerts.lastText().fields[0].text, "6.0");
    ASSERT_TRUE (alerts.answerLastText (0, { GetParam().typed }));

    EXPECT_DOUBLE_EQ (manager->getTimeBypassSeconds (fx), GetParam().stored);
    auto reread = openSettings();
    // A manager over a freshly opened file sees the value, so it was written at once rather than
    // after the 3 second delay.
    PluginScanManager fresh (formats, reread.get());
    EXPECT_DOUBLE_EQ (fresh.getTimeBypassSeconds (fx), GetParam().stored) << "saved at once";
}

// Traced: 75 clamps to 60, -3 and text that is not a number become 0, surrounding spaces are
// trimmed to give 2.5, and 60 itself is kept.
INSTANTIATE_TEST_SUITE_P (PluginBucketList, EnteringATimeBypass,
                          ::testing::Values (TimeBypassCase { "AboveTheLimit", "75", 60.0 },
                                             TimeBypassCase { "Negative", "-3", 0.0 },
                                             TimeBypassCase { "NotANumber", "soon", 0.0 },
                                             TimeBypassCase { "Decimal", " 2.5 ", 2.5 },
                                             TimeBypassCase { "TheLimit", "60", 60.0 }),
                          [] (const auto& info) { return std::string (info.param.label); });

TEST_F (PluginBucketListTest, TheRowMenuFollowsThePluginsPlace)
{
    const auto banned = add ("Banned", Place::blacklist);
    manager->setTimeBypassSeconds (banned, 6.0);
    open();

    auto& all = list (Kind::AllPlugins);
    all.listBoxItemClicked (0, clickWith (all, {}));
    EXPECT_EQ (menus.size(), 0) << "a left click opens no menu";

    // For a blacklisted plug-in, Add and Restore are enabled, Send to Blacklist is disabled but
    // ticked, Remove is disabled because it is not in My list, and the Time Bypass item shows the
    // current seconds.
    all.listBoxItemClicked (0, clickWith (all, juce::ModifierKeys::rightButtonModifier));
    ASSERT_EQ (menus.size(), 1);
    const auto items = menus.items (0);
    ASSERT_EQ (items.size(), 6u);
    const std::pair<const char*, bool> expected[] = { { "Add to My list", true },
                                                      { "Send to Blacklist", false },
                                                      { "Remove from My list", false },
                                                      { "Restore to catalogue", true },
                                                      { "Set Time Bypass... (6.0 s)", true },
                                                      { "Edit blacklist reason...", true } };
    for (size_t i = 0; i < items.size(); ++i)
    {
        EXPECT_EQ (items[i].text, expected[i].first);
        EXPECT_EQ (items[i].enabled, expected[i].second) << expected[i].first;
    }
    EXPECT_TRUE (items[1].ticked) << "Send to Blacklist is ticked for a banned plug-in";

    // Edit blacklist reason opens its own dialog, and the answer replaces the stored reason.
    ASSERT_TRUE (menus.chooseInLast (PluginBucketList::editReasonItem));
    ASSERT_EQ (alerts.textSize(), 1);
    EXPECT_EQ (alerts.lastText().title, "Reason for blacklist");
    ASSERT_TRUE (alerts.answerLastText (0, { "too much latency" }));
    EXPECT_EQ (manager->getUserBlacklistReason (banned), "too much latency");
}

//==============================================================================
// Read-only.

TEST_F (PluginBucketListTest, ReadOnlyRefusesEveryChangeButKeepsSearching)
{
    const auto fx = add ("Fx", Place::myList);
    const auto banned = add ("Banned", Place::blacklist);
    open();
    // The lock is set before the counter starts, so any write seen afterwards comes from a refused
    // action.
    component->setReadOnly (true);
    FileWriteCounter writes (settingsFile);

    for (auto* button : { &component->addButton, &component->removeButton, &component->restoreButton,
                          &component->scanNowButton, &component->removeMissingButton })
        EXPECT_FALSE (button->isEnabled()) << button->getButtonText();
    EXPECT_FALSE (component->latencyProbeToggle.isEnabled());

    juce::SparseSet<int> rows;
    rows.addRange ({ 0, 1 });
    // A void description means no drag can start from any list.
    EXPECT_TRUE (list (Kind::MyList).getDragSourceDescription (rows).isVoid()) << "no drag starts";

    // The direct entry points are refused too, not only the controls, and no dialog is opened.
    component->movePlugins ({ fx }, PluginManagerComponent::ToBlacklist);
    list (Kind::AllPlugins).listBoxItemDoubleClicked (rowOf (Kind::AllPlugins, "Banned"),
                                                      clickWith (list (Kind::AllPlugins), {}));
    component->showTimeBypassDialog (fx);
    component->showBlacklistReasonDialog (banned);
    EXPECT_EQ (alerts.textSize(), 0);

    list (Kind::AllPlugins).listBoxItemClicked (0, clickWith (list (Kind::AllPlugins),
                                                                juce::ModifierKeys::rightButtonModifier));
    // A right-click still opens the row menu, but every item in it is disabled.
    ASSERT_EQ (menus.size(), 1);
    for (const auto& item : menus.items (0))
        EXPECT_FALSE (item.enabled) << item.text;

    EXPECT_EQ (placeOf (*manager, fx), Place::myList);
    EXPECT_EQ (placeOf (*manager, banned), Place::blacklist);
    EXPECT_EQ (writes.count(), 0);

    // Searching changes no settings, so it keeps working under the lock.
    search ("ban");
    EXPECT_EQ (shown (Kind::AllPlugins), juce::StringArray ("Banned"));

    // Back in Config Mode the settings window lifts the lock.
    component->setReadOnly (false);
    EXPECT_TRUE (component->addButton.isEnabled());
    EXPECT_TRUE (component->scanNowButton.isEnabled());
}

TEST_F (PluginBucketListTest, PictureOfTheLists)
{
    const auto fx = add ("Delay Line", Place::myList, "Acme");
    manager->setLatencySamples (fx, 480);
    manager->setTimeBypassSeconds (fx, 6.0);
    add ("Comp", Place::catalogue, "Acme");
    const auto banned = add ("Shell", Place::blacklist, "Big Maker");
    manager->setUserBlacklistedWithReason (banned, true, "requires licence");
    open();
    // The snapshot is saved as a file for visual checks.
    ASSERT_TRUE (saveSnapshot (*component, "plugin-lists").existsAsFile());

    // What the picture shows: the headers, buttons and captions, and a drawn
    // row for every plug-in on every list (blank where there is none).
    const auto image = component->createComponentSnapshot (component->getLocalBounds());
    // At least ten texts (headers, buttons, captions) must be found drawn in the image.
    EXPECT_GE (expectTextsDrawn (image, *component, *component), 10);
    for (auto kind : { Kind::MyList, Kind::AllPlugins, Kind::Blacklist })
    {
        auto& box = list (kind).getListBox();
        ASSERT_GT (box.getModel()->getNumRows(), 0);
        // Each row must leave more than 20 ink pixels, so a row whose text was not drawn fails.
        for (int row = 0; row < box.getModel()->getNumRows(); ++row)
            EXPECT_GT (inkPixels (image, component->getLocalArea (&box, box.getRowPosition (row, true))), 20)
                << list (kind).getItems()[row].name;
        // The position of the row after the last must be blank, so the list draws no extra row.
        const auto afterRows = box.getRowPosition (box.getModel()->getNumRows(), true);
        EXPECT_EQ (inkPixels (image, component->getLocalArea (&box, afterRows)), 0) << "no row below the last";
    }
}
} // namespace
} // namespace zq::test
