#pragma once

#include "ui/settings/AudioSettingsComponent.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace zq
{
// The read-out below the device selector: the device's sample rate, block
// size and the latencies its driver reports, each in samples and in
// milliseconds, and a note on where lower latency comes from. It refreshes
// every 500 ms and rewrites its rows only when one of the values changed.
// Message thread only.
class AudioSettingsComponent::LatencyInfoPanel : public juce::Component,
                                                 private juce::Timer
{
public:
    static constexpr int refreshIntervalMs = 500;

    explicit LatencyInfoPanel (juce::AudioDeviceManager& deviceManager);
    ~LatencyInfoPanel() override;

    // The height that shows the whole note at this width (at least
    // minimumHeight): its text is longer in some languages.
    static constexpr int minimumHeight = 160;
    int heightForWidth (int width);

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Reads the current device and rewrites the rows when anything changed.
    void updateFromDevice();

    juce::AudioDeviceManager* const deviceManager;
    juce::Label header;
    juce::Label sampleRateRow;
    juce::Label bufferSizeRow;
    juce::Label inputLatencyRow;
    juce::Label outputLatencyRow;
    juce::Label roundTripRow;
    juce::Label note;

private:
    void timerCallback() override;
    void showDevice (double sampleRate, int bufferSize, int inputLatency, int outputLatency);
    void showNoDevice();

    double lastSampleRate = -1.0;
    int lastBufferSize = -1;
    int lastInputLatency = -1;
    int lastOutputLatency = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LatencyInfoPanel)
};
} // namespace zq
