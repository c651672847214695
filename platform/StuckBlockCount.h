#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zq::platform
{
// How many of the rack's audio threads have a block stuck inside their
// callback (a plug-in that does not return from its process call). Such a
// block holds the locks that starting an audio device takes (the device
// manager's, the rack's): while any is stuck, no device starts.
//
// Each thread that runs blocks has a Mark of its own. Another thread sets it
// when it finds the block inside for longer than it will wait; the block's
// own thread clears it once it is back. Lock-free on the blocks' side.
class StuckBlockCount
{
public:
    bool any() const noexcept { return stuck.load() > 0; }

    // Whether every block inside a thread's callback now leaves it, or has
    // left, within boundMs of its beginning: false once one has been inside
    // for boundMs (not yet marked stuck, it will be). Waits for that at
    // most. A device about to start asks it first: a block marked stuck only
    // after its thread's own patience would hold that start meanwhile.
    bool blocksLeaveWithin (int boundMs) const;

    class Mark
    {
    public:
        explicit Mark (std::shared_ptr<StuckBlockCount> counted);
        ~Mark();

        // From the thread that gave up waiting for the block. The block may
        // have left after that thread last looked and before the mark: the
        // mark is taken back when stillInside() then says it has. True when
        // the mark is new and stays.
        bool set (const std::function<bool()>& stillInside);

        // From the block's own thread, around each block; blockEnds() also
        // clears the mark.
        void blockBegins() noexcept;
        void blockEnds() noexcept;
        // When the block inside began (the millisecond counter, never 0); 0
        // between blocks.
        unsigned int blockBeganAt() const noexcept { return began.load(); }

        // From the block's own thread, each time a block has left.
        void clear() noexcept;

        bool isAnyBlockStuck() const noexcept { return count->any(); }
        bool blocksLeaveWithin (int boundMs) const { return count->blocksLeaveWithin (boundMs); }

    private:
        const std::shared_ptr<StuckBlockCount> count;
        std::atomic<bool> marked { false };
        std::atomic<unsigned int> began { 0 };
    };

private:
    std::atomic<int> stuck { 0 };
    mutable std::mutex marksLock;
    std::vector<const Mark*> marks;
};
} // namespace zq::platform
