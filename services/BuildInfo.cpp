/*
 * Gives the running application's version, or "?" when no application instance exists.
 */
#include "services/BuildInfo.h"

#include <juce_events/juce_events.h>

namespace zq
{
juce::String BuildInfo::applicationVersion()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationVersion();
    return "?";
}
} // namespace zq
