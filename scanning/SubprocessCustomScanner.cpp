/*
 * Answers each file the framework asks about by sending a scan request, naming the format and
 * file, to a scanner child through the coordinator. It turns the exchange's outcome into the
 * framework's true-or-false answer plus the plug-in descriptions. The coordinator is kept from
 * call to call and is destroyed when the scan finishes or this scanner is.
 */
#include "scanning/SubprocessCustomScanner.h"

#include "scanning/PluginScanReply.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/PluginScannerCoordinator.h"

namespace zq
{
SubprocessCustomScanner::SubprocessCustomScanner() = default;

SubprocessCustomScanner::~SubprocessCustomScanner()
{
    coordinator.reset();
}

bool SubprocessCustomScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                  juce::OwnedArray<juce::PluginDescription>& results,
                                                  const juce::String& fileOrIdentifier)
{
    using Outcome = PluginScannerCoordinator::Outcome;

    // Waits at most perFileTimeoutMs (180000 ms, three minutes), and stops waiting once shouldExit
    // turns true.
    auto exchange = PluginScannerCoordinator::exchange (coordinator,
                                                        PluginScanRequest::scan (format.getName(), fileOrIdentifier).toMessage(),
                                                        perFileTimeoutMs,
                                                        [this] { return shouldExit(); });
    switch (exchange.outcome)
    {
        case Outcome::replied:
            PluginScanReply::readDescriptions (exchange.reply.get(), results);
            return true;
        // A stop leaves results untouched and still answers true.
        case Outcome::stopped:
            return true;
        // Every failure outcome falls through to false, with no descriptions added.
        case Outcome::linkLost:
        case Outcome::timedOut:
        case Outcome::noChild:
            break;
    }
    return false;
}

void SubprocessCustomScanner::scanFinished()
{
    coordinator.reset();
}
} // namespace zq
