#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// Keeps a plug-in's code loaded for the rest of the process's life.
//
// A plug-in that faulted is quarantined: the host never calls it again and
// never deletes its instance, so the plug-in's own threads and objects stay
// alive. The framework still unloads every plug-in module when it shuts
// down, which would pull the code from under those threads and crash the
// process on its way out. Pinning a module makes unloading it do nothing.
class ModulePin
{
public:
    // Pins every shared object this process loaded from the file, or from
    // inside the folder when it is one (a plug-in bundle), whichever path
    // (link or target) it was loaded by. Returns how many were pinned.
    static int pinModulesFrom (const juce::File& fileOrBundle);
};
} // namespace zq
