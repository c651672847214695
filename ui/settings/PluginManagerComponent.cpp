/*
 * Builds the plug-in manager panel: a search and ordering row, three bucket lists with their move
 * buttons, scan progress and log, maintenance buttons and options. refreshLists is the one path
 * that fills the lists: it splits the scan manager's known plug-ins into catalogue, My list and
 * blacklist, then filters and sorts each, and it runs again after every search edit, order change,
 * move, dialog answer and scan end. Scans are followed by setting followingScan and polling on a
 * timer until scanFinished runs, either from the scan's own callback or from the timer noticing
 * the end. The readOnly flag gates moves, buttons and dialog answers.
 */
#include "ui/settings/PluginManagerComponent.h"

#include "engine/PerformanceMode.h"
#include "scanning/PluginSearchMatch.h"
#include "services/Alerts.h"
#include "services/DisplayList.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredNumber.h"
#include "ui/settings/SettingsLabelStyle.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>

namespace zq
{
namespace
{
constexpr juce::uint32 fieldBackground = 0xff10101a;
constexpr juce::uint32 lightGrey = 0xffd3d3d3;

// Maps the scan manager's phase number to the label's prefix; phases 1 and 2 end in ": " so
// showPhase can append the current file name, and any other number gives an empty prefix, leaving
// only the file name.
juce::String phaseText (int phase)
{
    switch (phase)
    {
        case 0: return TRANS ("Idle");
        case 1: return TRANS ("1/2 Scanning: ");
        case 2: return TRANS ("2/2 Measuring latency: ");
        default: return {};
    }
}

// The last path component of a file or bundle path, whichever separator it uses.
juce::String lastPathComponent (const juce::String& path)
{
    // An empty path returns an empty name straight away.
    if (path.isEmpty())
        return {};
    // Trailing separators are trimmed first so a bundle folder path still yields its own name:
    // "C:\Plugins\Reverb.vst3\" trims to "C:\Plugins\Reverb.vst3", has no "/" and so passes whole
    // through the first split, then the "\" split leaves "Reverb.vst3".
    const auto trimmed = path.trimCharactersAtEnd ("/\\");
    return trimmed.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false);
}

// Buttons given an empty tooltip get none set; each one is added as a visible child of the parent.
void setUpButton (juce::Component& parent, juce::TextButton& button, const juce::String& text,
                  const juce::String& tooltip, std::function<void()> onClick)
{
    button.setButtonText (text);
    if (tooltip.isNotEmpty())
        button.setTooltip (tooltip);
    button.onClick = std::move (onClick);
    parent.addAndMakeVisible (button);
}
} // namespace

PluginManagerComponent::PluginManagerComponent (PluginScanManager& manager) : scanManager (manager)
{
    // Every child must exist before refreshLists fills the lists and headers and before the log
    // view is loaded.
    createSearchAndLists();
    createMoveButtons();
    createScanArea();
    createMaintenanceButtons();
    createOptions();

    refreshLists();
    updateLogView();

    // A scan may already be running (the built-in folder's check at start-up,
    // or one started from a window that was closed since): follow it to its
    // end instead of claiming to be idle.
    if (scanManager.isScanning())
        enterScanningState();

    // Sizing last means the first layout pass places children that all exist.
    setSize (1040, 760);
}

PluginManagerComponent::~PluginManagerComponent()
{
    stopTimer();
}

void PluginManagerComponent::createSearchAndLists()
{
    statusLabel.setText (TRANS ("Plugin Manager"), juce::dontSendNotification);
    applySettingsLabelStyle (statusLabel, SettingsLabelStyle::SubHeading);
    addAndMakeVisible (statusLabel);

    searchCaption.setText (TRANS ("Search:"), juce::dontSendNotification);
    applySettingsLabelStyle (searchCaption, SettingsLabelStyle::Detail);
    addAndMakeVisible (searchCaption);

    searchBox.setMultiLine (false);
    searchBox.setFont (juce::Font (14.0f, juce::Font::plain));
    searchBox.setColour (juce::TextEditor::backgroundColourId, juce::Colour (fieldBackground));
    searchBox.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    searchBox.setTextToShowWhenEmpty (TRANS ("filter all three lists by name, manufacturer or category..."),
                                      juce::Colour (0xff555555));
    // Every keystroke rebuilds all three lists from the scan manager's records.
    searchBox.onTextChange = [this] { refreshLists(); };
    // Escape empties the filter and shows the full lists again.
    searchBox.onEscapeKey = [this] {
        searchBox.clear();
        refreshLists();
    };
    addAndMakeVisible (searchBox);

    orderCaption.setText (TRANS ("Order by:"), juce::dontSendNotification);
    applySettingsLabelStyle (orderCaption, SettingsLabelStyle::Detail);
    orderCaption.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (orderCaption);

    orderCombo.addItem (TRANS ("Name"), 1);
    orderCombo.addItem (TRANS ("Manufacturer"), 2);
    orderCombo.addItem (TRANS ("Latency"), 3);
    orderCombo.setSelectedId (1, juce::dontSendNotification);
    orderCombo.onChange = [this] {
        const int id = orderCombo.getSelectedId();
        // Combo id 2 selects manufacturer order, 3 latency order, and any other id, including 1,
        // name order.
        order = id == 2 ? byManufacturer : id == 3 ? byLatency : byName;
        refreshLists();
    };
    addAndMakeVisible (orderCombo);

    directionButton.setButtonText (TRANS ("Asc"));
    directionButton.setTooltip (TRANS ("Toggle ascending / descending order."));
    directionButton.onClick = [this] {
        // The direction flips only the sorted views; while a search query is set,
        // filterAndSortPlugins uses search ranking and ignores both order and direction.
        ascending = ! ascending;
        directionButton.setButtonText (ascending ? TRANS ("Asc") : TRANS ("Desc"));
        refreshLists();
    };
    addAndMakeVisible (directionButton);

    for (auto& header : headers)
    {
        applySettingsLabelStyle (header, SettingsLabelStyle::ListHeading);
        addAndMakeVisible (header);
    }

    // The enum values 0 to 2 double as indices, so lists[kind], headers[kind] and the split arrays
    // in refreshLists all refer to the same bucket.
    for (int kind = PluginBucketList::AllPlugins; kind <= PluginBucketList::Blacklist; ++kind)
    {
        lists[(size_t) kind] = std::make_unique<PluginBucketList> (*this, (PluginBucketList::Kind) kind);
        addAndMakeVisible (*lists[(size_t) kind]);
    }
}

void PluginManagerComponent::createMoveButtons()
{
    // Each move button fixes its source list and target; the record flags each target sets are
    // decided in applyMove.
    setUpButton (*this, addButton, TRANS ("Add to My list >"),
                 TRANS ("Move the selected plugins from the catalogue into My list (the set you load from)."),
                 [this] { moveSelected (PluginBucketList::AllPlugins, ToMyList); });
    setUpButton (*this, blacklistFromCatalogueButton, TRANS ("Blacklist >"),
                 TRANS ("Ban the selected plugins: excluded from My list, scans and latency probing."),
                 [this] { moveSelected (PluginBucketList::AllPlugins, ToBlacklist); });
    setUpButton (*this, blacklistFromMyListButton, TRANS ("Blacklist >"),
                 TRANS ("Ban the selected plugins from everything."),
                 [this] { moveSelected (PluginBucketList::MyList, ToBlacklist); });
    setUpButton (*this, removeButton, TRANS ("< Remove"),
                 TRANS ("Take the selected plugins out of My list (they stay in the catalogue)."),
                 [this] { moveSelected (PluginBucketList::MyList, ToCatalogue); });
    setUpButton (*this, restoreButton, TRANS ("< Restore"),
                 TRANS ("Un-blacklist the selected plugins back into the catalogue (not into My list)."),
                 [this] { moveSelected (PluginBucketList::Blacklist, ToCatalogue); });
}

void PluginManagerComponent::createScanArea()
{
    // The log is a read-only, caret-less view; updateLogView replaces its whole text.
    logView.setMultiLine (true, false);
    logView.setReadOnly (true);
    logView.setScrollbarsShown (true);
    logView.setCaretVisible (false);
    logView.setFont (juce::Font (15.0f, juce::Font::plain));
    logView.setColour (juce::TextEditor::backgroundColourId, juce::Colour (fieldBackground));
    logView.setColour (juce::TextEditor::textColourId, juce::Colour (lightGrey));
    addAndMakeVisible (logView);

    phaseLabel.setText (TRANS ("Idle"), juce::dontSendNotification);
    applySettingsLabelStyle (phaseLabel, SettingsLabelStyle::Detail);
    addAndMakeVisible (phaseLabel);

    progressBar.setPercentageDisplay (true);
    addAndMakeVisible (progressBar);
}

void PluginManagerComponent::createMaintenanceButtons()
{
    // Both scan buttons share startScan and differ only in its onlyNew flag.
    setUpButton (*this, scanNowButton, TRANS ("Scan now"), {}, [this] { startScan (false); });
    setUpButton (*this, scanOnlyNewButton, TRANS ("Scan only new"),
                 TRANS ("Scan only files we haven't seen yet - skips every plugin that's already in the list (or "
                        "blacklisted). Fast when you've just installed a couple of plugins."),
                 [this] { startScan (true); });
    setUpButton (*this, removeMissingButton, TRANS ("Remove missing"), {}, [this] { removeMissingClicked(); });
    setUpButton (*this, clearBlacklistButton, TRANS ("Clear blacklist"),
                 TRANS ("Empty the blacklist so plugins that failed before (timeouts, crashes) can be retried on the "
                        "next scan. Useful for Waves WaveShell."),
                 [this] { clearBlacklistClicked(); });
    setUpButton (*this, diagnoseButton, TRANS ("Diagnose"),
                 TRANS ("Dump a full report into the log: folders, files on disk, blacklist, known plugins. Use it to "
                        "figure out why a specific plugin doesn't show up."),
                 [this] { diagnoseClicked(); });
    setUpButton (*this, closeButton, TRANS ("Close"), {}, [this] { closeClicked(); });
}

void PluginManagerComponent::createOptions()
{
    latencyProbeToggle.setButtonText (TRANS ("Measure latency after scan (slow, can crash with some plugins)"));
    latencyProbeToggle.setTooltip (
        TRANS ("If enabled, each plugin is instantiated in-process after the scan to read its latency. Off by default "
               "because some shells (Waves, etc.) can crash the host in ways we cannot intercept. Latency is measured "
               "live the first time you load a plugin, so leaving this off has no functional cost."));
    // The toggle starts from the scan manager's current setting and each click writes straight
    // back to it.
    latencyProbeToggle.setToggleState (scanManager.isLatencyProbeEnabled(), juce::dontSendNotification);
    latencyProbeToggle.onClick = [this] { scanManager.setLatencyProbeEnabled (latencyProbeToggle.getToggleState()); };
    addAndMakeVisible (latencyProbeToggle);

    displayCaption.setText (TRANS ("Plugin windows"), juce::dontSendNotification);
    applySettingsLabelStyle (displayCaption, SettingsLabelStyle::SubHeading);
    // Added hidden: the display section appears only after attachDisplaySettings receives a
    // settings store.
    addChildComponent (displayCaption);

    secondaryDisplayToggle.setButtonText (TRANS ("Open plugin windows on the secondary display"));
    addChildComponent (secondaryDisplayToggle);
}

//==============================================================================
void PluginManagerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void PluginManagerComponent::resized()
{
    // The layout carves the top rows first, then strips from the bottom upwards (buttons, latency
    // option, display section, log, progress); whatever is left in the middle goes to the lists.
    auto area = getLocalBounds().reduced (10);

    statusLabel.setBounds (area.removeFromTop (28));
    area.removeFromTop (6);

    auto searchRow = area.removeFromTop (32);
    searchCaption.setBounds (searchRow.removeFromLeft (70));
    searchRow.removeFromLeft (6);
    directionButton.setBounds (searchRow.removeFromRight (60));
    searchRow.removeFromRight (6);
    orderCombo.setBounds (searchRow.removeFromRight (150));
    searchRow.removeFromRight (6);
    orderCaption.setBounds (searchRow.removeFromRight (70));
    searchRow.removeFromRight (12);
    searchBox.setBounds (searchRow);
    area.removeFromTop (6);

    // Takes the area by reference and removes its 44-pixel strip from the bottom of it.
    layoutBottomRow (area);

    auto latencyStrip = area.removeFromBottom (28).reduced (4, 0);
    latencyProbeToggle.setBounds (latencyStrip.removeFromTop (22));

    // The display section takes space only while visible, which is why attachDisplaySettings calls
    // resized after showing or hiding it.
    if (secondaryDisplayToggle.isVisible())
    {
        auto section = area.removeFromBottom (58).reduced (4, 0);
        displayCaption.setBounds (section.removeFromTop (20));
        section.removeFromTop (4);
        secondaryDisplayToggle.setBounds (section.removeFromTop (28));
    }

    logView.setBounds (area.removeFromBottom (110));
    area.removeFromBottom (4);

    auto progressRow = area.removeFromBottom (22);
    phaseLabel.setBounds (progressRow.removeFromLeft (260));
    progressRow.removeFromLeft (8);
    progressBar.setBounds (progressRow);
    area.removeFromBottom (6);

    layoutLists (area);
    // Refreshing the log after its bounds change keeps the newest lines in view.
    updateLogView();
}

void PluginManagerComponent::layoutBottomRow (juce::Rectangle<int>& area)
{
    // A 44-pixel strip: a 6-pixel gap on top, then 38 pixels of buttons.
    auto row = area.removeFromBottom (44);
    row.removeFromTop (6);
    row = row.removeFromTop (38);

    // The close button's room is reserved only while it is visible; hideCloseButton lays out again
    // so the rest move right.
    if (closeButton.isVisible())
    {
        closeButton.setBounds (row.removeFromRight (70));
        row.removeFromRight (6);
    }
    const int height = row.getHeight();
    // Buttons are placed from the right edge leftwards, so on screen they read Scan now, Scan only
    // new, Remove missing, Clear blacklist, Diagnose, then Close.
    diagnoseButton.setBounds (row.removeFromRight (TextFit::buttonWidth (diagnoseButton, height, 80)));
    row.removeFromRight (4);
    clearBlacklistButton.setBounds (row.removeFromRight (TextFit::buttonWidth (clearBlacklistButton, height, 100)));
    row.removeFromRight (6);
    removeMissingButton.setBounds (row.removeFromRight (TextFit::buttonWidth (removeMissingButton, height, 100)));
    row.removeFromRight (6);
    scanOnlyNewButton.setBounds (row.removeFromRight (TextFit::buttonWidth (scanOnlyNewButton, height, 90)));
    row.removeFromRight (4);
    scanNowButton.setBounds (row.removeFromRight (TextFit::buttonWidth (scanNowButton, height, 80)));
}

void PluginManagerComponent::layoutLists (juce::Rectangle<int> area)
{
    auto headerRow = area.removeFromTop (22);
    area.removeFromTop (4);
    auto buttonRow = area.removeFromBottom (34);
    area.removeFromBottom (4);

    // Two 8-pixel gaps are taken off before dividing: width 1001 gives (1001 - 16) / 3 = 328 for
    // the first two columns, and the third takes the remaining 329. jmax stops a negative width
    // below 16 pixels.
    const int columnWidth = juce::jmax (0, (area.getWidth() - 16) / 3);
    // The first two columns get the fixed width; the third takes whatever remains of the row.
    auto column = [&] (juce::Rectangle<int>& row, int index) {
        return index < 2 ? row.removeFromLeft (columnWidth) : row;
    };

    for (int index = 0; index < 3; ++index)
    {
        headers[(size_t) index].setBounds (column (headerRow, index));
        lists[(size_t) index]->setBounds (column (area, index));
        auto buttons = column (buttonRow, index);
        // The first two columns hold two buttons each: with a 328-pixel column the left one is 328
        // / 2 - 2 = 162 wide, then a 4-pixel gap, and the right one takes the remaining 162.
        if (index == 0 || index == 1)
        {
            auto& left = index == 0 ? addButton : removeButton;
            auto& right = index == 0 ? blacklistFromCatalogueButton : blacklistFromMyListButton;
            left.setBounds (buttons.removeFromLeft (columnWidth / 2 - 2));
            buttons.removeFromLeft (4);
            right.setBounds (buttons);
        }
        else
        {
            restoreButton.setBounds (buttons);
        }

        // Gaps go only between columns, so none follows the third.
        if (index < 2)
        {
            headerRow.removeFromLeft (8);
            area.removeFromLeft (8);
            buttonRow.removeFromLeft (8);
        }
    }
}

//==============================================================================
void PluginManagerComponent::hideCloseButton()
{
    // Laying out again lets the bottom row reclaim the close button's room.
    closeButton.setVisible (false);
    resized();
}

void PluginManagerComponent::setReadOnly (bool shouldBeReadOnly)
{
    // Only updates enablement; the lists keep their contents.
    readOnly = shouldBeReadOnly;
    updateEnablement();
}

void PluginManagerComponent::updateEnablement()
{
    const bool editable = ! readOnly;
    // Every editing and maintenance button follows readOnly alone.
    for (auto* button : { &addButton, &blacklistFromCatalogueButton, &blacklistFromMyListButton, &removeButton,
                          &restoreButton, &removeMissingButton, &clearBlacklistButton, &diagnoseButton })
        button->setEnabled (editable);

    // The scan buttons are also off while a scan is being followed; startScan checks the scan
    // manager again anyway.
    scanNowButton.setEnabled (editable && ! followingScan);
    scanOnlyNewButton.setEnabled (editable && ! followingScan);
    latencyProbeToggle.setEnabled (editable);
    // The secondary display option needs at least two displays as well as edit rights.
    secondaryDisplayToggle.setEnabled (editable && DisplayList::all().size() >= 2);
}

//==============================================================================
// Scanning

void PluginManagerComponent::startScan (bool onlyNew)
{
    // A second request while any scan runs is ignored.
    if (scanManager.isScanning())
        return;

    // While Live Mode is locked no scan starts; the user gets the lock alert instead.
    if (scanManager.isLiveModeLocked())
    {
        PerformanceMode::showLockedAlert (TRANS ("Plugin scanning"));
        return;
    }

    // Entering the scanning state first starts the poll timer before the scan reports anything.
    enterScanningState();

    // The finish callback holds a safe pointer, so an end reported after this panel is deleted is
    // dropped instead of reaching a dead component.
    juce::Component::SafePointer<PluginManagerComponent> self (this);
    scanManager.startScan (
        PluginScanManager::getDefaultSearchPaths(),
        [self] (PluginScanManager::ScanProgress summary) {
            if (auto* alive = self.getComponent())
                alive->scanFinished (summary);
        },
        onlyNew);
}

void PluginManagerComponent::enterScanningState()
{
    // Shared by startScan and the constructor, so a scan started elsewhere is followed the same
    // way.
    followingScan = true;
    scanNowButton.setButtonText (TRANS ("Scanning..."));
    statusLabel.setText (TRANS ("Plugin Manager - scanning, please wait..."), juce::dontSendNotification);
    updateEnablement();
    startTimer (scanPollIntervalMs);
}

void PluginManagerComponent::timerCallback()
{
    // Each tick updates the phase label, the log and, if the catalogue's size changed, the lists.
    showPhase();
    updateLogView();
    refreshListsWhenCatalogueGrew();

    // A scan this component did not start reports its end to its own
    // starter only: notice the end here.
    if (followingScan && ! scanManager.isScanning())
        scanFinished (scanManager.getLastScanProgress());
}

void PluginManagerComponent::showPhase()
{
    // The manager's progress is clamped to 0..1 before it is stored.
    progress = juce::jlimit (0.0, 1.0, (double) scanManager.getProgress());
    const auto text = phaseText (scanManager.getPhase());
    const auto file = lastPathComponent (scanManager.getCurrentScanItem());
    const auto shown = text + file;
    // The label is only set when its text changes, so an unchanged phase does not repaint every
    // tick.
    if (phaseLabel.getText() != shown)
        phaseLabel.setText (shown, juce::dontSendNotification);
}

void PluginManagerComponent::refreshListsWhenCatalogueGrew()
{
    // Only a change in the number of known plug-ins triggers a rebuild, so lists grow during a
    // scan without a full refresh each tick; changes that keep the count show after scanFinished
    // refreshes.
    const int known = scanManager.getKnownPluginList().getNumTypes();
    if (known != lastKnownPluginCount)
    {
        lastKnownPluginCount = known;
        refreshLists();
    }
}

void PluginManagerComponent::scanFinished (const PluginScanManager::ScanProgress& summary)
{
    // Both the scan's callback and the timer can report the same end; the first call clears
    // followingScan and any later one returns here.
    if (! followingScan)
        return;

    followingScan = false;
    stopTimer();
    progress = 0.0;
    phaseLabel.setText (TRANS ("Idle"), juce::dontSendNotification);
    scanNowButton.setButtonText (TRANS ("Scan now"));
    updateEnablement();

    // Gives a summary such as "Plugin Manager - 120 plugins (3 new, 1 failed scan, 0 latencies
    // measured, 0 latency failures)", with a Live Mode note when the scan was stopped for it.
    statusLabel.setText (TRANS ("Plugin Manager") + " - " + juce::String (summary.knownTotal) + " " + TRANS ("plugins")
                             + " (" + juce::String (summary.newPlugins) + " " + TRANS ("new") + ", "
                             + juce::String (summary.failedScans) + " " + TRANS ("failed scan") + ", "
                             + juce::String (summary.latenciesMeasured) + " " + TRANS ("latencies measured") + ", "
                             + juce::String (summary.latencyFailures) + " " + TRANS ("latency failures") + ")"
                             + (summary.stoppedForLiveMode ? " - " + TRANS ("stopped when Live Mode began") : juce::String()),
                         juce::dontSendNotification);
    refreshLists();
    updateLogView();
}

void PluginManagerComponent::updateLogView()
{
    // The whole log is rebuilt from the manager's lines without sending a change notification.
    logView.setText (scanManager.getScanLog().joinIntoString ("\n"), false);
    // The editor scrolls only when the caret actually moves: from the top
    // to the end, so the newest lines show even when the caret was there.
    logView.setCaretPosition (0);
    logView.moveCaretToEnd();
}

//==============================================================================
// Maintenance

void PluginManagerComponent::setStatusDetail (const juce::String& detail)
{
    // All status messages share the "Plugin Manager - " prefix.
    statusLabel.setText (TRANS ("Plugin Manager") + " - " + detail, juce::dontSendNotification);
}

void PluginManagerComponent::removeMissingClicked()
{
    // The count returned by the manager is reported, then the lists drop the removed entries.
    const int removed = scanManager.removeMissingPlugins();
    setStatusDetail (juce::String (removed) + " " + TRANS ("missing plugin(s) removed"));
    refreshLists();
}

void PluginManagerComponent::clearBlacklistClicked()
{
    juce::Component::SafePointer<PluginManagerComponent> self (this);
    Alerts::ask (juce::MessageBoxIconType::QuestionIcon, TRANS ("Clear blacklist"),
                 // One text, so the translation table can carry it whole.
                 TRANS ("Clearing the blacklist lets the scanner retry plugins that previously failed (timeouts, "
                        "crashes). Useful after installing Waves or other big plugin shells.\n\nAfter clearing, "
                        "click 'Scan now' to re-scan."),
                 { TRANS ("Clear"), TRANS ("Cancel") },
                 [self] (int result) {
                     auto* alive = self.getComponent();
                     // Result 1 is the first button, "Clear"; read-only is checked again at answer
                     // time because it may have been set while the dialog was open.
                     if (alive == nullptr || result != 1 || alive->refuseAnswerWhileReadOnly())
                         return;
                     const int cleared = alive->scanManager.clearBlacklist();
                     alive->setStatusDetail (juce::String (cleared) + " " + TRANS ("blacklist entries cleared"));
                     alive->refreshLists();
                 });
}

// Returns true, after showing the lock alert, when an answer must be ignored; dialog callbacks
// call it last in their guard.
bool PluginManagerComponent::refuseAnswerWhileReadOnly() const
{
    if (! readOnly)
        return false;
    PerformanceMode::showLockedAlert (TRANS ("Changing the plugin lists"));
    return true;
}

void PluginManagerComponent::diagnoseClicked()
{
    // The dump goes into the scan log, so the view is reloaded to show it.
    scanManager.dumpDiagnostics();
    updateLogView();
    setStatusDetail (TRANS ("Diagnostic dump appended to the log below"));
}

void PluginManagerComponent::closeClicked()
{
    // Only closes when hosted inside a dialog window; elsewhere the click does nothing.
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState (0);
}

//==============================================================================
// Display settings

juce::PropertiesFile* PluginManagerComponent::openUserSettings() const
{
    // Null when no settings store is attached, so callers must check.
    return settingsStore != nullptr ? settingsStore->getUserSettings() : nullptr;
}

void PluginManagerComponent::attachDisplaySettings (juce::ApplicationProperties* settings,
                                                    std::function<void()> onChanged)
{
    // A null store hides the display section and leaves the toggle without a click handler.
    settingsStore = settings;
    onDisplaySettingsChanged = std::move (onChanged);

    if (settingsStore != nullptr)
    {
        if (auto* user = openUserSettings())
            secondaryDisplayToggle.setToggleState (user->getBoolValue (secondaryDisplayKey, false),
                                                   juce::dontSendNotification);
        // The hint is only added when fewer than two displays are present.
        if (DisplayList::all().size() < 2)
            secondaryDisplayToggle.setTooltip (TRANS ("Connect a second display to use this option."));
        secondaryDisplayToggle.onClick = [this] { secondaryDisplayToggled(); };
        displayCaption.setVisible (true);
        secondaryDisplayToggle.setVisible (true);
    }
    else
    {
        displayCaption.setVisible (false);
        secondaryDisplayToggle.setVisible (false);
    }
    // Enablement and layout are redone because the section's visibility may have changed.
    updateEnablement();
    resized();
}

void PluginManagerComponent::secondaryDisplayToggled()
{
    // The choice is stored and saved before the owner's callback runs, so the callback sees the
    // new value.
    if (auto* user = openUserSettings())
    {
        user->setValue (secondaryDisplayKey, secondaryDisplayToggle.getToggleState());
        SettingsFileWriter::saveIfNeeded (*user);
    }
    if (onDisplaySettingsChanged)
        onDisplaySettingsChanged();
}
//==============================================================================
// The plug-in manager's lists: what each shows, in which order, and the moves
// and small dialogs that change the catalogue records behind them.

const juce::String PluginManagerComponent::dragDescription { "zq.plugins" };

namespace
{
// Always ascending by name, ignoring case; used as the tie-breaker in every order regardless of
// direction.
bool nameBefore (const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    return a.name.compareIgnoreCase (b.name) < 0;
}

// Says whether a comes before b in the chosen order.
struct OrderComparator
{
    // The order, direction and the scan manager used for latency lookups.
    PluginManagerComponent::Order order;
    bool ascending;
    const PluginScanManager& scanManager;

    bool operator() (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        switch (order)
        {
            case PluginManagerComponent::byManufacturer: return byManufacturer (a, b);
            case PluginManagerComponent::byLatency: return byLatency (a, b);
            case PluginManagerComponent::byName: break;
        }
        // Name order, flipped when descending.
        const int c = a.name.compareIgnoreCase (b.name);
        return ascending ? c < 0 : c > 0;
    }

    // Plug-ins of one manufacturer stay in name order either way.
    bool byManufacturer (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        // Only the manufacturer comparison follows the direction; ties fall back to ascending
        // names.
        const int c = a.manufacturerName.compareIgnoreCase (b.manufacturerName);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return nameBefore (a, b);
    }

    // Plug-ins without a measured latency go last in both directions.
    bool byLatency (const juce::PluginDescription& a, const juce::PluginDescription& b) const
    {
        // A negative latency is treated as not measured.
        const int la = scanManager.getLatencySamples (a);
        const int lb = scanManager.getLatencySamples (b);
        const bool aMeasured = la >= 0, bMeasured = lb >= 0;
        // Example: a at 64 samples against unmeasured b gives true, so a sorts first in either
        // direction.
        if (aMeasured != bMeasured)
            return aMeasured;
        // Two unmeasured plug-ins, or two with the same latency, fall back to ascending names.
        if (! aMeasured || la == lb)
            return nameBefore (a, b);
        // Measured and different: 64 before 128 when ascending, 128 before 64 when descending.
        return ascending ? la < lb : la > lb;
    }
};

// Pairs a description with its search match so ranking can use the match without recomputing it.
struct PluginSearchEntry
{
    juce::PluginDescription description;
    PluginSearchMatch match;
};

juce::Array<juce::PluginDescription> searchOrdered (const juce::Array<juce::PluginDescription>& types,
                                                    const juce::String& query)
{
    std::vector<PluginSearchEntry> entries;
    for (const auto& type : types)
    {
        // Plug-ins that do not match the query are left out of the result.
        const auto match = matchPluginSearchQuery (type, query);
        if (match.matched)
            entries.push_back ({ type, match });
    }

    // Ranking is by match tier, then by match position, then by name: two matches of one tier at
    // positions 0 and 3 put the position 0 one first.
    std::sort (entries.begin(), entries.end(), [] (const PluginSearchEntry& a, const PluginSearchEntry& b) {
        if (a.match.tier != b.match.tier)
            return a.match.tier < b.match.tier;
        if (a.match.position != b.match.position)
            return a.match.position < b.match.position;
        return nameBefore (a.description, b.description);
    });

    juce::Array<juce::PluginDescription> ordered;
    for (const auto& entry : entries)
        ordered.add (entry.description);
    return ordered;
}
} // namespace

// A non-empty query returns search ranking and ignores order and direction; otherwise the input is
// sorted with OrderComparator.
juce::Array<juce::PluginDescription>
    PluginManagerComponent::filterAndSortPlugins (const juce::Array<juce::PluginDescription>& types,
                                                  const juce::String& query, Order order, bool ascending,
                                                  const PluginScanManager& scanManager)
{
    if (query.isNotEmpty())
        return searchOrdered (types, query);

    auto ordered = types;
    // Lists of zero or one entry are returned unsorted.
    if (ordered.size() >= 2)
        std::sort (ordered.begin(), ordered.end(), OrderComparator { order, ascending, scanManager });
    return ordered;
}

void PluginManagerComponent::refreshLists()
{
    // The query is trimmed, so a box holding only spaces counts as no search.
    const auto query = searchBox.getText().trim();

    std::array<juce::Array<juce::PluginDescription>, 3> split;
    // Every known plug-in goes into the catalogue; a user-blacklisted one also goes into the
    // blacklist, and otherwise one that is not excluded also goes into My list, so an excluded,
    // non-blacklisted one shows only in the catalogue.
    for (const auto& type : scanManager.getKnownPluginList().getTypes())
    {
        split[PluginBucketList::AllPlugins].add (type);
        if (scanManager.isUserBlacklisted (type))
            split[PluginBucketList::Blacklist].add (type);
        else if (! scanManager.isExcluded (type))
            split[PluginBucketList::MyList].add (type);
    }

    // Header texts are translated when used, so each refresh follows the current language.
    static const char* const headerTexts[] = { "All plugins", "My list", "Blacklist" };
    for (size_t kind = 0; kind < lists.size(); ++kind)
    {
        lists[kind]->setPlugins (filterAndSortPlugins (split[kind], query, order, ascending, scanManager));
        // The count is the list's row count after filtering, so it shows matches, not all
        // plug-ins.
        headers[kind].setText (juce::translate (headerTexts[kind]) + " (" + juce::String (lists[kind]->getNumRows())
                                   + ")",
                               juce::dontSendNotification);
    }

    // The move buttons are re-enabled here from readOnly alone.
    for (auto* button : { &addButton, &blacklistFromCatalogueButton, &blacklistFromMyListButton, &removeButton,
                          &restoreButton })
        button->setEnabled (! readOnly);
}

//==============================================================================
// Moves

void PluginManagerComponent::applyMove (const juce::PluginDescription& description, MoveTarget target)
{
    // The two record flags define the buckets: My list clears both, catalogue sets excluded only,
    // blacklist sets both, matching how refreshLists splits them.
    switch (target)
    {
        case ToMyList:
            scanManager.setUserBlacklisted (description, false);
            scanManager.setExcluded (description, false);
            break;
        case ToCatalogue:
            scanManager.setUserBlacklisted (description, false);
            scanManager.setExcluded (description, true);
            break;
        case ToBlacklist:
            // Already banned: keep the reason the user gave (a drag or a
            // mixed selection can carry such rows onto the blacklist again).
            if (scanManager.isUserBlacklisted (description))
                break;
            // Excluded is set first, then the ban, so a newly blacklisted plug-in also leaves My
            // list.
            scanManager.setExcluded (description, true);
            scanManager.setUserBlacklisted (description, true);
            break;
    }
}

void PluginManagerComponent::movePlugins (const juce::Array<juce::PluginDescription>& descriptions, MoveTarget target)
{
    // Does nothing while read-only or for an empty selection.
    if (readOnly || descriptions.isEmpty())
        return;

    {
        // The inner scope ends the batch before refreshLists reads the records back.
        PluginScanManager::ScopedSaveBatch batch (scanManager);
        for (const auto& description : descriptions)
            applyMove (description, target);
    }
    refreshLists();
}

void PluginManagerComponent::moveSelected (PluginBucketList::Kind sourceKind, MoveTarget target)
{
    // Moves the rows selected in the named source list.
    movePlugins (list (sourceKind).getSelectedPlugins(), target);
}

//==============================================================================
// Dialogs

double PluginManagerComponent::parseTimeBypassSeconds (const juce::String& text)
{
    // Empty or unparsable text gives 0, meaning off, and the value is clamped to
    // 0..maximumTimeBypassSeconds, so a negative value read becomes 0.
    return juce::jlimit (0.0, maximumTimeBypassSeconds, StoredNumber::read (text).value_or (0.0));
}

void PluginManagerComponent::showTimeBypassDialog (const juce::PluginDescription& description)
{
    // Read-only panels open no dialog.
    if (readOnly)
        return;

    const double seconds = scanManager.getTimeBypassSeconds (description);

    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = TRANS ("Time Bypass");
    request.message = TRANS ("Seconds the channel stays on the DRY signal after loading this plugin (it "
                             "processes/warms up meanwhile), then switches to the plugin. 0 = off.");
    // A set value is shown with one decimal, 6 as "6.0"; 0 leaves the field empty so its example
    // hint shows.
    request.fields.push_back ({ "sec", seconds > 0.0 ? juce::String (seconds, 1) : juce::String(), TRANS ("e.g. 6") });
    request.buttons = { TRANS ("Save"), TRANS ("Cancel") };

    juce::Component::SafePointer<PluginManagerComponent> self (this);
    // The description is captured by value, so the answer applies to the plug-in chosen when the
    // dialog opened.
    request.onResult = [self, description] (int result, const juce::StringArray& texts) {
        auto* alive = self.getComponent();
        if (alive == nullptr || result != 1 || alive->refuseAnswerWhileReadOnly())
            return;
        // texts[0] is the single "sec" field.
        alive->scanManager.setTimeBypassSeconds (description, parseTimeBypassSeconds (texts[0]));
        alive->refreshLists();
    };
    Alerts::askForText (std::move (request));
}

void PluginManagerComponent::showBlacklistReasonDialog (const juce::PluginDescription& description)
{
    // Only a user-blacklisted plug-in has a reason to edit.
    if (readOnly || ! scanManager.isUserBlacklisted (description))
        return;

    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = TRANS ("Reason for blacklist");
    request.message = TRANS ("Why is this plugin in the blacklist?");
    // The field starts with the stored reason so editing keeps it unless changed.
    request.fields.push_back ({ "reason", scanManager.getUserBlacklistReason (description),
                                TRANS ("Examples: requires licence, high latency, VSTi not used") });
    request.buttons = { TRANS ("Save"), TRANS ("Cancel") };

    juce::Component::SafePointer<PluginManagerComponent> self (this);
    request.onResult = [self, description] (int result, const juce::StringArray& texts) {
        auto* alive = self.getComponent();
        if (alive == nullptr || result != 1 || alive->refuseAnswerWhileReadOnly())
            return;
        // Keeps the plug-in blacklisted and stores the new reason with it.
        alive->scanManager.setUserBlacklistedWithReason (description, true, texts[0]);
        alive->refreshLists();
    };
    Alerts::askForText (std::move (request));
}
} // namespace zq
