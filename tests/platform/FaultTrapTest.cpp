// Processor faults inside a trapped call come back as exceptions with the
// Windows code of the fault; faults anywhere else reach the crash hook and end
// the process.

#include "platform/FaultTrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cfloat>
#include <climits>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Volatile keeps the compiler from folding or removing the faulting operations, so each one really
// executes at run time.
int* volatile nullTarget = nullptr;
volatile int zeroDivisor = 0;
volatile double zeroDouble = 0.0;
volatile double hugeDouble = DBL_MAX;
volatile int sink = 0;

// noinline keeps each fault inside a call of its own, which is the function pointer FaultTrap::run
// is given.
__attribute__ ((noinline)) void writeThroughNull() { *nullTarget = 1; }
__attribute__ ((noinline)) void divideIntegerByZero() { sink = 42 / zeroDivisor; }
__attribute__ ((noinline)) void executeIllegalInstruction() { __builtin_trap(); }

__attribute__ ((noinline)) void divideFloatByZero()
{
    // feenableexcept unmasks the exception, so the division raises SIGFPE instead of quietly
    // yielding infinity. faultCodeOf masks it again afterwards.
    feenableexcept (FE_DIVBYZERO);
    volatile double result = 1.0 / zeroDouble;
    (void) result;
}

__attribute__ ((noinline)) void makeInvalidFloat()
{
    feenableexcept (FE_INVALID);
    volatile double result = zeroDouble / zeroDouble;
    (void) result;
}

__attribute__ ((noinline)) void overflowFloat()
{
    feenableexcept (FE_OVERFLOW);
    volatile double result = hugeDouble * 4.0;
    (void) result;
}

// Reading a mapped page that lies beyond the end of its file.
__attribute__ ((noinline)) void readBeyondMappedFile()
{
    // A new memfd has size zero, so the mapped page has no file data behind it, and reading it
    // raises SIGBUS, which the table expects as inPageError.
    const int fd = memfd_create ("zq-bus", 0);
    ASSERT_GE (fd, 0);
    auto* page = static_cast<volatile char*> (mmap (nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Closing the descriptor leaves the mapping in place.
    close (fd);
    ASSERT_NE ((void*) page, MAP_FAILED);
    sink = page[0];
}

__attribute__ ((noinline)) int recurseWithoutEnd (int depth)
{
    // 512 bytes per frame uses up the stack quickly. Adding frame[0] after the recursive call
    // keeps it from becoming a loop, and the INT_MAX stop is never reached first.
    volatile char frame[512];
    frame[0] = static_cast<char> (depth);
    if (depth == INT_MAX)
        return frame[0];
    return recurseWithoutEnd (depth + 1) + frame[0];
}

void overflowTheStack() { sink = recurseWithoutEnd (0); }

// The code a trapped call ended with, 0 when it returned.
std::uint32_t faultCodeOf (const std::function<void()>& fn)
{
    try
    {
        FaultTrap::run (fn);
    }
    catch (const HardwareFault& fault)
    {
        // A float fault leaves its exception unmasked and its flag set; both are reset so the next
        // case or the next round starts from a clean floating-point state.
        fedisableexcept (FE_ALL_EXCEPT);
        feclearexcept (FE_ALL_EXCEPT);
        return fault.code;
    }
    // Returning normally from run yields 0, which no fault code uses.
    return 0;
}

struct FaultCase
{
    const char* name;
    void (*fault)();
    std::uint32_t expectedCode;
};

const FaultCase realFaults[] = {
    { "null store", writeThroughNull, HardwareFault::accessViolation },
    { "integer divide", divideIntegerByZero, HardwareFault::integerDivideByZero },
    { "illegal instruction", executeIllegalInstruction, HardwareFault::illegalInstruction },
    { "float divide", divideFloatByZero, HardwareFault::floatDivideByZero },
    { "float invalid", makeInvalidFloat, HardwareFault::floatInvalidOperation },
    { "float overflow", overflowFloat, HardwareFault::floatOverflow },
    { "bus error", readBeyondMappedFile, HardwareFault::inPageError },
    { "stack overflow", overflowTheStack, HardwareFault::stackOverflow },
};

void expectEveryFaultCaught()
{
    // Twice each: a thread must handle its second fault like its first.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : realFaults)
        {
            SCOPED_TRACE (c.name);
            EXPECT_EQ (faultCodeOf (c.fault), c.expectedCode);
            // Leaving run through an exception must disarm the trap, just as a normal return does.
            EXPECT_FALSE (FaultTrap::isTrappingOnThisThread());
        }
}

TEST (FaultTrap, EveryKindOfFaultComesBackWithItsCodeOnTheMainThread)
{
    expectEveryFaultCaught();
}

TEST (FaultTrap, EveryKindOfFaultComesBackWithItsCodeOnAnotherThread)
{
    std::thread worker (expectEveryFaultCaught);
    worker.join();
}

TEST (FaultTrap, SignalsMapToTheWindowsCodes)
{
    // onGuard separates a SIGSEGV access fault on the stack guard, mapped to its own code, from
    // other segmentation faults.
    struct Row { int signalNumber; int signalCode; bool onGuard; std::uint32_t code; };
    const Row rows[] = {
        { SIGSEGV, SEGV_MAPERR, false, 0xC0000005u },
        { SIGSEGV, SEGV_ACCERR, true, 0xC00000FDu },
        { SIGBUS, BUS_ADRERR, false, 0xC0000006u },
        { SIGBUS, BUS_ADRALN, false, 0x80000002u },
        { SIGILL, ILL_ILLOPN, false, 0xC000001Du },
        { SIGILL, ILL_PRVOPC, false, 0xC0000096u },
        { SIGFPE, FPE_INTDIV, false, 0xC0000094u },
        { SIGFPE, FPE_INTOVF, false, 0xC0000095u },
        { SIGFPE, FPE_FLTDIV, false, 0xC000008Eu },
        { SIGFPE, FPE_FLTINV, false, 0xC0000090u },
        { SIGFPE, FPE_FLTOVF, false, 0xC0000091u },
    };
    for (const auto& row : rows)
        EXPECT_EQ (FaultTrap::codeForSignal (row.signalNumber, row.signalCode, row.onGuard), row.code)
            << "signal " << row.signalNumber << " code " << row.signalCode;
}

TEST (FaultTrap, ACallThatReturnsThrowsNothing)
{
    int calls = 0;
    EXPECT_EQ (faultCodeOf ([&] { ++calls; }), 0u);
    EXPECT_EQ (calls, 1);
}

// A write to a pipe whose reader has gone fails with EPIPE, inside a trapped
// call as outside, and the process goes on; a program started from here
// still gets the signal's default action.
TEST (FaultTrap, APipeWithoutReaderFailsTheWriteAndOnlyThisProcessSurvivesIt)
{
    // Handlers are installed first, so the pipe writes below run under the module's SIGPIPE
    // handling.
    FaultTrap::installHandlers();
    int ends[2];
    ASSERT_EQ (pipe (ends), 0);
    close (ends[0]);

    const auto writeResult = [&] {
        errno = 0;
        const auto written = write (ends[1], "x", 1);
        return std::make_pair (written, errno);
    };
    EXPECT_EQ (writeResult(), std::make_pair (ssize_t (-1), EPIPE));
    std::pair<ssize_t, int> trapped;
    FaultTrap::run ([&] { trapped = writeResult(); });
    EXPECT_EQ (trapped, std::make_pair (ssize_t (-1), EPIPE));
    close (ends[1]);

    // The child shell sends itself SIGPIPE, so echo never runs. Nothing is read, and pclose
    // reports death by SIGPIPE: exec restores the default action for a handled signal, but not for
    // an ignored one.
    auto* child = popen ("kill -PIPE $$; echo survived", "r");
    ASSERT_NE (child, nullptr);
    char said[32] = {};
    const auto heard = fread (said, 1, sizeof (said) - 1, child);
    const int status = pclose (child);
    EXPECT_EQ (heard, 0u) << said;
    EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGPIPE) << "status " << status;
}

TEST (FaultTrap, CppExceptionsPassThroughUnchangedAndDisarmTheTrap)
{
    try
    {
        FaultTrap::run ([] { throw std::runtime_error ("x"); });
        FAIL() << "the exception was swallowed";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "x");
    }
    EXPECT_FALSE (FaultTrap::isTrappingOnThisThread());
}

TEST (FaultTrap, AFaultBelongsToTheInnermostTrappedCall)
{
    std::uint32_t innerCode = 0;
    bool trappingAfterInnerFault = false;
    // The inner trapped call catches the null store; then the divide faults inside the outer call,
    // which must be armed again by then.
    const auto outerCode = faultCodeOf ([&]
    {
        innerCode = faultCodeOf (writeThroughNull);
        trappingAfterInnerFault = FaultTrap::isTrappingOnThisThread();
        divideIntegerByZero();
    });

    EXPECT_EQ (innerCode, HardwareFault::accessViolation);
    EXPECT_TRUE (trappingAfterInnerFault) << "the outer trap is armed again";
    EXPECT_EQ (outerCode, HardwareFault::integerDivideByZero);
    EXPECT_FALSE (FaultTrap::isTrappingOnThisThread());
}

struct Translated
{
    std::uint32_t code;
};

// Run with a translator, the trap throws whatever the translator throws, here a type unrelated to
// HardwareFault.
[[noreturn]] void translateForTest (std::uint32_t code)
{
    throw Translated { code };
}

TEST (FaultTrap, ATranslatorChoosesTheExceptionThrownFromTheTrapFrame)
{
    try
    {
        FaultTrap::run (writeThroughNull, &translateForTest);
        FAIL() << "the fault was not reported";
    }
    catch (const Translated& t)
    {
        EXPECT_EQ (t.code, HardwareFault::accessViolation);
    }
}

TEST (FaultTrap, ThreadsFaultingAtOnceEachGetTheirOwnFaults)
{
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::atomic<int> correct { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
        {
            for (int i = 0; i < rounds; ++i)
            {
                // Each thread cycles through the first three faults, offset by its index, so
                // different kinds of fault happen at the same moment on different threads.
                const auto& c = realFaults[(t + i) % 3];
                if (faultCodeOf (c.fault) == c.expectedCode)
                    correct.fetch_add (1);
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ (correct.load(), threads * rounds);
}

std::size_t countMappings()
{
    // Each line of /proc/self/maps is one mapping, so the count rises with every alternate stack
    // left behind.
    std::ifstream maps ("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline (maps, line);)
        ++lines;
    return lines;
}

TEST (FaultTrap, AThreadsAlternateStackGoesWithTheThread)
{
    // Warm up whatever the first threads allocate once per process.
    std::thread (expectEveryFaultCaught).join();

    const auto before = countMappings();
    for (int i = 0; i < 40; ++i)
        std::thread ([] { EXPECT_EQ (faultCodeOf (writeThroughNull), HardwareFault::accessViolation); }).join();
    // Forty threads each fault once. With a margin of 20, leaking one stack mapping per ended
    // thread would go past it.
    EXPECT_LT (countMappings(), before + 20) << "alternate stacks of ended threads were not freed";
}

// ---------------------------------------------------------------------------
// Faults outside any trapped call end the process, through the crash hook.

void writeNumber (int value)
{
    // Only a fixed buffer and write() are used here, since this runs inside a signal handler,
    // where allocating or using stdio is not allowed. Sixteen digits are enough for any int.
    char digits[16];
    int n = 0;
    do
    {
        digits[n++] = static_cast<char> ('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 16);
    while (n > 0)
        (void) ! write (STDERR_FILENO, &digits[--n], 1);
}

// The line it writes is what the death tests match on stderr, for example "crash hook saw signal
// 11".
void hookForTest (int signalNumber, siginfo_t*, void*)
{
    static const char text[] = "crash hook saw signal ";
    (void) ! write (STDERR_FILENO, text, sizeof (text) - 1);
    writeNumber (signalNumber);
    (void) ! write (STDERR_FILENO, "\n", 1);
}

class FaultTrapDeath : public ::testing::Test
{
protected:
    // Each death test re-executes the binary, so the child starts without the parent's threads or
    // trap state.
    void SetUp() override { GTEST_FLAG_SET (death_test_style, "threadsafe"); }
};

TEST_F (FaultTrapDeath, AFaultOutsideATrapGoesToTheCrashHookAndEndsTheProcess)
{
    EXPECT_EXIT ({
        FaultTrap::setCrashHook (hookForTest);
        writeThroughNull();
    }, ::testing::KilledBySignal (SIGSEGV), "crash hook saw signal 11");
}

TEST_F (FaultTrapDeath, WithoutAHookAFaultEndsTheProcessWithItsSignal)
{
    // With no hook set, the process still dies of the fault's own signal.
    EXPECT_EXIT ({
        FaultTrap::prepareThisThread();
        divideIntegerByZero();
    }, ::testing::KilledBySignal (SIGFPE), "");
}

TEST_F (FaultTrapDeath, AStackOverflowOutsideATrapStillReachesTheHook)
{
    // The hook must still run although this thread's stack is exhausted, after prepareThisThread
    // has been called.
    EXPECT_EXIT ({
        FaultTrap::prepareThisThread();
        FaultTrap::setCrashHook (hookForTest);
        overflowTheStack();
    }, ::testing::KilledBySignal (SIGSEGV), "crash hook saw signal 11");
}

TEST_F (FaultTrapDeath, AbortGoesToTheHookOnceAHookIsSet)
{
    EXPECT_EXIT ({
        FaultTrap::setCrashHook (hookForTest);
        FaultTrap::run ([] { abort(); });
    }, ::testing::KilledBySignal (SIGABRT), "crash hook saw signal 6");
}

TEST_F (FaultTrapDeath, ASignalSentByKillIsNoFaultOfTheTrappedCall)
{
    EXPECT_EXIT ({
        FaultTrap::setCrashHook (hookForTest);
        FaultTrap::run ([] { raise (SIGSEGV); });
    }, ::testing::KilledBySignal (SIGSEGV), "crash hook saw signal 11");
}

TEST_F (FaultTrapDeath, AfterATrappedCallEndsByExceptionFaultsGoToTheHook)
{
    EXPECT_EXIT ({
        FaultTrap::setCrashHook (hookForTest);
        try
        {
            // Throwing out of run disarms the trap, so the null store after the catch is outside
            // any trap.
            FaultTrap::run ([] { throw 7; });
        }
        catch (int) {}
        writeThroughNull();
    }, ::testing::KilledBySignal (SIGSEGV), "crash hook saw signal 11");
}

TEST_F (FaultTrapDeath, AFaultOnAnotherThreadOutsideATrapGoesToTheHook)
{
    EXPECT_EXIT ({
        FaultTrap::setCrashHook (hookForTest);
        std::thread (writeThroughNull).join();
    }, ::testing::KilledBySignal (SIGSEGV), "crash hook saw signal 11");
}
} // namespace
} // namespace zq::test
