/*
 * Answers the MIDI port lists from the newest Fake while one exists, and from the framework
 * otherwise. The fakes form a stack: each one remembers, through previous, the fake it hides.
 */
#include "services/MidiDeviceList.h"

namespace zq
{
namespace
{
MidiDeviceList::Fake* activeMidiDeviceListFake = nullptr;
}

juce::Array<juce::MidiDeviceInfo> MidiDeviceList::inputs()
{
    return activeMidiDeviceListFake != nullptr ? activeMidiDeviceListFake->inputs : juce::MidiInput::getAvailableDevices();
}

juce::Array<juce::MidiDeviceInfo> MidiDeviceList::outputs()
{
    return activeMidiDeviceListFake != nullptr ? activeMidiDeviceListFake->outputs : juce::MidiOutput::getAvailableDevices();
}

MidiDeviceList::Fake::Fake (juce::Array<juce::MidiDeviceInfo> fakeInputs, juce::Array<juce::MidiDeviceInfo> fakeOutputs)
    : inputs (std::move (fakeInputs)), outputs (std::move (fakeOutputs)), previous (activeMidiDeviceListFake)
{
    // The destructor puts the hidden fake back, which assumes fakes end newest first, as scoped
    // objects do.
    activeMidiDeviceListFake = this;
}

MidiDeviceList::Fake* MidiDeviceList::Fake::current()
{
    return activeMidiDeviceListFake;
}

MidiDeviceList::Fake::~Fake()
{
    activeMidiDeviceListFake = previous;
}
} // namespace zq
