/*
 * Tests CpuTopology on processor lists injected through CpuToplogySource::ScopedInjection.
 * detect() puts higher efficiency classes first, keeps the given order among equal classes, and
 * logs one line, the same text as describe(). isHybrid, chooseCores and describeWorkerPoolStart
 * then all work from that ordered list. A table pairs each injected machine with its expected
 * order, label, audio core, workers and mask. Further tests cover a process given only a few of
 * eight cores, an empty detection that falls back to the count passed in, and the cached list of
 * the real machine.
 */
#include "engine/CpuTopology.h"
#include "platform/CpuTopologySource.h"

#include "harness/CapturedLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq
{
namespace
{
using Processor = platform::CpuTopologySource::Processor;
using test::CapturedLog;

// Processors first to last, each { logical, physical core, efficiency, scheduling }.
std::vector<Processor> machine (std::initializer_list<Processor> processors)
{
    return processors;
}

// Each logical processor sits on a physical core of its own, with efficiency and scheduling class
// 0, so nothing reorders them.
std::vector<Processor> uniformMachine (int count)
{
    std::vector<Processor> processors;
    for (int i = 0; i < count; ++i)
        processors.push_back ({ i, i, 0, 0 });
    return processors;
}

std::vector<int> logicalOrder (const std::vector<CpuCoreInfo>& cores)
{
    std::vector<int> order;
    for (const auto& core : cores)
        order.push_back (core.logicalIndex);
    return order;
}

// Both ends are included: range (2, 7) gives the six values 2 to 7.
std::vector<int> range (int first, int last)
{
    std::vector<int> values;
    for (int i = first; i <= last; ++i)
        values.push_back (i);
    return values;
}

std::vector<int> concat (std::vector<int> a, const std::vector<int>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

struct Machine
{
    const char* name;
    std::vector<Processor> processors;
    std::vector<int> expectedOrder;
    juce::String expectedLineStart; // empty: no line at all
    bool hybrid;
    int audioCore;
    std::vector<int> workerCores;
    // A bit per logical index. The cases below expect every bit except 0 (0xfe for eight
    // processors); the two-processor case expects both bits.
    uint64_t audioCoreMask;
    // Empty when the case does not check the worker pool's line.
    juce::String expectedPoolLine;
};

std::vector<Machine> machines()
{
    std::vector<Machine> cases;

    cases.push_back ({ "uniform 8 threads", uniformMachine (8), range (0, 7),
                       "[CpuTopology] UNIFORM. Ordered: 0(E0,S0) 1(E0,S0) 2(E0,S0) 3(E0,S0) 4(E0,S0) 5(E0,S0) 6(E0,S0) 7(E0,S0)",
                       false, 1, range (2, 7), 0xfe,
                       "[RackEngine] Worker pool started: 6 workers on cores [2,3,4,5,6,7], audio callback on core 1 (hybrid topology: no)" });

    // Efficiency cores listed first by the system: the performance cores
    // still come first, the efficiency cores last among the workers.
    auto hybrid = machine ({ { 0, 0, 0, 0 }, { 1, 1, 0, 0 }, { 2, 2, 0, 0 }, { 3, 3, 0, 0 },
                             { 4, 4, 1, 0 }, { 5, 4, 1, 0 }, { 6, 5, 1, 0 }, { 7, 5, 1, 0 } });
    // Class 1 (processors 4 to 7) is ordered first. The audio thread gets 4, and the workers take
    // the remaining processors except logical 0.
    cases.push_back ({ "hybrid, E-cores numbered first", hybrid, concat (range (4, 7), range (0, 3)),
                       "[CpuTopology] HYBRID: 4 P-cores + 4 E-cores. Ordered: 4(E1,S0) 5(E1,S0) 6(E1,S0) 7(E1,S0) 0(E0,S0) 1(E0,S0) 2(E0,S0) 3(E0,S0)",
                       true, 4, { 5, 6, 7, 1, 2, 3 }, 0xfe,
                       "[RackEngine] Worker pool started: 6 workers on cores [5,6,7,1,2,3], audio callback on core 4 (hybrid topology: YES)" });

    // The usual layout: 8 performance cores with two threads each, then 8
    // efficiency cores.
    std::vector<Processor> desktop;
    // Logical 0 to 15 pair up on physical cores 0 to 7 in class 1. Logical 16 to 23 sit alone on
    // cores 8 to 15 in class 0. The label counts 16 P-cores, one per logical processor. The order
    // stays 0 to 23 because the higher class already comes first.
    for (int i = 0; i < 16; ++i)
        desktop.push_back ({ i, i / 2, 1, 0 });
    for (int i = 16; i < 24; ++i)
        desktop.push_back ({ i, i - 8, 0, 0 });
    cases.push_back ({ "hybrid 16 P + 8 E threads", desktop, range (0, 23),
                       "[CpuTopology] HYBRID: 16 P-cores + 8 E-cores. Ordered: 0(E1,S0) 1(E1,S0) 2(E1,S0)",
                       true, 1, range (2, 23), 0xfffffe, {} });

    // Preferred cores change the label, not the order.
    cases.push_back ({ "uniform with preferred cores",
                       machine ({ { 0, 0, 0, 0 }, { 1, 1, 0, 2 }, { 2, 2, 0, 1 }, { 3, 3, 0, 0 } }), range (0, 3),
                       "[CpuTopology] UNIFORM_WITH_PREFERRED. Ordered: 0(E0,S0) 1(E0,S2) 2(E0,S1) 3(E0,S0)",
                       false, 1, { 2, 3 }, 0xe, {} });

    // Four cores with two threads each, siblings numbered n and n + 4.
    std::vector<Processor> smt;
    // Through i % 4, logical 1 and 5 share physical core 1, yet 5 is still a worker: siblings
    // change neither the order nor the choice.
    for (int i = 0; i < 8; ++i)
        smt.push_back ({ i, i % 4, 0, 0 });
    cases.push_back ({ "SMT 4 cores 8 threads", smt, range (0, 7), "[CpuTopology] UNIFORM. Ordered: 0(E0,S0) 1(E0,S0)",
                       false, 1, range (2, 7), 0xfe, {} });

    // The one worker the pool runs goes to the core the audio thread leaves,
    // and the line says so.
    cases.push_back ({ "two processors", uniformMachine (2), { 0, 1 }, "[CpuTopology] UNIFORM. Ordered: 0(E0,S0) 1(E0,S0)",
                       false, 1, { 0 }, 0x3,
                       "[RackEngine] Worker pool started: 1 workers on cores [0], audio callback on core 1 (hybrid topology: no)" });

    // Processors 64 and above stay in the lists but never enter the mask.
    cases.push_back ({ "72 processors", uniformMachine (72), range (0, 71), "[CpuTopology] UNIFORM. Ordered: 0(E0,S0)",
                       false, 1, range (2, 71), ~uint64_t (1), {} });

    return cases;
}
} // namespace

TEST (CpuTopology, OrdersInjectedMachinesAndChoosesTheirCores)
{
    for (const auto& m : machines())
    {
        SCOPED_TRACE (m.name);
        CapturedLog log;
        platform::CpuTopologySource::ScopedInjection injection (m.processors);

        const auto ordered = CpuTopology::detect();

        EXPECT_EQ (logicalOrder (ordered), m.expectedOrder);
        EXPECT_EQ (CpuTopology::isHybrid (ordered), m.hybrid);
        // detect() itself writes exactly one line, which must equal describe() of its result.
        ASSERT_EQ (log.lines().size(), 1u);
        EXPECT_TRUE (log.lines()[0].startsWith (m.expectedLineStart)) << log.lines()[0];
        EXPECT_EQ (log.lines()[0], CpuTopology::describe (ordered));

        // The count passed is the number of injected processors. For 72 the mask stops at bit 63.
        const auto choice = CpuTopology::chooseCores (ordered, (int) m.processors.size());
        EXPECT_EQ (choice.audioCore, m.audioCore);
        EXPECT_EQ (choice.workerCores, m.workerCores);
        EXPECT_EQ (choice.audioCoreMask, m.audioCoreMask);

        if (m.expectedPoolLine.isNotEmpty())
        {
            EXPECT_EQ (CpuTopology::describeWorkerPoolStart (choice, CpuTopology::isHybrid (ordered)), m.expectedPoolLine);
        }
    }
}

TEST (CpuTopology, KeepsPhysicalCoresAndClassesOfEachProcessor)
{
    // Processors 2 and 3, in class 3, come first and keep their given order even though their
    // scheduling classes 7 and 9 differ. The label counts them as the P-cores.
    platform::CpuTopologySource::ScopedInjection injection (
        machine ({ { 0, 0, 0, 0 }, { 1, 0, 0, 0 }, { 2, 1, 3, 7 }, { 3, 1, 3, 9 } }));
    CapturedLog log;

    const auto ordered = CpuTopology::detect();

    ASSERT_EQ (ordered.size(), 4u);
    EXPECT_EQ (ordered[0], (CpuCoreInfo { 2, 1, 3, 7 }));
    EXPECT_EQ (ordered[1], (CpuCoreInfo { 3, 1, 3, 9 }));
    EXPECT_EQ (ordered[2], (CpuCoreInfo { 0, 0, 0, 0 }));
    EXPECT_EQ (ordered[3], (CpuCoreInfo { 1, 0, 0, 0 }));
    EXPECT_EQ (log.lines()[0], "[CpuTopology] HYBRID: 2 P-cores + 2 E-cores. Ordered: 2(E3,S7) 3(E3,S9) 0(E0,S0) 1(E0,S0)");
}

// A process allowed a few of the machine's eight cores (a container,
// taskset) reads those: no worker goes to a core it may not run on, the
// pool's one worker included, nor the audio thread. Core 2, where that worker goes without a
// list, stays its core where the process may run there.
TEST (CpuTopology, AProcessGivenFewCoresOfEightRunsItsWorkersOnlyOnThem)
{
    // Each case lists the processors the process may use, each on its own physical core, and
    // chooseCores is told the machine has eight. For { 0, 3 } the audio thread gets 3 and the
    // worker gets 0, but for { 0, 2 } both go to 2.
    const struct
    {
        std::vector<int> given;
        int audioCore;
        std::vector<int> workerCores;
    } cases[] = {
        { { 0, 1 }, 1, { 0 } },
        { { 1 }, 1, { 1 } },
        { { 0 }, 0, { 0 } },
        { { 0, 3 }, 3, { 0 } },
        { { 2 }, 2, { 2 } },
        { { 0, 2 }, 2, { 2 } },
        { { 5, 6, 7 }, 5, { 6, 7 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.given));
        std::vector<Processor> processors;
        for (const int core : c.given)
            processors.push_back ({ core, core, 0, 0 });
        platform::CpuTopologySource::ScopedInjection injection (processors);
        CapturedLog log;

        const auto choice = CpuTopology::chooseCores (CpuTopology::detect(), 8);

        EXPECT_EQ (choice.audioCore, c.audioCore);
        EXPECT_EQ (choice.workerCores, c.workerCores);
    }
}

TEST (CpuTopology, NothingDetectedMeansNoLineAudioCore1AndWorkersFrom2)
{
    // With nothing detected, chooseCores chooses from the count alone, as for a uniform
    // eight-processor machine.
    platform::CpuTopologySource::ScopedInjection injection ({});
    CapturedLog log;

    const auto ordered = CpuTopology::detect();

    EXPECT_TRUE (ordered.empty());
    EXPECT_TRUE (log.lines().empty());
    EXPECT_FALSE (CpuTopology::isHybrid (ordered));

    const auto choice = CpuTopology::chooseCores (ordered, 8);
    EXPECT_EQ (choice.audioCore, 1);
    EXPECT_EQ (choice.workerCores, range (2, 7));
    EXPECT_EQ (choice.audioCoreMask, 0xfeu);
}

TEST (CpuTopology, TheCachedListIsThisMachinesAndBuiltOnce)
{
    const auto& first = CpuTopology::getOrderedCores();
    const auto& second = CpuTopology::getOrderedCores();

    // The same address on both calls: the list is built once and returned by reference.
    EXPECT_EQ (&first, &second);
    EXPECT_FALSE (first.empty());
    EXPECT_EQ (CpuTopology::isHybrid(), CpuTopology::isHybrid (first));
    // Nothing is injected here, so this is the real machine's list, and its efficiency classes
    // never rise along it.
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_GE (first[i - 1].efficiencyClass, first[i].efficiencyClass);
}
} // namespace zq
