/*
 * Raises a flag whenever the plug-in reports a parameter change other than its bypass. take reads
 * and clears the flag in one exchange, and keepWaiting raises it again when the changes could not
 * be handed over.
 */
#include "engine/PendingParameterChanges.h"

namespace zq
{
namespace
{
int bypassIndexOf (juce::AudioProcessor& processor)
{
    auto* bypass = processor.getBypassParameter();
    // This is -1 when the plug-in has no bypass parameter, so every index counts.
    return bypass != nullptr ? bypass->getParameterIndex() : -1;
}
} // namespace

PendingParameterChanges::PendingParameterChanges (juce::AudioProcessor& p)
    : processor (p), bypassIndex (bypassIndexOf (p))
{
    processor.addListener (this);
}

PendingParameterChanges::~PendingParameterChanges()
{
    processor.removeListener (this);
}

bool PendingParameterChanges::take() noexcept
{
    return pending.exchange (false, std::memory_order_relaxed);
}

void PendingParameterChanges::keepWaiting() noexcept
{
    pending.store (true, std::memory_order_relaxed);
}

void PendingParameterChanges::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float)
{
    if (parameterIndex != bypassIndex)
        pending.store (true, std::memory_order_relaxed);
}
} // namespace zq
