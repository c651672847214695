#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// A stored file the program refused to read is kept whole beside itself, as
// "<name>.refused1" (or the next free number, so earlier refused files
// stay): out of the way of the next start, which would refuse it again or
// write over it, and where the user finds it to mend or send.
class RefusedFile
{
public:
    struct Moved
    {
        juce::File aside;   // where it is kept now; none when it could not be moved
        juce::String error; // why it could not be moved; empty when it was
    };

    static Moved moveAside (const juce::File& file);
};
} // namespace zq
