// The wire format of requests and replies.

#include "scanning/PluginScanReply.h"
#include "scanning/PluginScanRequest.h"
#include "harness/CapturedLog.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
// Appends each part with its terminating NUL (strlen + 1 bytes), then the trailer with no NUL. For
// example, { "VST3", "/p/A.vst3" } gives 5 + 10 = 15 bytes. The trailer lets a case end in bytes
// that no NUL closes.
juce::MemoryBlock strings (std::initializer_list<const char*> parts, const char* trailer = nullptr)
{
    juce::MemoryBlock block;
    for (const auto* part : parts)
        block.append (part, std::strlen (part) + 1);
    if (trailer != nullptr)
        block.append (trailer, std::strlen (trailer));
    return block;
}

// A missing or empty third string reads as "SCAN". A lowercase "probe" is kept as the mode but is
// no probe, so the match is case-sensitive. A fourth string and an unterminated tail after the
// mode are ignored.
TEST (PluginScanRequest, ReadsTheStringsAndTheMode)
{
    const struct
    {
        juce::MemoryBlock message;
        const char* mode;
        bool probe;
    } cases[] = {
        { strings ({ "VST3", "/p/A.vst3" }), "SCAN", false },
        { strings ({ "VST3", "/p/A.vst3", "" }), "SCAN", false },
        { strings ({ "VST3", "/p/A.vst3", "SCAN" }), "SCAN", false },
        { strings ({ "VST3", "/p/A.vst3", "probe" }), "probe", false },
        { strings ({ "VST3", "/p/A.vst3", "PROBE" }), "PROBE", true },
        { strings ({ "VST3", "/p/A.vst3", "PROBE", "ignored" }, "tail"), "PROBE", true },
    };
    for (const auto& c : cases)
    {
        const auto request = PluginScanRequest::fromMessage (c.message);
        EXPECT_EQ (request.formatName, "VST3");
        EXPECT_EQ (request.fileOrIdentifier, "/p/A.vst3");
        EXPECT_EQ (request.mode, c.mode);
        EXPECT_EQ (request.isProbe(), c.probe);
    }
}

// The path holds a two-byte UTF-8 character, so this checks byte for byte that scan writes two
// NUL-terminated strings and probe adds a third, "PROBE".
TEST (PluginScanRequest, WritesNulTerminatedUtf8)
{
    const auto path = juce::String::fromUTF8 ("/p/Ganancia \xc3\xa9.vst3");
    EXPECT_EQ (PluginScanRequest::scan ("VST3", path).toMessage(), strings ({ "VST3", path.toRawUTF8() }));
    EXPECT_EQ (PluginScanRequest::probe ("VST3", path).toMessage(), strings ({ "VST3", path.toRawUTF8(), "PROBE" }));

    // Reading the probe message back gives an equal juce::String, so the UTF-8 is decoded on the
    // way in.
    const auto back = PluginScanRequest::fromMessage (PluginScanRequest::probe ("VST3", path).toMessage());
    EXPECT_EQ (back.fileOrIdentifier, path);
    EXPECT_TRUE (back.isProbe());
}

TEST (PluginScanReply, ListAndProbeRepliesAreXmlInTheDefaultFormat)
{
    // Two descriptions share one file and differ by name. uniqueId is the name's length, which is
    // 3 for both.
    juce::OwnedArray<juce::PluginDescription> types;
    for (const auto* name : { "One", "Two" })
    {
        auto* d = types.add (new juce::PluginDescription());
        d->name = name;
        d->pluginFormatName = "VST3";
        d->fileOrIdentifier = "/p/Both.vst3";
        d->uniqueId = (int) std::strlen (name);
    }

    const auto list = PluginScanReply::makeList (types);
    const auto text = list.toString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    // Unlike a request, a list reply does not end in a NUL byte.
    EXPECT_NE (static_cast<const char*> (list.getData())[list.getSize() - 1], 0) << "no terminating NUL";

    auto parsed = PluginScanReply::parse (list);
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getTagName(), "LIST");
    EXPECT_EQ (parsed->getNumAttributes(), 0);
    juce::OwnedArray<juce::PluginDescription> back;
    // readDescriptions returns how many it loaded and keeps the children's order.
    ASSERT_EQ (PluginScanReply::readDescriptions (parsed.get(), back), 2);
    EXPECT_EQ (back[0]->name, "One");
    EXPECT_EQ (back[1]->name, "Two");

    // An empty list still parses as a LIST element with no children, not as null.
    auto emptyList = PluginScanReply::parse (PluginScanReply::makeList ({}));
    ASSERT_NE (emptyList, nullptr);
    EXPECT_EQ (emptyList->getTagName(), "LIST");
    EXPECT_EQ (emptyList->getNumChildElements(), 0);

    // A passing probe carries ok="1" and no err attribute. A failing probe carries ok="0" and the
    // message in err.
    auto passed = PluginScanReply::parse (PluginScanReply::makeProbe (true, {}));
    ASSERT_NE (passed, nullptr);
    EXPECT_EQ (passed->getTagName(), "PROBE");
    EXPECT_EQ (passed->getStringAttribute ("ok"), "1");
    EXPECT_FALSE (passed->hasAttribute ("err"));

    auto failed = PluginScanReply::parse (PluginScanReply::makeProbe (false, "no descriptions"));
    ASSERT_NE (failed, nullptr);
    EXPECT_EQ (failed->getStringAttribute ("ok"), "0");
    EXPECT_EQ (failed->getStringAttribute ("err"), "no descriptions");
}

TEST (PluginScanReply, UnusableRepliesYieldNoDescriptions)
{
    const juce::String notXml ("this is not xml");
    // Both text that is not XML and an empty block parse to null.
    EXPECT_EQ (PluginScanReply::parse ({ notXml.toRawUTF8(), notXml.getNumBytesAsUTF8() }), nullptr);
    EXPECT_EQ (PluginScanReply::parse ({}), nullptr);

    juce::OwnedArray<juce::PluginDescription> found;
    // A null element yields 0 and leaves found as it was.
    EXPECT_EQ (PluginScanReply::readDescriptions (nullptr, found), 0);

    auto reply = juce::parseXML ("<LIST><JUNK name=\"a\"/><PLUGIN name=\"b\"/><JUNK/></LIST>");
    ASSERT_NE (reply, nullptr);
    // Only the PLUGIN child loads, and the count covers only what loaded.
    EXPECT_EQ (PluginScanReply::readDescriptions (reply.get(), found), 1)
        << "children that do not load are dropped";
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, "b");
}

// A child a plug-in took down may send any bytes: what is not text is
// refused before it becomes a string (the framework's conversion would step
// past the end of a character cut at the message's end).
TEST (PluginScanReply, BytesThatAreNotTextAreRefused)
{
    // One message ends in a byte that opens a multi-byte character with nothing after it. The
    // other has a NUL in the middle of otherwise valid text.
    const char cutCharacter[] = { '<', 'L', 'I', 'S', 'T', '/', '>', (char) 0xe2 };
    const char zeroInside[] = { '<', 'L', 'I', 'S', 'T', '/', '>', 0, '<', '/', '>' };
    for (const auto& message : { juce::MemoryBlock (cutCharacter, sizeof (cutCharacter)),
                                 juce::MemoryBlock (zeroInside, sizeof (zeroInside)) })
    {
        // A fresh log for each message, so each check sees only its own refusal line.
        test::CapturedLog log;
        EXPECT_EQ (PluginScanReply::parse (message), nullptr);
        EXPECT_TRUE (log.contains ("[StoredXml] scanner reply: refused - it")) << log.text();
    }
    // The same well-formed text without the bad bytes parses, so the refusal comes from the bytes
    // and not from the element.
    const juce::String text ("<LIST/>");
    EXPECT_NE (PluginScanReply::parse ({ text.toRawUTF8(), text.getNumBytesAsUTF8() }), nullptr);
}
} // namespace
} // namespace zq
