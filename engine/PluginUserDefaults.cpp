#include "engine/PluginUserDefaults.h"

#include "services/LogText.h"
#include "engine/RackStateXml.h"
#include "engine/SehGuard.h"
#include "services/StoredFileWriter.h"
#include "services/StoredXml.h"
#include "platform/KnownFolders.h"

#include <cstring>
#include <limits>

namespace zq
{
namespace
{
constexpr const char* rootTag = "ZQPluginDefault";
constexpr int schemaVersion = 2;

// Longest file name most Linux file systems take, in bytes. Saving writes a
// temporary sibling first whose name adds "_temp" and eight hex digits.
constexpr int maxFileNameBytes = 255;
constexpr int temporaryNameExtraBytes = 13;

juce::String uniqueIdText (const juce::PluginDescription& description)
{
    return juce::String::toHexString ((juce::uint32) description.uniqueId);
}

// A stored window dimension: a positive int, or 0 for "not stored".
int readWindowDimension (const juce::XmlElement& root, const char* attribute)
{
    // An edited file may ask for any size: one larger than any screen counts
    // as none, and the editor keeps its own.
    const auto value = root.getStringAttribute (attribute).trim().getLargeIntValue();
    return value >= 1 && value <= RackStateXml::maxWindowSize ? (int) value : 0;
}

void logIgnoredFile (const juce::File& file, const juce::String& why)
{
    juce::Logger::writeToLog ("[UserDefaults] Ignored the plug-in default file '"
                              + LogText::oneLine (file.getFullPathName()) + "': " + why);
}
} // namespace

PluginUserDefaults::PluginUserDefaults() : PluginUserDefaults (getDefaultsFolder())
{
}

PluginUserDefaults::PluginUserDefaults (const juce::File& defaultsFolder) : folder (defaultsFolder)
{
    (void) folder.createDirectory();
}

// Beside the settings file, which lives in the application-data folder.
juce::File PluginUserDefaults::getDefaultsFolder()
{
    return KnownFolders::applicationData().getChildFile ("plugin-defaults");
}

juce::String PluginUserDefaults::makeFileStem (const juce::PluginDescription& description)
{
    auto stem = juce::File::createLegalFileName (description.pluginFormatName + "-" + description.manufacturerName
                                                 + "-" + description.name + "-" + uniqueIdText (description))
                    .substring (0, 200);

    // Long names in non-Latin scripts take several bytes per character, and
    // the file system counts bytes.
    const auto reservedBytes = (int) std::strlen (".xml") + temporaryNameExtraBytes;
    while (stem.isNotEmpty() && (int) stem.getNumBytesAsUTF8() + reservedBytes > maxFileNameBytes)
        stem = stem.dropLastCharacters (1);
    return stem;
}

juce::File PluginUserDefaults::getDefaultFile (const juce::PluginDescription& description) const
{
    return folder.getChildFile (makeFileStem (description) + ".xml");
}

bool PluginUserDefaults::hasDefault (const juce::PluginDescription& description) const
{
    return getDefaultFile (description).existsAsFile();
}

PluginUserDefaults::Entry PluginUserDefaults::loadDefault (const juce::PluginDescription& description) const
{
    Entry entry;
    const auto file = getDefaultFile (description);
    // Anything in the file's place (a folder, a named pipe) is refused, and
    // said so, by the reader.
    if (! file.exists())
        return entry;

    const auto root = StoredXml::readFile (file, "user default");
    if (root == nullptr)
    {
        logIgnoredFile (file, "not readable XML.");
        return entry;
    }
    if (root->getTagName() != rootTag)
    {
        logIgnoredFile (file, "its root is <" + LogText::oneLine (root->getTagName()) + ">, not <" + rootTag + ">.");
        return entry;
    }

    const auto text = root->getAllSubText().trim();
    if (text.isNotEmpty())
    {
        juce::MemoryOutputStream decoded;
        if (juce::Base64::convertFromBase64 (decoded, text))
            entry.state = decoded.getMemoryBlock();
        else
            logIgnoredFile (file, "its state does not decode; the plug-in starts without it.");
    }

    entry.windowWidth = readWindowDimension (*root, "windowWidth");
    entry.windowHeight = readWindowDimension (*root, "windowHeight");
    return entry;
}

bool PluginUserDefaults::saveDefault (const juce::PluginDescription& description,
                                      juce::AudioPluginInstance& instance, int windowWidth, int windowHeight)
{
    juce::MemoryBlock state;
    const auto tookState = SehGuard::runGuarded ([&] { instance.getStateInformation (state); },
                                                 [&] (const juce::String& message) {
        juce::Logger::writeToLog ("[Watchdog] getStateInformation() crashed for '" + LogText::oneLine (description.name)
                                  + "' while saving user default: " + message + " - default NOT updated.");
    });
    if (! tookState || state.isEmpty())
        return false;

    if (windowWidth <= 0 || windowHeight <= 0)
    {
        const auto previous = loadDefault (description);
        if (windowWidth <= 0)
            windowWidth = previous.windowWidth;
        if (windowHeight <= 0)
            windowHeight = previous.windowHeight;
    }

    juce::XmlElement root (rootTag);
    root.setAttribute ("schemaVersion", schemaVersion);
    root.setAttribute ("plugin", description.name);
    root.setAttribute ("manufacturer", description.manufacturerName);
    root.setAttribute ("format", description.pluginFormatName);
    root.setAttribute ("uniqueId", uniqueIdText (description));
    if (windowWidth >= 1)
        root.setAttribute ("windowWidth", windowWidth);
    if (windowHeight >= 1)
        root.setAttribute ("windowHeight", windowHeight);
    root.addTextElement (juce::Base64::toBase64 (state.getData(), state.getSize()));

    // Checked to its last byte before it replaces the previous default, so a
    // failed write leaves that one whole.
    const auto file = getDefaultFile (description);
    juce::MemoryOutputStream out;
    root.writeTo (out, juce::XmlElement::TextFormat());
    auto problem = StoredXml::findProblem (out.toUTF8());
    if (problem.isEmpty())
        problem = StoredFileWriter::replaceWithData (file, out.getData(), out.getDataSize()).getErrorMessage();
    if (problem.isEmpty())
        return true;
    juce::Logger::writeToLog ("[UserDefaults] '" + LogText::oneLine (description.name) + "': default NOT updated - "
                              + LogText::oneLine (problem));
    return false;
}

bool PluginUserDefaults::deleteDefault (const juce::PluginDescription& description)
{
    const auto file = getDefaultFile (description);
    return file.existsAsFile() && file.deleteFile();
}
} // namespace zq
