#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// Walks a text the way the framework's XML parser (juce::XmlDocument) reads
// it, step for step, without building anything, so that what the parser would
// do with a stored text is known before it is given the text:
// - where it finds a DOCTYPE and where it thinks that DOCTYPE ends (it counts
//   '<' and '>' only, and reads a DOCTYPE only at the start of the document);
// - how deep it would recurse: the parser calls itself once per nested
//   element, also for elements inside an undeclared entity's name, and a
//   few hundred thousand levels overflow the stack;
// - whether it would read past the end of the text (a hexadecimal character
//   reference at the very end makes it step over the terminating zero) or
//   scan the rest of the text again and again (an '&' no ';' follows, in
//   element text, costs a scan to the end each), or build an attribute value
//   of many entities (it re-measures the value for each one).
// The walk itself recurses at most maxDepth + 1 levels and reads the text a
// bounded number of times. The text must be valid UTF-8 (see StoredText):
// on anything else the framework's character pointers step over the end.
class XmlParserShadow
{
public:
    struct Findings
    {
        juce::String problem;    // why the parser must not be given the text; empty when it may
        bool hasDoctype = false; // the parser would read a DOCTYPE
        juce::String doctype;    // its text between "<!DOCTYPE" and its closing '>', trimmed
    };

    static Findings walk (juce::CharPointer_UTF8 text, int maxDepth);

private:
    XmlParserShadow (juce::CharPointer_UTF8 text, int maxDepth);

    void walkDocument();
    bool parseHeader();
    bool parseDoctype();
    void skipNextWhiteSpace();
    juce::juce_wchar readNextChar();
    bool readNextElement (bool alsoParseSubElements);
    void readChildElements();
    void readTextBlock();
    void readQuotedString();
    void readEntity (juce::String& result);

    int search (juce::CharPointer_UTF8 from, juce::juce_wchar character);
    int search (juce::CharPointer_UTF8 from, const char* needle);
    void charge (juce::CharPointer_UTF8 from, int found, int needleLength);
    void fail (const juce::String& why);
    bool stopped() const { return findings.problem.isNotEmpty(); }

    juce::CharPointer_UTF8 input;
    bool outOfData = false;
    int depth = 0;
    const int maxDepth;
    juce::int64 searchBudget;
    juce::int64 copyBudget; // bytes the parser may re-measure while building attribute values
    Findings findings;
};
} // namespace zq
