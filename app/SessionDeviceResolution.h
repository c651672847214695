#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class MainComponent;

// Makes an opened session's audio interface the current device with the
// session's rate and buffer size. When the interface is missing, or present
// but it would not open, the picker is posted to the message thread so the
// user can choose another; the session's routing stays as saved either way.
// In Live Mode the running device stays and the set-up waits for Config Mode
// (AudioEngine::holdSessionDeviceSetupUntilConfigMode).
// Does nothing when the main component is gone or the set-up names no
// interface.
void resolveSessionDevice (juce::Component::SafePointer<MainComponent> mainComponent,
                           const juce::XmlElement& deviceSetup);
} // namespace zq
