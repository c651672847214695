#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The application object. Start-up and shutdown grow here as the shell is
// built; for now the program starts its message loop and quits cleanly.
class CorvaneApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "ZQ Corvane"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override { quit(); }
    void shutdown() override {}
};
} // namespace zq

START_JUCE_APPLICATION (zq::CorvaneApplication)
