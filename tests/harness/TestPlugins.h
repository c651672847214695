#pragma once

#include "plugins/TestPluginStats.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <memory>

namespace zq::test
{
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

// The path of the program, for tests that start it as a child process.
juce::File programFile();
} // namespace zq::test
