// The small seams the windows read the system through: each answers from
// its fake while one lives, the newest fake first, and from the system again
// once the fakes are gone.

#include "services/Clock.h"
#include "services/DisplayList.h"
#include "services/FileChoosers.h"
#include "services/KeyModifiers.h"
#include "services/MidiDeviceList.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
TEST (Clock, FakeTimeMovesOnlyWhenTheTestMovesIt)
{
    {
        Clock::Fake fake;
        const auto start = Clock::milliseconds();
        // A fake clock starts above zero, because callers treat 0 as "never".
        EXPECT_GT (start, 0u) << "0 means never to the callers";
        fake.advance (1200);
        EXPECT_EQ (Clock::milliseconds(), start + 1200);
        {
            // The inner fake, set to 5, answers instead of the outer one while it lives. After it
            // ends, the outer fake answers again and can still be set.
            Clock::Fake inner (5);
            EXPECT_EQ (Clock::milliseconds(), 5u);
        }
        fake.set (60000);
        EXPECT_EQ (Clock::milliseconds(), 60000u);
    }
    // The real counter is read before Clock is called again, so the greater-or-equal check holds
    // once the fakes are gone.
    const auto real = juce::Time::getMillisecondCounter();
    EXPECT_GE (Clock::milliseconds(), real);
}

TEST (MidiDeviceList, FakePortsReplaceTheSystemsAndMayChange)
{
    // The system's list is taken before any fake exists, so the final check proves the system
    // answers again.
    const auto systemInputs = juce::MidiInput::getAvailableDevices();
    {
        using Info = juce::MidiDeviceInfo;
        MidiDeviceList::Fake fake (juce::Array<Info> { Info ("Keys", "in-1"), Info ("Pads", "in-2") },
                                   juce::Array<Info> { Info ("Lights", "out-1") });
        ASSERT_EQ (MidiDeviceList::inputs().size(), 2);
        EXPECT_EQ (MidiDeviceList::inputs()[1].identifier, "in-2");
        EXPECT_EQ (MidiDeviceList::outputs()[0].name, "Lights");
        // The fake's inputs are read on each call, so removing one is seen at once, like a port
        // being unplugged.
        fake.inputs.remove (0);
        EXPECT_EQ (MidiDeviceList::inputs().size(), 1) << "a port unplugged";
    }
    EXPECT_EQ (MidiDeviceList::inputs(), systemInputs);
}

TEST (DisplayList, FakeOffersTwoDisplaysWithTheMainOneMarked)
{
    using Displays = juce::Array<DisplayList::Display>;
    // The main display is listed second, yet primary() returns it because it is the one marked
    // main.
    DisplayList::Fake fake (Displays { DisplayList::makeDisplay ({ 1920, 0, 1280, 1024 }, false),
                                       DisplayList::makeDisplay ({ 0, 0, 1920, 1080 }, true) });
    ASSERT_EQ (DisplayList::all().size(), 2);
    EXPECT_EQ (DisplayList::primary().totalArea, juce::Rectangle<int> (0, 0, 1920, 1080));
    EXPECT_EQ (DisplayList::all()[0].userArea, juce::Rectangle<int> (1920, 0, 1280, 1024));

    // This second fake answers in place of the first while it lives. With no display marked main,
    // primary() falls back to the first listed.
    DisplayList::Fake unmarked (Displays { DisplayList::makeDisplay ({ 0, 0, 800, 600 }, false) });
    EXPECT_EQ (DisplayList::primary().totalArea.getWidth(), 800) << "the first when none is main";
}

TEST (KeyModifiers, FakeKeysAreTheOnesHeld)
{
    KeyModifiers::Fake fake (juce::ModifierKeys::altModifier);
    EXPECT_TRUE (KeyModifiers::now().isAltDown());
    // held is read on each call to now(), so clearing it releases the alt key straight away.
    fake.held = {};
    EXPECT_FALSE (KeyModifiers::now().isAltDown());
}

TEST (FileChoosers, RequestsAreRecordedAndAnsweredWithFiles)
{
    FileChoosers::Recorder recorder;
    std::unique_ptr<juce::FileChooser> holder;
    std::vector<juce::Array<juce::File>> answers;
    const auto flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    FileChoosers::launch (holder, { "Load channel preset", juce::File ("/tmp"), "*.zqcp", flags,
                                    [&] (const juce::Array<juce::File>& files) { answers.push_back (files); } });

    // launch only records the request, so no chooser is made and the holder stays null.
    EXPECT_EQ (holder, nullptr) << "nothing opened";
    ASSERT_EQ (recorder.size(), 1);
    EXPECT_EQ (recorder.last().patterns, "*.zqcp");
    EXPECT_EQ (recorder.last().flags, flags);
    EXPECT_TRUE (recorder.answerLast ({ juce::File ("/tmp/a.zqcp") }));
    // The same request can be answered again. An empty array is how a cancelled chooser is
    // delivered.
    EXPECT_TRUE (recorder.answerLast ({}));
    // Only one request was recorded, at index 0, so index 1 has nothing to answer.
    EXPECT_FALSE (recorder.answer (1, {}));
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[0].getFirst(), juce::File ("/tmp/a.zqcp"));
    EXPECT_TRUE (answers[1].isEmpty()) << "cancelled";
}
} // namespace
} // namespace zq
