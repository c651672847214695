// Channel tasks on the worker pool give the same audio as on the audio thread
// alone, and the workers really take part.

#include "RackTestSupport.h"

namespace zq::test
{
namespace
{
// Renders the same rack twice, once with channels run on the audio thread alone and once
// dispatched to the worker pool, and requires identical output sample for sample. A second test
// switches instrumentation on and checks that the workers recorded busy time. render builds a 16
// by 16 device with eight stereo channels, each holding the plug-in in slot c % 5, and runs blocks
// from sample 0.
class RackWorkerPool : public RackFixture
{
protected:
    std::vector<juce::AudioBuffer<float>> render (RackEngine::Dispatch dispatch, const juce::String& plugin, int blocks)
    {
        makeEngine (16, 16, 48000.0, 128, dispatch);
        for (int c = 0; c < 8; ++c)
        {
            EXPECT_EQ (engine->addChannel (2), c);
            EXPECT_TRUE (insertTestPlugin (*engine, c, c % 5, plugin));
        }

        std::vector<juce::AudioBuffer<float>> out;
        // Restarting the input at sample 0 gives both renders the same signal.
        samplePosition = 0;
        for (int b = 0; b < blocks; ++b)
            out.push_back (runBlock (128));
        return out;
    }
};

TEST_F (RackWorkerPool, GivesTheSameAudioAsTheAudioThreadAlone)
{
    const auto alone = render (RackEngine::Dispatch::audioThreadOnly, "ZQ Test Gain", 40);
    // Audio-thread-only dispatch creates no pool.
    EXPECT_EQ (engine->workerPool, nullptr);

    const auto pooled = render (RackEngine::Dispatch::workerPool, "ZQ Test Gain", 40);
    ASSERT_NE (engine->workerPool, nullptr);
    EXPECT_GE (engine->workerPool->getNumWorkers(), 1);

    ASSERT_EQ (alone.size(), pooled.size());
    for (size_t b = 0; b < alone.size(); ++b)
        for (int ch = 0; ch < alone[b].getNumChannels(); ++ch)
            for (int i = 0; i < alone[b].getNumSamples(); ++i)
                ASSERT_EQ (alone[b].getSample (ch, i), pooled[b].getSample (ch, i)) << "block " << b << " ch " << ch;
}

TEST_F (RackWorkerPool, WorkersRunChannelsWhileInstrumentationCountsTheirTime)
{
    // Slow channels keep the audio thread busy long enough for every worker to wake.
    makeEngine (16, 16);
    for (int c = 0; c < 8; ++c)
    {
        engine->addChannel (2);
        ASSERT_TRUE (insertTestPlugin (*engine, c, 0, "ZQ Test Slow"));
    }

    // A request stamped with the current time turns instrumentation on at updateMeasurementFlags;
    // setting it back to 0 turns it off.
    engine->instrumentationRequestMs = juce::Time::getMillisecondCounter();
    engine->updateMeasurementFlags (juce::Time::getMillisecondCounter());
    ASSERT_TRUE (engine->workerPool->isInstrumentationEnabled());

    for (int b = 0; b < 5; ++b)
        runBlock (128);

    juce::int64 busy = 0;
    for (int w = 0; w < engine->workerPool->getNumWorkers(); ++w)
        busy += engine->workerPool->getWorkerBusyTicks (w);
    EXPECT_GT (busy, 0) << "no worker ran a channel";

    engine->instrumentationRequestMs = 0;
    engine->updateMeasurementFlags (juce::Time::getMillisecondCounter());
    EXPECT_FALSE (engine->workerPool->isInstrumentationEnabled());
}
} // namespace
} // namespace zq::test
