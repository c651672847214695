#include "services/MidiDeviceList.h"

namespace zq
{
namespace
{
MidiDeviceList::Fake* activeFake = nullptr;
}

juce::Array<juce::MidiDeviceInfo> MidiDeviceList::inputs()
{
    return activeFake != nullptr ? activeFake->inputs : juce::MidiInput::getAvailableDevices();
}

juce::Array<juce::MidiDeviceInfo> MidiDeviceList::outputs()
{
    return activeFake != nullptr ? activeFake->outputs : juce::MidiOutput::getAvailableDevices();
}

MidiDeviceList::Fake::Fake (juce::Array<juce::MidiDeviceInfo> fakeInputs, juce::Array<juce::MidiDeviceInfo> fakeOutputs)
    : inputs (std::move (fakeInputs)), outputs (std::move (fakeOutputs)), previous (activeFake)
{
    activeFake = this;
}

MidiDeviceList::Fake* MidiDeviceList::Fake::current()
{
    return activeFake;
}

MidiDeviceList::Fake::~Fake()
{
    activeFake = previous;
}
} // namespace zq
