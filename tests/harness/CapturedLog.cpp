#include "harness/CapturedLog.h"

namespace zq::test
{
CapturedLog::CapturedLog() : previous (juce::Logger::getCurrentLogger())
{
    juce::Logger::setCurrentLogger (this);
}

CapturedLog::~CapturedLog()
{
    juce::Logger::setCurrentLogger (previous);
}

std::vector<juce::String> CapturedLog::lines() const
{
    std::lock_guard<std::mutex> guard (lock);
    return captured;
}

std::vector<juce::String> CapturedLog::linesStartingWith (const juce::String& prefix) const
{
    std::vector<juce::String> matching;
    for (const auto& line : lines())
        if (line.startsWith (prefix))
            matching.push_back (line);
    return matching;
}

juce::String CapturedLog::text() const
{
    juce::StringArray all;
    for (const auto& line : lines())
        all.add (line);
    return all.joinIntoString ("\n");
}

void CapturedLog::clear()
{
    std::lock_guard<std::mutex> guard (lock);
    captured.clear();
}

void CapturedLog::logMessage (const juce::String& message)
{
    std::lock_guard<std::mutex> guard (lock);
    captured.push_back (message);
}
} // namespace zq::test
