#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zq
{
class ScannerLink;

// The scanner child's side of the link: answers SCAN and PROBE requests about
// one plug-in file each, with exactly one reply per request, in arrival
// order. Requests arrive on the link's reader thread and are all processed
// on the message thread, where the VST3 host loads modules and sets up
// instances; the reader thread stays free to notice a lost host while a
// plug-in is busy. Lives only in a scanner child process.
class PluginScannerWorker final : private juce::AsyncUpdater
{
public:
    struct Processed
    {
        juce::OwnedArray<juce::PluginDescription> types; // what a scan found
        bool answered = false;                             // a probe already replied
    };

    // onConnectionLost runs on the link's thread when the host goes away or
    // asks the child to end; when empty, the message loop is stopped.
    explicit PluginScannerWorker (std::function<void()> onConnectionLost = {});
    ~PluginScannerWorker() override;

    // Joins the link named on the command line ("--ZQCorvanePluginScanner:fd3"):
    // an inherited stream socket whose peer is this process's parent. False
    // when there is no such link.
    bool initialiseFromCommandLine (const juce::String& commandLine);

    // Tells the host that requests are being taken from now on.
    void announceReady();

    // Reads one request and does its work on the calling (message) thread.
    Processed processRequest (const juce::MemoryBlock& request);

    // The probe's work on a created instance: every bus enabled, at most
    // stereo main buses, prepared at 48 kHz / 256 samples, one cleared block
    // processed, resources released. Returns the channels of that block.
    static int runOneBlock (juce::AudioPluginInstance& instance, const juce::PluginDescription& description);

    void sendScanReply (const juce::OwnedArray<juce::PluginDescription>& types);
    void sendProbeReply (bool ok, const juce::String& errorText);

private:
    void handleMessageFromCoordinator (const juce::MemoryBlock& message);
    void handleConnectionLost();
    void handleAsyncUpdate() override;

    juce::AudioPluginFormat* findFormat (const juce::String& name) const;
    void scanFile (juce::AudioPluginFormat& format, const juce::String& file,
                   juce::OwnedArray<juce::PluginDescription>& results);
    void probeFile (juce::AudioPluginFormat& format, const juce::String& file);
    void send (const juce::MemoryBlock& message);

    std::function<void()> lossHandler;
    std::mutex queueLock;
    std::deque<juce::MemoryBlock> pending;
    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<ScannerLink> link;

    JUCE_DECLARE_NON_COPYABLE (PluginScannerWorker)
};
} // namespace zq
