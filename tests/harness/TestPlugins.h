#pragma once

#include "plugins/TestPluginStats.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <memory>

namespace zq::test
{
// Kit plug-ins that the tests name.
inline const juce::String gainPlugin { "ZQ Test Gain" };
inline const juce::String fixedEditorPlugin { "ZQ Test Fixed Editor" };
inline const juce::String smallEditorPlugin { "ZQ Test Small Editor" };
inline const juce::String wideEditorPlugin { "ZQ Test Wide Editor" };
inline const juce::String noEditorPlugin { "ZQ Test No Editor" };
// Its second input bus ("Sidechain") has no default layout and starts off;
// enabling it without choosing a layout leaves it off.
inline const juce::String optionalSidechainPlugin { "ZQ Test Optional Sidechain" };
// Three programs of its own ("Default", "Quiet", "Loud", each a gain) and a
// state that no parameter holds.
inline const juce::String programsPlugin { "ZQ Test Programs" };
// Its state carries ZQ_TEST_STATE_BYTES of ballast (4 MiB unless set).
inline const juce::String largeStatePlugin { "ZQ Test Large State" };

// The editors of a known size (the generic editors of the other plug-ins
// size themselves to their parameters).
struct KitEditorShape
{
    juce::String plugin;
    int width, height;
    bool resizable;
};

inline const KitEditorShape kitEditorShapes[] = {
    { fixedEditorPlugin, 400, 200, false },
    { smallEditorPlugin, 500, 300, true },
    { wideEditorPlugin, 800, 300, true },
};

// The names of descriptions, in their order.
juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& descriptions);

// The test kit's bundles, by product name ("ZQ Test Gain", ...).
juce::File testPluginFolder();
juce::File testPluginBundle (const juce::String& productName);
juce::StringArray allTestPluginNames();

// The framework's description of a test plug-in, found through real VST3
// hosting. Fails the current test when the bundle holds no plug-in.
juce::PluginDescription describeTestPlugin (const juce::String& productName);

// Creates an instance synchronously on the calling (message) thread.
std::unique_ptr<juce::AudioPluginInstance> createTestPlugin (const juce::String& productName,
                                                             double sampleRate = 48000.0,
                                                             int blockSize = 128,
                                                             juce::String* error = nullptr);

// What the plug-in module saw; null when the module is not loaded in this
// process.
TestPluginStats* statsOf (const juce::String& productName);

// A user inside the editor of every loaded instance of the programs plug-in:
// chooses a program there, a preset of its own browser (its values set
// without a gesture, the program unchanged), or changes its state that no
// parameter holds. Each tells the host as a plug-in does, from the plug-in's
// message thread, a little later. False when the module is not loaded in
// this process. Message thread.
bool chooseProgramInsidePlugin (int program);
bool choosePresetInsidePlugin (int preset);
bool changePrivateStateInsidePlugin();

// Holds every state read of the plug-in module inside the plug-in while
// hold is true (at most 30 s each); the module's getStateCount says when one
// has begun. False when the module is not loaded in this process.
bool holdStateReadsInside (const juce::String& productName, bool hold);

// A kit plug-in's own state (its parameter values by id, and the programs
// plug-in's program and private state) inside a state that the framework's
// VST3 host gave for it; null when there is none.
std::unique_ptr<juce::XmlElement> kitStateIn (const juce::MemoryBlock& hostState);

// The path of the program, for tests that start it as a child process.
juce::File programFile();
} // namespace zq::test
