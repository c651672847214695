#pragma once

#include <juce_core/juce_core.h>

namespace zq::test
{
// A real, nearly full disk for the program's writers: a tmpfs of a few
// hundred kilobytes mounted on a folder, in the test process's own mount
// namespace (see PrivateSharedMemoryFolder), so no other process sees it and
// it ends with the process at the latest. Where the process has no mount
// namespace of its own (not root), nothing is mounted and why() says so.
class SmallDisk
{
public:
    SmallDisk (const juce::File& folder, juce::int64 bytes);
    ~SmallDisk();

    bool isMounted() const { return mounted; }
    // Why the disk could not be made; empty when it is mounted.
    juce::String why() const { return problem; }

private:
    juce::File folder;
    bool mounted = false;
    juce::String problem;

    SmallDisk (const SmallDisk&) = delete;
    SmallDisk& operator= (const SmallDisk&) = delete;
};
} // namespace zq::test
