#pragma once

#include "scanning/PluginScanManager.h"
#include "ui/settings/PluginBucketList.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

namespace zq
{
// The user's view of the plug-in catalogue: the three lists side by side
// with a search box and an ordering choice, the buttons that move plug-ins
// between them, scanning with its progress and log, the maintenance buttons
// (remove missing files, clear the failed-scan list, the diagnostic report),
// the latency-probe option and, when a settings store is attached, the
// secondary-display option for plug-in windows.
//
// It follows any scan of the scan manager, also one that was already running
// when it opened. Read-only (Live Mode) refuses every change of the catalogue
// records while searching and reading stay usable. Message thread only.
class PluginManagerComponent : public juce::Component,
                               public juce::DragAndDropContainer,
                               private juce::Timer
{
public:
    enum MoveTarget
    {
        ToMyList = 0,
        ToCatalogue = 1,
        ToBlacklist = 2
    };

    enum Order
    {
        byName = 0,
        byManufacturer = 1,
        byLatency = 2
    };

    // What a list hands to a drag of its rows and accepts on a drop.
    static const juce::String dragDescription;

    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;
    static constexpr int scanPollIntervalMs = 100;
    static constexpr double maximumTimeBypassSeconds = 60.0;
    static constexpr const char* secondaryDisplayKey = "pluginsOnSecondaryDisplay";

    explicit PluginManagerComponent (PluginScanManager& scanManager);
    ~PluginManagerComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void hideCloseButton();
    void attachDisplaySettings (juce::ApplicationProperties* settings, std::function<void()> onDisplaySettingsChanged);

    // Live Mode locks the manager; the settings window lifts the lock again
    // when the mode goes back to Config.
    void setReadOnly (bool shouldBeReadOnly);
    bool isReadOnly() const noexcept { return readOnly; }

    PluginScanManager& getScanManager() noexcept { return scanManager; }
    bool isFollowingScan() const noexcept { return followingScan; }

    void startScan (bool onlyNew);
    void updateLogView();

    // Rebuilds the three lists from the catalogue, the search and the order.
    void refreshLists();

    // With a query (trimmed, not empty): the matching types, best match
    // first. Without one: every type in the chosen order.
    static juce::Array<juce::PluginDescription> filterAndSortPlugins (const juce::Array<juce::PluginDescription>& types,
                                                                      const juce::String& query, Order order,
                                                                      bool ascending,
                                                                      const PluginScanManager& scanManager);

    // One batch of moves, saved once; nothing while read-only.
    void movePlugins (const juce::Array<juce::PluginDescription>& descriptions, MoveTarget target);
    void moveSelected (PluginBucketList::Kind sourceKind, MoveTarget target);

    void showTimeBypassDialog (const juce::PluginDescription& description);
    void showBlacklistReasonDialog (const juce::PluginDescription& description);

    // The seconds a Time Bypass text stands for: a decimal number (0 when it
    // holds none) clamped to 0..60.
    static double parseTimeBypassSeconds (const juce::String& text);

    PluginBucketList& list (PluginBucketList::Kind kind) { return *lists[(size_t) kind]; }

    void removeMissingClicked();
    void clearBlacklistClicked();
    void diagnoseClicked();
    void closeClicked();
    void secondaryDisplayToggled();

    // Members in the order they are built. The lists and the tests reach them.
    juce::Array<juce::PluginDescription> dragPayload;
    PluginBucketList::Kind dragSourceKind = PluginBucketList::AllPlugins;

    juce::Label statusLabel;
    juce::Label searchCaption;
    juce::TextEditor searchBox;
    juce::Label orderCaption;
    juce::ComboBox orderCombo;
    juce::TextButton directionButton;
    Order order = byName;
    bool ascending = true;
    std::array<juce::Label, 3> headers;
    std::array<std::unique_ptr<PluginBucketList>, 3> lists;
    juce::TextButton addButton, blacklistFromCatalogueButton, blacklistFromMyListButton, removeButton, restoreButton;
    juce::TextEditor logView;
    juce::Label phaseLabel;
    double progress = 0.0;
    juce::ProgressBar progressBar { progress };
    juce::TextButton scanNowButton, scanOnlyNewButton, removeMissingButton, clearBlacklistButton, diagnoseButton,
        closeButton;
    juce::ToggleButton latencyProbeToggle;
    juce::Label displayCaption;
    juce::ToggleButton secondaryDisplayToggle;

private:
    void timerCallback() override;

    void createSearchAndLists();
    void createMoveButtons();
    void createScanArea();
    void createMaintenanceButtons();
    void createOptions();
    void layoutBottomRow (juce::Rectangle<int>& area);
    void layoutLists (juce::Rectangle<int> area);

    void enterScanningState();
    void scanFinished (const PluginScanManager::ScanProgress& summary);
    void showPhase();
    void refreshListsWhenCatalogueGrew();
    void updateEnablement();
    void setStatusDetail (const juce::String& detail);
    // For an answer that arrives after Live Mode made the lists read-only:
    // says so and answers true.
    bool refuseAnswerWhileReadOnly() const;
    void applyMove (const juce::PluginDescription& description, MoveTarget target);
    juce::PropertiesFile* openUserSettings() const;

    PluginScanManager& scanManager;
    juce::ApplicationProperties* settingsStore = nullptr;
    std::function<void()> onDisplaySettingsChanged;
    int lastKnownPluginCount = -1;
    bool readOnly = false;
    bool followingScan = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManagerComponent)
};
} // namespace zq
