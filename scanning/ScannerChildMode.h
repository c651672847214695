#pragma once

#include "scanning/PluginScannerWorker.h"

#include <functional>
#include <memory>

namespace zq
{
// True when the command line asks for the scanner child mode: it carries
// "--ZQCorvanePluginScanner:" anywhere. Such a process must never start the
// host (log, settings, engine, window), whether or not its link works.
bool isScannerChildCommandLine (const juce::String& commandLine);

// A worker joined to the link the command line names, or null when the
// command line asks for no child mode or its link cannot be joined.
std::unique_ptr<PluginScannerWorker> createScannerWorkerIfRequested (const juce::String& commandLine,
                                                                    std::function<void()> onConnectionLost = {});

// The whole life of a scanner child process, run from the program's entry
// point before anything of the host exists: the framework's message loop and
// the worker, nothing else. Returns the process exit code: 1 at once when
// the link cannot be joined, 0 after the link was lost or the host asked the
// child to end. A child whose plug-in does not let go after the link is lost
// is ended by force a few seconds later.
int runScannerChildMode (const juce::String& commandLine);
} // namespace zq
