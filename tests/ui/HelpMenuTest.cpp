// The help menu of the main component: its three entries, what each one
// does (the help window, the About box, the logs folder through the folder
// opener), and a menu answered after the main component has gone.

#include "UiTestSupport.h"

#include "services/AppLog.h"
#include "services/PopupMenus.h"
#include "services/UiLanguage.h"
#include "platform/FolderOpener.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/HelpWindow.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

#include <cstdlib>

namespace zq::test
{
namespace
{
// Notes the folders it was asked to show instead of starting a file manager.
class RecordingFolderOpener : public platform::FolderOpener
{
public:
    Outcome open (const juce::File& folder) override
    {
        opened.push_back (folder);
        return outcome;
    }

    std::vector<juce::File> opened;
    Outcome outcome = Outcome::started;
};

// The help dialog that is showing, if any.
juce::DialogWindow* findHelpDialog()
{
    for (auto* component : showingDesktopComponents())
        if (auto* dialog = dynamic_cast<juce::DialogWindow*> (component))
            if (dynamic_cast<HelpWindow*> (dialog->getContentComponent()) != nullptr)
                return dialog;
    return nullptr;
}

class HelpMenuTest : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        EngineWithWindowTest::SetUp();
        if (IsSkipped())
            return;
        component = std::make_unique<MainComponent> (*engine);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        settleMessages (50);
        component.reset();
        EngineWithWindowTest::TearDown();
    }

    // Shows the menu and chooses itemId in it.
    void choose (int itemId)
    {
        component->showHelpMenu();
        ASSERT_GT (menus.size(), 0);
        ASSERT_TRUE (menus.chooseInLast (itemId));
    }

    PopupMenus::Recorder menus;
    RecordingFolderOpener opener;
    platform::FolderOpener::ScopedReplacement openerReplacement { opener };
    std::unique_ptr<MainComponent> component;
};

TEST_F (HelpMenuTest, OffersHelpAboutAndTheLogFolder)
{
    component->showHelpMenu();
    ASSERT_EQ (menus.size(), 1);
    const auto items = menus.items (0);
    ASSERT_EQ (items.size(), 3u);
    const struct
    {
        int id;
        const char* text;
    } expected[] = { { 1, "Help" }, { 2, "About Zantoq Engineer Corvane..." }, { 3, "Open log folder..." } };
    for (size_t i = 0; i < items.size(); ++i)
    {
        EXPECT_EQ (items[i].id, expected[i].id);
        EXPECT_EQ (items[i].text, expected[i].text);
        EXPECT_TRUE (items[i].enabled);
        EXPECT_FALSE (items[i].ticked);
    }
    EXPECT_NE (menus.last().onResult, nullptr) << "the menu must not block";

    // Dismissed: nothing happens.
    ASSERT_TRUE (menus.chooseInLast (0));
    settleMessages (50);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_TRUE (opener.opened.empty());
    EXPECT_EQ (findHelpDialog(), nullptr);
}

TEST_F (HelpMenuTest, AboutShowsTheProductLines)
{
    choose (HelpMenu::aboutItem);
    ASSERT_EQ (alerts.size(), 1);
    const auto& about = alerts.last();
    EXPECT_EQ (about.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ (about.title, "About Zantoq Engineer Corvane");
    EXPECT_EQ (about.message, juce::String ("Zantoq Engineer Corvane\nVersion 1.0.0\nBrand: Zantoq Engineer\nWeb: ")
                                  + HelpMenu::webAddress);
    ASSERT_EQ (about.buttons.size(), 1);
    EXPECT_EQ (about.buttons[0], "Close");
    EXPECT_EQ (about.onResult, nullptr);
}

TEST_F (HelpMenuTest, HelpOpensAModalHelpWindow)
{
    choose (HelpMenu::helpItem);
    ASSERT_TRUE (waitUntil ([] { return findHelpDialog() != nullptr; }));
    auto* dialog = findHelpDialog();
    EXPECT_EQ (dialog->getName(), "Zantoq Engineer Corvane - Help");
    EXPECT_TRUE (dialog->isCurrentlyModal());
    EXPECT_TRUE (dialog->isResizable());
    // The dialog takes the window's 900 x 600 as its content size (a server
    // without a window manager may add its guess of a frame).
    EXPECT_GE (dialog->getContentComponent()->getWidth(), HelpWindow::defaultWidth);
    EXPECT_GE (dialog->getContentComponent()->getHeight(), HelpWindow::defaultHeight);
    saveWindowImage (*dialog, "help-dialog");

    // Escape closes it, and the dialog deletes itself with its window.
    juce::Component::SafePointer<juce::Component> watched (dialog);
    static_cast<juce::Component*> (dialog)->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_TRUE (waitUntil ([&] { return watched == nullptr; }));
}

TEST_F (HelpMenuTest, TheLogFolderGoesToTheFolderOpener)
{
    choose (HelpMenu::openLogFolderItem);
    ASSERT_EQ (opener.opened.size(), 1u);
    EXPECT_EQ (opener.opened[0], getLogsFolder());
    EXPECT_TRUE (getLogsFolder().isDirectory());
    EXPECT_FALSE (log.contains ("Open log folder"));

    // No opener on this machine: a log line, nothing else.
    opener.outcome = platform::FolderOpener::Outcome::noOpener;
    choose (HelpMenu::openLogFolderItem);
    EXPECT_TRUE (log.hasLine ("Open log folder: xdg-open is not installed (" + getLogsFolder().getFullPathName()
                              + ")"))
        << log.text();
    EXPECT_EQ (alerts.size(), 0);
}

// With the program's built-in Spanish table the menu, the dialog and the
// window speak Spanish; texts the table lacks stay in English.
TEST_F (HelpMenuTest, InSpanishWithTheBuiltInTable)
{
    applyUiLanguage (UiLanguage::spanish);
    struct EnglishAgain
    {
        ~EnglishAgain() { applyUiLanguage (UiLanguage::english); }
    } restore;

    component->showHelpMenu();
    ASSERT_EQ (menus.size(), 1);
    EXPECT_EQ (menus.items (0)[0].text, "Ayuda");

    ASSERT_TRUE (menus.chooseInLast (HelpMenu::helpItem));
    ASSERT_TRUE (waitUntil ([] { return findHelpDialog() != nullptr; }));
    auto* dialog = findHelpDialog();
    EXPECT_EQ (dialog->getName(), "Zantoq Engineer Corvane - Ayuda");
    auto* window = dynamic_cast<HelpWindow*> (dialog->getContentComponent());
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getTopics()[0].title, juce::String::fromUTF8 ("1. Visi\xc3\xb3n general"));
    saveWindowImage (*dialog, "help-dialog-spanish");
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();

    choose (HelpMenu::aboutItem);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().buttons[0], "Cerrar");
}

TEST_F (HelpMenuTest, AMenuAnsweredAfterTheComponentWentDoesNothing)
{
    component->showHelpMenu();
    component.reset();
    ASSERT_TRUE (menus.chooseInLast (HelpMenu::aboutItem));
    settleMessages (50);
    EXPECT_EQ (alerts.size(), 0);
    EXPECT_TRUE (opener.opened.empty());
}
} // namespace
} // namespace zq::test
