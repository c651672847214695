#include "platform/FaultTrap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace zq
{
namespace
{
// The trap frame of the innermost trapped call on this thread. volatile: the
// store happens in plain code and is read by the signal handler, so the
// compiler must neither drop nor move it (the fences keep it in place).
thread_local sigjmp_buf* volatile jumpTarget = nullptr;

// This thread's stack, for telling a stack overflow from other bad accesses.
// Plain values, so the signal handler reads them without any TLS set-up.
thread_local std::uintptr_t stackLowest = 0;
thread_local std::uintptr_t stackGuardSpan = 0;

std::atomic<FaultTrap::CrashHook> crashHook { nullptr };
std::once_flag handlersOnce;

constexpr int trappedSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE };
constexpr int handlerFlags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;

// Big enough for the crash hook, which formats and writes a report with a
// backtrace; only the pages it touches are ever committed.
constexpr std::size_t alternateStackSize = 512 * 1024;

std::size_t pageSize()
{
    const long size = sysconf (_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t> (size) : 4096;
}

// The alternate signal stack of one thread, owned by a thread_local so it is
// switched off and freed when the thread ends, before its stack goes away.
class AlternateStack
{
public:
    AlternateStack() = default;
    AlternateStack (const AlternateStack&) = delete;
    AlternateStack& operator= (const AlternateStack&) = delete;

    ~AlternateStack()
    {
        if (mapping == nullptr)
            return;

        stack_t current {};
        if (sigaltstack (nullptr, &current) == 0 && current.ss_sp == usable)
        {
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            sigaltstack (&off, nullptr);
        }
        munmap (mapping, mappingSize);
    }

    void installOnce()
    {
        if (attempted)
            return;
        attempted = true;

        // Someone else's alternate stack (a plug-in's runtime, say) stays.
        stack_t current {};
        if (sigaltstack (nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
            return;

        // One inaccessible page below the stack, so that a handler that
        // overruns it faults instead of writing over other memory.
        const auto guard = pageSize();
        mappingSize = alternateStackSize + guard;
        void* memory = mmap (nullptr, mappingSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            return;
        mprotect (memory, guard, PROT_NONE);

        stack_t stack {};
        stack.ss_sp = static_cast<char*> (memory) + guard;
        stack.ss_size = alternateStackSize;
        if (sigaltstack (&stack, nullptr) != 0)
        {
            munmap (memory, mappingSize);
            return;
        }
        mapping = memory;
        usable = stack.ss_sp;
    }

private:
    bool attempted = false;
    void* mapping = nullptr;
    void* usable = nullptr;
    std::size_t mappingSize = 0;
};

thread_local AlternateStack alternateStack;

void recordStackBounds()
{
    if (stackLowest != 0)
        return;

    pthread_attr_t attributes;
    if (pthread_getattr_np (pthread_self(), &attributes) != 0)
        return;

    void* address = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack (&attributes, &address, &size) == 0)
    {
        pthread_attr_getguardsize (&attributes, &guard);
        // A frame that overruns the stack faults somewhere in the guard area
        // or just beyond it, depending on its size.
        stackGuardSpan = std::max<std::size_t> (guard, 64 * 1024) + pageSize();
        stackLowest = reinterpret_cast<std::uintptr_t> (address);
    }
    pthread_attr_destroy (&attributes);
}

bool isNearStackBottom (std::uintptr_t address)
{
    return address + stackGuardSpan >= stackLowest && address < stackLowest + stackGuardSpan;
}

bool isStackOverflow (const siginfo_t* info, const void* context)
{
    if (stackLowest == 0)
        return false;

    if (isNearStackBottom (reinterpret_cast<std::uintptr_t> (info->si_addr)))
        return true;

#if defined(__x86_64__)
    if (context != nullptr)
    {
        const auto* machine = &static_cast<const ucontext_t*> (context)->uc_mcontext;
        return isNearStackBottom (static_cast<std::uintptr_t> (machine->gregs[REG_RSP]));
    }
#else
    (void) context;
#endif
    return false;
}

[[noreturn]] void endWithDefaultAction (int signalNumber)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset (&fallback.sa_mask);
    sigaction (signalNumber, &fallback, nullptr);

    sigset_t only;
    sigemptyset (&only);
    sigaddset (&only, signalNumber);
    pthread_sigmask (SIG_UNBLOCK, &only, nullptr);

    raise (signalNumber);
    _exit (128 + signalNumber); // not reached: the default action ends the process
}

void onSignal (int signalNumber, siginfo_t* info, void* context)
{
    // si_code > 0: raised by the processor fault itself, not sent by kill()
    // or abort(); only such faults can belong to the code inside a trap.
    const bool isProcessorFault = signalNumber != SIGABRT && info != nullptr && info->si_code > 0;
    sigjmp_buf* const target = jumpTarget;

    if (isProcessorFault && target != nullptr)
    {
        const auto code = FaultTrap::codeForSignal (signalNumber, info->si_code,
                                                    signalNumber == SIGSEGV && isStackOverflow (info, context));
        std::atomic_signal_fence (std::memory_order_seq_cst);
        jumpTarget = nullptr; // the trap frame puts back the outer one
        std::atomic_signal_fence (std::memory_order_seq_cst);
        siglongjmp (*target, static_cast<int> (code));
    }

    if (auto hook = crashHook.load())
        hook (signalNumber, info, context);

    endWithDefaultAction (signalNumber);
}

void installHandler (int signalNumber)
{
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = handlerFlags;
    sigemptyset (&action.sa_mask);
    sigaction (signalNumber, &action, nullptr);
}

// A write to a pipe or socket whose reader has gone raises SIGPIPE, whose
// default action ends the process. Plug-ins write to such ends: a
// framework's message queue closed while one of its threads still posts to
// it, say. With a handler that does nothing the write fails with EPIPE
// instead. A handler, unlike ignoring the signal, is not inherited by the
// programs this process starts.
void onBrokenPipe (int) {}

// Arms this thread's trap for one call and puts back the outer trap frame
// when the call ends, however it ends (normally, by exception, or by the
// jump back from a fault).
class ArmedTrap
{
public:
    ArmedTrap() noexcept : outer (jumpTarget) {}
    ArmedTrap (const ArmedTrap&) = delete;
    ArmedTrap& operator= (const ArmedTrap&) = delete;

    ~ArmedTrap() { store (outer); }

    static void arm (sigjmp_buf* frame) noexcept { store (frame); }

private:
    static void store (sigjmp_buf* frame) noexcept
    {
        std::atomic_signal_fence (std::memory_order_seq_cst);
        jumpTarget = frame;
        std::atomic_signal_fence (std::memory_order_seq_cst);
    }

    sigjmp_buf* const outer;
};
} // namespace

void FaultTrap::installHandlers()
{
    std::call_once (handlersOnce, []
    {
        for (int signalNumber : trappedSignals)
            installHandler (signalNumber);
        survivePipeWritesWithoutReader();
    });
}

void FaultTrap::survivePipeWritesWithoutReader()
{
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);
    sigaction (SIGPIPE, &action, nullptr);
}

void FaultTrap::prepareThisThread()
{
    installHandlers();
    recordStackBounds();
    alternateStack.installOnce();
}

void FaultTrap::setCrashHook (CrashHook hook)
{
    installHandlers();
    crashHook.store (hook);

    if (hook != nullptr)
    {
        installHandler (SIGABRT);
    }
    else
    {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset (&fallback.sa_mask);
        sigaction (SIGABRT, &fallback, nullptr);
    }
}

bool FaultTrap::isTrappingOnThisThread() noexcept
{
    return jumpTarget != nullptr;
}

std::uint32_t FaultTrap::codeForSignal (int signalNumber, int signalCode, bool onStackGuard) noexcept
{
    switch (signalNumber)
    {
        case SIGSEGV:
            return onStackGuard ? HardwareFault::stackOverflow : HardwareFault::accessViolation;

        case SIGBUS:
            return signalCode == BUS_ADRALN ? HardwareFault::datatypeMisalignment : HardwareFault::inPageError;

        case SIGILL:
            return (signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG) ? HardwareFault::privilegedInstruction
                                                                         : HardwareFault::illegalInstruction;
        case SIGFPE:
            switch (signalCode)
            {
                case FPE_INTDIV: return HardwareFault::integerDivideByZero;
                case FPE_INTOVF: return HardwareFault::integerOverflow;
                case FPE_FLTDIV: return HardwareFault::floatDivideByZero;
                case FPE_FLTOVF: return HardwareFault::floatOverflow;
                case FPE_FLTUND: return HardwareFault::floatUnderflow;
                case FPE_FLTRES: return HardwareFault::floatInexactResult;
                case FPE_FLTSUB: return HardwareFault::arrayBoundsExceeded;
                // Invalid operation, and the kernel's "undiagnosed" report.
                case FPE_FLTINV:
                default:         return HardwareFault::floatInvalidOperation;
            }

        default:
            return HardwareFault::accessViolation;
    }
}

std::uint32_t FaultTrap::runTrapped (void (*call) (void*), void* callable)
{
    prepareThisThread();

    sigjmp_buf frame;
    ArmedTrap trap;

    // The 1 restores the signal mask on the jump back, so the next fault on
    // this thread is delivered like the first.
    const int jumpedWith = sigsetjmp (frame, 1);
    if (jumpedWith != 0)
        return static_cast<std::uint32_t> (jumpedWith);

    ArmedTrap::arm (&frame);
    call (callable);
    return 0;
}

void FaultTrap::throwFault (std::uint32_t code, Translator translate)
{
    if (translate != nullptr)
        translate (code);
    throw HardwareFault (code);
}
} // namespace zq
