#include "platform/JackServerKind.h"

#include "platform/JackLibrary.h"

#include <dlfcn.h>

namespace zq::platform
{
namespace
{
struct LoadedLibrary
{
    juce::String path, version;
};

// The file libjack was loaded from, found by one of its functions, and its
// version text: an optional function of libjack's, looked up in that file.
LoadedLibrary describeLoaded (const JackLibrary& jack)
{
    LoadedLibrary loaded;
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (jack.client_open), &info) == 0 || info.dli_fname == nullptr)
        return loaded;
    loaded.path = juce::String::fromUTF8 (info.dli_fname);

    // Already loaded: this only counts one more use of it, given back below.
    void* library = dlopen (info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return loaded;
    using VersionText = const char* (*) ();
    if (auto versionText = reinterpret_cast<VersionText> (dlsym (library, "jack_get_version_string")))
        if (const char* text = versionText())
            loaded.version = juce::String::fromUTF8 (text);
    dlclose (library);
    return loaded;
}
} // namespace

JackServerKind::Kind JackServerKind::fromLibrary (const juce::String& libraryPath, const juce::String& versionText)
{
    const bool pipeWire = libraryPath.containsIgnoreCase ("pipewire") || versionText.containsIgnoreCase ("pipewire");
    return pipeWire ? Kind::pipeWire : Kind::jackd;
}

JackServerKind::Kind JackServerKind::ofLoadedLibrary()
{
    static const Kind kind = [] {
        const auto* jack = JackLibrary::get();
        if (jack == nullptr)
            return Kind::none;
        const auto loaded = describeLoaded (*jack);
        return fromLibrary (loaded.path, loaded.version);
    }();
    return kind;
}
} // namespace zq::platform
