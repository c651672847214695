/*
 * Installs itself as the framework's current logger when made and puts the previous one back when
 * destroyed, so nested instances should end in the reverse order of their making. Each query takes
 * a copy of the lines under the lock and then searches that copy without it.
 */
#include "harness/CapturedLog.h"

#include <algorithm>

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
    // The loop runs over the copy from lines(), so the lock is not held while matching and other
    // threads' logMessage calls are not kept waiting.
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
bool CapturedLog::hasLine (const juce::String& exactLine) const
{
    // A copy is held in a local because find needs begin and end of the same vector.
    const auto all = lines();
    return std::find (all.begin(), all.end(), exactLine) != all.end();
}

int CapturedLog::countContaining (const juce::String& fragment) const
{
    int count = 0;
    for (const auto& line : lines())
        if (line.contains (fragment))
            ++count;
    return count;
}
std::vector<juce::String> CapturedLog::take()
{
    std::lock_guard<std::mutex> guard (lock);
    // A moved-from vector is valid but not guaranteed empty; the clear makes sure the next message
    // starts a fresh list.
    auto result = std::move (captured);
    captured.clear();
    return result;
}
} // namespace zq::test
