/*
 * Checks how CpuTopologySource turns a sysfs tree and an affinity list into one entry per allowed
 * processor, with a core number, an efficiency class and a scheduling class. FakeSysfs builds a
 * throwaway tree under the temporary directory for each case, and readFromSysfs is pointed at its
 * root. expectProcessors then compares the four fields of every entry, in order. Further tests
 * cover parseCpuList on kernel range strings, read() on the real machine against
 * allowedProcessors(), and nested ScopedInjection objects standing in for the machine.
 */
#include "platform/CpuTopologySource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zq::platform
{
namespace
{
namespace fs = std::filesystem;
using Processor = CpuTopologySource::Processor;

// A made-up /sys/devices tree, removed again when the test ends.
class FakeSysfs
{
public:
    FakeSysfs()
    {
        // mkdtemp rewrites the trailing six X's in place, so it needs a writable buffer, which
        // std::string::data() gives.
        std::string pattern = (fs::temp_directory_path() / "zq-sysfs-XXXXXX").string();
        root = mkdtemp (pattern.data());
    }
    ~FakeSysfs() { fs::remove_all (root); }

    void write (const std::string& relative, const std::string& text) const
    {
        const auto file = fs::path (root) / relative;
        fs::create_directories (file.parent_path());
        // The temporary stream is flushed and closed at the end of the statement; the trailing
        // newline matches the kernel's own files, which parseCpuList must accept ("5\n").
        std::ofstream (file) << text << "\n";
    }

    // Every processor gets an online file. An empty core list or a negative capacity or
    // performance value leaves that file out, so a case can model a machine that lacks it.
    void cpu (int n, const std::string& coreCpus = {}, int capacity = -1, int highestPerf = -1) const
    {
        const std::string dir = "system/cpu/cpu" + std::to_string (n) + "/";
        write (dir + "online", "1");
        if (! coreCpus.empty())
            write (dir + "topology/core_cpus_list", coreCpus);
        if (capacity >= 0)
            write (dir + "cpu_capacity", std::to_string (capacity));
        if (highestPerf >= 0)
            write (dir + "acpi_cppc/highest_perf", std::to_string (highestPerf));
    }

    std::string root;
};

// Both ends are included: range (60, 71) holds twelve numbers.
std::vector<int> range (int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; ++i)
        v.push_back (i);
    return v;
}

struct Expected
{
    // In order: logicalIndex, physicalCore, efficiencyClass, schedulingClass.
    int logical, core, efficiency, scheduling;
};

void expectProcessors (const std::vector<Processor>& actual, const std::vector<Expected>& expected)
{
    // On a size mismatch this returns from the helper before the loop could index past either
    // vector.
    ASSERT_EQ (actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE ("entry " + std::to_string (i));
        EXPECT_EQ (actual[i].logicalIndex, expected[i].logical);
        EXPECT_EQ (actual[i].physicalCore, expected[i].core);
        EXPECT_EQ (actual[i].efficiencyClass, expected[i].efficiency);
        EXPECT_EQ (actual[i].schedulingClass, expected[i].scheduling);
    }
}
} // namespace

TEST (CpuTopologySource, ReadsMachinesFromSysfs)
{
    struct Case
    {
        const char* name;
        std::function<void (const FakeSysfs&)> build;
        std::vector<int> allowed;
        std::vector<Expected> expected;
    };

    const Case cases[] = {
        { "uniform SMT, siblings numbered apart",
          [] (const FakeSysfs& s) {
              // n % 4 and n % 4 + 4 give lists such as "1,5". Cores are numbered by first
              // appearance, so processor 4 lands back on core 0.
              for (int n = 0; n < 8; ++n)
                  s.cpu (n, std::to_string (n % 4) + "," + std::to_string (n % 4 + 4), 1024);
          },
          range (0, 7),
          { { 0, 0, 0, 0 }, { 1, 1, 0, 0 }, { 2, 2, 0, 0 }, { 3, 3, 0, 0 },
            { 4, 0, 0, 0 }, { 5, 1, 0, 0 }, { 6, 2, 0, 0 }, { 7, 3, 0, 0 } } },

        { "hybrid by capacity: 4 SMT performance cores, 4 efficiency cores",
          [] (const FakeSysfs& s) {
              // n & ~1 and n | 1 pair processors as "0-1", "2-3" and so on. Capacity 1024 against
              // 400 makes the faster class 1 and the slower class 0.
              for (int n = 0; n < 8; ++n)
                  s.cpu (n, std::to_string (n & ~1) + "-" + std::to_string (n | 1), 1024);
              for (int n = 8; n < 12; ++n)
                  s.cpu (n, std::to_string (n), 400);
          },
          range (0, 11),
          { { 0, 0, 1, 0 }, { 1, 0, 1, 0 }, { 2, 1, 1, 0 }, { 3, 1, 1, 0 },
            { 4, 2, 1, 0 }, { 5, 2, 1, 0 }, { 6, 3, 1, 0 }, { 7, 3, 1, 0 },
            { 8, 4, 0, 0 }, { 9, 5, 0, 0 }, { 10, 6, 0, 0 }, { 11, 7, 0, 0 } } },

        { "hybrid named by the core and atom PMUs, flat capacity",
          [] (const FakeSysfs& s) {
              // With one capacity everywhere, the efficiency class comes from the PMU cpus files
              // at the tree's root: processors listed under cpu_core get 1, those under cpu_atom
              // get 0.
              for (int n = 0; n < 6; ++n)
                  s.cpu (n, std::to_string (n), 1024);
              s.write ("cpu_core/cpus", "0-3");
              s.write ("cpu_atom/cpus", "4-5");
          },
          range (0, 5),
          { { 0, 0, 1, 0 }, { 1, 1, 1, 0 }, { 2, 2, 1, 0 }, { 3, 3, 1, 0 }, { 4, 4, 0, 0 }, { 5, 5, 0, 0 } } },

        { "uniform with two preferred cores",
          [] (const FakeSysfs& s) {
              // No capacity file here; a highest_perf of 166 against 150 raises only processors 2
              // and 3 to scheduling class 1.
              for (int n = 0; n < 4; ++n)
                  s.cpu (n, std::to_string (n), -1, n == 2 || n == 3 ? 166 : 150);
          },
          range (0, 3),
          { { 0, 0, 0, 0 }, { 1, 1, 0, 0 }, { 2, 2, 0, 1 }, { 3, 3, 0, 1 } } },

        { "two processors without topology files",
          [] (const FakeSysfs& s) { s.cpu (0); s.cpu (1); },
          range (0, 1),
          { { 0, 0, 0, 0 }, { 1, 1, 0, 0 } } },

        { "72 processors, affinity on the last twelve (above 63 too)",
          [] (const FakeSysfs& s) {
              // Allowed processors 60 to 71 cross 63, so a 64-bit mask would lose the last eight.
              for (int n = 0; n < 72; ++n)
                  s.cpu (n, std::to_string (n), 1024);
          },
          range (60, 71),
          { { 60, 60, 0, 0 }, { 61, 61, 0, 0 }, { 62, 62, 0, 0 }, { 63, 63, 0, 0 },
            { 64, 64, 0, 0 }, { 65, 65, 0, 0 }, { 66, 66, 0, 0 }, { 67, 67, 0, 0 },
            { 68, 68, 0, 0 }, { 69, 69, 0, 0 }, { 70, 70, 0, 0 }, { 71, 71, 0, 0 } } },

        { "affinity skips processors; core numbers stay those of the whole machine",
          [] (const FakeSysfs& s) {
              // Processor 5 sits in pair "4-5", the third core of the machine, hence core 2,
              // although only three processors are allowed.
              for (int n = 0; n < 8; ++n)
                  s.cpu (n, std::to_string (n & ~1) + "-" + std::to_string (n | 1));
          },
          { 1, 5, 6 },
          { { 1, 0, 0, 0 }, { 5, 2, 0, 0 }, { 6, 3, 0, 0 } } },

        { "an allowed processor without a sysfs folder still counts",
          [] (const FakeSysfs& s) { s.cpu (0, "0"); },
          { 0, 1 },
          { { 0, 0, 0, 0 }, { 1, 1, 0, 0 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh tree per case, so no file from one case leaks into the next.
        FakeSysfs sysfs;
        c.build (sysfs);
        // The result follows the order of the allowed list, one entry each.
        expectProcessors (CpuTopologySource::readFromSysfs (sysfs.root, c.allowed), c.expected);
    }
}

TEST (CpuTopologySource, ParsesCpuLists)
{
    EXPECT_EQ (CpuTopologySource::parseCpuList ("0-3,8,10-11"), (std::vector<int> { 0, 1, 2, 3, 8, 10, 11 }));
    EXPECT_EQ (CpuTopologySource::parseCpuList ("5\n"), (std::vector<int> { 5 }));
    EXPECT_EQ (CpuTopologySource::parseCpuList ("64-66"), (std::vector<int> { 64, 65, 66 }));
    EXPECT_TRUE (CpuTopologySource::parseCpuList ("").empty());
    // "x" and the reversed range "4-1" are dropped, while the well-formed items around them are
    // kept.
    EXPECT_EQ (CpuTopologySource::parseCpuList ("x,2,4-1,7"), (std::vector<int> { 2, 7 }));
}

TEST (CpuTopologySource, ReadsThisMachineWithinTheProcessAffinity)
{
    const auto allowed = CpuTopologySource::allowedProcessors();
    ASSERT_FALSE (allowed.empty());
    const auto processors = CpuTopologySource::read();
    // read() honours the process affinity: one entry per allowed processor, in the same order.
    ASSERT_EQ (processors.size(), allowed.size());
    for (size_t i = 0; i < allowed.size(); ++i)
    {
        EXPECT_EQ (processors[i].logicalIndex, allowed[i]);
        EXPECT_GE (processors[i].physicalCore, 0);
        EXPECT_GE (processors[i].efficiencyClass, 0);
    }
}

TEST (CpuTopologySource, AnInjectedTopologyReplacesTheMachineForItsLifetime)
{
    const auto real = CpuTopologySource::read();
    {
        // While an injection lives, read() returns its list in place of the machine's.
        CpuTopologySource::ScopedInjection twoCores ({ { 0, 0, 0, 0 }, { 1, 1, 0, 0 } });
        ASSERT_EQ (CpuTopologySource::read().size(), 2u);
        {
            // The inner injection hides the outer one, and the outer one is back once the inner
            // one is destroyed.
            CpuTopologySource::ScopedInjection hybrid ({ { 0, 0, 1, 0 }, { 1, 0, 1, 0 }, { 2, 1, 0, 0 } });
            EXPECT_EQ (CpuTopologySource::read().size(), 3u);
            EXPECT_EQ (CpuTopologySource::read()[2].efficiencyClass, 0);
        }
        EXPECT_EQ (CpuTopologySource::read().size(), 2u);
    }
    // Once every injection has ended, read() reports the real machine again.
    EXPECT_EQ (CpuTopologySource::read().size(), real.size());
}
} // namespace zq::platform
