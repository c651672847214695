/*
 * Builds and drives the diagnostics page: a scrolling column of readouts refreshed by a timer, the
 * benchmark controls, and controls that change the engine's tuning directly. The constructor
 * creates labels and controls, connects the DiagnosticsBenchmark's callbacks to the page, listens
 * to the performance mode and starts the timer. Each tick advances the benchmark even while
 * hidden; when the page is showing and the window is not quiet it renews the engine's timing
 * request stamps and calls refresh. refresh rebuilds every text through DiagnosticsReadoutText and
 * touches a label only when its text changed, laying the page out again when the channel or worker
 * line count changes. The destructor turns off the collection, test signal and click detection the
 * page may have switched on.
 */
#include "ui/settings/DiagnosticsTab.h"

#include "services/BuildInfo.h"
#include "services/Clock.h"
#include "services/WindowActivity.h"
#include "engine/ChannelGraph.h"
#include "engine/CpuTopology.h"
#include "engine/MemoryLocking.h"
#include "engine/PerformanceMode.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/WorkerPool.h"
#include "platform/ProcessAffinity.h"
#include "platform/ThreadControl.h"
#include "ui/settings/HelpMenu.h"
#include "ui/settings/SettingsLabelStyle.h"
#include "ui/widgets/TextFit.h"

#include <bitset>
#include <limits>

namespace zq
{
namespace
{
// Worker spin combo ids 1 to 4 pick these counts by id minus one; workerSpinIdFor maps a count
// back to an id.
constexpr int spinCounts[] = { 0, 500, 2000, 5000 };
// Load cap combo ids 1 to 3 pick these caps by id minus one; id 1 is uncapped.
constexpr int loadCaps[] = { WorkerPool::unlimitedTasksPerClaim, 1, 2 };
constexpr juce::uint32 greyTextColour = 0xff808080;

// Sets the text without notification and adds the label to the given parent, which is the scrolled
// content for every readout.
void addText (juce::Component& parent, juce::Label& label, const juce::String& text = {})
{
    label.setText (text, juce::dontSendNotification);
    parent.addAndMakeVisible (label);
}
} // namespace

DiagnosticsTab::DiagnosticsTab (juce::AudioDeviceManager& devices, RackEngine& rack)
    : deviceManager (devices), rackEngine (rack), benchmark (devices, rack)
{
    createReadouts();
    createControls();
    // The tuning controls take their first selection from the engine and the pool as they are now,
    // before any listener is attached.
    createTuningControls();

    // The CSV row records what the combo shows, even where the pool was changed elsewhere.
    benchmark.loadCapChoice = [this] { return workerLoadCapCombo.getSelectedId(); };
    benchmark.onStateChanged = [this] { showBenchmarkState(); };

    // Without a performance mode the page never locks; followPerformanceMode is still called once,
    // since no change message arrives for the state at start.
    if (rackEngine.performanceMode != nullptr)
        rackEngine.performanceMode->addChangeListener (this);
    followPerformanceMode();

    // Refreshing before the first tick gives the labels text and the layout its line counts from
    // the first paint.
    refresh();
    startTimer (timerIntervalMs);
}

DiagnosticsTab::~DiagnosticsTab()
{
    if (rackEngine.performanceMode != nullptr)
        rackEngine.performanceMode->removeChangeListener (this);
    stopTimer();
    // The test signal plays through the outputs and click detection costs a
    // little on every block: neither outlives the page that switched it on.
    rackEngine.blockTiming.benchmarkCollecting = false;
    rackEngine.testSignal = TestSignalGenerator::off;
    rackEngine.blockTiming.clickDetectEnabled = false;
}

void DiagnosticsTab::createReadouts()
{
    for (auto* heading : { &titleLabel, &channelsHeading, &workersHeading, &timingHeading, &topPluginsHeading,
                           &tuningHeading })
        applySettingsLabelStyle (*heading, SettingsLabelStyle::SubHeading);
    for (auto* body : { &deviceLabel, &audioThreadLabel, &xrunLabel, &buildLabel, &channelsLabel,
                        &deadlineNoteLabel, &workersLabel, &timingLabel, &topPluginsLabel, &overDeadlineLabel,
                        &benchmarkStatusLabel, &testSignalLabel, &workerSpinLabel, &workerLoadCapLabel,
                        &memoryLockLabel })
        applySettingsLabelStyle (*body, SettingsLabelStyle::Body);
    // Multi-line readouts start at the top of their bounds, so added lines grow downward into the
    // height resized gives them.
    for (auto* multiLine : { &channelsLabel, &workersLabel, &timingLabel, &topPluginsLabel, &deadlineNoteLabel,
                             &memoryLockLabel })
        multiLine->setJustificationType (juce::Justification::topLeft);
    buildLabel.setColour (juce::Label::textColourId, juce::Colour (greyTextColour));
    deadlineNoteLabel.setColour (juce::Label::textColourId, juce::Colour (greyTextColour));

    addAndMakeVisible (viewport);
    // Passing false leaves the content's ownership with this class; the viewport will not delete
    // it.
    viewport.setViewedComponent (&content, false);
    // Only a vertical scroll bar: the content is always as wide as the viewport allows.
    viewport.setScrollBarsShown (true, false);

    addText (content, titleLabel, TRANS ("Audio engine diagnostics"));
    for (auto* readout : { &deviceLabel, &audioThreadLabel, &xrunLabel })
        addText (content, *readout);
    addText (content, channelsHeading, TRANS ("Channels"));
    addText (content, channelsLabel);
    addText (content, workersHeading, TRANS ("Workers"));
    addText (content, workersLabel);
    addText (content, timingHeading, TRANS ("Process timing (last ~5 s)"));
    addText (content, timingLabel);
    sparkline.setTooltip (TRANS ("Each pixel = one audio block (most recent on the right). Yellow line = 80% of "
                                 "deadline, orange line = 100% (xrun). Anything touching orange means the host is "
                                 "at the limit."));
    content.addAndMakeVisible (sparkline);
    addText (content, topPluginsHeading, TRANS ("Top plugins (most CPU)"));
    addText (content, topPluginsLabel);
    addText (content, deadlineNoteLabel,
             TRANS ("Numbers above 100 % indicate the channel / slot is missing its block deadline - that's the "
                    "cause of audio dropouts. Check the worst-performing slot and consider raising the buffer or "
                    "swapping the plugin."));
    addText (content, memoryLockLabel);
    addText (content, buildLabel,
             TRANS ("Build:") + " " + BuildInfo::applicationVersion() + "  (" + TRANS ("compiled") + " "
                 + BuildInfo::buildDate() + ")");
}

void DiagnosticsTab::createControls()
{
    openLogFolderButton.setTooltip (TRANS ("Open the folder where app.log and crash.log live (on your Desktop)."));
    openLogFolderButton.onClick = [this] { openLogFolderClicked(); };
    resetXrunButton.setTooltip (TRANS ("Reset the displayed xrun count to zero. The driver's internal count keeps "
                                       "going up - we just re-baseline."));
    resetXrunButton.onClick = [this] { resetXrunClicked(); };
    resetCpuPeaksButton.setTooltip (TRANS ("Clear the per-plugin peak CPU readings so the next spike is the one "
                                           "you see."));
    resetCpuPeaksButton.onClick = [this] { resetCpuPeaksClicked(); };
    for (auto* button : { &openLogFolderButton, &resetXrunButton, &resetCpuPeaksButton })
        content.addAndMakeVisible (*button);

    addText (content, overDeadlineLabel);
    addText (content, benchmarkStatusLabel);

    addText (content, testSignalLabel, TRANS ("Test signal:"));
    testSignalCombo.addItem (TRANS ("Off (live input)"), 1);
    testSignalCombo.addItem (TRANS ("Pink noise"), 2);
    // The sine item is not translated; its text stays the same in every language.
    testSignalCombo.addItem ("Sine 1 kHz", 3);
    testSignalCombo.addItem (TRANS ("Impulses"), 4);
    // Id 1 is off; testSignalChanged writes id minus one to the engine, so the ids follow the
    // generator's order.
    testSignalCombo.setSelectedId (1, juce::dontSendNotification);
    testSignalCombo.setTooltip (TRANS ("Feed a deterministic signal into the rack so a benchmark is reproducible. "
                                       "WARNING: it plays through your outputs - lower your monitors. 'Off' uses "
                                       "your live input."));
    testSignalCombo.onChange = [this] { testSignalChanged(); };
    content.addAndMakeVisible (testSignalCombo);

    clickDetectToggle.setToggleState (false, juce::dontSendNotification);
    clickDetectToggle.setTooltip (TRANS ("Count audio discontinuities (clicks) on the rack output. Best paired "
                                         "with the Sine test signal. Tiny CPU cost only while on."));
    clickDetectToggle.onClick = [this] { clickDetectToggled(); };
    content.addAndMakeVisible (clickDetectToggle);

    exportButton.setTooltip (TRANS ("Append a CSV row with the CURRENT stats (timing percentiles, over-deadline "
                                    "blocks, xruns), tagged with the build version, for comparing builds. Saved as "
                                    "benchmarks.csv in the log folder."));
    // A snapshot row is written at once, whether or not a benchmark window is running.
    exportButton.onClick = [this] { benchmark.writeRow (DiagnosticsBenchmark::snapshotSource); };
    benchmarkButton.setTooltip (TRANS ("Run a fixed 60-second window and append a full-window distribution "
                                       "(p50/p95/p99/max/jitter) to benchmarks.csv. Load the SAME session + pick a "
                                       "test signal so two builds are comparable."));
    benchmarkButton.onClick = [this] { benchmark.buttonClicked(); };
    content.addAndMakeVisible (exportButton);
    content.addAndMakeVisible (benchmarkButton);
}

void DiagnosticsTab::createTuningControls()
{
    addText (content, tuningHeading, TRANS ("Performance tuning"));

    // Toggles start from the engine's present values, so reopening the page shows what is in
    // force.
    lptToggle.setToggleState (rackEngine.lptEnabled.load(), juce::dontSendNotification);
    lptToggle.setTooltip (TRANS ("Send heavy channels to fast cores first. Off = FIFO dispatch (also skips the "
                                 "per-block sort). Default ON."));
    lptToggle.onClick = [this] { lptToggled(); };

    keepUiOffAudioCoresToggle.setToggleState (rackEngine.keepUiOffAudioCores.load(), juce::dontSendNotification);
    keepUiOffAudioCoresToggle.setTooltip (TRANS ("Pin the UI/message thread off the audio cores so window moves "
                                                 "and plugin-editor painting can't steal cycles from the audio "
                                                 "threads. Experiment - default OFF; auto-skips on few-core CPUs."));
    keepUiOffAudioCoresToggle.onClick = [this] { keepUiOffAudioCoresToggled(); };

    auto* pool = rackEngine.workerPool.get();
    addText (content, workerSpinLabel, TRANS ("Worker spin:"));
    for (int id = 1; id <= 4; ++id)
        workerSpinCombo.addItem (id == 3 ? "2000 " + TRANS ("(default)") : juce::String (spinCounts[id - 1]), id);
    // No pool is treated as a spin count of 0, which selects id 1.
    workerSpinCombo.setSelectedId (workerSpinIdFor (pool != nullptr ? pool->getSpinCount() : 0),
                                   juce::dontSendNotification);
    workerSpinCombo.setTooltip (TRANS ("How long workers busy-wait before sleeping. Higher = faster wake but more "
                                       "idle CPU; lower = less idle CPU, slightly slower wake."));
    workerSpinCombo.onChange = [this] { workerSpinChanged(); };

    addText (content, workerLoadCapLabel, TRANS ("Worker load cap:"));
    workerLoadCapCombo.addItem (TRANS ("Off (uncapped)"), 1);
    workerLoadCapCombo.addItem ("1 " + TRANS ("(default)"), 2);
    workerLoadCapCombo.addItem ("2", 3);
    const bool hasWorkers = pool != nullptr && pool->getNumWorkers() > 0;
    // The first worker's cap decides the starting item; with no pool or no workers it starts on
    // Off.
    workerLoadCapCombo.setSelectedId (hasWorkers ? loadCapIdFor (pool->getMaxTasksPerClaim (0)) : 1,
                                      juce::dontSendNotification);
    workerLoadCapCombo.setTooltip (TRANS ("Cap on how many tasks the first two workers grab per block. 1 spreads "
                                          "load more evenly across cores; Off lets them grab more."));
    workerLoadCapCombo.onChange = [this] { workerLoadCapChanged(); };

    // The casts give the initializer list one element type across toggles and combos.
    for (juce::Component* control : { (juce::Component*) &lptToggle, (juce::Component*) &keepUiOffAudioCoresToggle,
                                      (juce::Component*) &workerSpinCombo, (juce::Component*) &workerLoadCapCombo })
        content.addAndMakeVisible (control);
}

void DiagnosticsTab::paint (juce::Graphics& g) { g.fillAll (juce::Colour (backgroundColour)); }

void DiagnosticsTab::resized()
{
    viewport.setBounds (getLocalBounds());

    // The content is at least 200 px wide even in a narrow window, leaving room for the vertical
    // scroll bar.
    const int cw = juce::jmax (200, viewport.getWidth() - 10);
    const int full = cw - 24;
    // Each channel or worker line takes 18 px; e shifts every row placed below these two lists.
    const int e1 = 18 * countTextLines (channelsLabel);
    const int e2 = 18 * countTextLines (workersLabel);
    const int e = e1 + e2;

    titleLabel.setBounds (12, 12, full, 26);
    deviceLabel.setBounds (12, 42, full, 22);
    audioThreadLabel.setBounds (12, 64, full, 22);
    xrunLabel.setBounds (12, 86, full, 22);
    overDeadlineLabel.setBounds (12, 108, full, 22);
    buildLabel.setBounds (12, 130, full, 22);
    timingHeading.setBounds (12, 160, full, 26);
    timingLabel.setBounds (12, 188, full, 160);
    sparkline.setBounds (12, 352, full, 60);
    topPluginsHeading.setBounds (12, 420, full, 26);
    topPluginsLabel.setBounds (12, 448, full, 90);
    channelsHeading.setBounds (12, 546, full, 26);
    channelsLabel.setBounds (12, 574, full, e1);
    // Every row under the channel list moves down by that list's height, e1.
    workersHeading.setBounds (12, 582 + e1, full, 26);
    workersLabel.setBounds (12, 612 + e1, full, e2);
    benchmarkStatusLabel.setBounds (12, 620 + e, full, 22);
    // The rows of controls: each as wide as its text in the present language
    // needs, the next one after it.
    int x = 12;
    // Places a control on the current row at x and moves x past it plus the gap, so each row's
    // items follow one another.
    const auto place = [&x] (juce::Component& c, int y, int width, int gapAfter) {
        c.setBounds (x, y, width, 22);
        x += width + gapAfter;
    };
    place (testSignalLabel, 650 + e, TextFit::labelWidth (testSignalLabel, 84), 4);
    place (testSignalCombo, 648 + e, TextFit::comboWidth (testSignalCombo, 150), 8);
    place (clickDetectToggle, 648 + e, TextFit::toggleWidth (clickDetectToggle, 22, 130), 0);
    // Fixed-width buttons, placed without the running x.
    benchmarkButton.setBounds (12, 684 + e, 160, 36);
    exportButton.setBounds (180, 684 + e, 180, 36);
    tuningHeading.setBounds (12, 728 + e, full, 26);
    x = 12;
    place (lptToggle, 760 + e, TextFit::toggleWidth (lptToggle, 22, 200), 10);
    place (keepUiOffAudioCoresToggle, 760 + e, TextFit::toggleWidth (keepUiOffAudioCoresToggle, 22, 230), 0);
    x = 12;
    place (workerSpinLabel, 802 + e, TextFit::labelWidth (workerSpinLabel, 84), 4);
    place (workerSpinCombo, 800 + e, TextFit::comboWidth (workerSpinCombo, 150), 8);
    place (workerLoadCapLabel, 802 + e, TextFit::labelWidth (workerLoadCapLabel, 112), 4);
    place (workerLoadCapCombo, 800 + e, TextFit::comboWidth (workerLoadCapCombo, 130), 0);
    openLogFolderButton.setBounds (12, 840 + e, 180, 36);
    resetXrunButton.setBounds (200, 840 + e, 180, 36);
    resetCpuPeaksButton.setBounds (388, 840 + e, 180, 36);
    deadlineNoteLabel.setBounds (12, 884 + e, full, 72);
    memoryLockLabel.setBounds (12, 960 + e, full, 40);

    // The content height covers the last label, which ends at 1000 + e, and never falls below the
    // viewport's own height.
    content.setSize (cw, juce::jmax (viewport.getHeight(), e + 1012));
}

void DiagnosticsTab::timerCallback()
{
    // The benchmark ends on time whether or not anyone is looking.
    benchmark.tick();

    // A hidden page neither refreshes nor renews the request stamps below.
    if (! isShowing())
        return;

    // While the window activity is quiet the page skips the refresh and the stamps as well.
    if (isWindowActivityQuiet (Clock::milliseconds()))
        return;

    // Fresh stamps keep the engine measuring per slot and per phase while
    // the page is on screen, and only then.
    rackEngine.slotTimingRequestMs = Clock::milliseconds();
    rackEngine.instrumentationRequestMs = Clock::milliseconds();

    refresh();
}

int DiagnosticsTab::countTextLines (const juce::Label& label)
{
    return DiagnosticsReadoutText::countLines (label.getText());
}

//==============================================================================
void DiagnosticsTab::refresh()
{
    using Text = DiagnosticsReadoutText;
    auto* device = deviceManager.getCurrentAudioDevice();

    // Each readout is written through writeIfChanged, so an unchanged label is never reset.
    writeIfChanged (deviceLabel, lastDeviceText, Text::deviceLine (device));
    writeIfChanged (audioThreadLabel, lastAudioThreadText,
                    Text::audioThreadLine (rackEngine.getAverageLoadPercent(), rackEngine.getPeakLoadPercent()));
    // readXruns must come first: it updates the drop counter that the xrun line reads.
    const bool xrunsReported = readXruns (device);
    writeIfChanged (xrunLabel, lastXrunText, Text::xrunLine (xrunsReported, xruns.getDropCount(), xrunsReset));
    writeIfChanged (memoryLockLabel, lastMemoryLockText, MemoryLocking::statusLine());
    const auto& timing = rackEngine.blockTiming;
    writeIfChanged (overDeadlineLabel, lastOverDeadlineText,
                    Text::overDeadlineLine (timing.overDeadlineBlocks.load(), timing.totalBlocks.load(),
                                            timing.over80Blocks.load(), timing.clickDetectEnabled.load(),
                                            timing.clickCount.load()));
    // The countdown replaces the status only while a window runs; once it ends, the "Saved" or
    // error text stays.
    if (benchmark.isRunning())
        setStatus (Text::benchmarkStatus (benchmark.getRemainingMs()));

    // One read of the stats feeds the timing text, the sparkline and the channel cost shares, so
    // they all agree.
    const auto stats = rackEngine.getTimingStats();
    writeIfChanged (timingLabel, lastTimingText, Text::timingText (stats));
    sparkline.takeFromRing (rackEngine, stats.budgetMs);
    writeIfChanged (topPluginsLabel, lastTopPluginsText, buildTopPluginsText());
    writeIfChanged (channelsLabel, lastChannelsText, buildChannelsText (stats.budgetMs));
    writeIfChanged (workersLabel, lastWorkersText, buildWorkersText());

    // The stored texts match what the labels show, so their line counts are the ones resized
    // reads.
    const int channelLines = Text::countLines (lastChannelsText);
    const int workerLines = Text::countLines (lastWorkersText);
    if (channelLines != channelsLineCount || workerLines != workersLineCount)
    {
        channelsLineCount = channelLines;
        workersLineCount = workerLines;
        // Only a change in line count needs a new layout; other text changes fit in the bounds
        // already set.
        resized();
    }
}

void DiagnosticsTab::writeIfChanged (juce::Label& label, juce::String& lastText, const juce::String& text)
{
    // Unchanged text costs no setText and no repaint.
    if (text == lastText)
        return;
    label.setText (text, juce::dontSendNotification);
    lastText = text;
}

void DiagnosticsTab::writeIfChanged (juce::Label& label, juce::String& lastText, const Readout& readout)
{
    // The comparison is on text alone; the colour is written only when the text differs.
    if (readout.text == lastText)
        return;
    label.setText (readout.text, juce::dontSendNotification);
    label.setColour (juce::Label::textColourId, readout.colour);
    lastText = readout.text;
}

void DiagnosticsTab::setStatus (const juce::String& text)
{
    writeIfChanged (benchmarkStatusLabel, lastStatusText, text);
}

DiagnosticsTab::Readout DiagnosticsTab::buildTopPluginsText() const
{
    std::vector<DiagnosticsReadoutText::TopPluginEntry> entries;
    // The 0.1 threshold below is the one the empty-list text names.
    entries.reserve (16);
    int loaded = 0;

    for (size_t c = 0; c < rackEngine.channels.size(); ++c)
    {
        const auto& channel = rackEngine.channels[c];
        if (channel == nullptr || channel->graph == nullptr)
            continue;
        const auto& graph = *channel->graph;
        for (int slot = 0; slot < ChannelGraph::numSlots; ++slot)
        {
            // A slot with uid 0 is empty: it is neither counted as loaded nor listed.
            if (graph.slotNodeIds[(size_t) slot].uid == 0)
                continue;
            ++loaded;
            const float load = graph.slotLoadPercent[slot].load (std::memory_order_relaxed);
            if (load > 0.1f)
                entries.push_back ({ channel->getSlotPluginName (slot), (int) c, slot, load });
        }
    }
    return DiagnosticsReadoutText::topPluginsText (entries, loaded);
}

juce::String DiagnosticsTab::buildChannelsText (double budgetMs) const
{
    if (rackEngine.channels.empty())
        return TRANS ("(no channels)");

    juce::StringArray lines;
    for (size_t c = 0; c < rackEngine.channels.size(); ++c)
    {
        const auto& channel = *rackEngine.channels[c];
        DiagnosticsReadoutText::ChannelFigures figures;
        figures.displayName = channel.getDisplayName();
        // Only the first maxTimedChannels channels have a measured cost; later ones show 0 ms.
        if (c < (size_t) RackEngine::maxTimedChannels)
            figures.costMs = rackEngine.taskCostMs[c].load (std::memory_order_relaxed);

        if (channel.graph != nullptr)
        {
            const auto& graph = *channel.graph;
            for (int slot = 0; slot < ChannelGraph::numSlots; ++slot)
            {
                if (graph.slotNodeIds[(size_t) slot].uid == 0)
                    continue;
                const float peak = graph.slotPeakLoadPercent[slot].load (std::memory_order_relaxed);
                ++figures.activeSlots;
                figures.sumAveragePercent += graph.slotLoadPercent[slot].load (std::memory_order_relaxed);
                figures.sumPeakPercent += peak;
                // A peak must be above 0 to count, so worstSlot stays -1 when every peak is 0; on
                // equal peaks the earlier slot is kept.
                if (peak > 0.0f && peak > figures.worstPeakPercent)
                {
                    figures.worstSlot = slot;
                    figures.worstPeakPercent = peak;
                    figures.worstName = channel.getSlotPluginName (slot);
                }
            }
        }
        lines.add (DiagnosticsReadoutText::channelLine ((int) c, figures, budgetMs));
    }
    return lines.joinIntoString ("\n");
}

juce::String DiagnosticsTab::buildWorkersText()
{
    auto* pool = rackEngine.workerPool.get();
    const int count = pool != nullptr ? pool->getNumWorkers() : 0;
    if (count == 0)
        return TRANS ("(no worker pool)");

    // Busy time is counted in the pool's own clock, so the elapsed time is
    // read from that clock too.
    const auto now = WorkerPool::getCurrentTicks();
    // A new worker count resets the baselines and the sample time, so this call's elapsed is 0 and
    // every worker shows 0 %.
    if (previousWorkerBusyTicks.size() != (size_t) count)
    {
        previousWorkerBusyTicks.assign ((size_t) count, 0);
        previousWorkerSampleTicks = now;
    }
    const auto elapsed = now - previousWorkerSampleTicks;

    const auto& cores = CpuTopology::getOrderedCores();
    const bool hybrid = CpuTopology::isHybrid();
    // The first core in the ordered list sets the class treated as performance; workers on cores
    // of that class get "(P)".
    const int firstClass = cores.empty() ? 0 : cores.front().efficiencyClass;

    juce::StringArray lines;
    for (int k = 0; k < count; ++k)
    {
        const auto busy = pool->getWorkerBusyTicks (k);
        // A busy delta of 30 ticks over 120 elapsed ticks gives 25 %; with no time elapsed it
        // shows 0 instead of dividing.
        const double percent =
            elapsed < 1 ? 0.0 : (double) (busy - previousWorkerBusyTicks[(size_t) k]) * 100.0 / (double) elapsed;
        previousWorkerBusyTicks[(size_t) k] = busy;

        const int core = pool->getWorkerCore (k);
        // A worker whose core is not in the list keeps class 0.
        int coreClass = 0;
        for (const auto& info : cores)
            if (info.logicalIndex == core)
                coreClass = info.efficiencyClass;
        lines.add (DiagnosticsReadoutText::workerLine (k, core, hybrid, coreClass == firstClass, percent));
    }
    // The sample time moves on only after every worker's delta used the same elapsed span.
    previousWorkerSampleTicks = now;
    return lines.joinIntoString ("\n") + "\n" + DiagnosticsReadoutText::barrierStallsLine (pool->getStallCount());
}

void DiagnosticsTab::showBenchmarkState()
{
    benchmarkButton.setButtonText (benchmark.getButtonText());
    setStatus (benchmark.getStatusText());
}

//==============================================================================
void DiagnosticsTab::testSignalChanged()
{
    // A test signal replaces every input: on stage the audience would hear
    // noise or a sine instead of the band.
    if (isLive() && testSignalCombo.getSelectedId() != 1)
    {
        // Reset without notification, so this handler is not entered again; the line below then
        // writes the off value.
        testSignalCombo.setSelectedId (1, juce::dontSendNotification);
        PerformanceMode::showLockedAlert (TRANS ("The test signal"));
    }
    // Ids 1 to 4 become signal values 0 to 3; an empty selection (id 0) also becomes 0.
    rackEngine.testSignal = (juce::uint32) juce::jmax (0, testSignalCombo.getSelectedId() - 1);
}

bool DiagnosticsTab::isLive() const
{
    return rackEngine.performanceMode != nullptr && rackEngine.performanceMode->isLive();
}

void DiagnosticsTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    followPerformanceMode();
}

void DiagnosticsTab::followPerformanceMode()
{
    const bool live = isLive();
    // The combo stays disabled for as long as the performance mode is live; selection back to off
    // happens without a notification.
    testSignalCombo.setEnabled (! live);
    if (live && testSignalCombo.getSelectedId() != 1)
        testSignalCombo.setSelectedId (1, juce::dontSendNotification);
}

void DiagnosticsTab::clickDetectToggled()
{
    rackEngine.blockTiming.clickDetectEnabled = clickDetectToggle.getToggleState();
}

void DiagnosticsTab::lptToggled() { rackEngine.lptEnabled = lptToggle.getToggleState(); }

std::optional<juce::uint64> DiagnosticsTab::messageThreadMaskFor (bool keepOffAudioCores, juce::uint64 processMask,
                                                                  juce::uint64 audioCoreMask)
{
    // An empty process mask gives nothing to set, so the thread's affinity is left alone.
    if (processMask == 0)
        return std::nullopt;
    if (! keepOffAudioCores)
        return processMask;

    // Process mask 0b1111 and audio cores 0b0110 leave 0b1001, two processors, which is returned;
    // audio cores 0b1110 leave one, and nothing is returned.
    const auto remaining = processMask & ~audioCoreMask;
    if (std::bitset<64> (remaining).count() < 2)
        return std::nullopt;
    return remaining;
}

void DiagnosticsTab::keepUiOffAudioCoresToggled()
{
    const bool keepOff = keepUiOffAudioCoresToggle.getToggleState();
    rackEngine.keepUiOffAudioCores = keepOff;

    // The process's processors as they were at start-up: the message
    // thread's own mask may already be narrowed by an earlier choice.
    const auto mask = messageThreadMaskFor (keepOff, platform::ProcessAffinity::getStartupMask(),
                                            rackEngine.audioCoreMask);
    // With no mask the engine flag is still stored, but the message thread keeps its current
    // affinity.
    if (mask.has_value())
        platform::ThreadControl::get().setThreadAffinityMask (pthread_self(), *mask);
}

int DiagnosticsTab::workerSpinIdFor (int spinCount)
{
    // Counts map upward to the nearest item: 1000 selects id 3 and 3000 selects id 4.
    if (spinCount <= 0)
        return 1;
    if (spinCount <= 500)
        return 2;
    return spinCount <= 2000 ? 3 : 4;
}

// The id is clamped first, so an empty selection (id 0) reads as id 1, a spin count of 0.
int DiagnosticsTab::spinCountForId (int id) { return spinCounts[juce::jlimit (1, 4, id) - 1]; }

int DiagnosticsTab::loadCapIdFor (int firstWorkerCap)
{
    // A cap at or above the pool's unlimited value shows as Off.
    if (firstWorkerCap >= WorkerPool::unlimitedTasksPerClaim)
        return 1;
    // Any other cap shows as id 3, the item for 2, so a cap of 3 would also select it.
    return firstWorkerCap == 1 ? 2 : 3;
}

int DiagnosticsTab::loadCapForId (int id) { return loadCaps[juce::jlimit (1, 3, id) - 1]; }

void DiagnosticsTab::workerSpinChanged()
{
    if (auto* pool = rackEngine.workerPool.get())
        pool->setSpinCount (spinCountForId (workerSpinCombo.getSelectedId()));
}

void DiagnosticsTab::workerLoadCapChanged()
{
    auto* pool = rackEngine.workerPool.get();
    if (pool == nullptr)
        return;
    const int cap = loadCapForId (workerLoadCapCombo.getSelectedId());
    // Only the first two workers get the cap; a pool with one worker sets only that one.
    for (int worker = 0; worker < juce::jmin (2, pool->getNumWorkers()); ++worker)
        pool->setMaxTasksPerClaim (worker, cap);
}

void DiagnosticsTab::openLogFolderClicked() { HelpMenu::openLogFolder(); }

void DiagnosticsTab::resetXrunClicked()
{
    // A negative count means the driver does not report xruns; then nothing is reset and the
    // refresh below just redraws.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->getXRunCount() >= 0)
    {
        xruns.reset (true, device->getXRunCount());
        // Marks the base as taken so readXruns does not replace this new baseline on its next
        // call.
        xrunBaseTaken = true;
        // The xrun line switches from "since this window opened" to "since the reset".
        xrunsReset = true;
    }
    refresh();
}

bool DiagnosticsTab::readXruns (juce::AudioIODevice* device)
{
    // No device is treated like a driver that reports nothing.
    const int raw = device != nullptr ? device->getXRunCount() : -1;
    if (raw < 0)
    {
        // The counter is still polled with the device's presence so it can follow a device that
        // stopped reporting.
        xruns.poll (device != nullptr, raw, Clock::milliseconds());
        return false;
    }
    if (! xrunBaseTaken)
    {
        // The first count reported becomes the baseline, so the page counts only xruns since it
        // opened.
        xruns.reset (true, raw);
        xrunBaseTaken = true;
    }
    xruns.poll (true, raw, Clock::milliseconds());
    return true;
}

void DiagnosticsTab::resetCpuPeaksClicked()
{
    for (auto& channel : rackEngine.channels)
        if (channel != nullptr && channel->graph != nullptr)
            for (auto& peak : channel->graph->slotPeakLoadPercent)
                peak.store (0.0f, std::memory_order_relaxed);
    // Refreshes at once, so the cleared peaks show without waiting for the next tick.
    refresh();
}
} // namespace zq
