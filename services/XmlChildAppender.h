#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace zq
{
// Gives an element its children in order, in time that grows with their
// number: the framework's own append walks the whole list of children for
// each one it adds, which for a list of tens of thousands (a large
// catalogue's records) takes seconds. The children are held until the
// appender ends and then handed to the element in one pass; the element must
// not be given other children meanwhile.
class XmlChildAppender
{
public:
    explicit XmlChildAppender (juce::XmlElement& parent);
    ~XmlChildAppender();

    juce::XmlElement* createNewChildElement (const juce::String& tag);
    void addChildElement (std::unique_ptr<juce::XmlElement> child);

private:
    juce::XmlElement& parent;
    std::vector<std::unique_ptr<juce::XmlElement>> children;

    JUCE_DECLARE_NON_COPYABLE (XmlChildAppender)
};
} // namespace zq
