#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The log lines a reader writes about damaged entries of one stored file or
// settings value (a catalogue entry without a file, a slot listed twice, a
// mapping without an action). Within a scope only the first few of them are
// written; the rest are counted and told in one line when the scope ends, so
// that a file of thousands of damaged entries costs the log a few lines
// rather than thousands (and the framework's file logger opens the log file
// anew for every line). Outside any scope a line is written as it comes.
//
// Scopes belong to the thread that makes them (readers run on the message
// thread); one inside another counts into the outer one.
class EntryProblemLog
{
public:
    static constexpr int linesPerScope = 3;

    class Scope
    {
    public:
        // what: the file or value, as the summary line names it.
        explicit Scope (const juce::String& what);
        ~Scope();

    private:
        friend class EntryProblemLog;
        juce::String what;
        int written = 0;
        juce::int64 notWritten = 0;
        bool outermost = false;

        JUCE_DECLARE_NON_COPYABLE (Scope)
    };

    static void write (const juce::String& line);
};
} // namespace zq
