// The framework's VST3 glue, compiled once for all the kit's bundles that
// share its compile-time switches (MIDI input, synth) instead of once per
// bundle: it is most of what the kit costs to build. What tells one bundle
// from another (names, codes, version, category) it reads from the bundle's
// TestPluginIdentity.cpp. The class IDs built from the codes are then set
// when the module loads rather than at compile time; they hold the same
// values.

#include "TestPluginIdentity.h"

#define JucePlugin_Name ::zq::testkit::pluginName
#define JucePlugin_Manufacturer ::zq::testkit::manufacturerName
#define JucePlugin_ManufacturerWebsite ::zq::testkit::manufacturerWebsite
#define JucePlugin_ManufacturerEmail ::zq::testkit::manufacturerEmail
#define JucePlugin_VersionString ::zq::testkit::versionString
#define JucePlugin_Vst3Category ::zq::testkit::vst3Category
#define JucePlugin_ManufacturerCode ::zq::testkit::manufacturerCode
#define JucePlugin_PluginCode ::zq::testkit::pluginCode
#define JucePlugin_VSTUniqueID ::zq::testkit::pluginCode
#define JucePlugin_VersionCode ::zq::testkit::versionCode

#include <juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp>
