#include "engine/InstancePreparation.h"

#include "services/AppLog.h"
#include "engine/ChannelGraph.h"
#include "engine/GuardedInstanceCreation.h"
#include "engine/SehGuard.h"
#include "services/LogText.h"

namespace zq
{
namespace
{
// A name or message from a plug-in, made safe for one log line.
juce::String safe (const juce::String& text)
{
    return LogText::oneLine (text);
}

// A plug-in whose code faulted may have left locks of its own, or of the
// host's side of it, held for good: destroying it can hang the thread that
// tries, and any later call into it can. Its memory is the smaller loss.
void quarantine (std::unique_ptr<juce::AudioPluginInstance>& instance)
{
    (void) instance.release();
}
} // namespace

InstancePreparation::InstancePreparation (juce::AudioPluginFormatManager& formats, double rate, int block)
    : formatManager (formats), sampleRate (rate), blockSize (block)
{
}

bool InstancePreparation::setUpBuses (std::unique_ptr<juce::AudioPluginInstance>& instance, const juce::String& name,
                                      bool monoMainBus) const
{
    if (enableAllBuses (*instance, name) && (! monoMainBus || forceMonoMainBus (*instance, name))
        && switchOnKeyInput (*instance, name))
        return true;

    quarantine (instance);
    return false;
}

bool InstancePreparation::enableAllBuses (juce::AudioPluginInstance& instance, const juce::String& name)
{
    return SehGuard::runGuarded ([&] { instance.enableAllBuses(); }, [&] (const juce::String& message)
    {
        log ("[Watchdog] enableAllBuses() crashed for '" + safe (name) + "': " + safe (message) + " - plugin not loaded.");
    });
}

bool InstancePreparation::forceMonoMainBus (juce::AudioPluginInstance& instance, const juce::String& name)
{
    return SehGuard::runGuarded ([&]
    {
        auto layout = instance.getBusesLayout();
        bool changed = false;
        for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
        {
            if (! buses->isEmpty() && buses->getReference (0) != juce::AudioChannelSet::mono())
            {
                buses->getReference (0) = juce::AudioChannelSet::mono();
                changed = true;
            }
        }
        if (! changed)
            return;

        if (instance.setBusesLayout (layout))
        {
            log ("[Buses] '" + safe (name) + "' set to MONO main bus for a mono channel.");
        }
        else
        {
            instance.enableAllBuses();
            log ("[Buses] '" + safe (name) + "' does not support a mono main bus; left at its default layout.");
        }
    },
    [&] (const juce::String& message)
    {
        log ("[Buses] forcing mono crashed for '" + safe (name) + "': " + safe (message) + " - plugin not loaded.");
    });
}

// Enabling every bus asks for all of them at once in their declared
// layouts. A plug-in that takes its key only in some widths (as wide as its
// main input, or mono) refuses that and keeps its key off, and a sidechain
// route into it would then reach nothing: its key is asked for alone, in the
// widths a channel can feed.
bool InstancePreparation::switchOnKeyInput (juce::AudioPluginInstance& instance, const juce::String& name)
{
    return SehGuard::runGuarded ([&]
    {
        if (! ChannelGraph::takesSidechainInput (instance) || instance.getBus (true, 1)->isEnabled())
            return;

        juce::Array<juce::AudioChannelSet> widths;
        widths.add (instance.getChannelLayoutOfBus (true, 0));
        widths.addIfNotAlreadyThere (juce::AudioChannelSet::mono());
        widths.addIfNotAlreadyThere (juce::AudioChannelSet::stereo());
        for (const auto& width : widths)
        {
            if (width.isDisabled())
                continue;
            auto layout = instance.getBusesLayout();
            layout.inputBuses.getReference (1) = width;
            if (instance.setBusesLayout (layout))
            {
                log ("[Buses] '" + safe (name) + "' key input switched on as " + width.getDescription() + ".");
                return;
            }
        }
        log ("[Buses] '" + safe (name) + "' refuses its key input in every layout; it cannot be sidechained.");
    },
    [&] (const juce::String& message)
    {
        log ("[Buses] switching on the key input crashed for '" + safe (name) + "': " + safe (message)
             + " - plugin not loaded.");
    });
}

bool InstancePreparation::applyUserDefault (std::unique_ptr<juce::AudioPluginInstance>& instance,
                                            const juce::PluginDescription& description,
                                            const juce::MemoryBlock& state) const
{
    auto& plugin = *instance;
    const bool applied = SehGuard::runGuarded ([&] { plugin.setStateInformation (state.getData(), (int) state.getSize()); },
                                               [&] (const juce::String& message)
    {
        log ("[Watchdog] setStateInformation() crashed for '" + safe (description.name) + "' applying user default: "
             + safe (message) + " - loading plugin without the default.");
    });
    if (applied)
        return true;

    quarantine (instance);
    instance = createWithoutDefault (description);
    return instance != nullptr;
}

// Null when no usable instance came; one that faulted is quarantined.
std::unique_ptr<juce::AudioPluginInstance>
InstancePreparation::createWithoutDefault (const juce::PluginDescription& description) const
{
    // The fresh instance comes from the module that just faulted: its
    // creation is guarded like every other call into it.
    auto created = GuardedInstanceCreation::create (formatManager, description, sampleRate, blockSize);
    if (created.crashed || created.instance == nullptr)
        return nullptr;
    auto fresh = std::move (created.instance);

    auto& freshPlugin = *fresh;
    if (! SehGuard::runGuarded ([&] { freshPlugin.enableAllBuses(); }, {}))
    {
        quarantine (fresh);
        return nullptr;
    }
    return fresh;
}

bool InstancePreparation::applyStoredState (std::unique_ptr<juce::AudioPluginInstance>& instance,
                                            const juce::String& name, const juce::MemoryBlock& state,
                                            const char* context) const
{
    auto& plugin = *instance;
    const bool applied = SehGuard::runGuarded ([&] { plugin.setStateInformation (state.getData(), (int) state.getSize()); },
                                               [&] (const juce::String& message)
    {
        log ("[Watchdog] setStateInformation() crashed for '" + safe (name) + "' " + context + ": " + safe (message)
             + " - plugin not loaded; its stored settings are kept.");
    });
    if (! applied)
        quarantine (instance);
    return applied;
}

bool InstancePreparation::warmUp (std::unique_ptr<juce::AudioPluginInstance>& instance, const juce::String& name) const
{
    auto& plugin = *instance;
    const int channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());

    // Made outside the guard: a fault skips the destructors of what lives
    // inside it.
    juce::AudioBuffer<float> silence (juce::jmax (0, channels), juce::jmax (0, blockSize));
    juce::MidiBuffer noMidi;

    const bool warmedUp = SehGuard::runGuarded ([&]
    {
        plugin.prepareToPlay (sampleRate, blockSize);
        if (channels > 0 && blockSize > 0)
        {
            for (int i = 0; i < 3; ++i)
            {
                silence.clear();
                plugin.processBlock (silence, noMidi);
            }
        }
    },
    [&] (const juce::String& message)
    {
        log ("[Warmup] processBlock dummy crashed for '" + safe (name) + "': " + safe (message) + " - plugin not loaded.");
    });

    if (! warmedUp)
        quarantine (instance);
    return warmedUp;
}
} // namespace zq
