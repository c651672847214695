#include "services/XmlChildAppender.h"

namespace zq
{
XmlChildAppender::XmlChildAppender (juce::XmlElement& parentElement) : parent (parentElement)
{
}

XmlChildAppender::~XmlChildAppender()
{
    // Each goes first: last to first, they end up in order.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
        parent.prependChildElement (child->release());
}

juce::XmlElement* XmlChildAppender::createNewChildElement (const juce::String& tag)
{
    children.push_back (std::make_unique<juce::XmlElement> (tag));
    return children.back().get();
}

void XmlChildAppender::addChildElement (std::unique_ptr<juce::XmlElement> child)
{
    children.push_back (std::move (child));
}
} // namespace zq
