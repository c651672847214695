/*
 * Guards every parse of stored XML. scanText walks the markup once, measuring element depth and
 * recording the byte ranges of declarations. parseText refuses a text that is too large or too
 * deep, cuts out those ranges, and parses with no input source. readFile goes through
 * readRegularFile first, which refuses anything but a bounded regular file. findUnsafeFileProblem
 * and setAsideUnsafeSettingsFile run the same checks for the settings store's own parser, which
 * cannot be given a cut text, so an unsafe file is moved away rather than repaired.
 */
#include "engine/StoredXml.h"

#include "app/LogText.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zq
{
namespace
{
void log (const juce::String& what, const juce::String& line)
{
    // The caller's label is flattened to one line before it enters the log.
    juce::Logger::writeToLog ("[StoredXml] " + LogText::oneLine (what) + ": " + line);
}

// The end of a quoted value or of a markup construct, npos when the text
// ends first.
size_t findFrom (std::string_view text, size_t from, std::string_view needle)
{
    // A start at or past the end gives npos at once, which also covers the scan stepping beyond
    // the last byte.
    return from >= text.size() ? std::string_view::npos : text.find (needle, from);
}

// The '>' that closes a tag, skipping quoted attribute values.
size_t findTagEnd (std::string_view text, size_t from)
{
    // Quoted values are jumped over whole, so in <a b=">"> the '>' inside the quotes is not taken.
    // An unclosed quote gives npos.
    for (size_t i = from; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"' || c == '\'')
        {
            i = text.find (c, i + 1);
            if (i == std::string_view::npos)
                return i;
        }
        else if (c == '>')
        {
            return i;
        }
    }
    return std::string_view::npos;
}

// The '>' that closes a declaration such as DOCTYPE, whose internal subset
// ([ ... ]) may hold '>' of its own.
size_t findDeclarationEnd (std::string_view text, size_t from)
{
    // Depth inside the internal subset; a stray ']' never drives it below 0.
    int brackets = 0;
    for (size_t i = from; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"' || c == '\'')
        {
            i = text.find (c, i + 1);
            if (i == std::string_view::npos)
                return i;
        }
        else if (c == '[')
        {
            ++brackets;
        }
        else if (c == ']')
        {
            brackets = juce::jmax (0, brackets - 1);
        }
        else if (c == '>' && brackets == 0)
        {
            // For <!DOCTYPE x [<!ENTITY e "v">]>, the '>' after the entity has brackets at 1 and
            // is passed over, and the last one is returned.
            return i;
        }
    }
    return std::string_view::npos;
}

bool startsAt (std::string_view text, size_t at, std::string_view prefix)
{
    return text.compare (at, prefix.size(), prefix) == 0;
}
} // namespace

// One pass over the markup: nesting depth and the place of a DOCTYPE. What
// is not well formed is left for the parser to report.
StoredXml::Scan StoredXml::scanText (const char* utf8, size_t numBytes)
{
    Scan scan;
    const std::string_view text (utf8, numBytes);
    int depth = 0;

    // Each search restarts after the construct just closed, so text between markup is never looked
    // at.
    for (size_t i = text.find ('<'); i != std::string_view::npos; i = findFrom (text, i, "<"))
    {
        size_t end = std::string_view::npos;

        if (startsAt (text, i, "<!--"))
        {
            // end moves from the first '-' of "-->" to its '>', so the next search starts after
            // it. The CDATA and processing-instruction cases adjust the same way.
            end = findFrom (text, i + 4, "-->");
            if (end != std::string_view::npos)
                end += 2;
        }
        else if (startsAt (text, i, "<![CDATA["))
        {
            end = findFrom (text, i + 9, "]]>");
            if (end != std::string_view::npos)
                end += 2;
        }
        else if (startsAt (text, i, "<?"))
        {
            end = findFrom (text, i + 2, "?>");
            if (end != std::string_view::npos)
                end += 1;
        }
        else if (startsAt (text, i, "<!"))
        {
            end = findDeclarationEnd (text, i + 2);
            if (end != std::string_view::npos)
                scan.declarations.emplace_back (i, end + 1);
        }
        else if (startsAt (text, i, "</"))
        {
            end = findTagEnd (text, i + 2);
            // A closing tag lowers the depth, never below 0, so stray closers cannot buy room for
            // deeper nesting.
            depth = juce::jmax (0, depth - 1);
        }
        else
        {
            end = findTagEnd (text, i + 1);
            // A self-closing tag such as <br/> adds no depth. end is at least i + 1, so end - 1
            // stays inside the text.
            if (end != std::string_view::npos && text[end - 1] != '/')
            {
                // The element that would reach depth maxDepth + 1 (the 65th open one) refuses the
                // text at once; nothing further is scanned.
                if (++depth > maxDepth)
                {
                    scan.problem = "elements nested more than " + juce::String (maxDepth) + " deep";
                    return scan;
                }
            }
        }

        if (end == std::string_view::npos)
            break; // unterminated: the parser will say so
        i = end + 1;
    }
    return scan;
}

std::unique_ptr<juce::XmlElement> StoredXml::parseText (const juce::String& text, const juce::String& what)
{
    const auto numBytes = text.getNumBytesAsUTF8();
    // Size is measured in UTF-8 bytes, the form that is scanned, before any scanning.
    if ((juce::int64) numBytes > maxBytes)
    {
        log (what, "refused - " + juce::String ((juce::int64) numBytes) + " bytes, more than the "
                       + juce::String (maxBytes) + " a stored document may have");
        return nullptr;
    }

    const auto scan = scanText (text.toRawUTF8(), numBytes);
    if (scan.problem.isNotEmpty())
    {
        log (what, "refused - " + scan.problem);
        return nullptr;
    }

    auto toParse = text;
    if (! scan.declarations.empty())
    {
        log (what, "its DOCTYPE declaration is ignored; no external DTD or entity is ever read");
        const auto* bytes = text.toRawUTF8();
        juce::MemoryOutputStream kept;
        size_t from = 0;
        // Copies the bytes between the cuts: with one declaration at [10, 40), bytes 0 to 9 and 40
        // onward are kept.
        for (const auto& [start, end] : scan.declarations)
        {
            kept.write (bytes + from, start - from);
            from = end;
        }
        kept.write (bytes + from, numBytes - from);
        toParse = kept.toUTF8();
    }

    // Parsed from text with no input source: the parser has nothing through
    // which it could open another file.
    juce::XmlDocument document (toParse);
    document.setInputSource (nullptr);
    // A text that does not parse is the caller's to report, in its words.
    return document.getDocumentElement();
}

juce::String StoredXml::readRegularFile (const juce::File& file, juce::String& problem)
{
    std::error_code error;
    const std::filesystem::path path (file.getFullPathName().toStdString());
    // status follows links, so a link to a regular file is read. A pipe, device, directory,
    // missing path or status error is refused.
    const auto status = std::filesystem::status (path, error);
    if (error || ! std::filesystem::is_regular_file (status))
    {
        problem = "not a regular file";
        return {};
    }

    const auto size = std::filesystem::file_size (path, error);
    if (error)
    {
        problem = "its size cannot be read";
        return {};
    }
    if ((juce::int64) size > maxBytes)
    {
        problem = juce::String ((juce::int64) size) + " bytes, more than the " + juce::String (maxBytes)
                  + " a stored document may have";
        return {};
    }

    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        problem = "cannot be opened";
        return {};
    }

    juce::MemoryBlock data;
    // Reading one byte past the limit detects a file that grew after its size was checked.
    in.readIntoMemoryBlock (data, (ssize_t) maxBytes + 1);
    if ((juce::int64) data.getSize() > maxBytes)
    {
        problem = "grew beyond " + juce::String (maxBytes) + " bytes while being read";
        return {};
    }
    return juce::String::createStringFromData (data.getData(), (int) data.getSize());
}

std::unique_ptr<juce::XmlElement> StoredXml::readFile (const juce::File& file, const juce::String& what)
{
    juce::String problem;
    const auto text = readRegularFile (file, problem);
    if (problem.isNotEmpty())
    {
        // Only a refusal is logged here; a text that fails to parse is left to the caller.
        log (what, "refused " + file.getFullPathName() + " - " + problem);
        return nullptr;
    }
    return parseText (text, what + " (" + file.getFullPathName() + ")");
}

juce::String StoredXml::findUnsafeFileProblem (const juce::File& file)
{
    std::error_code error;
    const std::filesystem::path path (file.getFullPathName().toStdString());
    // A path that does not exist, even as a link, may be read. A dangling link does exist and is
    // refused below as not a regular file.
    if (! std::filesystem::exists (std::filesystem::symlink_status (path, error)))
        return {};

    juce::String problem;
    const auto text = readRegularFile (file, problem);
    if (problem.isNotEmpty())
        return problem;

    const auto scan = scanText (text.toRawUTF8(), text.getNumBytesAsUTF8());
    if (scan.problem.isNotEmpty())
        return scan.problem;
    // A declaration is a reason to refuse the whole file here, since it cannot be cut out of a
    // file the settings store reads itself.
    if (! scan.declarations.empty())
        return "it holds a DOCTYPE declaration";
    return {};
}

bool StoredXml::setAsideUnsafeSettingsFile (const juce::File& file)
{
    const auto problem = findUnsafeFileProblem (file);
    if (problem.isEmpty())
        return false;

    const auto aside = file.getSiblingFile (file.getFileName() + ".refused");
    // Any earlier ".refused" copy is deleted first so the move can take its name.
    aside.deleteRecursively();
    const bool moved = file.moveFileTo (aside);
    log ("settings file " + file.getFullPathName(),
         "not read - " + problem
             + (moved ? "; kept as " + aside.getFullPathName() + ", the program starts with default settings"
                      : juce::String ("; it could not be moved aside")));
    return moved;
}
} // namespace zq
