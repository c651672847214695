/*
 * Turns one benchmark result into a CSV line whose 25 fields line up with the header, and supplies
 * the formatters that fill the row's fields. Numbers go through classic-locale streams, so a user
 * locale with decimal commas cannot add separators that split fields.
 */
#include "ui/settings/BenchmarkCsvRow.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace zq
{
juce::String BenchmarkCsvRow::header()
{
    return "timestamp,version,sampleRate,bufferSamples,bufferMs,channels,plugins,source,testSignal,blocks,"
           "mean%,p50%,p95%,p99%,max%,jitter%,overDeadline,xruns,clicks,worstDelta,lpt,spin,cap,instr,pgo";
}

juce::String BenchmarkCsvRow::toLine() const
{
    // A deviation that is negative or not a number means nothing: the
    // field stays empty rather than carrying a made-up figure.
    const bool jitterKnown = ! std::isnan (jitterPercent) && jitterPercent >= 0.0;

    // The order must match header() exactly: inserting or moving one field shifts every later
    // column.
    juce::StringArray fields;
    fields.add (timestamp);
    fields.add (version);
    fields.add (formatSampleRate (sampleRate));
    fields.add (juce::String (bufferSamples));
    fields.add (twoDecimals (bufferMs));
    fields.add (juce::String (channels));
    fields.add (juce::String (plugins));
    fields.add (source);
    fields.add (testSignal);
    fields.add (juce::String (blocks));
    fields.add (twoDecimals (meanPercent));
    fields.add (twoDecimals (p50Percent));
    fields.add (twoDecimals (p95Percent));
    fields.add (twoDecimals (p99Percent));
    fields.add (twoDecimals (maxPercent));
    // An unknown jitter still adds an empty field, keeping the count at 25.
    fields.add (jitterKnown ? twoDecimals (jitterPercent) : juce::String());
    fields.add (juce::String (overDeadline));
    fields.add (juce::String (xruns));
    fields.add (juce::String (clicks));
    fields.add (twoDecimals (worstDelta));
    fields.add (lpt ? "1" : "0");
    fields.add (juce::String (spin));
    fields.add (cap);
    fields.add (instr ? "1" : "0");
    // This code always writes the pgo column as "OFF".
    fields.add ("OFF");
    return fields.joinIntoString (",");
}

juce::String BenchmarkCsvRow::formatTimestamp (juce::Time time)
{
    return time.toISO8601 (false);
}

juce::String BenchmarkCsvRow::formatSampleRate (double rate)
{
    std::ostringstream stream;
    // The classic locale gives "." as the decimal point and no digit grouping: 44100 stays
    // "44100", never "44,100".
    stream.imbue (std::locale::classic());
    // The default stream keeps six significant digits, so 88200.5 prints whole, but a rate of
    // 1234567 would print as "1.23457e+06".
    stream << rate;
    return stream.str();
}

juce::String BenchmarkCsvRow::twoDecimals (double value)
{
    std::ostringstream stream;
    stream.imbue (std::locale::classic());
    stream.setf (std::ios::fixed);
    // Fixed with precision 2 pads and rounds to two places: 0.5 becomes "0.50".
    stream.precision (2);
    stream << value;
    return stream.str();
}

juce::String BenchmarkCsvRow::testSignalWord (int testSignal)
{
    static const char* const words[] = { "off", "pink", "sine", "impulse" };
    // Clamping maps -1 to "off" and 7 to "impulse", so an index never leaves the table.
    return words[juce::jlimit (0, 3, testSignal)];
}

juce::String BenchmarkCsvRow::loadCapWord (int comboId)
{
    // Item 1 writes "off" and item 3 writes "2". Item 2, and any other id, writes "1".
    if (comboId == 1)
        return "off";
    if (comboId == 3)
        return "2";
    return "1";
}
} // namespace zq
