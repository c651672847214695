/*
 * Escapes control characters and the Unicode line and paragraph separators, so that a text put
 * into a log message stays on one line. A text with none of them comes back unchanged.
 */
#include "services/LogText.h"

namespace zq
{
juce::String LogText::oneLine (const juce::String& text)
{
    // The first pass only looks for characters to escape, so the usual text that needs none is
    // returned without building a copy.
    bool clean = true;
    for (auto c : text)
        if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029)
            clean = false;
    if (clean)
        return text;

    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8() + 8);
    for (auto c : text)
    {
        switch (c)
        {
            case '\n': result << "\\n"; break;
            case '\r': result << "\\r"; break;
            case '\t': result << "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    result << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
                else if (c == 0x2028 || c == 0x2029)
                    result << "\\u" << juce::String::toHexString ((int) c);
                else
                    result << juce::String::charToString (c);
        }
    }
    return result;
}
} // namespace zq
