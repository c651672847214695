/*
 * Locates the test plug-ins built for the tests, describes and instantiates them through the VST3
 * format, and calls functions they export once their module is loaded in this process. The
 * exported-function helpers find the module inside the bundle and look up a symbol without loading
 * anything new. They call the function when it is present and return whether it was found.
 * kitStateIn unpacks a plug-in's own XML from the state the host saved.
 */
#include "harness/TestPlugins.h"
#include "harness/BuildTree.h"

#include <dlfcn.h>

namespace zq::test
{
juce::File testPluginFolder()
{
    return juce::File (buildTree::testPluginFolder);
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
             optionalSidechainPlugin, "ZQ Test Deferred", programsPlugin, largeStatePlugin };
}

juce::PluginDescription describeTestPlugin (const juce::String& productName)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, testPluginBundle (productName).getFullPathName());
    if (found.isEmpty())
    {
        // A bundle that yields no type fails the current test and returns an empty description,
        // which createTestPlugin then passes to the format.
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
    // error is optional; when given, it receives the format's message whether or not an instance
    // was created.
    if (error != nullptr)
        *error = message;
    return instance;
}

namespace
{
// A function the module exports, when the module is loaded in this process.
void* exportedBy (const juce::String& productName, const char* symbol)
{
    const auto module = testPluginBundle (productName)
                            .getChildFile ("Contents/x86_64-linux")
                            .getChildFile (productName + ".so");
    // RTLD_NOLOAD returns a handle only when the module is already loaded, so this lookup never
    // loads it; a null result means it is not loaded in this process.
    void* handle = dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void* function = dlsym (handle, symbol);
    dlclose (handle); // drops only the reference taken above
    return function;
}
} // namespace

TestPluginStats* statsOf (const juce::String& productName)
{
    using StatsFn = TestPluginStats* (*)();
    auto fn = reinterpret_cast<StatsFn> (exportedBy (productName, "zq_test_plugin_stats"));
    // Returns null when the module is not loaded or does not export the function.
    return fn != nullptr ? fn() : nullptr;
}

namespace
{
// Calls a function of the programs plug-in that takes one number.
bool callProgramsPlugin (const char* symbol, int number)
{
    using Function = void (*) (int);
    auto function = reinterpret_cast<Function> (exportedBy (programsPlugin, symbol));
    if (function != nullptr)
        function (number);
    // The result says whether the function existed and was called, not what it did.
    return function != nullptr;
}
} // namespace

bool chooseProgramInsidePlugin (int program)
{
    return callProgramsPlugin ("zq_test_plugin_choose_program", program);
}

bool choosePresetInsidePlugin (int preset)
{
    return callProgramsPlugin ("zq_test_plugin_choose_preset", preset);
}

bool changePrivateStateInsidePlugin()
{
    using Change = void (*)();
    auto change = reinterpret_cast<Change> (exportedBy (programsPlugin, "zq_test_plugin_change_private_state"));
    if (change != nullptr)
        change();
    return change != nullptr;
}

bool holdStateReadsInside (const juce::String& productName, bool hold)
{
    using Hold = void (*) (int);
    auto function = reinterpret_cast<Hold> (exportedBy (productName, "zq_test_plugin_hold_state_reads"));
    if (function != nullptr)
        function (hold ? 1 : 0);
    return function != nullptr;
}

std::unique_ptr<juce::XmlElement> kitStateIn (const juce::MemoryBlock& hostState)
{
    // The host wraps the plug-in's component state, in the framework's own
    // Base64, into an element of its own.
    const auto wrapper = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    // A missing or unparsable wrapper, or one without an IComponent child, gives null.
    auto* component = wrapper != nullptr ? wrapper->getChildByName ("IComponent") : nullptr;
    if (component == nullptr)
        return nullptr;
    juce::MemoryBlock own;
    // Text that does not decode gives null; the decoded bytes hold the plug-in's state in the same
    // binary XML form, read back below.
    if (! own.fromBase64Encoding (component->getAllSubText()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (own.getData(), (int) own.getSize());
}

juce::File programFile()
{
    return juce::File (buildTree::program);
}
} // namespace zq::test
