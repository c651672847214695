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
//   of many entities (it re-measures the value for each one);
// - how many elements, attributes and texts it would build: each costs far
//   more memory than the few bytes that spell it;
// - where it stops reading when it is asked for the document element alone
//   (its tag and attributes), as a store that looks at a file's first bytes
//   asks it.
// The walk itself recurses at most maxDepth + 1 levels and reads the text a
// bounded number of times. The text must be valid UTF-8 (see StoredText):
// on anything else the framework's character pointers step over the end.
class XmlParserShadow
{
public:
    struct Limits
    {
        int maxDepth = 0;         // levels of nesting
        juce::int64 maxNodes = 0; // elements, attributes and texts together
    };

    enum class Extent
    {
        wholeDocument,
        documentElementOnly // the parser's getDocumentElement (true)
    };

    struct Findings
    {
        juce::String problem;    // why the parser must not be given the text; empty when it may
        bool hasDoctype = false; // the parser would read a DOCTYPE
        juce::String doctype;    // its text between "<!DOCTYPE" and its closing '>', trimmed
        // Where in the text the parser stops. Asked for the document
        // element alone, it reads nothing past the end of the element's
        // start tag where that ends as it should.
        size_t bytesWalked = 0;
    };

    static Findings walk (juce::CharPointer_UTF8 text, Limits limits, Extent extent = Extent::wholeDocument);

private:
    XmlParserShadow (juce::CharPointer_UTF8 text, Limits limits);

    void walkDocument (Extent extent);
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
    void countNode();

    juce::CharPointer_UTF8 input;
    bool outOfData = false;
    int depth = 0;
    const Limits limits;
    juce::int64 nodes = 0;
    juce::int64 searchBudget;
    juce::int64 copyBudget; // bytes the parser may re-measure while building attribute values
    Findings findings;
};
} // namespace zq
