#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace zq::test
{
// Catches every line written through juce::Logger while it exists, from any
// thread, and puts the previous logger back afterwards.
class CapturedLog : public juce::Logger
{
public:
    CapturedLog() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger (previous); }

    juce::StringArray lines() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return captured;
    }

    int countContaining (const juce::String& text) const
    {
        int count = 0;
        for (const auto& line : lines())
            if (line.contains (text))
                ++count;
        return count;
    }

    bool contains (const juce::String& text) const { return countContaining (text) > 0; }

    void clear()
    {
        std::lock_guard<std::mutex> lock (mutex);
        captured.clear();
    }

protected:
    void logMessage (const juce::String& message) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        captured.add (message);
    }

private:
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray captured;
};
} // namespace zq::test
