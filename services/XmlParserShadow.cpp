/*
 * Walks a UTF-8 XML text through the same steps as the XML parser it shadows, without building
 * anything, to find input that parser would choke on. The trouble it looks for is too many nodes,
 * nesting too deep, searches that would rescan the same text, and attribute values copied over and
 * over. walk runs one shadow through the header, an optional DOCTYPE and the root element, with
 * its children only for a whole document, and reports how far it got. Every search is charged
 * against searchBudget and every attribute piece against copyBudget. fail records a problem only
 * while stopped() is false, and the loops check stopped() to end the walk. outOfData marks where
 * the text ran out.
 */
#include "services/XmlParserShadow.h"

#include <cstring>

namespace zq
{
namespace
{
using Chars = juce::CharPointer_UTF8;

// The parser's own test for a name character (tag and attribute names).
bool isIdentifierChar (juce::juce_wchar c)
{
    // Code points below 160 (five 32-bit words) are looked up bitwise: c >> 5 picks the word, c &
    // 31 the bit; above them letters, digits and the listed punctuation count.
    static const juce::uint32 legalChars[] = { 0, 0x7ff6000, 0x87fffffe, 0x7fffffe, 0 };
    if ((int) c >= 0 && (int) c < (int) juce::numElementsInArray (legalChars) * 32)
        return (legalChars[c >> 5] & (juce::uint32) (1 << (c & 31))) != 0;
    return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
}

Chars findEndOfToken (Chars p)
{
    while (isIdentifierChar (*p))
        ++p;
    return p;
}
} // namespace

XmlParserShadow::XmlParserShadow (Chars text, Limits limitsToKeep)
    : input (text), limits (limitsToKeep)
{
    // The parser scans ahead for the end of comments, processing
    // instructions, close tags and entity names; a text it would scan much
    // more often than a few times over is refused.
    searchBudget = 4 * (juce::int64) text.sizeInBytes() + 65536;
    // About a second of the parser's measuring: a list of thousands of
    // lines in one value (the program's largest) costs far less.
    copyBudget = 16 * (juce::int64) text.sizeInBytes() + 2048ll * 1024 * 1024;
}

XmlParserShadow::Findings XmlParserShadow::walk (Chars text, Limits limits, Extent extent)
{
    XmlParserShadow shadow (text, limits);
    shadow.walkDocument (extent);
    // The distance from the start to input, so a walk that stopped early reports where it stopped.
    shadow.findings.bytesWalked = (size_t) (shadow.input.getAddress() - text.getAddress());
    return shadow.findings;
}

void XmlParserShadow::countNode()
{
    // Counted once per element name, quoted attribute value, text block and CDATA section; the
    // count one past maxNodes fails.
    if (++nodes > limits.maxNodes)
        fail ("more than " + juce::String (limits.maxNodes) + " elements, attributes and texts");
}

void XmlParserShadow::fail (const juce::String& why)
{
    if (! stopped())
        findings.problem = why;
}

void XmlParserShadow::charge (Chars from, int found, int needleLength)
{
    // A hit costs the characters up to and through the needle; a miss costs the whole rest of the
    // text, the cost that repeats. Example: missing "-->" with 10,000 characters left takes
    // 10,000.
    const auto scanned = found >= 0 ? (juce::int64) found + needleLength : (juce::int64) from.length();
    searchBudget -= scanned;
    if (searchBudget < 0)
        fail ("the parser would scan it over and over (markup it cannot close)");
}

int XmlParserShadow::search (Chars from, juce::juce_wchar character)
{
    const auto found = from.indexOf (character);
    charge (from, found, 1);
    return found;
}

int XmlParserShadow::search (Chars from, const char* needle)
{
    const juce::CharPointer_ASCII toFind (needle);
    const auto found = from.indexOf (toFind);
    charge (from, found, (int) toFind.length());
    return found;
}

juce::juce_wchar XmlParserShadow::readNextChar()
{
    const auto c = input.getAndAdvance();
    // At the terminating zero input steps back onto it, so later reads keep getting 0 rather than
    // pass the end.
    if (c == 0)
    {
        outOfData = true;
        --input;
    }
    return c;
}

void XmlParserShadow::walkDocument (Extent extent)
{
    // An empty text walks nothing and records no problem.
    if (input.isEmpty() || ! parseHeader())
        return;
    if (! parseDoctype())
    {
        fail ("a DOCTYPE declaration that does not end");
        return;
    }
    // Without the whole document only the root's start tag and attributes are read.
    readNextElement (extent == Extent::wholeDocument);
}

bool XmlParserShadow::parseHeader()
{
    skipNextWhiteSpace();
    // The XML declaration is optional; an unclosed one ends the walk here.
    if (juce::CharacterFunctions::compareUpTo (input, juce::CharPointer_ASCII ("<?xml"), 5) == 0)
    {
        const auto end = search (input, "?>");
        if (end < 0)
            return false;
        input += end + 2;
        skipNextWhiteSpace();
    }
    return ! stopped();
}

bool XmlParserShadow::parseDoctype()
{
    if (juce::CharacterFunctions::compareUpTo (input, juce::CharPointer_ASCII ("<!DOCTYPE"), 9) != 0)
        return true;

    input += 9;
    const auto start = input;
    // The parser's rule: the declaration ends where every '<' in it has met
    // its '>', whatever quotes, brackets or comments say.
    for (int open = 1; open > 0;)
    {
        const auto c = readNextChar();
        if (outOfData)
            return false;
        if (c == '<')
            ++open;
        else if (c == '>')
            --open;
    }
    findings.hasDoctype = true;
    // input - 1 leaves out the closing '>'.
    findings.doctype = juce::String (start, input - 1).trim();
    return true;
}

void XmlParserShadow::skipNextWhiteSpace()
{
    for (;;)
    {
        // Whitespace, comments and processing instructions between markup are skipped together; an
        // unclosed comment or instruction sets outOfData.
        input.incrementToEndOfWhitespace();
        if (input.isEmpty())
        {
            outOfData = true;
            break;
        }
        if (*input == '<')
        {
            if (input[1] == '!' && input[2] == '-' && input[3] == '-')
            {
                input += 4;
                const auto close = search (input, "-->");
                if (close < 0)
                {
                    outOfData = true;
                    break;
                }
                input += close + 3;
                continue;
            }
            if (input[1] == '?')
            {
                input += 2;
                const auto close = search (input, "?>");
                if (close < 0)
                {
                    outOfData = true;
                    break;
                }
                input += close + 2;
                continue;
            }
        }
        break;
    }
}

// True where the parser returns an element (it goes on with its siblings),
// false where it returns none (its parent stops reading children).
bool XmlParserShadow::readNextElement (bool alsoParseSubElements)
{
    skipNextWhiteSpace();
    if (outOfData || stopped() || *input != '<')
        return false;

    ++input;
    auto endOfToken = findEndOfToken (input);
    // A '<' followed by whitespace: the name may still follow the whitespace.
    if (endOfToken == input)
    {
        skipNextWhiteSpace();
        endOfToken = findEndOfToken (input);
        if (endOfToken == input)
            return false;
    }
    input = endOfToken;
    // The element counts once its name is found, before its attributes.
    countNode();

    for (;;)
    {
        skipNextWhiteSpace();
        if (stopped())
            return true;
        const auto c = *input;

        if (c == '/' && input[1] == '>')
        {
            input += 2;
            break;
        }
        if (c == '>')
        {
            ++input;
            // Children are read only when asked; the root under a partial extent stops at its
            // start tag.
            if (alsoParseSubElements)
                readChildElements();
            break;
        }
        if (isIdentifierChar (c))
        {
            input = findEndOfToken (input);
            skipNextWhiteSpace();
            // A name without '=' ends the tag's reading, yet the element still counts as returned.
            if (readNextChar() != '=')
                return true;
            skipNextWhiteSpace();
            const auto quote = *input;
            // Only a quoted value counts as an attribute; anything else ends the start tag.
            if (quote == '"' || quote == '\'')
            {
                countNode();
                readQuotedString();
                continue;
            }
        }
        break;
    }
    return true;
}

void XmlParserShadow::readChildElements()
{
    // Depth is checked before it grows, so maxDepth levels of children are allowed.
    if (depth >= limits.maxDepth)
    {
        fail ("elements nested more than " + juce::String (limits.maxDepth) + " deep");
        return;
    }
    ++depth;

    while (! stopped())
    {
        // Whitespace belongs to a following text block, so input goes back to it when text comes
        // next.
        const auto beforeWhiteSpace = input;
        skipNextWhiteSpace();
        if (outOfData)
            break;

        if (*input == '<')
        {
            const auto c1 = input[1];
            if (c1 == '/')
            {
                // Any close tag ends the children, whatever its name; the search for '>' is
                // charged.
                const auto close = search (input, '>');
                if (close >= 0)
                    input += close + 1;
                break;
            }
            // The 9 bytes stepped over are "<![CDATA["; the section is then scanned by hand to
            // "]]>" in one pass, uncharged.
            if (c1 == '!' && juce::CharacterFunctions::compareUpTo (input + 2, juce::CharPointer_ASCII ("[CDATA["), 7) == 0)
            {
                countNode();
                input += 9;
                for (;;)
                {
                    const auto c0 = *input;
                    if (c0 == 0)
                    {
                        outOfData = true;
                        break;
                    }
                    if (c0 == ']' && input[1] == ']' && input[2] == '>')
                    {
                        input += 3;
                        break;
                    }
                    ++input;
                }
            }
            else if (! readNextElement (true))
            {
                break;
            }
        }
        else
        {
            input = beforeWhiteSpace;
            // The whole block, whitespace included, is one node.
            countNode();
            readTextBlock();
            if (outOfData)
                break;
        }
    }
    --depth;
}

// Element text up to the next markup. Where the parser ends its element's
// children here (the text runs out), outOfData is set.
void XmlParserShadow::readTextBlock()
{
    while (! stopped())
    {
        const auto c = *input;
        if (c == '<')
        {
            // Comments inside text are skipped; an unclosed one ends the block with outOfData.
            if (input[1] == '!' && input[2] == '-' && input[3] == '-')
            {
                input += 4;
                const auto close = search (input, "-->");
                if (close < 0)
                {
                    outOfData = true;
                    return;
                }
                input += close + 3;
                continue;
            }
            return;
        }
        if (c == 0)
        {
            outOfData = true;
            return;
        }
        if (c == '&')
        {
            juce::String entity;
            readEntity (entity);
            // An entity the parser cannot expand comes back as its name; one
            // that starts with '<' is parsed as elements, one level below.
            if (! stopped() && entity.startsWithChar ('<') && entity[1] != 0)
            {
                // input points into the entity string while it is walked, so the outer position
                // and outOfData are saved and put back.
                const auto outerInput = input;
                const auto outerOutOfData = outOfData;
                input = entity.getCharPointer();
                outOfData = false;
                while (readNextElement (true))
                {
                }
                input = outerInput;
                outOfData = outerOutOfData;
            }
            continue;
        }
        // Plain text runs to the next '<' or '&', where the outer loop takes over; "\r\n" is
        // stepped over as one character.
        for (;; ++input)
        {
            auto next = *input;
            if (next == '\r')
            {
                next = '\n';
                if (input[1] == '\n')
                    continue;
            }
            if (next == '<' || next == '&')
                break;
            if (next == 0)
            {
                outOfData = true;
                return;
            }
        }
    }
}

// The parser builds an attribute's value piece by piece (each entity, each
// run of text between them), and every piece it appends makes it measure the
// value built so far: a value of many entities costs it the square of its
// length. The walk counts those bytes as it goes, in one pass.
void XmlParserShadow::readQuotedString()
{
    juce::int64 valueBytes = 0;
    const auto append = [this, &valueBytes] (juce::int64 pieceBytes)
    {
        // Each piece first pays for the value built so far. Example: three one-byte entities cost
        // 0, 1 and 2, so n pieces cost about n²/2.
        copyBudget -= valueBytes;
        if (copyBudget < 0)
            fail ("an attribute value the parser would copy over and over (too many entities)");
        valueBytes += pieceBytes;
    };

    // The opening quote, which the same quote character closes.
    const auto quote = readNextChar();
    while (! outOfData && ! stopped())
    {
        const auto c = readNextChar();
        if (c == quote)
            break;
        // Stepped back so the entity or text run starts at c itself.
        --input;

        if (c == '&')
        {
            juce::String entity;
            readEntity (entity);
            append ((juce::int64) entity.getNumBytesAsUTF8());
            continue;
        }
        const auto start = input;
        for (;;)
        {
            const auto character = *input;
            if (character == quote || character == '&')
            {
                // A run of plain text ends at the quote or at the next entity, and its byte length
                // is charged.
                append ((juce::int64) (input.getAddress() - start.getAddress()));
                if (character == quote)
                {
                    ++input;
                    return;
                }
                break;
            }
            if (character == 0)
            {
                // The text ended inside the value, so outOfData ends the outer loop.
                outOfData = true;
                break;
            }
            ++input;
        }
    }
}

void XmlParserShadow::readEntity (juce::String& result)
{
    ++input; // the '&'

    // The five predefined names, in any case, stand as one plain character; only the result's
    // length and first character matter.
    for (const char* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
    {
        const auto length = (int) std::strlen (name);
        if (input.compareIgnoreCaseUpTo (juce::CharPointer_ASCII (name), length) == 0)
        {
            input += length;
            result += "x"; // one plain character
            return;
        }
    }

    if (*input == '#')
    {
        ++input;
        // Hex digits are read until ';', a non-digit, or the ninth digit.
        if (*input == 'x' || *input == 'X')
        {
            ++input;
            int numChars = 0;
            while (input[0] != ';')
            {
                // The parser steps over the character that ends the digits,
                // also over the text's terminating zero.
                if (input[0] == 0)
                {
                    fail ("a character reference runs into the end of the text");
                    return;
                }
                if (juce::CharacterFunctions::getHexDigitValue (input[0]) < 0 || ++numChars > 8)
                    break;
                ++input;
            }
            // Steps over the ';' or the character that stopped the digits.
            ++input;
        }
        else if (input[0] >= '0' && input[0] <= '9')
        {
            int numChars = 0;
            for (;;)
            {
                const auto c = input[0];
                // At the end of the text nothing is added and input stays on the zero.
                if (c == 0)
                    return;
                if (c == ';')
                    break;
                // A thirteenth character ends the decimal reference, ';' or not.
                if (++numChars > 12)
                    break;
                ++input;
            }
            ++input;
        }
        result += "x";
        return;
    }

    const auto nameStart = input;
    // Any other name runs to the next ';', and the search is charged; with no ';' the text has run
    // out and the entity stands as '&'.
    const auto semicolon = search (input, ';');
    if (semicolon < 0)
    {
        outOfData = true;
        result += "&";
        return;
    }
    input += semicolon + 1;
    // The name comes back without its ';', so readTextBlock can see one that starts with '<'.
    result += juce::String (nameStart, (size_t) semicolon);
}
} // namespace zq
