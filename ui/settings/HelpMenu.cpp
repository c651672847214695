/*
 * Builds the Help popup menu and carries out whichever item was picked: the help window, an about
 * box assembled from the build information, or the log folder opened in the system's file browser.
 * `build` hands out the item ids, and `perform` takes one back together with the window registry
 * that the help window and the about box need.
 */
#include "ui/settings/HelpMenu.h"

#include "services/Alerts.h"
#include "services/AppLog.h"
#include "services/BuildInfo.h"
#include "platform/FolderOpener.h"
#include "ui/settings/HelpWindow.h"

namespace zq
{
juce::PopupMenu HelpMenu::build()
{
    juce::PopupMenu menu;
    menu.addItem (helpItem, TRANS ("Help"));
    menu.addItem (aboutItem, TRANS ("About") + " Zantoq Engineer Corvane...");
    menu.addSeparator();
    menu.addItem (openLogFolderItem, TRANS ("Open log folder..."));
    return menu;
}

void HelpMenu::perform (int itemId, TopLevelWindowRegistry& windows)
{
    // Any other id, such as JUCE's 0 for a dismissed menu, falls to default and does nothing.
    switch (itemId)
    {
        case helpItem: HelpWindow::launch (windows); break;
        case aboutItem: showAboutBox (windows); break;
        case openLogFolderItem: openLogFolder(); break;
        default: break;
    }
}

juce::String HelpMenu::aboutMessage()
{
    // One fact per line, joined with newlines into the alert's message.
    juce::StringArray lines;
    lines.add (BuildInfo::productName);
    lines.add (TRANS ("Version") + " " + BuildInfo::productVersion);
    lines.add (TRANS ("Brand") + ": Zantoq Engineer");
    lines.add (TRANS ("Web") + ": " + webAddress);
    return lines.joinIntoString ("\n");
}

void HelpMenu::showAboutBox (TopLevelWindowRegistry& windows)
{
    Alerts::Request request;
    request.icon = juce::MessageBoxIconType::InfoIcon;
    request.title = TRANS ("About Zantoq Engineer Corvane");
    request.message = aboutMessage();
    request.buttons.add (TRANS ("Close"));
    request.keeper = &windows;
    Alerts::show (std::move (request));
}

void HelpMenu::openLogFolder()
{
    const auto folder = getLogsFolder();
    const auto outcome = platform::FolderOpener::get().open (folder);
    // A failed open is only logged, with the outcome and the full path; the user gets no alert.
    if (outcome != platform::FolderOpener::Outcome::started)
        juce::Logger::writeToLog ("Open log folder: " + platform::FolderOpener::describe (outcome) + " ("
                                  + folder.getFullPathName() + ")");
}
} // namespace zq
