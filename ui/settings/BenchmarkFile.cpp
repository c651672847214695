#include "ui/settings/BenchmarkFile.h"

#include "services/AppLog.h"

namespace zq
{
namespace
{
constexpr const char* lineEnd = "\r\n";
}

juce::File BenchmarkFile::defaultLocation()
{
    return getLogsFolder().getChildFile ("benchmarks.csv");
}

juce::String BenchmarkFile::textToAppend (const juce::File& file, const BenchmarkCsvRow& row)
{
    juce::String text;
    if (! file.existsAsFile())
        text << BenchmarkCsvRow::header() << lineEnd;
    text << row.toLine() << lineEnd;
    return text;
}

bool BenchmarkFile::append (const juce::File& file, const BenchmarkCsvRow& row)
{
    const auto text = textToAppend (file, row);

    juce::FileOutputStream stream (file, streamBufferBytes);
    if (! stream.openedOk())
        return false;

    // The buffered write may only fail at the flush, so the stream's status
    // after it is what says whether the row is on disk.
    if (! stream.write (text.toRawUTF8(), text.getNumBytesAsUTF8()))
        return false;
    stream.flush();
    return stream.getStatus().wasOk();
}
} // namespace zq
