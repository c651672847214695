#pragma once

#include "platform/HardwareFault.h"

#include <csignal>
#include <cstdint>

namespace zq
{
// Turns a processor fault inside a call into a C++ exception, the way a
// structured-exception translator does on Windows.
//
// One process-wide handler serves SIGSEGV, SIGBUS, SIGILL and SIGFPE. A fault
// raised by the kernel on a thread that is inside `run` jumps back to that
// `run` frame (leaving the faulting frames behind, destructors and all) and
// `run` throws there. Every other fault, and SIGABRT once a crash hook is set,
// goes to the crash hook and then ends the process with the signal's default
// action.
//
// The same installation keeps a write to a pipe or socket without a reader
// (SIGPIPE) from ending the process: the write fails with EPIPE.
//
// A thread gets an alternate signal stack on its first trapped call (or by
// `prepareThisThread`), so that a stack overflow can still be handled. Trapped
// calls nest: a fault belongs to the innermost one.
//
// Jumping out of a fault skips destructors and leaves whatever locks the
// faulting code held: whoever uses this must never call into the faulted code
// again on a path that cannot afford to block.
class FaultTrap
{
public:
    // Called in the frame of `run` with the fault's code. It is meant to throw
    // an exception of the caller's choice; if it returns, `run` throws
    // HardwareFault.
    using Translator = void (*) (std::uint32_t code);

    // Called inside the signal handler on the faulting thread (on its
    // alternate stack when it has one) for a fault outside any trapped call
    // and for SIGABRT. When it returns, the process ends with the signal's
    // default action.
    using CrashHook = void (*) (int signalNumber, siginfo_t* info, void* context);

    // Runs fn. A fault inside it throws from here: translate (code) when a
    // translator is given, else HardwareFault. C++ exceptions leave fn
    // unchanged.
    template <typename Fn>
    static void run (Fn&& fn, Translator translate = nullptr)
    {
        auto call = [&fn] { fn(); };
        const auto code = runTrapped (&invoke<decltype (call)>, &call);
        if (code != 0)
            throwFault (code, translate);
    }

    // Installs the process-wide handlers (once) and this thread's alternate
    // signal stack (once per thread; freed when the thread ends). Threads
    // that want a crash report even after a stack overflow call this early.
    static void prepareThisThread();

    // Installs the process-wide handlers; safe to call more than once.
    static void installHandlers();

    // Makes a write to a pipe or socket whose reader has gone fail with
    // EPIPE instead of ending the process; programs started from here still
    // get the signal's default action. Part of installHandlers.
    static void survivePipeWritesWithoutReader();

    // Sets (or, with nullptr, clears) the hook for faults outside any trapped
    // call. Setting it also routes SIGABRT through the hook.
    static void setCrashHook (CrashHook hook);

    // True while the calling thread is inside `run`.
    static bool isTrappingOnThisThread() noexcept;

    // The Windows code of a fault signal. onStackGuard: the faulting address
    // lies in the thread's stack guard area.
    static std::uint32_t codeForSignal (int signalNumber, int signalCode, bool onStackGuard) noexcept;

private:
    template <typename Callable>
    static void invoke (void* callable)
    {
        (*static_cast<Callable*> (callable))();
    }

    static std::uint32_t runTrapped (void (*call) (void*), void* callable);
    [[noreturn]] static void throwFault (std::uint32_t code, Translator translate);
};
} // namespace zq
