#pragma once

#include "ui/settings/BenchmarkCsvRow.h"

#include <juce_core/juce_core.h>

namespace zq
{
// "benchmarks.csv" in the logs folder: only ever appended to, one row per
// export or benchmark, CR LF line ends, and the header line first whenever
// the file does not exist as a file yet.
class BenchmarkFile
{
public:
    static constexpr int streamBufferBytes = 16384;

    static juce::File defaultLocation();

    // Appends the row (after the header when the file is new) in one
    // buffered write. True only when every byte reached the file: a file
    // that cannot be opened (a folder of that name, no write permission) or
    // a write that fails part-way (a full disk) answers false.
    static bool append (const juce::File& file, const BenchmarkCsvRow& row);

    // The text one append writes.
    static juce::String textToAppend (const juce::File& file, const BenchmarkCsvRow& row);
};
} // namespace zq
