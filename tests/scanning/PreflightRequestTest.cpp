// With pre-flight validation switched off (the default) a request passes,
// always later on the message thread and never from inside the request.

#include "scanning/PluginScanManager.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

namespace zq::test
{
namespace
{
TEST (PreflightRequest, SwitchedOffItPassesOneTurnOfTheMessageLoopLater)
{
    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    PluginScanManager catalogue (formats, nullptr);
    ASSERT_FALSE (catalogue.isPreflightSubprocessEnabled());

    juce::PluginDescription description;
    description.name = "Anything";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = "/nowhere/Anything.vst3";

    int calls = 0;
    bool ok = false;
    juce::String error = "unset";
    catalogue.requestPreflight (description, [&] (bool passed, const juce::String& text)
    {
        ++calls;
        ok = passed;
        error = text;
    });
    EXPECT_EQ (calls, 0) << "never from inside the request";

    const auto start = juce::Time::getMillisecondCounter();
    while (calls == 0 && juce::Time::getMillisecondCounter() - start < 10000)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (ok);
    EXPECT_TRUE (error.isEmpty());
}
} // namespace
} // namespace zq::test
