// Compiled for each bundle with the bundle's own plug-in settings, which
// juce_add_plugin gives as definitions: the glue the bundles share finds the
// bundle's identity here.

#include "TestPluginIdentity.h"

namespace zq::testkit
{
const char pluginName[] = JucePlugin_Name;
const char manufacturerName[] = JucePlugin_Manufacturer;
const char manufacturerWebsite[] = JucePlugin_ManufacturerWebsite;
const char manufacturerEmail[] = JucePlugin_ManufacturerEmail;
const char versionString[] = JucePlugin_VersionString;
const char vst3Category[] = JucePlugin_Vst3Category;
const int manufacturerCode = JucePlugin_ManufacturerCode;
const int pluginCode = JucePlugin_PluginCode;
const int versionCode = JucePlugin_VersionCode;
} // namespace zq::testkit
