/*
 * Checks and converts values read from rack state XML: tag matching that ignores case, a lenient
 * and a strict integer parser, channel numbers with range limits, flags, widths and taps, plug-in
 * descriptions and Base64 state. Each turns damaged input into a fallback value, and gives a log
 * line or problem text where a reader needs one. findUnreadableSave runs on a save once it is
 * written out. It tests the bytes against a size cap or StoredXml's checks, then walks the whole
 * document totalling state text per plug-in name. Every helper is static and keeps no state
 * between calls.
 */
#include "engine/RackStateXml.h"

#include "services/EntryProblemLog.h"
#include "services/LogText.h"
#include "services/StoredXml.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <unordered_set>

namespace zq
{
bool RackStateXml::hasTag (const juce::XmlElement& element, const char* tag)
{
    // Not XmlElement::hasTagName: it asserts on a difference in case, which
    // a hand-edited file may well have.
    return element.getTagName().equalsIgnoreCase (tag);
}

const juce::XmlElement* RackStateXml::firstChild (const juce::XmlElement& parent, const char* tag)
{
    // Children are searched in document order, so a repeated element after the first is ignored;
    // null when none matches.
    for (auto* child : parent.getChildIterator())
        if (hasTag (*child, tag))
            return child;
    return nullptr;
}

int RackStateXml::parseLooseInt (const juce::String& text)
{
    // Trace for " -12abc": the blank is skipped, the sign marks it negative, the digits 1 and 2
    // give 12, the loop stops at 'a', and the result is -12.
    auto p = text.getCharPointer();
    while (p.isWhitespace())
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }

    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (long long) (*p - '0');
        // The cap is one above INT_MAX so that "-2147483648" negates to exactly INT_MIN, while
        // "2147483648" clamps back to INT_MAX below. It also keeps the long long from overflowing
        // on any run of digits.
        if (value > (long long) INT_MAX + 1)
            value = (long long) INT_MAX + 1; // stays saturated however long the digits run
    }

    value = negative ? -value : value;
    return (int) juce::jlimit ((long long) INT_MIN, (long long) INT_MAX, value);
}

std::optional<int> RackStateXml::parseWholeNumber (const juce::String& text)
{
    // Only the outer blanks are trimmed, so "- 5" fails at the space after the sign.
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();

    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }

    // A lone sign or an empty text has no digits and yields nothing.
    if (p.isEmpty())
        return std::nullopt;

    long long value = 0;
    for (; ! p.isEmpty(); ++p)
    {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (long long) (*p - '0');
        // Leaving early stops a long digit run from overflowing. A value of exactly INT_MAX + 1
        // gets through here and is settled by the sign in the range test below.
        if (value > (long long) INT_MAX + 1)
            return std::nullopt;
    }

    value = negative ? -value : value;
    if (value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return (int) value;
}

int RackStateXml::parseChannelNumber (const juce::String& text, int maxValue, bool* unreadable)
{
    const auto number = parseWholeNumber (text);
    // Negative numbers are not flagged. With maxValue 1023: "7" gives 7; "1024" or "abc" gives -1
    // flagged unreadable; "-3" gives -1 unflagged.
    const bool bad = ! number.has_value() || *number > maxValue;
    if (unreadable != nullptr)
        *unreadable = bad;
    if (bad || *number < 0)
        return -1;
    return *number;
}

int RackStateXml::readPhysicalChannel (const juce::XmlElement& channel, const char* attribute, int channelIndex)
{
    // An absent attribute reads as empty text, which parseWholeNumber rejects, so a missing value
    // is logged as well.
    const auto text = channel.getStringAttribute (attribute);
    bool unreadable = false;
    const int value = parseChannelNumber (text, maxPhysicalChannel, &unreadable);
    if (unreadable)
        EntryProblemLog::write ("RackEngine: channel " + juce::String (channelIndex + 1) + " - " + attribute + " \""
                                  + LogText::oneLine (text) + "\" is not a channel number from 0 to "
                                  + juce::String (maxPhysicalChannel) + "; it gets none");
    return value;
}

bool RackStateXml::parseFlag (const juce::String& text)
{
    // An empty text yields its terminating character here, so it reads false.
    const auto first = text[0];
    return first == '1' || first == 't' || first == 'T' || first == 'y' || first == 'Y';
}

int RackStateXml::widthOf (const juce::XmlElement& channel)
{
    // The comparison keeps case, so "Stereo" reads as mono.
    return channel.getStringAttribute ("type") == "stereo" ? 2 : 1;
}

int RackStateXml::readWidth (const juce::XmlElement& channel, const juce::String& where)
{
    const int width = widthOf (channel);
    // Exactly "stereo" or "mono" logs nothing; a missing type or any other text, including a
    // change of case, is logged.
    if (! channel.hasAttribute ("type"))
        EntryProblemLog::write (where + ": channel has no type; read as mono");
    else if (width == 1 && channel.getStringAttribute ("type") != "mono")
        EntryProblemLog::write (where + ": channel type \"" + LogText::oneLine (channel.getStringAttribute ("type"))
                                  + "\" is neither \"stereo\" nor \"mono\"; read as mono");
    return width;
}

void RackStateXml::logDuplicateAttributes (const juce::XmlElement& element, const juce::String& where)
{
    // The program writes a handful of attributes per element; a damaged one
    // may carry any number, and asking for the i-th walks the list from its
    // start: only the first few are looked at.
    constexpr int attributesLookedAt = 64;
    // reported keeps a name that appears three or more times to a single log line. Names compare
    // with case kept.
    std::unordered_set<std::string> seen, reported;
    for (int i = 0; i < juce::jmin (attributesLookedAt, element.getNumAttributes()); ++i)
    {
        const auto name = element.getAttributeName (i);
        const auto key = name.toStdString();
        if (! seen.insert (key).second && reported.insert (key).second)
            EntryProblemLog::write (where + " has the attribute '" + LogText::oneLine (name)
                                    + "' more than once; the first one is used");
    }
}

const char* RackStateXml::tapName (int tap)
{
    // Any value other than 0 names output, matching parseTap's default.
    return tap == 0 ? "input" : "output";
}

int RackStateXml::parseTap (const juce::String& text)
{
    return text == "input" ? 0 : 1;
}

bool RackStateXml::readDescription (const juce::XmlElement& slot, juce::PluginDescription& description,
                                    juce::String& problem)
{
    const auto* element = firstChild (slot, pluginTag);
    if (element == nullptr)
    {
        problem = "no PLUGIN element";
        return false;
    }

    // The framework's reader wants the tag in its own spelling.
    juce::XmlElement copy (*element);
    copy.setTagName (pluginTag);

    // The result goes into a local and is assigned only once every check passes, so the caller's
    // description is unchanged on each failure.
    juce::PluginDescription read;
    if (! read.loadFromXml (copy))
    {
        problem = "unreadable PLUGIN element";
        return false;
    }
    // A PLUGIN element the framework accepts can still lack these two values, and a slot needs
    // both to find its plug-in.
    if (read.name.isEmpty() || read.fileOrIdentifier.isEmpty())
    {
        problem = "PLUGIN element without a name or file";
        return false;
    }

    description = read;
    return true;
}

juce::MemoryBlock RackStateXml::readState (const juce::XmlElement& slot, bool* damaged)
{
    // The flag is cleared first, so a missing or empty State returns an empty block that is not
    // marked damaged.
    if (damaged != nullptr)
        *damaged = false;

    const auto* element = firstChild (slot, stateTag);
    if (element == nullptr)
        return {};

    // Trimming drops the line breaks a pretty-printed file puts around the text.
    const auto text = element->getAllSubText().trim();
    if (text.isEmpty())
        return {};

    juce::MemoryOutputStream out;
    if (! juce::Base64::convertFromBase64 (out, text))
    {
        // Half a state could be worse for a plug-in than none at all.
        if (damaged != nullptr)
            *damaged = true;
        return {};
    }
    return out.getMemoryBlock();
}

juce::String RackStateXml::encodeState (const juce::MemoryBlock& state)
{
    // readState reverses this.
    return juce::Base64::toBase64 (state.getData(), state.getSize());
}

namespace
{
// Stored state text per plug-in name, over every slot of the document (the
// rack and each snapshot carry their own copies).
void addStateBytes (const juce::XmlElement& element, std::map<juce::String, juce::int64>& bytesByPlugin)
{
    // Recursion goes into every child that is not a slot, so slots nested under channels or
    // snapshots at any depth are counted; a slot's own children are not searched further.
    for (auto* child : element.getChildIterator())
    {
        if (RackStateXml::hasTag (*child, RackStateXml::slotTag))
        {
            const auto* plugin = RackStateXml::firstChild (*child, RackStateXml::pluginTag);
            const auto* state = RackStateXml::firstChild (*child, RackStateXml::stateTag);
            if (plugin != nullptr && state != nullptr)
                bytesByPlugin[plugin->getStringAttribute ("name")] += (juce::int64) state->getAllSubText().getNumBytesAsUTF8();
        }
        else
        {
            addStateBytes (*child, bytesByPlugin);
        }
    }
}

juce::String megabytes (juce::int64 bytes)
{
    // For example, 3670016 bytes gives "3.5 MB".
    return juce::String ((double) bytes / (1024.0 * 1024.0), 1) + " MB";
}
} // namespace

juce::String RackStateXml::findUnreadableSave (const juce::XmlElement& document, const juce::MemoryBlock& bytes,
                                               juce::int64 maxBytes)
{
    // When the size is over the cap, StoredXml is not consulted. Otherwise the bytes are read as
    // UTF-8 text and given to StoredXml::findProblem.
    auto problem = (juce::int64) bytes.getSize() > maxBytes
                       ? juce::String ((juce::uint64) bytes.getSize()) + " bytes, more than the "
                             + juce::String (maxBytes) + " such a file may have"
                       : StoredXml::findProblem (juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()),
                                                                         (int) bytes.getSize()));
    if (problem.isEmpty())
        return {};

    std::map<juce::String, juce::int64> bytesByPlugin;
    addStateBytes (document, bytesByPlugin);
    // Among equal totals this keeps the first in map order; on an empty map it is end().
    const auto largest = std::max_element (bytesByPlugin.begin(), bytesByPlugin.end(),
                                           [] (const auto& a, const auto& b) { return a.second < b.second; });
    // Named only when its states are the bulk of the document.
    if (largest != bytesByPlugin.end() && largest->second * 2 > (juce::int64) bytes.getSize())
        problem << "; the largest part is the state of the plug-in \"" << largest->first << "\" ("
                << megabytes (largest->second) << ")";
    return problem;
}
} // namespace zq
