#include "scanning/ScannerChildMode.h"

#include "scanning/ScannerProtocol.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zq
{
namespace
{
// Time the child gets to leave its message loop and unload its plug-ins
// after the link is gone; a plug-in stuck in a call does not get more.
constexpr auto forcedExitDelay = std::chrono::seconds (3);

void quitChildProcess()
{
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        mm->stopDispatchLoop();

    std::thread ([]
    {
        std::this_thread::sleep_for (forcedExitDelay);
        std::_Exit (0);
    }).detach();
}
} // namespace

bool isScannerChildCommandLine (const juce::String& commandLine)
{
    return commandLine.contains (ScannerProtocol::commandLinePrefix);
}

std::unique_ptr<PluginScannerWorker> createScannerWorkerIfRequested (const juce::String& commandLine,
                                                                    std::function<void()> onConnectionLost)
{
    if (! isScannerChildCommandLine (commandLine))
        return {};

    auto worker = std::make_unique<PluginScannerWorker> (std::move (onConnectionLost));
    if (! worker->initialiseFromCommandLine (commandLine))
        return {};
    return worker;
}

int runScannerChildMode (const juce::String& commandLine)
{
    juce::ScopedJuceInitialiser_GUI framework;

    auto worker = createScannerWorkerIfRequested (commandLine, quitChildProcess);
    if (worker == nullptr)
        return 1;

    worker->announceReady();
    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.reset();
    return 0;
}
} // namespace zq
