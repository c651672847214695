// The guard around plug-in calls: what it returns, what it hands to onCrash,
// and that it writes nothing itself.

#include "engine/GuardedInstanceCreation.h"
#include "engine/SehGuard.h"
#include "harness/CapturedLog.h"
#include "services/UiLanguage.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <thread>

namespace zq::test
{
namespace
{

// Volatile keeps the compiler from working out the null store or the division by zero at build
// time, so each fault happens only when the call runs; sink keeps results from being dropped.
int* volatile nullTarget = nullptr;
volatile int zeroDivisor = 0;
volatile int sink = 0;

// Noinline and a 512-byte volatile frame give every level real stack, and the addition after the
// recursive call keeps it from becoming a loop, so the stack runs out long before depth reaches
// INT_MAX.
__attribute__ ((noinline)) int recurseWithoutEnd (int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char> (depth);
    if (depth == INT_MAX)
        return frame[0];
    return recurseWithoutEnd (depth + 1) + frame[0];
}

// One guarded call, the text runGuarded must hand to onCrash, and the words the guard must report
// while that crash is being handled.
struct GuardCase
{
    const char* name;
    void (*call)();
    const char* expectedText;
    const char* signalWords; // what onCrash can tell the user; empty for an exception
};

// Four hardware faults and two throws: a std::runtime_error passes on its own what() text ("x"),
// while a thrown int, which carries no text, becomes the fixed "unknown native exception".
const GuardCase guardCases[] = {
    { "null store", [] { *nullTarget = 1; }, "SEH: access violation",
      "Segmentation fault (SIGSEGV): the plugin read or wrote memory it may not use." },
    { "integer divide", [] { sink = 42 / zeroDivisor; }, "SEH: integer divide by zero",
      "Arithmetic fault (SIGFPE): the plugin divided an integer by zero." },
    { "illegal instruction", [] { __builtin_trap(); }, "SEH: illegal instruction",
      "Illegal instruction (SIGILL): the plugin ran an instruction this processor does not have." },
    { "stack overflow", [] { sink = recurseWithoutEnd (0); }, "SEH: stack overflow",
      "Segmentation fault (SIGSEGV): the plugin overflowed its stack." },
    { "runtime_error", [] { throw std::runtime_error ("x"); }, "x", "" },
    { "thrown int", [] { throw 42; }, "unknown native exception", "" },
};

// Runs every case twice on the calling thread and checks result and text.
void expectEveryCaseGuarded()
{
    // Running the whole table twice checks that a caught fault leaves the guard able to catch the
    // next one on the same thread.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : guardCases)
        {
            SCOPED_TRACE (c.name);
            juce::StringArray texts;
            juce::String signalWords;
            const bool ok = SehGuard::runGuarded (c.call, [&] (const juce::String& text)
            {
                texts.add (text);
                // The signal words are asked for inside onCrash, while the guard is still handling
                // the crash they belong to.
                signalWords = SehGuard::signalWordsOfTheCrashBeingHandled();
            });
            EXPECT_FALSE (ok);
            ASSERT_EQ (texts.size(), 1);
            EXPECT_EQ (texts[0], c.expectedText);
            EXPECT_EQ (signalWords, c.signalWords);
        }
}

TEST (SehGuard, FaultsAndExceptionsBecomeTextsOnTheCallingThread)
{
    // The log is captured before any guarded call, so any line the guard writes would show up
    // here; none may.
    CapturedLog logger;
    expectEveryCaseGuarded();
    EXPECT_TRUE (logger.lines().empty()) << logger.text();
}

TEST (SehGuard, FaultsAndExceptionsBecomeTextsOnAnotherThread)
{
    CapturedLog logger;
    // The same table on a thread of its own: the guard must catch faults on any calling thread,
    // not only on the one the test runs on.
    std::thread worker (expectEveryCaseGuarded);
    worker.join();
    EXPECT_TRUE (logger.lines().empty()) << logger.text();
}

TEST (SehGuard, ACallThatReturnsGivesTrueAndNeverCallsOnCrash)
{
    int calls = 0;
    int crashes = 0;
    EXPECT_TRUE (SehGuard::runGuarded ([&] { ++calls; }, [&] (const juce::String&) { ++crashes; }));
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (crashes, 0);
}

TEST (SehGuard, OnCrashIsReleasedWhenTheCallReturns)
{
    // After the reset, the lambda's capture is the only owner of the int, so watch expires exactly
    // when runGuarded has destroyed the onCrash that was moved into it.
    auto held = std::make_shared<int> (0);
    std::weak_ptr<int> watch = held;
    std::function<void (const juce::String&)> onCrash = [held] (const juce::String&) {};
    held.reset();

    EXPECT_TRUE (SehGuard::runGuarded ([] {}, std::move (onCrash)));
    EXPECT_TRUE (watch.expired());
}

TEST (SehGuard, AnEmptyOnCrashFailsSilently)
{
    CapturedLog logger;
    // Both nullptr and {} give an empty std::function: the fault is still caught and runGuarded
    // returns false, with nobody told.
    EXPECT_FALSE (SehGuard::runGuarded ([] { *nullTarget = 1; }, nullptr));
    EXPECT_FALSE (SehGuard::runGuarded ([] { throw std::runtime_error ("x"); }, {}));
    EXPECT_TRUE (logger.lines().empty());
}

TEST (SehGuard, NestedGuardsEachSeeTheirOwnFault)
{
    juce::String innerText, outerText;
    bool innerResult = true;
    // The inner guard must catch the null store and return normally, so the outer call goes on to
    // the division; each onCrash then sees only the fault of its own guard.
    const bool outerResult = SehGuard::runGuarded ([&]
    {
        innerResult = SehGuard::runGuarded ([] { *nullTarget = 1; },
                                            [&] (const juce::String& t) { innerText = t; });
        sink = 42 / zeroDivisor;
    }, [&] (const juce::String& t) { outerText = t; });

    EXPECT_FALSE (innerResult);
    EXPECT_EQ (innerText, "SEH: access violation");
    EXPECT_FALSE (outerResult);
    EXPECT_EQ (outerText, "SEH: integer divide by zero");
}

// A fault is told to the user as the signal it came as, in the interface's
// language: every code a signal can become has words the Spanish table holds.
TEST (SehGuard, EveryFaultsSignalWordsAreInTheSpanishTable)
{
    // The trailing 0u checks that a code outside the named faults still gets words the table can
    // translate.
    const std::uint32_t codes[] = {
        HardwareFault::datatypeMisalignment, HardwareFault::accessViolation, HardwareFault::inPageError,
        HardwareFault::illegalInstruction, HardwareFault::arrayBoundsExceeded, HardwareFault::floatDenormalOperand,
        HardwareFault::floatDivideByZero, HardwareFault::floatInexactResult, HardwareFault::floatInvalidOperation,
        HardwareFault::floatOverflow, HardwareFault::floatUnderflow, HardwareFault::integerDivideByZero,
        HardwareFault::integerOverflow, HardwareFault::privilegedInstruction, HardwareFault::stackOverflow, 0u,
    };
    // English is set back at the end; the checks are EXPECTs, so that line runs even when one of
    // them fails.
    applyUiLanguage (UiLanguage::spanish);
    for (const auto code : codes)
    {
        const juce::String words (SehGuard::SehException (code).signalWords());
        EXPECT_FALSE (words.contains ("SEH")) << std::hex << code;
        // translateLines hands back its input unchanged when the Spanish table has no entry for
        // it.
        EXPECT_NE (translateLines (words), words) << std::hex << code << ": " << words;
    }
    EXPECT_NE (translateLines (GuardedInstanceCreation::crashedWhileLoading), GuardedInstanceCreation::crashedWhileLoading);
    applyUiLanguage (UiLanguage::english);
}

TEST (SehGuard, ExceptionTextsFollowTheCodeTable)
{
    const std::pair<std::uint32_t, const char*> table[] = {
        { 0xC0000005u, "SEH: access violation" },
        { 0xC0000006u, "SEH: in-page error" },
        { 0xC000001Du, "SEH: illegal instruction" },
        { 0xC0000025u, "SEH: noncontinuable exception" },
        { 0xC0000026u, "SEH: invalid disposition" },
        { 0xC000008Eu, "SEH: floating-point divide by zero" },
        { 0xC0000090u, "SEH: floating-point invalid operation" },
        { 0xC0000091u, "SEH: floating-point overflow" },
        { 0xC0000094u, "SEH: integer divide by zero" },
        { 0xC0000095u, "SEH: integer overflow" },
        { 0xC0000096u, "SEH: privileged instruction" },
        { 0xC00000FDu, "SEH: stack overflow" },
        { 0xC0000409u, "SEH: stack buffer overrun (fastfail)" },
        { 0xC0000602u, "SEH: failfast (CRT corruption)" },
        { 0xC000008Du, "SEH: hardware exception" }, // denormal operand
        { 0xC0000093u, "SEH: hardware exception" }, // float underflow
        { 0x80000003u, "SEH: hardware exception" }, // breakpoint
        { 0x80000002u, "SEH: hardware exception" }, // misaligned data
        { 0u, "SEH: hardware exception" },
    };
    // Each text is read from a copy, so the check covers copying an exception as well as building
    // one, and the code must survive the copy.
    for (const auto& [code, text] : table)
    {
        const SehGuard::SehException original (code);
        const SehGuard::SehException copy (original);
        EXPECT_STREQ (copy.what(), text) << std::hex << code;
        EXPECT_EQ (copy.code, code);
    }
}

TEST (SehGuard, TheFaultReachesOnCrashAsASehException)
{
    try
    {
        // This code is expected to come back as a thrown SehException whose text matches the
        // table's entry for integer divide by zero.
        SehGuard::translateStructuredException (0xC0000094u);
    }
    catch (const SehGuard::SehException& e)
    {
        EXPECT_EQ (e.code, 0xC0000094u);
        EXPECT_STREQ (e.what(), "SEH: integer divide by zero");
        return;
    }
    // Reached only when the call returned without throwing.
    FAIL() << "no SehException";
}
} // namespace
} // namespace zq::test
