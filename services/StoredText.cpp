/*
 * Reads a stored file's bytes through the platform reader, checks them for zero bytes and
 * well-formed UTF-8, and only then turns them into a string with any byte order mark dropped;
 * readFile adds the log line for a refusal and treats a file that is not there as no text, without
 * logging.
 */
#include "services/StoredText.h"

#include "services/LogText.h"
#include "platform/RegularFileReader.h"

namespace zq
{
namespace
{
// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing beyond U+10FFFF); 0 when there is none.
size_t sequenceLength (const juce::uint8* p, size_t available)
{
    const auto lead = p[0];
    if (lead < 0x80)
        return 1;

    size_t length = 0;
    // These bounds apply only to the second byte and narrow it for E0 and F0 (no overlong forms),
    // ED (no surrogates) and F4 (nothing past U+10FFFF); ED A0 80, for example, is refused because
    // A0 is above 9F.
    juce::uint8 low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    }
    else
        return 0;

    // A sequence cut short by the end of the data is refused before any continuation byte past the
    // end is looked at.
    if (length > available)
        return 0;
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return length;
}
// The text of bytes already found to be UTF-8, a byte order mark left out.
// Not the framework's createStringFromData: given a byte order mark and
// nothing after it, it reads the byte past the end.
juce::String textOf (const juce::MemoryBlock& bytes)
{
    const auto* start = static_cast<const char*> (bytes.getData());
    auto size = bytes.getSize();
    // The size test comes first so a block of fewer than three bytes is never read past its end; a
    // file holding only the mark gives size 0 and an empty string.
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (start))
    {
        start += 3;
        size -= 3;
    }
    return juce::String::fromUTF8 (start, (int) size);
}
} // namespace

juce::String StoredText::findProblem (const void* data, size_t numBytes)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    for (size_t i = 0; i < numBytes;)
    {
        // Checked before sequenceLength, which would accept a zero byte as a one-byte sequence.
        if (bytes[i] == 0)
            return "it holds a zero byte at " + juce::String ((juce::int64) i) + ", so it is not text";
        const auto length = sequenceLength (bytes + i, numBytes - i);
        if (length == 0)
            return "it is not UTF-8 text (byte " + juce::String ((juce::int64) i) + ")";
        i += length;
    }
    return {};
}

juce::String StoredText::read (const juce::File& file, juce::int64 maxSize, juce::String& text)
{
    text.clear();
    // With nothing at the path the result is empty and text stays empty, the same as for a
    // readable empty file; readFile tells the two apart with existsAsFile.
    if (! file.exists() && ! platform::RegularFileReader::isSomethingElse (file))
        return {};

    juce::MemoryBlock bytes;
    auto problem = platform::RegularFileReader::read (file, maxSize, bytes);
    if (problem.isEmpty())
        problem = findProblem (bytes.getData(), bytes.getSize());
    // Text is filled only when both checks passed, so on any refusal the caller sees it empty.
    if (problem.isEmpty())
        text = textOf (bytes);
    return problem;
}

std::optional<juce::String> StoredText::readFile (const juce::File& file, const juce::String& what, juce::int64 maxSize)
{
    juce::String text;
    const auto problem = read (file, maxSize, text);
    if (problem.isNotEmpty())
    {
        logRefusal (what, file, problem);
        return std::nullopt;
    }
    if (! file.existsAsFile())
        return std::nullopt;
    return text;
}

void StoredText::logRefusal (const juce::String& what, const juce::File& file, const juce::String& problem)
{
    juce::Logger::writeToLog ("[StoredFile] " + LogText::oneLine (what) + ": refused "
                              + LogText::oneLine (file.getFullPathName()) + " - " + problem);
}
} // namespace zq
