#include "services/StoredXml.h"

#include "services/LogText.h"
#include "services/StoredText.h"
#include "services/XmlParserShadow.h"

#include <cstring>

namespace zq
{
namespace
{
void log (const juce::String& what, const juce::String& line)
{
    juce::Logger::writeToLog ("[StoredXml] " + LogText::oneLine (what) + ": " + line);
}

// "<!DOCTYPE name>" is all a DOCTYPE may say: the parser then has no entity
// to expand and no file to open.
bool isBareName (const juce::String& doctype)
{
    return doctype.isNotEmpty() && doctype.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-:.");
}

// The settings store keeps an XML value by writing it out on one line, and
// its writer dereferences a null line break for an element that follows text
// (it then writes that element as if indented): such a value crashes the
// store while it loads. The program writes no text beside elements.
bool hasTextBeforeAnElement (const juce::XmlElement& element)
{
    bool afterText = false;
    for (auto* child : element.getChildIterator())
    {
        if (child->isTextElement())
            afterText = true;
        else if (afterText || hasTextBeforeAnElement (*child))
            return true;
    }
    return false;
}

// The settings store first reads a file's first 8192 bytes (from its byte
// order mark on) and parses the document element's tag and attributes in
// them; only when the tag is its own does it read the whole file.
constexpr juce::int64 settingsFirstLookBytes = 8192;
constexpr juce::int64 utf8ByteOrderMarkBytes = 3;

constexpr XmlParserShadow::Limits limits { StoredXml::maxDepth, StoredXml::maxNodes };
} // namespace

juce::String StoredXml::findProblem (const juce::String& text)
{
    // Counted in bytes: the string's own count decodes characters and would
    // pass over a broken one at the end.
    const auto numBytes = std::strlen (text.toRawUTF8());
    if ((juce::int64) numBytes > StoredText::maxBytes)
        return juce::String ((juce::int64) numBytes) + " bytes, more than the " + juce::String (StoredText::maxBytes)
               + " a stored document may have";

    auto problem = StoredText::findProblem (text.toRawUTF8(), numBytes);
    if (problem.isNotEmpty())
        return problem;

    const auto findings = XmlParserShadow::walk (text.getCharPointer(), limits);
    if (findings.problem.isNotEmpty())
        return findings.problem;
    if (findings.hasDoctype && ! isBareName (findings.doctype))
        return "it holds a DOCTYPE with more than a name (an internal subset or an external reference)";
    return {};
}

std::unique_ptr<juce::XmlElement> StoredXml::parseText (const juce::String& text, const juce::String& what)
{
    const auto problem = findProblem (text);
    if (problem.isNotEmpty())
    {
        log (what, "refused - " + problem);
        return nullptr;
    }

    // Parsed from text with no input source: the parser has nothing through
    // which it could open another file.
    juce::XmlDocument document (text);
    document.setInputSource (nullptr);
    // A text that does not parse is the caller's to report, in its words.
    return document.getDocumentElement();
}

std::unique_ptr<juce::XmlElement> StoredXml::readFile (const juce::File& file, const juce::String& what)
{
    const auto text = StoredText::readFile (file, what);
    if (! text)
        return nullptr;

    const auto problem = findProblem (*text);
    if (problem.isNotEmpty())
    {
        log (what, "refused " + file.getFullPathName() + " - " + problem + "; the file is left as it is");
        return nullptr;
    }
    juce::XmlDocument document (*text);
    document.setInputSource (nullptr);
    return document.getDocumentElement();
}

juce::String StoredXml::findSettingsFileProblem (const juce::File& file, const juce::String& rootTag)
{
    juce::String text;
    auto problem = StoredText::read (file, StoredText::maxBytes, text);
    if (problem.isNotEmpty() || text.isEmpty())
        return problem;

    problem = findProblem (text);
    if (problem.isNotEmpty())
        return problem;

    // The store keeps nothing of a file it cannot read and writes its own
    // over it at the next save: such a file goes aside, kept.
    const auto whole = juce::XmlDocument (text).getDocumentElement();
    if (whole == nullptr || ! whole->getTagName().equalsIgnoreCase (rootTag))
        return "it is not a settings file the store can read";

    // The store's first look parses whatever its first bytes hold, cut where
    // they end: through a character reference or a character the cut split,
    // the parser reads past the end of its buffer, and in an attribute it
    // fails, after which the store keeps nothing. Where the file is longer
    // than that look, the root element's start tag must end inside it: the
    // parser then meets in the look only what was walked above, and stops
    // at the tag's end.
    const auto textBytes = (juce::int64) text.getNumBytesAsUTF8();
    const auto fileBytes = file.getSize();
    if (fileBytes > settingsFirstLookBytes)
    {
        const auto skipped = fileBytes - textBytes == utf8ByteOrderMarkBytes ? utf8ByteOrderMarkBytes : 0;
        const auto look = XmlParserShadow::walk (text.getCharPointer(), limits,
                                                 XmlParserShadow::Extent::documentElementOnly);
        if ((juce::int64) look.bytesWalked > settingsFirstLookBytes - skipped)
            return "its root element does not end within the first " + juce::String (settingsFirstLookBytes)
                   + " bytes, where the store looks for it";
    }

    // Every time it saves, the store parses each value to see whether it is
    // XML: a value the parser must not be given would bring the program
    // down then. The value as the store keeps it (juce::PropertiesFile).
    for (auto* value : whole->getChildIterator())
    {
        if (! value->getTagName().equalsIgnoreCase ("VALUE"))
            continue;
        // The store skips a value without a name, and so does this.
        const auto name = value->getStringAttribute ("name");
        if (name.isEmpty())
            continue;
        const auto* child = value->getFirstChildElement();
        if (child != nullptr && hasTextBeforeAnElement (*child))
            return "its value '" + LogText::oneLine (name) + "' holds text before an element, which the store cannot load";
        const auto kept = child != nullptr ? child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                           : value->getStringAttribute ("val");
        const auto valueProblem = findProblem (kept);
        if (valueProblem.isNotEmpty())
            return "its value '" + LogText::oneLine (name) + "' is text the parser must not be given: " + valueProblem;
    }
    return {};
}
} // namespace zq
