#pragma once

#include <juce_core/juce_core.h>

namespace zq::test
{
// Tells when something read again and again (a window's place, say) has
// stayed the same for a while: a window just shown may still be moved by
// the window manager, and a click aimed from where it was lands beside it.
template <typename Value>
class SteadyReading
{
public:
    explicit SteadyReading (double stillMs) : stillMs (stillMs) {}

    // Takes the newest reading; true once it has not changed for stillMs.
    bool take (const Value& reading)
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (! started || reading != value)
        {
            value = reading;
            since = now;
            started = true;
        }
        return now - since >= stillMs;
    }

    const Value& latest() const { return value; }

private:
    double stillMs;
    Value value {};
    double since = 0.0;
    bool started = false;
};
} // namespace zq::test
