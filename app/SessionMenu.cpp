#include "app/SessionMenu.h"

#include "services/Alerts.h"
#include "services/FileChoosers.h"
#include "app/MainComponent.h"
#include "services/PopupMenus.h"
#include "engine/AudioEngine.h"
#include "engine/SessionManager.h"

namespace zq
{
namespace
{
void showWarning (const juce::String& title, const juce::String& message)
{
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, title, message);
}

void showCannotSaveYet()
{
    showWarning (TRANS ("Cannot save yet"), TRANS ("Some plugins are still loading. Wait a moment and try again."));
}

// Text cut to at most maxLength characters, the cut marked with an ellipsis
// at the end or, for a path, at its start, whose end says the most.
juce::String shortened (const juce::String& text, int maxLength, bool keepEnd)
{
    if (text.length() <= maxLength)
        return text;
    const juce::String ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    return keepEnd ? ellipsis + text.getLastCharacters (maxLength - 1) : text.substring (0, maxLength - 1) + ellipsis;
}

// Why the rack could not be replaced by an opened or a new session.
juce::String audioStuckText()
{
    return TRANS ("A plugin has not returned from its audio processing: the rack can't be replaced until it does.");
}

// Why a session did not open, in the user's words.
juce::String openProblemText (SessionManager::OpenProblem problem)
{
    using Problem = SessionManager::OpenProblem;
    switch (problem)
    {
        case Problem::notFound:
            return TRANS ("The session file is not there: it was moved, renamed or deleted.");
        case Problem::unreadable:
            return TRANS ("The file could not be read: it is damaged, cut short or not a session file.");
        case Problem::notASession:
            return TRANS ("The file holds no session: no rack was found in it.");
        case Problem::crashed:
            return TRANS ("Reading the file failed part of the way through. The rack holds what was read before "
                          "that, and no session is open.");
        case Problem::audioStuck:
            return audioStuckText();
        case Problem::none:
            break;
    }
    return {};
}

// The recent item for a stored session file: its folder's name and the path,
// each shortened so that a long name cannot widen the menu across the screen.
juce::String recentItemText (const juce::String& path)
{
    return shortened (juce::File (path).getParentDirectory().getFileName(), 48, false) + "  ( "
           + shortened (path, 120, true) + " )";
}

// Why a typed session name cannot name a session folder, or empty when it can.
// Said before anything is tried, so the user learns what to change.
juce::String sessionNameProblem (const juce::String& typed)
{
    const auto name = typed.trim();
    if (name.isEmpty())
        return TRANS ("Type a name for the session.");
    if (name.length() > SessionMenu::maximumNameLength)
        return TRANS ("A session name can have at most 128 characters.");
    if (name.startsWithChar ('~'))
        return TRANS ("A session name cannot start with ~.");
    if (name.containsAnyOf ("/\\"))
        return TRANS ("A session name cannot contain slashes.");
    const auto folderName = juce::File::createLegalFileName (name).trim();
    if (folderName.isEmpty() || folderName.containsOnly ("."))
        return TRANS ("A session name needs letters or digits, not only dots or signs.");
    return {};
}
} // namespace

SessionMenu::SessionMenu (MainComponent& ownerComponent)
    : owner (ownerComponent), safeOwner (&ownerComponent)
{
}

SessionMenu::~SessionMenu() = default;

SessionManager& SessionMenu::sessions() const
{
    return owner.engine.sessionManager;
}

std::function<void (int)> SessionMenu::whileOwnerExists (std::function<void (SessionMenu&, int)> action)
{
    return [safe = safeOwner, menu = this, action = std::move (action)] (int result)
    {
        // The menu lives as long as the main component that owns it.
        if (safe != nullptr)
            action (*menu, result);
    };
}

//==============================================================================
// The menu.

juce::PopupMenu SessionMenu::createMenu() const
{
    auto& session = sessions();
    const bool hasFile = session.hasSessionFile();

    juce::PopupMenu menu;
    // The session's name is the user's own and stays untranslated.
    menu.addSectionHeader (hasFile ? shortened (session.getSessionName(), 48, false) : TRANS ("No session loaded"));
    menu.addItem (newSessionId, TRANS ("New session..."));
    menu.addItem (openSessionId, TRANS ("Open session..."));

    const auto recent = session.getRecentSessions();
    if (! recent.isEmpty())
    {
        juce::PopupMenu recentMenu;
        for (int i = 0; i < recent.size(); ++i)
            recentMenu.addItem (firstRecentSessionId + i, recentItemText (recent[i]));
        menu.addSubMenu (TRANS ("Open recent"), recentMenu);
    }

    menu.addSeparator();
    menu.addItem (saveSessionId, TRANS ("Save session"), hasFile);
    menu.addItem (saveSessionAsId, TRANS ("Save session as..."));
    menu.addSeparator();
    menu.addItem (closeSessionId, TRANS ("Close session"), hasFile);
    return menu;
}

void SessionMenu::show()
{
    const auto options = juce::PopupMenu::Options().withTargetComponent (&owner.sessionLabel);
    performItem (PopupMenus::show (createMenu(), options));
}

void SessionMenu::performItem (int itemId)
{
    switch (itemId)
    {
        case 0: return; // dismissed
        case newSessionId: confirmNewSession(); return;
        case openSessionId: confirmOpenSession(); return;
        case saveSessionId: saveSession(); return;
        case saveSessionAsId: promptSaveSessionAs(); return;
        case closeSessionId: confirmCloseSession(); return;
        default: break;
    }

    // The list is read again: it is the one the menu was built from, as
    // nothing else runs while the menu is open.
    const auto recent = sessions().getRecentSessions();
    const int index = itemId - firstRecentSessionId;
    if (juce::isPositiveAndBelow (index, recent.size()))
        confirmOpenRecentSession (juce::File (recent[index]));
}

//==============================================================================
// Questions and the name dialog.

bool SessionMenu::rackPlaysInLiveMode() const
{
    return owner.engine.performanceMode.isLive() && ! owner.engine.rackEngine.channels.empty();
}

void SessionMenu::confirmReplacingTheRack (const juce::String& discardMessage, const juce::String& discardButton,
                                           const juce::String& liveMessage, const juce::String& liveButton,
                                           std::function<void()> proceed)
{
    const bool dirty = sessions().isDirty();
    const bool live = rackPlaysInLiveMode();
    if (! dirty && ! live)
    {
        proceed();
        return;
    }

    // On stage the engineer hears of the silence before it comes; unsaved
    // changes are asked about in the same question.
    juce::StringArray paragraphs;
    if (dirty)
        paragraphs.add (discardMessage);
    if (live)
        paragraphs.add (liveMessage);
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon,
                           dirty ? TRANS ("Discard unsaved changes?") : TRANS ("Stop all audio?"),
                           paragraphs.joinIntoString ("\n\n"), { dirty ? discardButton : liveButton, TRANS ("Cancel") },
                           whileOwnerExists ([proceed = std::move (proceed)] (SessionMenu&, int result)
                           {
                               if (result == 1)
                                   proceed();
                           }));
}

void SessionMenu::showSessionNameDialog (const juce::String& title, const juce::String& defaultName,
                                         std::function<void (juce::String)> onName)
{
    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = title;
    request.message = TRANS ("Choose a name for the session. A folder with this name will be created on your Desktop.");
    request.fields.push_back ({ nameFieldName, defaultName, TRANS ("Session name:") });
    request.buttons = { TRANS ("OK"), TRANS ("Cancel") };
    request.onResult = [safe = safeOwner, onName = std::move (onName)] (int result, const juce::StringArray& texts)
    {
        if (safe == nullptr)
            return;
        if (result != 1)
            return;
        const auto name = texts[0].trim();
        if (const auto problem = sessionNameProblem (name); problem.isNotEmpty())
        {
            showWarning (TRANS ("Unusable session name"), problem);
            return;
        }
        onName (name);
    };
    Alerts::askForText (std::move (request));
}

juce::String SessionMenu::currentSessionNameOrDefault() const
{
    return sessions().hasSessionFile() ? sessions().getSessionName() : TRANS ("New Session");
}

bool SessionMenu::refuseWhilePluginsLoad() const
{
    if (owner.engine.rackEngine.pendingLoadCount.load() <= 0)
        return false;
    showCannotSaveYet();
    return true;
}

//==============================================================================
// New session.

void SessionMenu::confirmNewSession()
{
    confirmReplacingTheRack (TRANS ("The current session has unsaved changes. Create a new session and discard them?"),
                             TRANS ("Discard and create new"),
                             TRANS ("Live Mode is on: a new session empties the rack, and all audio stops."),
                             TRANS ("Create new"), [this] { promptNewSessionName(); });
}

void SessionMenu::promptNewSessionName()
{
    showSessionNameDialog (TRANS ("New session"), TRANS ("New Session"),
                           [this] (const juce::String& name) { createSessionNamed (name); });
}

void SessionMenu::createSessionNamed (const juce::String& name)
{
    if (name.isEmpty())
        return;

    SessionManager::CreateOutcome outcome {};
    if (sessions().createSession (name, juce::File(), &outcome))
        return;

    if (outcome == SessionManager::CreateOutcome::pluginsLoading)
        showCannotSaveYet();
    else if (outcome == SessionManager::CreateOutcome::audioStuck)
        showWarning (TRANS ("Could not create session"), audioStuckText());
    else if (outcome == SessionManager::CreateOutcome::folderInUse)
        showWarning (TRANS ("Could not create session"),
                     TRANS ("A session with this name already exists. Choose another name.") + "\n\n" + name);
    else
        showWarning (TRANS ("Could not create session"),
                     TRANS ("A folder with that name already exists on the Desktop or the name is invalid."));
}

//==============================================================================
// Opening.

namespace
{
const char* const discardBeforeOpening =
    "The current session has unsaved changes. Open another session and discard them?";
const char* const openingInLiveMode =
    "Live Mode is on: opening a session replaces the rack, and all audio stops while its plugins load. Plugins that "
    "add latency wait for Config Mode.";
} // namespace

void SessionMenu::confirmOpenSession (std::function<void()> afterFailedOpen)
{
    confirmReplacingTheRack (TRANS (discardBeforeOpening), TRANS ("Discard and open"), TRANS (openingInLiveMode),
                             TRANS ("Open"), [this, afterFailedOpen] { chooseSessionToOpen (afterFailedOpen); });
}

void SessionMenu::confirmOpenRecentSession (const juce::File& sessionFile, std::function<void()> afterFailedOpen)
{
    // Replacing the rack loses its unsaved changes, and in Live Mode its
    // sound, just as "Open" does, so it asks the same question. The list
    // keeps entries of sessions that were moved away: opening one says so.
    confirmReplacingTheRack (TRANS (discardBeforeOpening), TRANS ("Discard and open"), TRANS (openingInLiveMode),
                             TRANS ("Open"),
                             [this, sessionFile, afterFailedOpen] { openOrSayWhy (sessionFile, afterFailedOpen); });
}

bool SessionMenu::openOrSayWhy (const juce::File& sessionFile, std::function<void()> afterFailedOpen)
{
    auto problem = SessionManager::OpenProblem::none;
    if (sessions().openSession (sessionFile, &problem))
        return true;
    sayWhyNotOpened (sessionFile, problem, std::move (afterFailedOpen));
    return false;
}

bool SessionMenu::openRecoveryVersionOrSayWhy (const juce::File& version, std::function<void()> afterFailedOpen)
{
    auto problem = SessionManager::OpenProblem::none;
    if (sessions().openRecoveryVersion (version, &problem))
        return true;
    sayWhyNotOpened (version, problem, std::move (afterFailedOpen));
    return false;
}

// The answer to the user's own choice: an alert, and what comes after it
// waits until it has been read.
void SessionMenu::sayWhyNotOpened (const juce::File& file, SessionManager::OpenProblem problem,
                                   std::function<void()> afterFailedOpen)
{
    Alerts::Request request { juce::MessageBoxIconType::WarningIcon, TRANS ("Could not open session"),
                              TRANS ("Failed to load") + " " + file.getFullPathName() + "\n\n"
                                  + openProblemText (problem),
                              { TRANS ("OK") }, {} };
    if (afterFailedOpen)
        request.onResult = whileOwnerExists ([afterFailedOpen] (SessionMenu&, int) { afterFailedOpen(); });
    Alerts::show (std::move (request));
}

void SessionMenu::chooseSessionToOpen (std::function<void()> afterFailedOpen)
{
    FileChoosers::Request request;
    request.title = TRANS ("Open session");
    request.initialLocation = sessions().getSessionsFolder();
    // The backups are offered too: opening one brings that version back.
    request.patterns = SessionManager::getOpenablePatterns();
    request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    request.onResult = [safe = safeOwner, this, afterFailedOpen] (const juce::Array<juce::File>& files)
    {
        if (safe != nullptr && ! files.isEmpty() && files.getFirst() != juce::File())
            openOrSayWhy (files.getFirst(), afterFailedOpen);
    };
    FileChoosers::launch (sessionFileChooser, std::move (request));
}

//==============================================================================
// Saving.

bool SessionMenu::saveAndReport()
{
    if (refuseWhilePluginsLoad())
        return false;
    if (sessions().saveSession())
        return true;

    showWarning (TRANS ("Could not save session"),
                 TRANS ("Failed to save") + " " + sessions().getCurrentFile().getFullPathName() + "\n\n"
                     + sessions().getLastSaveProblem());
    return false;
}

void SessionMenu::saveSession()
{
    saveAndReport();
}

void SessionMenu::promptSaveSessionAs()
{
    showSessionNameDialog (TRANS ("Save session as"), currentSessionNameOrDefault(),
                           [this] (const juce::String& name) { saveSessionAsNamed (name); });
}

void SessionMenu::saveSessionAsNamed (const juce::String& name)
{
    if (name.isEmpty() || refuseWhilePluginsLoad())
        return;

    // Another show's file would be overwritten (its backups rotating the
    // oldest of them away): only when the user says so.
    const auto target = sessions().getSessionFileFor (name, juce::File());
    if (target.existsAsFile() && target != sessions().getCurrentFile())
    {
        Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Replace session?"),
                               TRANS ("A session named") + " \"" + target.getParentDirectory().getFileName() + "\" "
                                   + TRANS ("already exists. Replace it?"),
                               { TRANS ("Replace"), TRANS ("Cancel") },
                               whileOwnerExists ([name] (SessionMenu& menu, int result)
                               {
                                   if (result == 1)
                                       menu.writeSessionAs (name);
                               }));
        return;
    }
    writeSessionAs (name);
}

void SessionMenu::writeSessionAs (const juce::String& name)
{
    if (refuseWhilePluginsLoad())
        return;
    if (sessions().saveSessionAs (name, juce::File()))
        return;

    // The session manager refuses names that leave the sessions folder and
    // logs why a write failed; the user needs to know that nothing was saved.
    const auto problem = sessions().getLastSaveProblem();
    showWarning (TRANS ("Could not save session"),
                 TRANS ("The session could not be saved under the name") + " \"" + name + "\".\n"
                     + (problem.isNotEmpty() ? problem
                                             : TRANS ("The name may be invalid, or its folder could not be written.")));
}

//==============================================================================
// Closing.

void SessionMenu::confirmCloseSession()
{
    auto question = TRANS ("Close the current session and clear the rack?");
    if (rackPlaysInLiveMode())
        question << "\n" << TRANS ("Live Mode is on: all audio stops.");
    if (! sessions().isDirty())
    {
        Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Close session?"), question,
                               { TRANS ("Close"), TRANS ("Cancel") },
                               whileOwnerExists ([] (SessionMenu& menu, int result)
                               {
                                   if (result == 1)
                                       menu.closeSessionConfirmed();
                               }));
        return;
    }

    // As at quitting: the changes can be kept before the session goes.
    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Close session?"),
                           question + "\n" + TRANS ("This session has unsaved changes. Save them before closing it?"),
                           { TRANS ("Save"), TRANS ("Don't save"), TRANS ("Cancel") },
                           whileOwnerExists ([] (SessionMenu& menu, int result) { menu.handleSaveBeforeCloseResult (result); }));
}

void SessionMenu::handleSaveBeforeCloseResult (int result)
{
    // A refused or failed save says why and leaves the session open.
    if ((result == 1 && saveAndReport()) || result == 2)
        closeSessionConfirmed();
}

void SessionMenu::closeSessionConfirmed()
{
    sessions().closeSession();
    owner.closeAllEditorWindows();
    owner.rebuildChannelColumns();
}

//==============================================================================
// Quitting.

void SessionMenu::askBeforeQuitting (MainComponent* mainComponent, std::function<void()> quit)
{
    // Open dialogs answer 0 (cancel) before the question is asked anew.
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();

    if (mainComponent != nullptr && mainComponent->engine.sessionManager.isDirty())
    {
        auto& menu = mainComponent->getSessionMenu();
        // The clean quit's question says that the audio stops; on stage this
        // one must say it too.
        auto message = TRANS ("This session has unsaved changes. Save before closing Zantoq Engineer Corvane?");
        if (mainComponent->engine.performanceMode.isLive())
            message << "\n" << TRANS ("Live Mode is on: all audio processing will stop.");
        Alerts::askBeforeLoss (juce::MessageBoxIconType::QuestionIcon, TRANS ("Save changes before quitting?"), message,
                               { TRANS ("Save"), TRANS ("Don't save"), TRANS ("Cancel") },
                               menu.whileOwnerExists ([quit = std::move (quit)] (SessionMenu& m, int result)
                               { m.handleSaveBeforeQuitResult (result, quit); }));
        return;
    }

    Alerts::askBeforeLoss (juce::MessageBoxIconType::WarningIcon, TRANS ("Zantoq Engineer Corvane - Quit application?"),
                           TRANS ("Are you sure you want to close Zantoq Engineer Corvane?\nAll audio processing will stop."),
                           { TRANS ("Quit"), TRANS ("Cancel") },
                           [quit = std::move (quit)] (int result)
                           {
                               if (result == 1 && quit)
                                   quit();
                           });
}

void SessionMenu::handleSaveBeforeQuitResult (int result, const std::function<void()>& quit)
{
    if (result == 1)
    {
        // Without a file the user names the session first and quits again
        // afterwards. With one, the program quits only once the session is
        // written: a refused or failed save says why and keeps it running.
        if (! sessions().hasSessionFile())
            promptSaveSessionAs();
        else if (saveAndReport() && quit)
            quit();
    }
    else if (result == 2 && quit)
    {
        quit();
    }
}
} // namespace zq
