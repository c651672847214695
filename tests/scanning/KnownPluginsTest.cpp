// The catalogue's known-plug-in list answers as the framework's list does,
// operation for operation, and writes the same XML: stored catalogues read
// and write as before, only faster.

#include "scanning/KnownPlugins.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace zq::test
{
namespace
{
// Builds a VST3 description in which only the name, file, unique id and deprecated id vary, so
// these four fields alone decide whether two descriptions are the same plug-in.
juce::PluginDescription plugin (const juce::String& name, const juce::String& file, int uid, int deprecatedUid = 0)
{
    juce::PluginDescription d;
    d.pluginFormatName = "VST3";
    d.name = name;
    d.manufacturerName = "Maker";
    d.fileOrIdentifier = file;
    d.uniqueId = uid;
    d.deprecatedUid = deprecatedUid;
    return d;
}

// Renders the XML on one line without a header, so both lists' output can be compared as plain
// strings.
juce::String xmlText (const juce::XmlElement& xml)
{
    return xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

// Joins "name@file" in list order, e.g. "Gain@/p/Gain.vst3, Comp@/p/Comp.vst3", so the two lists
// must match in order as well as in content.
juce::String namesAndFilesOf (const juce::Array<juce::PluginDescription>& types)
{
    juce::StringArray names;
    for (const auto& t : types)
        names.add (t.name + "@" + t.fileOrIdentifier);
    return names.joinIntoString (", ");
}

TEST (KnownPlugins, AnswersAsTheFrameworksListDoes)
{
    const auto gain = plugin ("Gain", "/p/Gain.vst3", 1);
    const auto comp = plugin ("Comp", "/p/Comp.vst3", 2);
    // Shell A and Shell B share one file and differ only in unique id, which is the case of
    // several plug-ins inside one bundle.
    const auto shellA = plugin ("Shell A", "/p/Shell.vst3", 3);
    const auto shellB = plugin ("Shell B", "/p/Shell.vst3", 4);
    // The same file and ids under another name: replaces it where it stands.
    const auto gainRenamed = plugin ("Gain 2", "/p/Gain.vst3", 1);
    // Another deprecated id: another plug-in to both lists.
    const auto gainOld = plugin ("Gain", "/p/Gain.vst3", 1, 9);
    // Unique id 0 with a deprecated id of 5 checks that both lists handle a missing current id the
    // same way.
    const auto noUid = plugin ("Legacy", "/p/Legacy.vst3", 0, 5);

    // The framework's list is the reference; every operation below is applied to it and then to
    // ours.
    juce::KnownPluginList theirs;
    KnownPlugins ours;
    // Applies one operation to each list, theirs first. The two callbacks are separate so that
    // each can record its own return value.
    const auto both = [&] (const std::function<void (juce::KnownPluginList&)>& onTheirs,
                           const std::function<void (KnownPlugins&)>& onOurs) {
        onTheirs (theirs);
        onOurs (ours);
    };
    // Compares everything a caller can observe: contents and order, count, written XML, the
    // blacklist, and identifier lookups.
    const auto expectSame = [&] (const char* after) {
        SCOPED_TRACE (after);
        EXPECT_EQ (namesAndFilesOf (ours.getTypes()), namesAndFilesOf (theirs.getTypes()));
        EXPECT_EQ (ours.getNumTypes(), theirs.getNumTypes());
        EXPECT_EQ (xmlText (*ours.createXml()), xmlText (*theirs.createXml()));
        EXPECT_EQ (ours.getBlacklistedFiles(), theirs.getBlacklistedFiles());
        // Each description is looked up three ways. The first uses its exact identifier. The
        // second uses the identifier upper-cased. The third swaps the name for "Another Name" and
        // keeps only the part from the last '-' on. This shows whether lookup depends on case and
        // on the name in the same way for both lists.
        for (const auto& d : { gain, comp, shellA, shellB, gainRenamed, gainOld, noUid })
            for (const auto& id : { d.createIdentifierString(), d.createIdentifierString().toUpperCase(),
                                    "VST3-Another Name-" + d.createIdentifierString().fromLastOccurrenceOf ("-", true, false) })
            {
                const auto a = ours.getTypeForIdentifierString (id);
                const auto b = theirs.getTypeForIdentifierString (id);
                // ASSERT rather than EXPECT, so that a null on one side stops the check before
                // either pointer is dereferenced.
                ASSERT_EQ (a != nullptr, b != nullptr) << id;
                if (a != nullptr)
                {
                    EXPECT_EQ (a->name, b->name) << id;
                    EXPECT_EQ (a->deprecatedUid, b->deprecatedUid) << id;
                }
            }
    };

    // The five descriptions are all distinct, but the test only requires each add to report the
    // same result in both lists, not that it succeeds.
    for (const auto& d : { gain, comp, shellA, shellB, noUid })
    {
        bool addedTheirs = false, addedOurs = false;
        both ([&] (auto& l) { addedTheirs = l.addType (d); }, [&] (auto& l) { addedOurs = l.addType (d); });
        EXPECT_EQ (addedOurs, addedTheirs);
    }
    expectSame ("adding five");

    // Both flags start equal so that the comparison tests only what addType writes into them.
    bool addedTheirs = true, addedOurs = true;
    both ([&] (auto& l) { addedTheirs = l.addType (gainRenamed); }, [&] (auto& l) { addedOurs = l.addType (gainRenamed); });
    EXPECT_EQ (addedOurs, addedTheirs);
    expectSame ("replacing one");

    // The return values are ignored here; only the resulting lists are compared.
    both ([&] (auto& l) { l.addType (gainOld); }, [&] (auto& l) { l.addType (gainOld); });
    expectSame ("adding one of another deprecated id");

    both ([&] (auto& l) { l.removeType (shellA); }, [&] (auto& l) { l.removeType (shellA); });
    // Removing a type that was never added must leave both lists unchanged.
    both ([&] (auto& l) { l.removeType (plugin ("None", "/p/None.vst3", 8)); },
          [&] (auto& l) { l.removeType (plugin ("None", "/p/None.vst3", 8)); });
    expectSame ("removing");

    // Bad.vst3 is blacklisted twice, so expectSame also checks that both lists treat a duplicate
    // entry the same way.
    for (const auto* file : { "/p/Bad.vst3", "/p/Synth.vst3", "/p/Bad.vst3" })
        both ([&] (auto& l) { l.addToBlacklist (file); }, [&] (auto& l) { l.addToBlacklist (file); });
    expectSame ("blacklisting");
    EXPECT_TRUE (ours.isBlacklisted ("/p/Bad.vst3"));
    // Blacklist lookups match paths case-sensitively: the lower-cased path does not count as
    // blacklisted.
    EXPECT_FALSE (ours.isBlacklisted ("/p/bad.vst3"));

    // Both the blacklist and the types are cleared, so the final check compares two empty lists
    // and their empty XML.
    both ([&] (auto& l) { l.clearBlacklistedFiles(); }, [&] (auto& l) { l.clearBlacklistedFiles(); });
    both ([&] (auto& l) { l.clear(); }, [&] (auto& l) { l.clear(); });
    expectSame ("clearing");
}
} // namespace
} // namespace zq::test
