#pragma once

#include <juce_core/juce_core.h>

namespace zq::platform
{
// Which server the JACK library the program loaded talks to: JACK's own
// server, jackd, or PipeWire, whose JACK library stands in for JACK's
// (`pw-jack` puts it first on the library path; some systems install it in
// JACK's place). Their block sizes are set in different places: jackd's is
// its own setting (frames per period, also changed by jack_bufsize),
// PipeWire's is its graph's quantum, set in PipeWire's settings and locked
// by its JACK clients once they run.
class JackServerKind
{
public:
    enum class Kind
    {
        none,     // no JACK library is loaded
        jackd,
        pipeWire
    };

    // The kind behind the library the program loaded (JackLibrary), told
    // once.
    static Kind ofLoadedLibrary();

    // Told by the library's file and the version text it gives
    // (jack_get_version_string): PipeWire's library lies in a folder of
    // PipeWire's and says "using PipeWire" in its version text, either of
    // which tells it.
    static Kind fromLibrary (const juce::String& libraryPath, const juce::String& versionText);
};
} // namespace zq::platform
