#pragma once

#include "ui/settings/BlockTimingSparkline.h"
#include "ui/settings/DiagnosticsBenchmark.h"
#include "ui/settings/DiagnosticsReadoutText.h"
#include "ui/toolbar/DropoutCounter.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <vector>

namespace zq
{
class RackEngine;

// The "Diagnostics" page of the settings window: what the audio engine is
// doing right now (device, load, xruns, deadline misses, timing percentiles,
// the heaviest plug-ins, one line per channel and per worker, the block-time
// graph), the test signal and click detection, the 60-second benchmark and
// the CSV export, and the performance tuning of the real-time engine.
//
// Nothing here is saved: the tuning lasts until the program exits, and the
// test signal, click detection and a running benchmark end with the page.
// In Live Mode the test signal is locked off: the rack plays its inputs.
// Message thread only; the engine fields it writes are single words the
// real-time threads read once per block or per wake-up.
class DiagnosticsTab : public juce::Component,
                       private juce::Timer,
                       private juce::ChangeListener
{
public:
    static constexpr int timerIntervalMs = 250;
    static constexpr juce::uint32 backgroundColour = 0xff1e1e2e;

    DiagnosticsTab (juce::AudioDeviceManager& deviceManager, RackEngine& rackEngine);
    ~DiagnosticsTab() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // Recomputes every readout; a readout whose text did not change is left
    // alone, and the page lays itself out again only when the channel or
    // worker text gained or lost lines.
    void refresh();

    static int countTextLines (const juce::Label& label);

    // The message thread's mask for the "Keep UI off audio cores" choice:
    // the process's processors without the audio cores, or all of them; none
    // (leave the thread as it is) when fewer than two would remain.
    static std::optional<juce::uint64> messageThreadMaskFor (bool keepOffAudioCores, juce::uint64 processMask,
                                                             juce::uint64 audioCoreMask);

    // Control handlers (the controls' callbacks call these).
    void testSignalChanged();
    void clickDetectToggled();
    void lptToggled();
    void keepUiOffAudioCoresToggled();
    void workerSpinChanged();
    void workerLoadCapChanged();
    void openLogFolderClicked();
    void resetXrunClicked();
    // Counts the device's new xruns; false when it reports none (or there is
    // no device).
    bool readXruns (juce::AudioIODevice* device);
    void resetCpuPeaksClicked();

    static int workerSpinIdFor (int spinCount);
    static int spinCountForId (int id);
    static int loadCapIdFor (int firstWorkerCap);
    static int loadCapForId (int id);

    juce::AudioDeviceManager& deviceManager;
    RackEngine& rackEngine;

    juce::Viewport viewport;
    juce::Component content;
    juce::Label titleLabel, deviceLabel, audioThreadLabel, xrunLabel, buildLabel;
    // How much memory is locked in RAM and why not more.
    juce::Label memoryLockLabel;
    juce::String lastMemoryLockText;
    juce::Label channelsHeading, channelsLabel, deadlineNoteLabel;
    juce::Label workersHeading, workersLabel;
    juce::Label timingHeading, timingLabel;
    BlockTimingSparkline sparkline;
    juce::Label topPluginsHeading, topPluginsLabel;
    juce::TextButton openLogFolderButton { TRANS ("Open log folder") };
    juce::TextButton resetXrunButton { TRANS ("Reset xrun counter") };
    juce::TextButton resetCpuPeaksButton { TRANS ("Reset CPU peaks") };
    juce::Label overDeadlineLabel;
    juce::Label benchmarkStatusLabel;
    juce::TextButton exportButton { TRANS ("Export report (CSV)") };
    juce::TextButton benchmarkButton { "Benchmark 60s" };
    juce::Label testSignalLabel;
    juce::ComboBox testSignalCombo;
    juce::ToggleButton clickDetectToggle { TRANS ("Click detect") };
    DiagnosticsBenchmark benchmark;
    juce::String lastStatusText;
    juce::Label tuningHeading;
    juce::ToggleButton lptToggle { TRANS ("LPT scheduling") };
    juce::ToggleButton keepUiOffAudioCoresToggle { TRANS ("Keep UI off audio cores") };
    juce::Label workerSpinLabel;
    juce::ComboBox workerSpinCombo;
    juce::Label workerLoadCapLabel;
    juce::ComboBox workerLoadCapCombo;
    // The driver's xruns counted since this page was made, or since "Reset
    // xrun counter": the toolbar's DROPS counts from the program's start,
    // so the line says which it is. The first reading is the base, and a
    // device that starts counting again adds on rather than going back.
    DropoutCounter xruns;
    bool xrunBaseTaken = false;
    bool xrunsReset = false;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    // The test signal's choice follows the mode: offered in Config Mode,
    // off and greyed out in Live Mode.
    void followPerformanceMode();
    bool isLive() const;

    using Readout = DiagnosticsReadoutText::Readout;

    void createReadouts();
    void createControls();
    void createTuningControls();
    void showBenchmarkState();
    void writeIfChanged (juce::Label& label, juce::String& lastText, const juce::String& text);
    void writeIfChanged (juce::Label& label, juce::String& lastText, const Readout& readout);
    juce::String buildChannelsText (double budgetMs) const;
    juce::String buildWorkersText();
    Readout buildTopPluginsText() const;
    void setStatus (const juce::String& text);

    juce::String lastDeviceText, lastAudioThreadText, lastXrunText, lastOverDeadlineText, lastTimingText,
        lastTopPluginsText, lastChannelsText, lastWorkersText;
    std::vector<juce::int64> previousWorkerBusyTicks;
    juce::int64 previousWorkerSampleTicks = 0;
    int channelsLineCount = -1, workersLineCount = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DiagnosticsTab)
};
} // namespace zq
