#include "harness/TestPlugins.h"

#include <dlfcn.h>

namespace zq::test
{
juce::File testPluginFolder()
{
    return juce::File (ZQ_TEST_VST3_DIR);
}

juce::File testPluginBundle (const juce::String& productName)
{
    return testPluginFolder().getChildFile (productName + ".vst3");
}

juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& descriptions)
{
    juce::StringArray names;
    for (const auto& d : descriptions)
        names.add (d.name);
    return names;
}

juce::StringArray allTestPluginNames()
{
    return { "ZQ Test Gain", "ZQ Test Latency", "ZQ Test Sidechain", "ZQ Test NaN",
             "ZQ Test Slow", "ZQ Test AuxOut", "ZQ Test Midi", "ZQ Test Tempo",
             "ZQ Test Synth", "ZQ Test Faulty", "ZQ Test QuadIn", "ZQ Test Heavy",
             fixedEditorPlugin, smallEditorPlugin, wideEditorPlugin, noEditorPlugin,
             optionalSidechainPlugin, "ZQ Test Deferred" };
}

juce::PluginDescription describeTestPlugin (const juce::String& productName)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, testPluginBundle (productName).getFullPathName());
    if (found.isEmpty())
    {
        ADD_FAILURE_AT (__FILE__, __LINE__);
        return {};
    }
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> createTestPlugin (const juce::String& productName,
                                                             double sampleRate, int blockSize,
                                                             juce::String* error)
{
    juce::VST3PluginFormat format;
    juce::String message;
    auto instance = format.createInstanceFromDescription (describeTestPlugin (productName),
                                                          sampleRate, blockSize, message);
    if (error != nullptr)
        *error = message;
    return instance;
}

TestPluginStats* statsOf (const juce::String& productName)
{
    const auto module = testPluginBundle (productName)
                            .getChildFile ("Contents/x86_64-linux")
                            .getChildFile (productName + ".so");
    void* handle = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;

    using StatsFn = TestPluginStats* (*)();
    auto fn = reinterpret_cast<StatsFn> (dlsym (handle, "zq_test_plugin_stats"));
    dlclose (handle); // drops only the reference taken above
    return fn != nullptr ? fn() : nullptr;
}

juce::File programFile()
{
    return juce::File (ZQ_PROGRAM_PATH);
}
} // namespace zq::test
