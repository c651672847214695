#pragma once

#include <juce_core/juce_core.h>

namespace zq::platform
{
// The channel order of one interface's ports, read from their names.
//
// The order in which the server lists ports is no channel order: jackd
// lists them by the slot each port took in its port table, and a port takes
// the lowest slot free when it is registered. An interface that registers
// its ports while another client closes (or after one closed) gets some of
// them in slots freed below the others: its capture_FR, or its capture_3
// and capture_4, are listed before its capture_FL, or its capture_1. The
// rack passes port n of the interface to its own port n, so it reads the
// order from the names instead:
//  - a name ending in a speaker position (capture_FL, playback_LFE) by the
//    position, in the order PipeWire gives a node's channels;
//  - a name ending in a number (capture_12, capture_AUX3) by the number;
//  - any other name where the server listed it.
// Ports named alike ("capture_..", "spdif_..") are ordered among themselves;
// the groups follow each other as the server listed their first ports.
class JackPortOrder
{
public:
    // ports: one interface's full port names, as the server listed them.
    static juce::StringArray inChannelOrder (const juce::StringArray& ports);

private:
    JackPortOrder() = delete;
};
} // namespace zq::platform
