/*
 * Lists the damage kinds and, for each one, produces damaged content and puts it where a stored
 * file belongs. text builds the damaged XML from the file's sound form and root element name.
 * place clears the path, then creates a named pipe or folder for the two kinds that are no file,
 * writes binary damage as raw bytes, and writes every other kind through text.
 */
#include "harness/StoredFileDamage.h"

#include <random>

#include <sys/stat.h>

namespace zq::test
{
const std::vector<StoredFileDamage::Kind>& StoredFileDamage::all()
{
    // Holds every kind once, in declaration order, so a loop over it tries each damage exactly
    // once.
    static const std::vector<Kind> kinds { unclosedDoctypeDeepNesting, externalEntityNamingPipe, loneQuote, truncated,
                                           binary, hugeAttribute, pipeInPlace, folderInPlace };
    return kinds;
}

const char* StoredFileDamage::nameOf (Kind kind)
{
    switch (kind)
    {
        case unclosedDoctypeDeepNesting: return "unclosed DOCTYPE, deep nesting";
        case externalEntityNamingPipe: return "external entity naming a named pipe";
        case loneQuote: return "lone quote";
        case truncated: return "truncated";
        case binary: return "binary";
        case hugeAttribute: return "huge attribute";
        case pipeInPlace: return "named pipe in its place";
        case folderInPlace: return "folder in its place";
    }
    // Reached only for a value outside the enum, since each named kind returns inside the switch.
    return "?";
}

juce::String StoredFileDamage::text (Kind kind, const juce::String& sound, const juce::String& root,
                                     const juce::File& pipe)
{
    switch (kind)
    {
        case unclosedDoctypeDeepNesting:
            // The parser closes this DOCTYPE at "]>"; a reader counting
            // brackets never does. 200000 levels overflow the parser's stack.
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE " + root + " [ <!-- [ --> ]>\n<" + root + ">"
                   + juce::String::repeatedString ("<a>", 200000) + "</" + root + ">";
        case externalEntityNamingPipe:
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE " + root + " SYSTEM \"" + pipe.getFullPathName()
                   + "\">\n<" + root + " v=\"&e;\"><VALUE name=\"k\" val=\"&e;\"/>&e;</" + root + ">";
        case loneQuote:
            // The name's closing quote is missing: the value runs on into the next attribute.
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + "><VALUE name=\"k val=\"v\"/></" + root + ">";
        case truncated:
            // Cutting the sound text at half its length, for example 1000 characters down to the
            // first 500, leaves elements unclosed.
            return sound.substring (0, sound.length() / 2);
        case binary:
        {
            // As a settings value: control characters and stray code points
            // (a file's raw bytes are written by place).
            std::mt19937 random (47);
            // The fixed seed gives the same text on every run.
            juce::String text ("<");
            for (int i = 0; i < 4096; ++i)
                text << juce::String::charToString ((juce::juce_wchar) (1 + random() % 0x2ff));
            return text;
        }
        case hugeAttribute:
            return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " huge=\""
                   + juce::String::repeatedString ("x", 20 * 1024 * 1024) + "\">"
                   + sound.fromFirstOccurrenceOf ("<" + root + ">", false, false);
        case pipeInPlace:
        case folderInPlace:
            break;
    }
    return {};
}

bool StoredFileDamage::place (Kind kind, const juce::File& file, const juce::String& sound, const juce::String& root,
                              const juce::File& pipe)
{
    // Whatever sits at the path is removed first, so that mkfifo does not fail on an existing
    // entry and no old content survives.
    file.deleteRecursively();
    file.getParentDirectory().createDirectory();
    if (kind == pipeInPlace)
        return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0;
    if (kind == folderInPlace)
        return file.createDirectory().wasOk();
    if (kind == binary)
    {
        std::mt19937 random (47);
        juce::MemoryBlock bytes (4096);
        for (size_t i = 0; i < bytes.getSize(); ++i)
            bytes[i] = (char) (random() & 0xff);
        // The first byte is forced to '<', so the file starts like markup.
        bytes[0] = '<';
        return file.replaceWithData (bytes.getData(), bytes.getSize());
    }
    return file.replaceWithText (text (kind, sound, root, pipe), false, false, nullptr);
}
} // namespace zq::test
