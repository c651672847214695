/*
 * Pins shared objects loaded from a given file or bundle folder. It walks the loaded objects with
 * dl_iterate_phdr and compares each path, as loaded and as resolved by realpath, with the target
 * as given and as resolved. Each match is reopened with RTLD_NOLOAD | RTLD_NODELETE, which keeps
 * it from ever being unloaded.
 */
#include "platform/ModulePin.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

namespace zq
{
namespace
{
std::vector<std::string> loadedObjectPaths()
{
    std::vector<std::string> paths;
    dl_iterate_phdr (
        [] (dl_phdr_info* info, size_t, void* data) {
            // The main program's entry has an empty name and is left out; returning 0 lets the
            // walk go on.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                static_cast<std::vector<std::string>*> (data)->push_back (info->dlpi_name);
            return 0;
        },
        &paths);
    return paths;
}

juce::String resolvedPath (const juce::String& path)
{
    char resolved[PATH_MAX];
    // Falls back to the path as given when realpath fails.
    return realpath (path.toRawUTF8(), resolved) != nullptr ? juce::String::fromUTF8 (resolved) : path;
}

bool liesIn (const juce::File& file, const juce::File& fileOrFolder)
{
    return file == fileOrFolder || file.isAChildOf (fileOrFolder);
}
} // namespace

int ModulePin::pinModulesFrom (const juce::File& fileOrBundle)
{
    if (fileOrBundle == juce::File())
        return 0;

    const juce::File resolvedTarget (resolvedPath (fileOrBundle.getFullPathName()));
    int pinned = 0;
    for (const auto& path : loadedObjectPaths())
    {
        const juce::File loaded (juce::String::fromUTF8 (path.c_str()));
        const juce::File resolvedLoaded (resolvedPath (loaded.getFullPathName()));
        // A symlinked bundle matches either way: raw path against raw target, or resolved against
        // resolved.
        if (! liesIn (loaded, fileOrBundle) && ! liesIn (resolvedLoaded, resolvedTarget))
            continue;

        // Reopening an object that is already loaded with RTLD_NODELETE
        // marks it never to be unloaded; the extra reference is kept too.
        if (dlopen (path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr)
            ++pinned;
    }
    return pinned;
}
} // namespace zq
