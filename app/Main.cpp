#include "app/ZQCorvaneApplication.h"
#include "platform/JackScanChild.h"
#include "scanning/ScannerChildMode.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
namespace
{
juce::String commandLineParameters (int argc, char* argv[])
{
    juce::StringArray parameters;
    for (int i = 1; i < argc; ++i)
        parameters.add (juce::String::fromUTF8 (argv[i]));
    return parameters.joinIntoString (" ");
}
} // namespace
} // namespace zq

JUCE_CREATE_APPLICATION_DEFINE (zq::ZQCorvaneApplication)

// The same executable is the host and, started by the host with the scanner
// token, a headless plug-in scanner child (or, with the JACK scan's token, the
// child that lists the server's interfaces). The child is chosen here, before
// the framework creates the application object: a scanner child never opens
// the log or the settings, never builds the engine or a window, and never
// turns into a second host, not even when its link to the host fails.
int main (int argc, char* argv[])
{
    if (zq::platform::JackScanChild::isCommandLine (argc, argv))
        return zq::platform::JackScanChild::run();
    const auto parameters = zq::commandLineParameters (argc, argv);
    if (zq::isScannerChildCommandLine (parameters))
        return zq::runScannerChildMode (parameters);

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
