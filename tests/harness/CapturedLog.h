#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace zq::test
{
// Catches what the program writes to its log: installs itself as the
// framework's current logger for its lifetime (restoring the previous one
// afterwards) and keeps every line, from any thread.
class CapturedLog : public juce::Logger
{
public:
    CapturedLog();
    ~CapturedLog() override;

    std::vector<juce::String> lines() const;

    // The lines that begin with prefix, in order.
    std::vector<juce::String> linesStartingWith (const juce::String& prefix) const;

    // All lines joined with line breaks, for failure messages.
    juce::String text() const;

    bool hasLine (const juce::String& exactLine) const;
    int countContaining (const juce::String& fragment) const;
    bool contains (const juce::String& fragment) const { return countContaining (fragment) > 0; }

    void clear();

    // The lines so far, leaving none behind.
    std::vector<juce::String> take();

protected:
    void logMessage (const juce::String& message) override;

private:
    juce::Logger* previous;
    mutable std::mutex lock;
    std::vector<juce::String> captured;
};
} // namespace zq::test
