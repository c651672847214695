#pragma once

#include <atomic>

namespace zq::test
{
// What a test plug-in saw, kept per loaded module. Tests read it through the
// exported function `zq_test_plugin_stats` (see TestPlugins.h).
struct TestPluginStats
{
    std::atomic<long long> processCount { 0 };
    std::atomic<long long> prepareCount { 0 };
    std::atomic<long long> resetCount { 0 }; // the host's resets (a stop of processing)
    std::atomic<long long> setStateCount { 0 };
    std::atomic<long long> getStateCount { 0 }; // state reads begun
    std::atomic<long long> midiEvents { 0 };
    std::atomic<int> instancesAlive { 0 };
    std::atomic<int> lastBlockSize { 0 };
    std::atomic<int> lastPreparedBlockSize { 0 };
    std::atomic<int> lastNumChannels { 0 };
    std::atomic<double> lastSampleRate { 0.0 };
    std::atomic<double> lastBpm { 0.0 };
    std::atomic<int> lastIsPlaying { -1 };
    std::atomic<float> lastSidechainPeak { 0.0f };
    std::atomic<int> sink { 0 };
    std::atomic<int> editorWidth { 0 };  // the size of its editor, as the plug-in sees it
    std::atomic<int> editorHeight { 0 };
    std::atomic<int> editorsDestroyed { 0 }; // entries into its editor's destructor
    std::atomic<int> bypassedBlocksRunning { 0 }; // bypassed process calls with samples under way now
};
} // namespace zq::test
