// The application, with its engine or its main window failing to build:
//   zq_start_failure_probe engine | window
// Everything else starts as in the real program.
#include "app/ZQCorvaneApplication.h"
#include "engine/AudioEngine.h"
#include "platform/JackScanChild.h"

#include <stdexcept>

namespace
{
class FailingApplication final : public zq::ZQCorvaneApplication
{
protected:
    std::unique_ptr<zq::AudioEngine> createEngine() override
    {
        if (getCommandLineParameters().contains ("engine"))
            throw std::runtime_error ("probe: no audio device for you");
        return ZQCorvaneApplication::createEngine();
    }

    std::unique_ptr<zq::MainWindow> createMainWindow() override
    {
        if (getCommandLineParameters().contains ("window"))
            throw std::runtime_error ("probe: no window for you");
        return ZQCorvaneApplication::createMainWindow();
    }
};

juce::JUCEApplicationBase* createFailingApplication()
{
    return new FailingApplication();
}
} // namespace

int main (int argc, char* argv[])
{
    // The JACK device type's interface scan runs in a copy of this executable.
    if (zq::platform::JackScanChild::isCommandLine (argc, argv))
        return zq::platform::JackScanChild::run();
    juce::JUCEApplicationBase::createInstance = &createFailingApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
