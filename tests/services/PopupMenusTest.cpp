/*
 * These tests exercise PopupMenus over the one menu built by slotMenu. They cover flattening that
 * menu into its selectable items, modal shows that return answers queued on a Recorder, and async
 * shows that wait until the test chooses an item. An inner recorder takes every show made while it
 * lives. Choosing fails for an id that is not in the menu and for a show that was already
 * answered.
 */
#include "services/PopupMenus.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
// This yields four selectable items in order, since the header and the separator are not items.
// "Remove" is disabled, and the submenu's two items follow in place, with "None" ticked.
juce::PopupMenu slotMenu()
{
    juce::PopupMenu sidechain;
    sidechain.addItem (10, "None", true, true);
    sidechain.addItem (11, "Channel 2");
    juce::PopupMenu menu;
    menu.addSectionHeader ("Slot");
    menu.addItem (1, "Open editor");
    menu.addSeparator();
    menu.addItem (2, "Remove", false);
    menu.addSubMenu ("Sidechain", sidechain);
    return menu;
}

TEST (PopupMenus, ItemsAreListedInOrderWithTheirSubmenus)
{
    const auto items = PopupMenus::itemsOf (slotMenu());
    ASSERT_EQ (items.size(), 4u);
    EXPECT_EQ (items[0].text, "Open editor");
    EXPECT_FALSE (items[1].enabled);
    EXPECT_EQ (items[2].id, 10);
    EXPECT_TRUE (items[2].ticked);
    EXPECT_EQ (items[3].text, "Channel 2");
}

TEST (PopupMenus, ModalShowsAnswerWhatTheTestPrepared)
{
    PopupMenus::Recorder recorder;
    recorder.answerNextWith (11);
    recorder.answerNextWith (2);
    EXPECT_EQ (PopupMenus::show (slotMenu()), 11) << "a submenu item";
    // The second queued answer, 2, is the disabled "Remove", so show returns 0 as if the menu had
    // been dismissed.
    EXPECT_EQ (PopupMenus::show (slotMenu()), 0) << "a disabled item answers as a dismissal";
    EXPECT_EQ (PopupMenus::show (slotMenu()), 0) << "no answer prepared";
    ASSERT_EQ (recorder.size(), 3);
    EXPECT_EQ (recorder[0].answeredWith, 11);
    // Show 0 was modal and answered when shown, so choosing in it again fails.
    EXPECT_FALSE (recorder.choose (0, 1)) << "a modal show was answered already";
}

TEST (PopupMenus, AsyncMenusWaitForTheTestsChoice)
{
    std::vector<int> chosen;
    PopupMenus::Recorder outer;
    {
        PopupMenus::Recorder recorder;
        PopupMenus::showAsync (slotMenu(), {}, [&] (int id) {
            chosen.push_back (id);
            if (id == 1)
                PopupMenus::showAsync (slotMenu(), {}, [&] (int next) { chosen.push_back (next); });
        });
        ASSERT_EQ (recorder.size(), 1);
        EXPECT_EQ (recorder.idOf (0, "Channel 2"), 11);
        EXPECT_EQ (recorder.idOf (0, "Missing"), 0);
        // 99 is not an id in this menu, so the choice fails and the callback does not run.
        EXPECT_FALSE (recorder.choose (0, 99));
        EXPECT_TRUE (recorder.choose (0, 1));
        ASSERT_EQ (recorder.size(), 2) << "a choice may open the next menu";
        // This answers the menu that choosing id 1 opened inside the callback. The answer is 0,
        // which gives the final chosen list of 1 then 0.
        EXPECT_TRUE (recorder.chooseInLast (0));
        EXPECT_FALSE (recorder.choose (5, 1));
    }
    EXPECT_EQ (chosen, (std::vector<int> { 1, 0 }));
    EXPECT_EQ (outer.size(), 0) << "the inner recorder took every menu";
}
} // namespace
} // namespace zq
