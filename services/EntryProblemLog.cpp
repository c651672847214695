/*
 * Caps log lines about damaged entries per thread-local scope. Only the outermost scope registers
 * itself, so nested scopes count into it. Its destructor writes one summary of the lines held
 * back.
 */
#include "services/EntryProblemLog.h"

#include "services/LogText.h"

namespace zq
{
namespace
{
thread_local EntryProblemLog::Scope* currentScope = nullptr;
} // namespace

EntryProblemLog::Scope::Scope (const juce::String& whatIsRead) : what (whatIsRead)
{
    if (currentScope == nullptr)
    {
        currentScope = this;
        outermost = true;
    }
}

EntryProblemLog::Scope::~Scope()
{
    if (! outermost)
        return;
    currentScope = nullptr;
    if (notWritten > 0)
        juce::Logger::writeToLog ("[StoredFile] " + LogText::oneLine (what) + ": " + juce::String (notWritten)
                                  + " more damaged entries were passed over, not each on a line of its own");
}

void EntryProblemLog::write (const juce::String& line)
{
    auto* scope = currentScope;
    // With linesPerScope at 3, the fourth and later lines only raise notWritten: five lines give
    // three written and a summary of 2.
    if (scope != nullptr && scope->written >= linesPerScope)
    {
        ++scope->notWritten;
        return;
    }
    if (scope != nullptr)
        ++scope->written;
    juce::Logger::writeToLog (line);
}
} // namespace zq
