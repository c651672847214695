// The audio engine owns the session and snapshot managers: a session written
// through the engine carries the device manager's applied set-up, and opening
// it hands that set-up to whoever asked for it; snapshots work on the
// engine's own rack.

#include "AudioEngineTestSupport.h"
#include "harness/FakeAudioDevice.h"

#include "harness/CapturedLog.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
TEST (AudioEngineSessions, ASessionCarriesTheAppliedDeviceSetupThereAndBack)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    EngineSettings settings;
    FakeDriver driver;
    driver.bufferSize = 16; // the clamp applies a set-up explicitly
    FakeDeviceTypes types (driver, FakeDeviceTypes::typeName);
    const platform::AudioDeviceTypes::ScopedReplacement replacement (types);
    AudioEngine engine (&settings.store);
    settleMessages();

    const auto applied = engine.createDeviceStateXml();
    ASSERT_NE (applied, nullptr);

    const auto parent = juce::File (TestHome::path()).getChildFile ("engine-sessions");
    parent.deleteRecursively();
    ASSERT_TRUE (engine.sessionManager.createSession ("Gig", parent));
    engine.rackEngine.addChannel (2);
    engine.snapshotManager.captureSnapshot();
    engine.sessionManager.markDirty();
    ASSERT_TRUE (engine.sessionManager.saveSession()) << log.text();

    const auto file = parent.getChildFile ("Gig").getChildFile ("session.zqsn");
    const auto document = juce::parseXML (file);
    ASSERT_NE (document, nullptr);
    const auto* stored = document->getChildByName ("DEVICESETUP");
    ASSERT_NE (stored, nullptr);
    EXPECT_TRUE (stored->isEquivalentTo (applied.get(), false));
    EXPECT_NE (document->getChildByName ("Snapshots"), nullptr);

    std::unique_ptr<juce::XmlElement> handedOver;
    engine.sessionManager.onDeviceSetupLoaded = [&] (const juce::XmlElement& setup)
    {
        handedOver = std::make_unique<juce::XmlElement> (setup);
    };
    engine.sessionManager.closeSession();
    EXPECT_TRUE (engine.rackEngine.channels.empty());
    ASSERT_TRUE (engine.sessionManager.openSession (file));
    ASSERT_NE (handedOver, nullptr);
    EXPECT_TRUE (handedOver->isEquivalentTo (applied.get(), false));
    EXPECT_EQ (engine.rackEngine.channels.size(), 1u);
    EXPECT_EQ (engine.snapshotManager.getNumSnapshots(), 1);
    EXPECT_TRUE (engine.snapshotManager.recallSnapshot (0));
}
} // namespace
} // namespace zq::test
