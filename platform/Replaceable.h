#pragma once

#include <atomic>

namespace zq::platform
{
// Gives a platform facility one process-wide instance that tests can swap
// for a fake, so code built on it can be driven down branches this machine
// never takes on its own (a refused registration, a denied priority).
//
// Facility derives from Replaceable<Facility> and implements the real
// system behaviour in its virtual functions; a fake overrides some of them.
// get() is one atomic load and allocates nothing, so real-time threads may
// call it.
template <typename Facility>
class Replaceable
{
public:
    static Facility& get() noexcept { return *slot().load (std::memory_order_acquire); }

    // Installs a replacement for its lifetime. Replacements nest; each one
    // restores what it found. Install and remove them while no other thread
    // uses the facility.
    class ScopedReplacement
    {
    public:
        explicit ScopedReplacement (Facility& replacement) noexcept
            : previous (slot().exchange (&replacement, std::memory_order_acq_rel)) {}

        ~ScopedReplacement() { slot().store (previous, std::memory_order_release); }

        ScopedReplacement (const ScopedReplacement&) = delete;
        ScopedReplacement& operator= (const ScopedReplacement&) = delete;

    private:
        Facility* previous;
    };

protected:
    Replaceable() = default;
    ~Replaceable() = default;

private:
    static std::atomic<Facility*>& slot() noexcept
    {
        static Facility systemInstance;
        static std::atomic<Facility*> current { &systemInstance };
        return current;
    }
};
} // namespace zq::platform
