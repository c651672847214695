#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zq
{
class PluginScannerCoordinator;

// The catalogue's custom scanner for the framework's known-plug-in list: it
// scans one file at a time in a scanner child process, so the host never
// loads a plug-in file to find out what it holds. One child serves file after
// file; a child that crashed, hung or lost its link is replaced for the next.
class SubprocessCustomScanner final : public juce::KnownPluginList::CustomScanner
{
public:
    static constexpr int perFileTimeoutMs = 180000;

    SubprocessCustomScanner();
    ~SubprocessCustomScanner() override;

    // True with the types found (none when the reply held none or the scan
    // was abandoned); false when the child died, timed out or could not be
    // reached.
    bool findPluginTypesFor (juce::AudioPluginFormat& format,
                             juce::OwnedArray<juce::PluginDescription>& results,
                             const juce::String& fileOrIdentifier) override;

    // Ends the child.
    void scanFinished() override;

private:
    std::unique_ptr<PluginScannerCoordinator> coordinator;
};
} // namespace zq
