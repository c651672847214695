// The diagnostics page: each control reaching the engine or the worker pool,
// the readouts as exact strings for scripted figures on the made-up device,
// the block-time graph right after a device start, the xrun count across a
// reopen, the layout's variable rows, the timer's pauses, keeping the
// message thread off the audio cores, and, on a private JACK server, the
// test signals heard, an injected click counted and a picture of the page.

#include "UiTestSupport.h"

#include "../engine/RackTestSupport.h"

#include "services/AppLog.h"
#include "services/Clock.h"
#include "services/WindowActivity.h"
#include "engine/TestSignalGenerator.h"
#include "engine/WorkerPool.h"
#include "harness/FakeAudioDevice.h"
#include "harness/JackTestClient.h"
#include "platform/FolderOpener.h"
#include "platform/ProcessAffinity.h"
#include "platform/ThreadControl.h"
#include "ui/settings/AudioSettingsComponent.h"
#include "ui/settings/DiagnosticsTab.h"
#include "ui/settings/SettingsWindowBuilder.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"

#include <cmath>
#include <optional>

namespace zq::test
{
namespace
{
using Text = DiagnosticsReadoutText;

// Rounds to the nearest tick. For example, at a rate of 1,000,000,000 ticks per second, 1.0 ms
// becomes 1,000,000 ticks. The block durations fed to the rack below are built this way.
juce::int64 ticksForMs (double ms)
{
    return (juce::int64) std::llround (ms * (double) juce::Time::getHighResolutionTicksPerSecond() / 1000.0);
}

// The readouts show normal or warning state through the label's text colour, so tests compare this
// colour with the readout text's colour constants.
juce::Colour textColour (const juce::Label& label) { return label.findColour (juce::Label::textColourId); }

// The page on a standalone rack and the made-up device: every figure the
// readouts show is set by the test.
class DiagnosticsPageTest : public UiTest
{
protected:
    // Sets one named sans-serif typeface before any page is built, so every page in these tests
    // lays out its text with the same font.
    void SetUp() override
    {
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Liberation Sans");
        // Cleared so that no stamp left by another test pauses the page's timer. The timer test
        // sets it itself and puts it back to zero at its end.
        lastWindowActivityMs = 0;
        // Together with the 192 below, this gives a round trip of 256 samples. At 48 kHz that is
        // 5.33 ms, the "RT 5.33 ms" of the device readout.
        driver.inputLatency = 64;
        driver.outputLatency = 192;
        // The made-up device types must be registered with the manager before openDevice can
        // select them by name.
        types.addDeviceTypes (devices);
        openDevice();
        // At 128 samples and 48 kHz, the block budget is 128 / 48000 = 2.67 ms. Every percentage
        // in the readouts below is taken against this budget.
        rack.prepareToPlay (48000.0, 128);
    }

    // The reopen test also calls this. A failed ASSERT here returns only from this helper, not
    // from the calling test.
    void openDevice()
    {
        devices.setCurrentAudioDeviceType (FakeDeviceTypes::typeName, true);
        // initialise returns an empty string on success. It asks for two inputs and two outputs.
        ASSERT_EQ (devices.initialise (2, 2, nullptr, false), "");
        ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    }

    // The new page is built before the assignment destroys any earlier one. For this reason, tests
    // that check what closing does call page.reset() first.
    DiagnosticsTab& makePage()
    {
        page = std::make_unique<DiagnosticsTab> (devices, rack);
        // A size is needed so that the page lays out its rows and the sparkline has pixels.
        page->setSize (900, 700);
        return *page;
    }

    // Each call writes `count` equal entries of `ms` at 128 samples into the rack's block-timing
    // record. This is the same path the readouts and the graph read from.
    void feedBlocks (int count, double ms)
    {
        for (int i = 0; i < count; ++i)
            rack.recordBlockDuration (ticksForMs (ms), 128);
    }

    // The script of the made-up device. Its xrun count and latencies are set by each test and read
    // back by the page.
    FakeDriver driver;
    // Declared after driver because it holds a reference to it. Members are built in this order
    // and destroyed in reverse.
    FakeDeviceTypes types { driver };
    juce::AudioDeviceManager devices;
    juce::AudioPluginFormatManager formats;
    CapturedLog log;
    // Built after formats, which it takes. It outlives page, which is declared later and refers to
    // both rack and devices.
    RackEngine rack { formats };
    // Destroyed first among the members. This lets the page's closing steps still reach the rack
    // and the device manager.
    std::unique_ptr<DiagnosticsTab> page;
};

TEST_F (DiagnosticsPageTest, EachControlReachesItsEngineFieldOrPoolSetting)
{
    auto* pool = rack.workerPool.get();
    ASSERT_NE (pool, nullptr);
    auto& tab = makePage();

    // Each case has a name for the failure message, an action on one control, and a predicate that
    // is polled until the engine or the pool shows the effect.
    struct Case
    {
        const char* control;
        std::function<void()> act;
        std::function<bool()> reached;
    };
    // setSelectedId uses JUCE's default asynchronous notification here, so the effect is polled
    // for rather than checked at once.
    auto choose = [] (juce::ComboBox& combo, int id) { return [&combo, id] { combo.setSelectedId (id); }; };
    auto click = [] (juce::Button& button) { return [&button] { button.triggerClick(); }; };
    // A triggered click arrives through the message loop.
    const std::vector<Case> cases {
        { "test signal: pink noise", choose (tab.testSignalCombo, 2),
          [&] { return rack.testSignal.load() == TestSignalGenerator::pinkNoise; } },
        { "test signal: sine", choose (tab.testSignalCombo, 3),
          [&] { return rack.testSignal.load() == TestSignalGenerator::sine1kHz; } },
        { "test signal: impulses", choose (tab.testSignalCombo, 4),
          [&] { return rack.testSignal.load() == TestSignalGenerator::impulses; } },
        { "test signal: off", choose (tab.testSignalCombo, 1),
          [&] { return rack.testSignal.load() == TestSignalGenerator::off; } },
        { "click detect on", click (tab.clickDetectToggle),
          [&] { return rack.blockTiming.clickDetectEnabled.load(); } },
        { "LPT off", click (tab.lptToggle), [&] { return ! rack.lptEnabled.load(); } },
        { "LPT on", click (tab.lptToggle), [&] { return rack.lptEnabled.load(); } },
        { "spin 0", choose (tab.workerSpinCombo, 1), [&] { return pool->getSpinCount() == 0; } },
        { "spin 500", choose (tab.workerSpinCombo, 2), [&] { return pool->getSpinCount() == 500; } },
        { "spin 5000", choose (tab.workerSpinCombo, 4), [&] { return pool->getSpinCount() == 5000; } },
        { "spin 2000", choose (tab.workerSpinCombo, 3), [&] { return pool->getSpinCount() == 2000; } },
        { "load cap 1", choose (tab.workerLoadCapCombo, 2),
          [&] { return pool->getMaxTasksPerClaim (0) == 1 && (pool->getNumWorkers() < 2 || pool->getMaxTasksPerClaim (1) == 1); } },
        { "load cap 2", choose (tab.workerLoadCapCombo, 3), [&] { return pool->getMaxTasksPerClaim (0) == 2; } },
        { "load cap off", choose (tab.workerLoadCapCombo, 1),
          [&] { return pool->getMaxTasksPerClaim (0) == WorkerPool::unlimitedTasksPerClaim; } },
    };
    // The cases run in order, and each starts from the state the previous one left. For example,
    // the first LPT click is expected to switch LPT off, so it starts on, and the second click
    // turns it back on.
    for (const auto& c : cases)
    {
        c.act();
        // Each case is polled for up to 5000 ms.
        EXPECT_TRUE (waitUntil (c.reached, 5000)) << c.control;
    }
    // Only the first two workers are capped.
    if (pool->getNumWorkers() > 2)
    {
        // The load cap is off at this point, from the last case. The third worker's value is read
        // before capping, so any change to it would show.
        const int third = pool->getMaxTasksPerClaim (2);
        // A synchronous notification applies the cap before the next line, so no waiting is
        // needed.
        tab.workerLoadCapCombo.setSelectedId (2, juce::sendNotificationSync);
        EXPECT_EQ (pool->getMaxTasksPerClaim (2), third);
    }

    // The benchmark and the export go through the page's benchmark.
    const auto csvFile = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                             .getNonexistentChildFile ("diag-bench", ".csv", false);
    // The export writes to an unused name in the home folder, which is deleted at the end of the
    // test.
    tab.benchmark.csvFile = csvFile;
    tab.benchmarkButton.triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return rack.blockTiming.benchmarkCollecting.load(); }, 5000));
    // While collecting, the same button stops the benchmark.
    EXPECT_EQ (tab.benchmarkButton.getButtonText(), "Stop benchmark");
    tab.exportButton.triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return tab.benchmark.csvFile.existsAsFile(); }, 5000));
    // The export was taken while the benchmark was still collecting, which the status reports as a
    // snapshot.
    EXPECT_EQ (tab.benchmarkStatusLabel.getText(), "Saved to benchmarks.csv  (snapshot)");

    // Closing the page switches off what plays or costs; the tuning stays.
    tab.testSignalCombo.setSelectedId (3, juce::sendNotificationSync);
    // The states are set synchronously so that the page has passed them all to the rack before it
    // is destroyed. They are click detection on, LPT off and spin id 2, which is 500.
    tab.clickDetectToggle.setToggleState (true, juce::sendNotificationSync);
    tab.lptToggle.setToggleState (false, juce::sendNotificationSync);
    tab.workerSpinCombo.setSelectedId (2, juce::sendNotificationSync);
    // Destroying the page must switch off the test signal, click detection and benchmark
    // collection. LPT and the spin count are left as set.
    page.reset();
    EXPECT_EQ (rack.testSignal.load(), TestSignalGenerator::off);
    EXPECT_FALSE (rack.blockTiming.clickDetectEnabled.load());
    EXPECT_FALSE (rack.blockTiming.benchmarkCollecting.load());
    EXPECT_FALSE (rack.lptEnabled.load());

    // A page built again shows the choices still in force.
    auto& again = makePage();
    // The new page reads its starting choices from the rack and the pool: signal off (id 1), both
    // toggles off, and spin id 2 for the 500 still set.
    EXPECT_EQ (again.testSignalCombo.getSelectedId(), 1);
    EXPECT_FALSE (again.clickDetectToggle.getToggleState());
    EXPECT_FALSE (again.lptToggle.getToggleState());
    EXPECT_EQ (again.workerSpinCombo.getSelectedId(), 2);
    // Removes the file the export wrote.
    csvFile.deleteFile();
}

TEST (DiagnosticsChoices, ComboStartsFollowThePoolsValues)
{
    // Spin counts map to ids by range: up to 0 gives id 1, 1 to 500 gives id 2, 501 to 2000 gives
    // id 3, and above 2000 gives id 4. So 300 shows as id 2 and 2001 as id 4.
    const std::vector<std::pair<int, int>> spins { { -5, 1 }, { 0, 1 }, { 1, 2 },    { 300, 2 },
                                                   { 500, 2 }, { 501, 3 }, { 1500, 3 }, { 2000, 3 }, { 2001, 4 } };
    for (auto [spin, id] : spins)
        EXPECT_EQ (DiagnosticsTab::workerSpinIdFor (spin), id) << spin;

    // "Unlimited" is id 1, a cap of 1 is id 2, and any cap of 2 or more is id 3. So a pool set to
    // 7 shows as id 3.
    const std::vector<std::pair<int, int>> caps { { WorkerPool::unlimitedTasksPerClaim, 1 }, { 1, 2 }, { 2, 3 },
                                                  { 7, 3 } };
    for (auto [cap, id] : caps)
        EXPECT_EQ (DiagnosticsTab::loadCapIdFor (cap), id) << cap;

    // Ids outside the lists count as the nearer end.
    EXPECT_EQ (DiagnosticsTab::spinCountForId (0), 0);
    // Id 9 is past the last id, 4, so it gives that id's 5000.
    EXPECT_EQ (DiagnosticsTab::spinCountForId (9), 5000);
    // Id -1 is before id 1, so it gives that id's unlimited value.
    EXPECT_EQ (DiagnosticsTab::loadCapForId (-1), WorkerPool::unlimitedTasksPerClaim);
    // Id 4 is past id 3, so it gives that id's cap of 2.
    EXPECT_EQ (DiagnosticsTab::loadCapForId (4), 2);
}

TEST_F (DiagnosticsPageTest, ReadoutsShowTheScriptedFiguresExactly)
{
    // Set before the page opens. The page takes 7 as its baseline, so its first reading is 0.
    driver.xruns = 7;
    ASSERT_EQ (rack.addChannel (1), 0);
    ASSERT_EQ (rack.addChannel (1), 1);
    // Channel index 0 and slot index 1 appear one-based in the readouts, as ch1.s2 and S2.
    ASSERT_TRUE (insertTestPlugin (rack, 0, 1, "ZQ Test Gain"));
    auto& graph = *rack.channels[0]->graph;
    // Load figures are written straight into the graph. 37.4 rounds to the 37% shown, and the 60.2
    // peak rounds to 60%.
    graph.slotLoadPercent[1] = 37.4f;
    graph.slotPeakLoadPercent[1] = 60.2f;
    // 0.5 ms of the 2.67 ms budget is 18.75%, shown rounded as "CG 0.50 ms (19%)".
    rack.taskCostMs[0] = 0.5f;
    // All 100 blocks take 1.0 ms, so the median, p95, p99 and maximum below are all 1.00 ms.
    feedBlocks (100, 1.0); // 37.5 % of the 2.67 ms block

    auto& tab = makePage();
    // The display names are not set by this test, so the expected lines take them from the
    // channels.
    const auto name1 = rack.channels[0]->getDisplayName();
    const auto name2 = rack.channels[1]->getDisplayName();

    // 128 / 48000 gives 2.67 ms per block, and (64 + 192) / 48000 gives the 5.33 ms round trip.
    EXPECT_EQ (tab.deviceLabel.getText(), "48000 Hz   128 smp (2.67 ms)   RT 5.33 ms");
    // Every block takes the same 37.5%, so both the average and the peak round to 38%.
    EXPECT_EQ (tab.audioThreadLabel.getText(), "Audio thread: 38% avg, 38% pk");
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns since this window opened: 0") << "the first reading is the baseline";
    EXPECT_EQ (textColour (tab.xrunLabel), juce::Colour (Text::normalColour));
    // No block reaches the 2.67 ms deadline, and none reaches 80% of it, which is 2.13 ms.
    EXPECT_EQ (tab.overDeadlineLabel.getText(), "Over deadline: 0 / 100 blk   (>80%: 0)");
    // In the expected text, the whole 1.000 ms of the median block falls under "mix 3c", and the
    // prep and parallel rows are zero.
    EXPECT_EQ (tab.timingLabel.getText(),
               "median  1.00 ms  (38% of 2.67 ms budget)\n"
               "p95     1.00 ms  (38% of 2.67 ms budget)\n"
               "p99     1.00 ms  (38% of 2.67 ms budget)\n"
               "max     1.00 ms  (38% of 2.67 ms budget)\n"
               "  -- makespan (median block) --\n"
               "prep 3a   0.000 ms  (0% of block)\n"
               "parallel  0.000 ms  (0% of block)\n"
               "mix 3c    1.000 ms  (100% of block)");
    // The one loaded plug-in is listed with its load and its one-based channel and slot.
    EXPECT_EQ (tab.topPluginsLabel.getText(), "37%  ZQ Test Gain  (ch1.s2)");
    // Ch1 has one active slot. Its worst slot is named because its 60% peak is above 50%. Ch2 has
    // no plug-ins, so its line has neither an active count nor a worst part.
    EXPECT_EQ (tab.channelsLabel.getText(),
               "Ch1  " + name1 + "  37% avg  60% pk  (1 active)   CG 0.50 ms (19%)   worst: S2 ZQ Test Gain 60%\n"
               "Ch2  " + name2 + "  0% avg  0% pk   CG 0.00 ms (0%)");
    // There is one line per worker plus a closing barrier line. Worker cores depend on the
    // machine, so only the first worker's prefix and the last line are checked.
    const auto workers = juce::StringArray::fromLines (tab.workersLabel.getText());
    ASSERT_EQ (workers.size(), rack.workerPool->getNumWorkers() + 1);
    EXPECT_TRUE (workers[0].startsWith ("W0 core " + juce::String (rack.workerPool->getWorkerCore (0))));
    EXPECT_EQ (workers[workers.size() - 1], "Barrier stalls: 0");

    // Two more dropouts, a block over its deadline and one near it, click
    // detection on.
    driver.xruns = 9;
    // 3.0 ms is past the 2.67 ms deadline. The 2.4 ms block after it is 90% of the budget, above
    // 80% but under the deadline. The expected counts are one over the deadline and one in the
    // ">80%" figure.
    feedBlocks (1, 3.0);
    feedBlocks (1, 2.4);
    // With detection on, the click count is added to the deadline line. Earlier it was absent,
    // while detection was off.
    rack.blockTiming.clickDetectEnabled = true;
    rack.blockTiming.clickCount = 4;
    // Called directly so the test does not wait for the page's timer.
    tab.refresh();
    // The new count of 9 minus the baseline of 7 gives 2. Any count above zero turns the line to
    // the warning colour.
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns since this window opened: 2");
    EXPECT_EQ (textColour (tab.xrunLabel), juce::Colour (Text::warningColour));
    EXPECT_EQ (tab.overDeadlineLabel.getText(), "Over deadline: 1 / 102 blk   (>80%: 1)   clicks: 4");
    EXPECT_EQ (textColour (tab.overDeadlineLabel), juce::Colour (Text::warningColour));

    // Reset CPU peaks clears the peak part; Reset xrun counter re-baselines.
    tab.resetCpuPeaksButton.triggerClick();
    tab.resetXrunButton.triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return tab.xrunLabel.getText() == "xruns since the reset: 0"; }, 5000));
    // Only the peak is cleared. The average of 37% stays in the channel line.
    EXPECT_EQ (graph.slotPeakLoadPercent[1].load(), 0.0f);
    EXPECT_TRUE (tab.channelsLabel.getText().startsWith ("Ch1  " + name1 + "  37% avg  0% pk  (1 active)"));

    // Without a device.
    devices.closeAudioDevice();
    tab.refresh();
    EXPECT_EQ (tab.deviceLabel.getText(), "No device.");
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns: (driver does not report)");
}

// The line counts what it says, from the page's opening, also across a
// device that is opened again and whose driver counts from zero; the
// toolbar's DROPS counts from the program's start and says so.
TEST_F (DiagnosticsPageTest, TheXrunLineCountsFromTheWindowsOpeningAcrossAReopen)
{
    // This count becomes the baseline, so 12 later reads as 5.
    driver.xruns = 7;
    auto& tab = makePage();
    driver.xruns = 12;
    tab.refresh();
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns since this window opened: 5");

    // The device is opened again and its driver counts from zero.
    devices.closeAudioDevice();
    tab.refresh();
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns: (driver does not report)");
    // The reopened driver starts from zero. The page keeps its earlier 5 and adds counts from the
    // new zero, so 0 reads as 5 and 1 reads as 6.
    driver.xruns = 0;
    openDevice();
    tab.refresh();
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns since this window opened: 5");
    driver.xruns = 1;
    tab.refresh();
    EXPECT_EQ (tab.xrunLabel.getText(), "xruns since this window opened: 6");
}

TEST_F (DiagnosticsPageTest, TheGraphRightAfterADeviceStartShowsTheBlocksPlayedSoFar)
{
    auto& tab = makePage();
    // Nothing has been recorded yet, so the graph has no points.
    EXPECT_EQ (tab.sparkline.pointCount, 0);

    rack.prepareToPlay (48000.0, 128); // a device start empties the ring
    // Ten blocks of 0.1, 0.2 and so on up to 1.0 ms are fed after the ring was emptied.
    for (int i = 1; i <= 10; ++i)
        feedBlocks (1, (double) i * 0.1);
    tab.refresh();

    // The newest block may still be being written: the nine before it.
    ASSERT_EQ (tab.sparkline.pointCount, 9);
    // Entries run oldest first, so entry i holds (i + 1) × 0.1 ms, from 0.1 to 0.9. The 1.0 ms
    // block is the newest and is left out.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR (tab.sparkline.blockMs[(size_t) i], (i + 1) * 0.1f, 0.002f) << i;
    // The budget of 128 / 48000 s is 2.6667 ms.
    EXPECT_NEAR (tab.sparkline.budgetMs, 2.6667f, 0.001f);

    // A full ring: the 256 entries before the newest, oldest first.
    feedBlocks (400, 2.0);
    // A 0.5 ms block is fed last as the newest, so it must not appear. The last shown entry is
    // then one of the 2.0 ms blocks.
    feedBlocks (1, 0.5);
    tab.refresh();
    // There are 411 blocks in all, so the graph is capped at 256 points.
    EXPECT_EQ (tab.sparkline.pointCount, 256);
    EXPECT_NEAR (tab.sparkline.blockMs[255], 2.0f, 0.002f);

    // The pixels of this snapshot are checked below. The saved copy is only for viewing.
    const auto image = tab.sparkline.createComponentSnapshot (tab.sparkline.getLocalBounds());
    saveSnapshot (tab.sparkline, "sparkline");
    // The series at 2.0 ms lies at 75 % of the budget, under the 80 % line.
    const int h = tab.sparkline.getHeight();
    // The expected y uses h - 2 pixel rows starting one row down, with 0 ms at the bottom. By the
    // formula, the top row stands for 1.5 times the budget.
    const float ih = (float) h - 2.0f;
    // 2.0 × 0.6666667 / 2.6667 gives 0.5, so the series sits halfway up. For example, with h =
    // 100, ih is 98 and seriesY = round(99 - 49) = 50.
    const int seriesY = juce::roundToInt ((ih + 1.0f) - ih * 2.0f * 0.6666667f / 2.6667f);
    // The middle column falls among the 400 points at 2.0 ms.
    const int x = tab.sparkline.getWidth() / 2;
    bool seriesDrawn = false;
    // Three rows around the expected y are searched for a strongly blue pixel, which allows for
    // rounding and line thickness.
    for (int y = seriesY - 1; y <= seriesY + 1; ++y)
        seriesDrawn = seriesDrawn || image.getPixelAt (x, y).getBlue() > 150;
    EXPECT_TRUE (seriesDrawn) << "series line near y " << seriesY;
}

TEST_F (DiagnosticsPageTest, VariableRowsMoveTheRowsBelowThem)
{
    auto& tab = makePage();
    // Fixed texts make the heights of the variable rows known: one channel line and three worker
    // lines.
    tab.channelsLabel.setText ("one line", juce::dontSendNotification);
    tab.workersLabel.setText ("W0\nW1\nBarrier stalls: 0", juce::dontSendNotification);
    tab.setSize (600, 500);
    // Called directly so the layout below is measured from these texts.
    tab.resized();

    EXPECT_EQ (tab.workersHeading.getY(), 600);
    // Three worker lines take 54 px, which is 18 px per line. There is a 12 px margin on each side
    // of the content.
    EXPECT_EQ (tab.workersLabel.getBounds(), juce::Rectangle<int> (12, 630, tab.content.getWidth() - 24, 54));
    // The row after the worker block starts 8 px below its bottom, at 630 + 54 + 8 = 692.
    EXPECT_EQ (tab.benchmarkStatusLabel.getY(), 692);
    // The memory lock's line closes the page, below the deadline note.
    EXPECT_EQ (tab.memoryLockLabel.getY(), tab.deadlineNoteLabel.getBottom() + 4);
    // The content is taller than the 500 px tab, so it scrolls vertically inside the viewport.
    EXPECT_EQ (tab.content.getHeight(), 1084);
    // The content is 10 px narrower than the 600 px tab.
    EXPECT_EQ (tab.content.getWidth(), 590);

    tab.setSize (150, 500);
    // Below the minimum width, the content stays 200 px wide. The title then spans 200 - 24 = 176
    // px.
    EXPECT_EQ (tab.content.getWidth(), 200);
    EXPECT_EQ (tab.titleLabel.getWidth(), 176);
    EXPECT_FALSE (tab.viewport.isHorizontalScrollBarShown());
}

TEST_F (DiagnosticsPageTest, TheTimerMeasuresOnlyWhileThePageIsOnScreenAndStill)
{
    // The page's time stamps are compared with this fake's now(), which moves only through
    // advance().
    Clock::Fake clock;
    juce::DocumentWindow window ("diagnostics", juce::Colours::black, 0);
    // The window shows the page but does not own it. The fixture still owns the page, which is why
    // the content is cleared at the end.
    window.setContentNonOwned (&makePage(), true);
    auto& tab = *page;

    // The window has not been shown yet, so the timer must leave the request stamps at zero.
    tab.timerCallback(); // not on screen yet
    EXPECT_EQ (rack.instrumentationRequestMs.load(), 0u);

    ASSERT_TRUE (showAndFocus (window));
    // The timer runs after the window is shown and 1000 ms after any window activity.
    clock.advance (1000);
    tab.timerCallback();
    // Both request stamps take the current time on the same timer pass.
    EXPECT_EQ (rack.instrumentationRequestMs.load(), clock.now());
    EXPECT_EQ (rack.slotTimingRequestMs.load(), clock.now());

    // A window moved 100 ms ago: no stamp, no refresh.
    lastWindowActivityMs = clock.now();
    // 100 ms after window activity, the timer skips its pass.
    clock.advance (100);
    const auto before = rack.instrumentationRequestMs.load();
    tab.timerCallback();
    EXPECT_EQ (rack.instrumentationRequestMs.load(), before);
    // 250 ms after the activity, the pass runs again. So the pause ends somewhere between 100 ms
    // and 250 ms.
    clock.advance (150);
    tab.timerCallback();
    EXPECT_EQ (rack.instrumentationRequestMs.load(), clock.now());

    // Hidden: the benchmark still ends on time.
    window.setVisible (false);
    tab.benchmark.csvFile = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                .getNonexistentChildFile ("diag-timer", ".csv", false);
    // The benchmark is started directly while the window is hidden, and it writes to an unused
    // file.
    tab.benchmark.start();
    // Advancing by exactly the benchmark's window is enough for one timer pass to finish it and
    // write the file.
    clock.advance (DiagnosticsBenchmark::windowMs);
    tab.timerCallback();
    EXPECT_FALSE (tab.benchmark.isRunning());
    EXPECT_TRUE (tab.benchmark.csvFile.existsAsFile());
    tab.benchmark.csvFile.deleteFile();
    // Detaches the fixture-owned page before the local window is destroyed at the end of the test.
    window.clearContentComponent();
    // Restores the stamp so that later tests are not paused.
    lastWindowActivityMs = 0;
}

// The process's processors and the message thread's mask as a fake sees them.
class RecordingAffinity : public platform::ThreadControl
{
public:
    // Every thread is reported with the whole process mask, so the start-up mask recorded through
    // this fake is processMask.
    bool getThreadAffinityMask (pthread_t, uint64_t& mask) noexcept override
    {
        mask = processMask;
        return true;
    }
    // Each requested mask is recorded in order of the calls, and success is reported.
    AffinityResult setThreadAffinityMask (pthread_t, uint64_t mask) noexcept override
    {
        applied.push_back (mask);
        return { true, processMask, 0 };
    }

    // Eight processors, bits 0 to 7.
    uint64_t processMask = 0xff;
    std::vector<uint64_t> applied;
};

TEST (DiagnosticsAffinity, TheMessageThreadKeepsAtLeastTwoCoresOffTheAudioOnes)
{
    struct Case
    {
        bool keepOff;
        juce::uint64 process, audio;
        std::optional<juce::uint64> expected;
    };
    // 0xff without audio cores 0x0e leaves 0xf1. 0x0f without 0x0e leaves only bit 0, so no mask
    // is returned. 0x0f without 0x0c leaves 0x03, two cores. With keepOff false, the whole process
    // mask is returned. An unreadable mask of 0 also returns none.
    const Case cases[] {
        { true, 0xff, 0x0e, 0xf1 },
        { true, 0x0f, 0x0e, std::nullopt }, // one core would remain
        { true, 0x0f, 0x0c, 0x03 },
        { false, 0x0f, 0x0e, 0x0f },
        { true, 0, 0x0e, std::nullopt },   // the mask could not be read
    };
    // The failure message prints the three inputs in decimal.
    for (const auto& c : cases)
        EXPECT_EQ (DiagnosticsTab::messageThreadMaskFor (c.keepOff, c.process, c.audio), c.expected)
            << c.keepOff << " " << c.process << " " << c.audio;
}

TEST_F (DiagnosticsPageTest, KeepUiOffAudioCoresPinsTheMessageThreadFromTheStartUpMask)
{
    RecordingAffinity affinity;
    {
        // The fake stands in for the thread control only inside this block.
        platform::ThreadControl::ScopedReplacement replacement { affinity };
        // Records 0xff as the start-up mask, read through the fake.
        ASSERT_TRUE (platform::ProcessAffinity::recordAtStartup());
        // The audio cores are 1 to 3, so the message thread may keep 0xf1.
        rack.audioCoreMask = 0x0e;
        auto& tab = makePage();

        tab.keepUiOffAudioCoresToggle.setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (rack.keepUiOffAudioCores.load());
        tab.keepUiOffAudioCoresToggle.setToggleState (false, juce::sendNotificationSync);
        // Switching on pins the thread to 0xf1, and switching off restores the start-up mask 0xff,
        // in that order.
        EXPECT_EQ (affinity.applied, (std::vector<uint64_t> { 0xf1, 0xff }));

        // Too few cores would remain: the flag is kept, the thread left alone.
        rack.audioCoreMask = 0xfe;
        tab.keepUiOffAudioCoresToggle.setToggleState (true, juce::sendNotificationSync);
        EXPECT_TRUE (rack.keepUiOffAudioCores.load());
        EXPECT_EQ (affinity.applied.size(), 2u);
        // The flag lives in the rack, so a page built again shows it still on.
        page.reset();
        EXPECT_TRUE (makePage().keepUiOffAudioCoresToggle.getToggleState()) << "the choice lasts the run";
    }
    // Records the start-up mask again after the fake is gone, so later tests read the real
    // thread's mask.
    platform::ProcessAffinity::recordAtStartup();
}

TEST_F (DiagnosticsPageTest, OpenLogFolderShowsTheLogsFolder)
{
    struct Recording : platform::FolderOpener
    {
        // Records the path it is asked to open and reports a started open, so no folder is opened.
        Outcome open (const juce::File& folder) override
        {
            opened.add (folder.getFullPathName());
            return Outcome::started;
        }
        juce::StringArray opened;
    } opener;
    platform::FolderOpener::ScopedReplacement replacement { opener };

    auto& tab = makePage();
    EXPECT_TRUE (tab.openLogFolderButton.getTooltip().contains ("app.log and crash.log"));
    // The click arrives through the message loop, so the open is polled for.
    tab.openLogFolderButton.triggerClick();
    EXPECT_TRUE (waitUntil ([&] { return opener.opened.size() == 1; }, 5000));
    // The opened path must be the logs folder itself.
    EXPECT_EQ (opener.opened[0], getLogsFolder().getFullPathName());
}

TEST (DiagnosticsReadoutTexts, EdgeCasesOfTheFormats)
{
    // Rounding of the peak decides the overload suffix and colour.
    EXPECT_EQ (Text::audioThreadLine (40.0f, 100.4f).text, "Audio thread: 40% avg, 100% pk");
    // A peak of 100.4 rounds to 100, which is not over 100, so there is no suffix and the normal
    // colour is used.
    EXPECT_EQ (Text::audioThreadLine (40.0f, 100.4f).colour, juce::Colour (Text::normalColour));
    // A peak of 100.5 rounds to 101, which is over 100. This adds "over deadline" and a colour of
    // its own.
    const auto over = Text::audioThreadLine (40.0f, 100.5f);
    EXPECT_EQ (over.text, "Audio thread: 40% avg, 101% pk   over deadline");
    EXPECT_EQ (over.colour, juce::Colour (0xff9adfff));

    // Six plug-ins: the five heaviest, orange only above 50 %.
    std::vector<Text::TopPluginEntry> six { { "A", 0, 0, 10.0f }, { "B", 0, 1, 50.0f }, { "C", 1, 0, 20.0f },
                                            { "D", 1, 4, 5.0f },  { "E", 2, 2, 30.0f }, { "F", 3, 3, 40.0f } };
    // The entries are name, channel index, slot index and percent. The list is sorted by load and
    // cut at five, so D at 5% drops out. The indices appear one-based: {3, 3} becomes ch4.s4.
    const auto top = Text::topPluginsText (six, 6);
    EXPECT_EQ (top.text, "50%  B  (ch1.s2)\n40%  F  (ch4.s4)\n30%  E  (ch3.s3)\n20%  C  (ch2.s1)\n10%  A  (ch1.s1)");
    // The heaviest entry is exactly 50%, which is not above 50%, so the colour stays normal.
    EXPECT_EQ (top.colour, juce::Colour (Text::normalColour));
    std::vector<Text::TopPluginEntry> heavy { { "H", 0, 0, 50.5f } };
    // 50.5% is above 50%, so the list turns to the warning colour.
    EXPECT_EQ (Text::topPluginsText (heavy, 1).colour, juce::Colour (Text::warningColour));

    // Nothing to list: none loaded, or none above the threshold.
    std::vector<Text::TopPluginEntry> none;
    // The second argument tells "none loaded" (0) apart from "loaded but all too light" (3).
    EXPECT_EQ (Text::topPluginsText (none, 0).text, "(no plugins loaded)");
    EXPECT_EQ (Text::topPluginsText (none, 3).text, "(no plugin above 0.1 %)");

    // A worst slot at exactly 50 % is not named.
    Text::ChannelFigures figures;
    figures.displayName = "Vox";
    figures.activeSlots = 1;
    figures.sumAveragePercent = 20.0f;
    figures.sumPeakPercent = 50.0f;
    figures.worstSlot = 0;
    figures.worstName = "Comp";
    figures.worstPeakPercent = 50.0f;
    // Channel index 2 is shown as Ch3. A worst peak of exactly 50% is not above the threshold, so
    // no "worst:" part is added. A cost of 0.0 reads as 0.00 ms and 0%.
    EXPECT_EQ (Text::channelLine (2, figures, 0.0), "Ch3  Vox  20% avg  50% pk  (1 active)   CG 0.00 ms (0%)");

    // Workers: the core class only on a hybrid processor; the share clamped.
    EXPECT_EQ (Text::workerLine (0, 2, false, true, 12.4), "W0 core 2  12%");
    EXPECT_EQ (Text::workerLine (1, 9, true, false, 140.0), "W1 core 9(E)  100%");
    EXPECT_EQ (Text::workerLine (2, 3, true, true, -4.0), "W2 core 3(P)  0%");
    // A count of 3 is marked. The zero count in the readouts test shows no mark.
    EXPECT_EQ (Text::barrierStallsLine (3), "Barrier stalls: 3 (!)");

    // The timing text turns orange when the slowest block passes 85 %.
    RackEngine::TimingStats stats;
    // 85% of the 2.0 ms budget is 1.7 ms. A maximum of exactly 1.7 stays normal, and 1.71 turns
    // orange.
    stats.sampleCount = 10;
    stats.budgetMs = 2.0;
    stats.maxMs = 1.7;
    EXPECT_EQ (Text::timingText (stats).colour, juce::Colour (Text::normalColour));
    stats.maxMs = 1.71;
    EXPECT_EQ (Text::timingText (stats).colour, juce::Colour (Text::warningColour));
    // Default statistics are taken as having no samples.
    EXPECT_EQ (Text::timingText ({}).text, "(no samples yet - start audio)");

    // Seconds are truncated: 42999 ms shows 42 s, and 999 ms shows 0 s.
    EXPECT_EQ (Text::benchmarkStatus (42999), "Benchmark running...  42 s left");
    EXPECT_EQ (Text::benchmarkStatus (999), "Benchmark running...  0 s left");
}

//==============================================================================
// The page inside the settings window of the real engine on a private JACK
// server, the rack's first output recorded by a JACK client.
class DiagnosticsOnJackTest : public EngineWithWindowTest
{
protected:
    void SetUp() override
    {
        // The base builds the engine on the private server before the settings content is built
        // for it.
        EngineWithWindowTest::SetUp();
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        // Builds the whole settings content, not the page alone, so the page's place among the
        // tabs can be checked.
        content = SettingsWindowBuilder::buildContent (*engine, {});
        content->setSize (AudioSettingsComponent::defaultWidth, AudioSettingsComponent::defaultHeight);
    }

    // The content holds the page, which refers to the engine, so it is destroyed before the base
    // tears the engine down.
    void TearDown() override
    {
        content.reset();
        EngineWithWindowTest::TearDown();
    }

    DiagnosticsTab& tab() { return *content->diagnostics; }

    // What reaches the rack's first output over a few blocks.
    std::vector<float> listen (JackTestClient& client)
    {
        // Four more audio callbacks are awaited so that a signal chosen just before has reached
        // the output before recording starts.
        const auto target = engine->getCallbackCount() + 4;
        EXPECT_TRUE (waitUntil ([&] { return engine->getCallbackCount() >= target; }));
        client.startRecording();
        EXPECT_TRUE (client.waitForRecording (30.0));
        // Returns what channel 0, the first input of the client, recorded.
        return client.recorded (0);
    }

    std::unique_ptr<AudioSettingsComponent> content;
};

TEST_F (DiagnosticsOnJackTest, ThePageIsTheLastTabAndReadsTheServersDevice)
{
    const auto names = content->tabs.getTabNames();
    // The page is expected as the last tab.
    EXPECT_EQ (names[names.size() - 1], "Diagnostics");

    auto* device = engine->deviceManager.getCurrentAudioDevice();
    // The server sets the block size and the latencies, so the expected text is computed from the
    // device. juce::String with 2 gives two decimals, as the page shows.
    const double msPerSample = 1000.0 / device->getCurrentSampleRate();
    const auto roundTrip = device->getInputLatencyInSamples() + device->getOutputLatencyInSamples();
    EXPECT_EQ (tab().deviceLabel.getText(), "48000 Hz   " + juce::String (server.blockSize()) + " smp ("
                                                + juce::String (msPerSample * server.blockSize(), 2) + " ms)   RT "
                                                + juce::String (msPerSample * roundTrip, 2) + " ms");
    // No xruns since the page was built, because the first reading is the baseline.
    EXPECT_EQ (tab().xrunLabel.getText(), "xruns since this window opened: 0");
}

TEST_F (DiagnosticsOnJackTest, TestSignalsAreHeardAndAnInjectedClickIsCounted)
{
    engine->rackEngine.addChannel (1);
    JackTestClient client (server.name(), 1, 1, 0.5);
    // The rack's output ports feed the recording, and its input ports later receive the step
    // signal.
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    const auto ins = client.findPorts ("ZQCorvane:in_", false);
    ASSERT_FALSE (outs.empty());
    ASSERT_FALSE (ins.empty());
    // Only the first output is recorded, as the client's input 0.
    ASSERT_TRUE (client.connect (outs[0], client.inputPort (0)));

    struct Case
    {
        int id;
        const char* name;
        std::function<bool (const std::vector<float>&)> heard;
    };
    // Largest absolute sample value.
    const auto peak = [] (const std::vector<float>& s)
    {
        float p = 0.0f;
        for (float x : s)
            p = std::max (p, std::abs (x));
        return p;
    };
    // Counts samples above 1e-4 in size, which tells continuous signals apart from sparse ones.
    const auto nonZero = [] (const std::vector<float>& s)
    { return (int) std::count_if (s.begin(), s.end(), [] (float x) { return std::abs (x) > 1.0e-4f; }); };
    // The sine is expected near 0.1 peak and mostly non-zero. The noise must be above 0.01 and
    // mostly non-zero. The impulses must be near 0.3 peak and non-zero in under 1% of samples. Off
    // must be exact silence. Off comes last, so the click check below starts with no signal.
    const Case cases[] {
        { 3, "sine", [&] (const std::vector<float>& s) { return std::abs (peak (s) - 0.1f) < 0.005f && nonZero (s) > (int) s.size() / 2; } },
        { 2, "pink noise", [&] (const std::vector<float>& s) { return peak (s) > 0.01f && nonZero (s) > (int) s.size() / 2; } },
        { 4, "impulses", [&] (const std::vector<float>& s) { return std::abs (peak (s) - 0.3f) < 0.01f && nonZero (s) < (int) s.size() / 100; } },
        { 1, "off", [&] (const std::vector<float>& s) { return peak (s) == 0.0f; } },
    };
    for (const auto& c : cases)
    {
        tab().testSignalCombo.setSelectedId (c.id);
        // The second listen in the message runs only when the expectation fails. Its peak comes
        // from a fresh recording.
        EXPECT_TRUE (c.heard (listen (client))) << c.name << " peak " << peak (listen (client));
    }

    // A jump of 0.8 from one sample to the next on the rack's input.
    tab().clickDetectToggle.setToggleState (true, juce::sendNotificationSync);
    // 4800 samples that jump from 0 to 0.8 at sample 2400. This is the single-sample step that
    // detection should count.
    std::vector<float> step (4800, 0.0f);
    std::fill (step.begin() + 2400, step.end(), 0.8f);
    client.setSignal (0, step, true);
    // The step reaches the rack only once this connection is made, after the signal is set.
    ASSERT_TRUE (client.connect (client.outputPort (0), ins[0]));
    EXPECT_TRUE (waitUntil ([&] { return engine->rackEngine.blockTiming.clickCount.load() > 0; }, 20000));
    tab().refresh();
    // Only the suffix is checked, because how many clicks are counted by then varies.
    EXPECT_TRUE (tab().overDeadlineLabel.getText().contains ("   clicks: ")) << tab().overDeadlineLabel.getText();
}

// A test signal replaces every input: on stage the inputs play from the
// moment Live Mode begins, and the choice stays locked off until Config Mode.
TEST_F (DiagnosticsOnJackTest, LiveModeStopsTheTestSignalAndLocksItsChoice)
{
    engine->rackEngine.addChannel (1);
    JackTestClient client (server.name(), 1, 1, 0.5);
    const auto outs = client.findPorts ("ZQCorvane:out_", true);
    ASSERT_FALSE (outs.empty());
    ASSERT_TRUE (client.connect (outs[0], client.inputPort (0)));
    // Each call records afresh through listen and returns that recording's peak.
    const auto peak = [&]
    {
        float p = 0.0f;
        for (float x : listen (client))
            p = std::max (p, std::abs (x));
        return p;
    };

    // Id 3 is the sine.
    tab().testSignalCombo.setSelectedId (3);
    ASSERT_GT (peak(), 0.05f) << "the sine plays in Config Mode";

    engine->performanceMode.setMode (PerformanceMode::Live);
    // The signal must already be off when setMode returns, not after messages are handled.
    EXPECT_EQ (engine->rackEngine.testSignal.load(), TestSignalGenerator::off) << "stopped with the switch itself";
    // The rack's inputs receive nothing here, so the output is silent.
    EXPECT_EQ (peak(), 0.0f) << "the (silent) inputs play";
    // Lets the queued page updates run, after which the combo is disabled and shows off.
    settleMessages (50);
    EXPECT_FALSE (tab().testSignalCombo.isEnabled());
    EXPECT_EQ (tab().testSignalCombo.getSelectedId(), 1);

    // Cleared so that only the alert from the attempt below is counted.
    alerts.clear();
    // A synchronous choice of pink noise is refused. The combo returns to off, the rack stays off,
    // and one notice is shown.
    tab().testSignalCombo.setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (tab().testSignalCombo.getSelectedId(), 1);
    EXPECT_EQ (engine->rackEngine.testSignal.load(), TestSignalGenerator::off);
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (alerts.last().title, "Locked in Live Mode");
    EXPECT_TRUE (alerts.last().notice);
    EXPECT_TRUE (alerts.last().message.startsWith ("The test signal is locked")) << alerts.last().message;

    // Back in Config Mode, the combo is enabled again after queued messages run.
    engine->performanceMode.setMode (PerformanceMode::Config);
    settleMessages (50);
    EXPECT_TRUE (tab().testSignalCombo.isEnabled());
}

TEST_F (DiagnosticsOnJackTest, APictureOfThePageWithARunningRack)
{
    auto& rack = engine->rackEngine;
    for (int i = 0; i < 3; ++i)
    {
        // The first channel is added with 2 and the other two with 1. Each then gets a gain
        // plug-in in slot 0 and a heavy one in slot 1.
        const int index = rack.addChannel (i == 0 ? 2 : 1);
        ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test Gain"));
        ASSERT_TRUE (insertTestPlugin (rack, index, 1, "ZQ Test Heavy"));
    }
    tab().testSignalCombo.setSelectedId (3);

    juce::DocumentWindow window ("Diagnostics", juce::Colours::black, 0);
    // The window shows the fixture-owned content without taking it, so the content is cleared
    // before the window goes.
    window.setContentNonOwned (content.get(), true);
    // Selects the last tab, the diagnostics page, so that it is on screen and its timer measures.
    content->tabs.setCurrentTabIndex (content->tabs.getNumTabs() - 1);
    ASSERT_TRUE (showAndFocus (window));

    // Let the page's own timer measure for a while.
    EXPECT_TRUE (waitUntil ([&] { return tab().topPluginsLabel.getText().contains ("ZQ Test Heavy"); }, 20000))
        << tab().topPluginsLabel.getText();
    EXPECT_TRUE (tab().timingLabel.getText().startsWith ("median  "));
    EXPECT_GT (tab().sparkline.pointCount, 0);
    // Three channels give three lines.
    EXPECT_EQ (juce::StringArray::fromLines (tab().channelsLabel.getText()).size(), 3);
    // Saves a picture of the window for viewing.
    saveWindowImage (window, "diagnostics-running-rack");
    window.clearContentComponent();
}
} // namespace
} // namespace zq::test
