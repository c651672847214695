#pragma once

namespace zq::platform
{
// What a process does between fork and exec to start another program with
// nothing of its own left over. A forked child of a threaded process may
// make only async-signal-safe calls until it runs the program (a lock
// another thread held at the fork is never released there), so everything
// these need is read before the fork.
class ForkedChildSetUp
{
public:
    // One past the highest descriptor number this process may hold, read
    // before the fork.
    static int descriptorBound() noexcept;

    // In the child: no signal blocked and every one at its default action,
    // for blocked and ignored signals would pass on to the program.
    // Async-signal-safe.
    static void restoreDefaultSignals() noexcept;

    // In the child: closes descriptors first to last, those below bound when
    // the kernel cannot close a range at once. Async-signal-safe.
    static void closeDescriptors (int first, int last, int bound) noexcept;
};
} // namespace zq::platform
