/*
 * Gives guarded plug-in calls readable results. Each thread is prepared for fault trapping once,
 * and a trapped fault's code is thrown again as SehException in the guard's frame. Its code then
 * maps to a fixed what() text and to wording for the user. textOf and report turn whatever was
 * caught into text for the caller's handler. signalWordsOfTheCrashBeingHandled lets that handler
 * recover the user wording while the exception is still being handled.
 */
#include "engine/SehGuard.h"

namespace zq
{
namespace
{
// Set on a thread's first guarded call, never cleared: from then on the
// thread has its alternate signal stack and the process its fault handlers.
thread_local bool translatorInstalled = false;
} // namespace

const char* SehGuard::SehException::what() const noexcept
{
    // Codes not listed fall to the default text.
    switch (code)
    {
        case 0xC0000005u: return "SEH: access violation";
        case 0xC0000006u: return "SEH: in-page error";
        case 0xC000001Du: return "SEH: illegal instruction";
        case 0xC0000025u: return "SEH: noncontinuable exception";
        case 0xC0000026u: return "SEH: invalid disposition";
        case 0xC000008Eu: return "SEH: floating-point divide by zero";
        case 0xC0000090u: return "SEH: floating-point invalid operation";
        case 0xC0000091u: return "SEH: floating-point overflow";
        case 0xC0000094u: return "SEH: integer divide by zero";
        case 0xC0000095u: return "SEH: integer overflow";
        case 0xC0000096u: return "SEH: privileged instruction";
        case 0xC00000FDu: return "SEH: stack overflow";
        case 0xC0000409u: return "SEH: stack buffer overrun (fastfail)";
        case 0xC0000602u: return "SEH: failfast (CRT corruption)";
        default:          return "SEH: hardware exception";
    }
}

// The codes as FaultTrap::codeForSignal makes them from the signals.
const char* SehGuard::SehException::signalWords() const noexcept
{
    switch (code)
    {
        // Codes not listed get the general wording in the default case.
        case HardwareFault::accessViolation:
            return "Segmentation fault (SIGSEGV): the plugin read or wrote memory it may not use.";
        case HardwareFault::stackOverflow:
            return "Segmentation fault (SIGSEGV): the plugin overflowed its stack.";
        case HardwareFault::inPageError:
            return "Bus error (SIGBUS): the plugin touched memory that is no longer there, such as a file cut short.";
        case HardwareFault::datatypeMisalignment:
            return "Bus error (SIGBUS): the plugin read memory at a misaligned address.";
        case HardwareFault::illegalInstruction:
            return "Illegal instruction (SIGILL): the plugin ran an instruction this processor does not have.";
        case HardwareFault::privilegedInstruction:
            return "Illegal instruction (SIGILL): the plugin ran an instruction reserved for the system.";
        case HardwareFault::integerDivideByZero:
            return "Arithmetic fault (SIGFPE): the plugin divided an integer by zero.";
        case HardwareFault::integerOverflow:
            return "Arithmetic fault (SIGFPE): the plugin overflowed an integer.";
        case HardwareFault::floatDivideByZero:
        case HardwareFault::floatOverflow:
        case HardwareFault::floatUnderflow:
        case HardwareFault::floatInexactResult:
        case HardwareFault::floatInvalidOperation:
        case HardwareFault::floatDenormalOperand:
        case HardwareFault::arrayBoundsExceeded:
            return "Arithmetic fault (SIGFPE): the plugin's floating-point arithmetic failed.";
        default:
            return "The plugin stopped with a processor fault.";
    }
}

juce::String SehGuard::signalWordsOfTheCrashBeingHandled()
{
    // Outside a handler there is no current exception, and the bare throw below would end the
    // program, so it returns empty first.
    if (std::current_exception() == nullptr)
        return {};
    try
    {
        // The exception being handled is thrown again only so its type can be tested; both
        // handlers catch it here, so nothing leaves this function.
        throw;
    }
    catch (const SehException& fault)
    {
        return fault.signalWords();
    }
    catch (...)
    {
        return {};
    }
}

void SehGuard::translateStructuredException (std::uint32_t code)
{
    throw SehException (code);
}

void SehGuard::installTranslatorForThisThread()
{
    // Later guarded calls on the same thread return here, so prepareThisThread runs once per
    // thread.
    if (translatorInstalled)
        return;
    FaultTrap::prepareThisThread();
    translatorInstalled = true;
}

juce::String SehGuard::textOf (const std::exception& e)
{
    // Plug-ins write their own texts: take them as UTF-8, and survive a
    // what() that returns nothing at all.
    const char* text = e.what();
    return text != nullptr ? juce::String::fromUTF8 (text) : juce::String();
}

void SehGuard::report (const std::function<void (const juce::String&)>& onCrash, const juce::String& text)
{
    // Calling an empty std::function throws, and an exception raised here would leave the guard's
    // own handler.
    if (onCrash)
        onCrash (text);
}
} // namespace zq
