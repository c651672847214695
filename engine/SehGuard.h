#pragma once

#include "platform/FaultTrap.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <exception>
#include <functional>

namespace zq
{
// The guard around every non-real-time call into a plug-in (bus set-up, state
// save and restore, warm-up, editor creation). A plug-in is foreign code: a
// crash inside it must cost the call, not the show. The guard runs the call,
// catches a processor fault (as SehException), a C++ exception or anything
// else thrown, hands a readable text to the caller's onCrash and returns
// false. It writes no log itself and never touches the plug-in afterwards:
// the caller decides what follows and treats a plug-in that faulted as
// quarantined (its locks may still be held).
class SehGuard
{
public:
    // A processor fault inside a guarded call, by its Windows exception code.
    class SehException : public std::exception
    {
    public:
        explicit SehException (std::uint32_t exceptionCode) noexcept : code (exceptionCode) {}
        SehException (const SehException&) noexcept = default;
        SehException& operator= (const SehException&) noexcept = default;
        ~SehException() override = default;

        // A fixed text per code; "SEH: hardware exception" for codes without one.
        const char* what() const noexcept override;

        // What happened said for the user, in the words of the signal the
        // fault came as on this system ("Segmentation fault (SIGSEGV): ..."),
        // in English like every text made below the windows.
        const char* signalWords() const noexcept;

        std::uint32_t code;
    };

    // Runs fn. True when it returned normally (onCrash is then released
    // uncalled); false when anything left it, after onCrash (when set) has
    // received the fault's text, the exception's what() text, or "unknown
    // native exception". onCrash runs inside the guard's handler.
    template <typename Fn>
    static bool runGuarded (Fn&& fn, std::function<void (const juce::String&)> onCrash)
    {
        installTranslatorForThisThread();
        try
        {
            FaultTrap::run (fn, &SehGuard::translateStructuredException);
        }
        catch (const std::exception& e)
        {
            report (onCrash, textOf (e));
            return false;
        }
        catch (...)
        {
            report (onCrash, "unknown native exception");
            return false;
        }
        onCrash = nullptr;
        return true;
    }

    // For an onCrash handler, which runs while the guard still handles what
    // left the call: the fault's signal words (SehException::signalWords),
    // or nothing when the call threw an exception of its own.
    static juce::String signalWordsOfTheCrashBeingHandled();

    // Throws SehException with the code; never returns. A guarded call's
    // faults arrive here, in the guard's own frame.
    [[noreturn]] static void translateStructuredException (std::uint32_t code);

private:
    static void installTranslatorForThisThread();
    static juce::String textOf (const std::exception& e);
    static void report (const std::function<void (const juce::String&)>& onCrash, const juce::String& text);
};
} // namespace zq
