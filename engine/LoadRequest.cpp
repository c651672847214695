#include "engine/LoadRequest.h"

#include "engine/GuardedInstanceCreation.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"

namespace zq
{
void LoadRequest::report (const juce::String& text) const
{
    if (onDone)
        onDone (text);
}

void LoadRequest::endPendingLoad() const
{
    if (auto* owner = engine.get())
        owner->pendingLoadCount.fetch_sub (1);
}

void LoadRequest::startInstanceCreation() const
{
    auto* target = channel.get();
    if (target == nullptr)
    {
        endPendingLoad();
        return;
    }

    // A posted message of our own instead of the framework's asynchronous
    // creation, which would run the plug-in's constructor (and the state call
    // the VST3 host makes while creating) outside the crash guard.
    const bool posted = juce::MessageManager::callAsync ([request = *this]
    {
        auto* stillThere = request.channel.get();
        if (stillThere == nullptr)
        {
            request.endPendingLoad();
            return;
        }

        auto* owner = stillThere->engine;
        auto created = GuardedInstanceCreation::create (*owner->formatManager, request.description,
                                                        owner->sampleRate, owner->blockSize);
        RackChannel::onPluginInstanceReady (request, std::move (created.instance), created.error);
    });
    if (! posted)
        endPendingLoad();
}
} // namespace zq
