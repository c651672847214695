#pragma once

// What makes one bundle of the test kit the plug-in it is to a host: its
// names, codes, version and category. The framework's VST3 glue is compiled
// once for many bundles and reads these instead of its compile-time
// settings; each bundle defines them in TestPluginIdentity.cpp from its own
// settings. They stay inside the module (hidden like everything else the
// bundle does not export).

namespace zq::testkit
{
extern const char pluginName[];
extern const char manufacturerName[];
extern const char manufacturerWebsite[];
extern const char manufacturerEmail[];
extern const char versionString[];
extern const char vst3Category[];
// The framework's own types: plain int literals.
extern const int manufacturerCode;
extern const int pluginCode;
extern const int versionCode;
} // namespace zq::testkit
