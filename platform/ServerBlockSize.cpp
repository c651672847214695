/*
 * Finds a device's server-owned block-size side by dynamic cast, else null.
 */
#include "platform/ServerBlockSize.h"

namespace zq::platform
{
ServerBlockSize* ServerBlockSize::of (juce::AudioIODevice* device)
{
    return dynamic_cast<ServerBlockSize*> (device);
}
} // namespace zq::platform
