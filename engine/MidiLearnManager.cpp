#include "engine/MidiLearnManager.h"

#include "services/EntryProblemLog.h"
#include "services/LogText.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredXml.h"

namespace zq
{
namespace
{
const char* const settingsKey = "midiLearnMappings";
// Where a stored list that cannot be read is kept.
const char* const unreadableKey = "midiLearnMappingsUnreadable";
const char* const logPrefix = "[MidiLearn] ";

// Reads an optional whole-number attribute. The writer only ever stores plain
// decimals, so anything else means the entry was damaged; reading it with atoi
// would turn "x" into 0 and make a live mapping of a control nobody learned.
// Returns an empty text on success, else what is wrong.
juce::String readWholeNumber (const juce::XmlElement& element, const char* name, int fallback, int& value)
{
    if (! element.hasAttribute (name))
    {
        value = fallback;
        return {};
    }

    const auto text = element.getStringAttribute (name);
    const auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
    const bool isDecimal = digits.isNotEmpty() && digits.length() <= 9 && digits.containsOnly ("0123456789");

    if (! isDecimal)
        return juce::String (name) + " \"" + LogText::oneLine (text) + "\" is not a whole number";

    value = text.getIntValue();
    return {};
}

// Turns one stored child element into a mapping. Returns an empty text on
// success, else why the entry is ignored.
juce::String readMapping (const juce::XmlElement& element, MidiLearnManager::Mapping& mapping)
{
    if (element.getTagName() != "Mapping")
    {
        if (element.isTextElement())
            return "it is stray text, not a Mapping element";

        return "it is a \"" + LogText::oneLine (element.getTagName()) + "\" element, not a Mapping";
    }

    mapping.action = element.getStringAttribute ("action");

    if (mapping.action.isEmpty())
        return "it has no action";

    // Only the exact writer's spelling means a note; everything else has
    // always loaded as a controller.
    mapping.type = element.getStringAttribute ("type") == "note" ? 1 : 0;

    auto problem = readWholeNumber (element, "channel", 0, mapping.channel);

    if (problem.isEmpty())
        problem = readWholeNumber (element, "number", 0, mapping.number);

    if (problem.isEmpty())
        problem = readWholeNumber (element, "threshold", 64, mapping.threshold);

    return problem;
}
} // namespace

//==============================================================================
MidiLearnManager::ActionCallback& MidiLearnManager::ActionCallback::operator= (Function newFunction)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        std::swap (function, newFunction);
    }
    // The replaced function is destroyed here, outside the lock.
    return *this;
}

MidiLearnManager::ActionCallback::Function MidiLearnManager::ActionCallback::get() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return function;
}

MidiLearnManager::ActionCallback::operator bool() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return function != nullptr;
}

//==============================================================================
MidiLearnManager::MidiLearnManager (juce::PropertiesFile* settingsToUse)
    : settings (settingsToUse)
{
    // Create the shared weak-reference block here, on the message thread, so
    // the MIDI thread only ever copies it.
    masterReference.getSharedPointer (this);
    loadMappings();
}

MidiLearnManager::~MidiLearnManager()
{
    masterReference.clear();
}

//==============================================================================
void MidiLearnManager::loadMappings()
{
    if (settings == nullptr || ! settings->containsKey (settingsKey))
        return;

    const auto text = settings->getValue (settingsKey);
    const auto stored = StoredXml::parseText (text, "settings value '" + juce::String (settingsKey) + "'");

    if (stored == nullptr)
    {
        // Nothing in it can be read, but the user may still mend it by hand:
        // the text is kept where the first change of the mappings, which
        // writes the list anew, cannot reach it.
        if (text.trim().isNotEmpty())
            settings->setValue (unreadableKey, text);
        juce::Logger::writeToLog (juce::String (logPrefix) + "The stored \"" + settingsKey
                                  + "\" value is not readable XML; no MIDI mappings were loaded."
                                  + (text.trim().isNotEmpty() ? " Its text is kept under \"" + juce::String (unreadableKey) + "\"."
                                                              : juce::String()));
        return;
    }

    juce::Array<Mapping> loaded;
    int position = 0;
    const EntryProblemLog::Scope damagedEntries ("settings value '" + juce::String (settingsKey) + "'");

    for (auto* child : stored->getChildIterator())
    {
        // An edited settings file may list any number; every MIDI message is
        // matched against the whole list, so the read stops at the bound,
        // counted in entries read, damaged ones too.
        if (position >= maxMappings)
        {
            juce::Logger::writeToLog (juce::String (logPrefix) + "Ignored the stored MIDI mappings from entry "
                                      + juce::String (position + 1) + " of \"" + settingsKey + "\" on: only the first "
                                      + juce::String (maxMappings) + " entries are read.");
            break;
        }

        ++position;
        Mapping mapping;
        const auto problem = readMapping (*child, mapping);

        if (problem.isNotEmpty())
        {
            EntryProblemLog::write (juce::String (logPrefix) + "Ignored stored MIDI mapping " + juce::String (position)
                                    + " of \"" + settingsKey + "\": " + problem + ".");
            continue;
        }

        loaded.add (mapping);
    }

    const juce::ScopedLock sl (lock);
    mappings.swapWith (loaded);
}

std::unique_ptr<juce::XmlElement> MidiLearnManager::createMappingsXml() const
{
    auto root = std::make_unique<juce::XmlElement> ("MidiLearnMappings");
    const juce::ScopedLock sl (lock);

    for (const auto& mapping : mappings)
    {
        auto* element = root->createNewChildElement ("Mapping");
        element->setAttribute ("action", mapping.action);
        element->setAttribute ("type", mapping.type == 1 ? "note" : "cc");
        element->setAttribute ("channel", mapping.channel);
        element->setAttribute ("number", mapping.number);
        element->setAttribute ("threshold", mapping.threshold);
    }

    return root;
}

void MidiLearnManager::saveMappings()
{
    const auto element = createMappingsXml();

    if (settings == nullptr)
        return;

    settings->setValue (settingsKey, element.get());

    if (! SettingsFileWriter::saveIfNeeded (*settings))
        juce::Logger::writeToLog (juce::String (logPrefix) + "Could not write the MIDI mappings to the settings file "
                                  + LogText::oneLine (settings->getFile().getFullPathName()) + ".");
}

//==============================================================================
void MidiLearnManager::startLearning (const MidiLearnAction& action, int newReplaceIndex)
{
    {
        const juce::ScopedLock sl (lock);
        pendingAction = action;
        replaceIndex = newReplaceIndex;
    }

    // Raised only now, so a capture always finds the pending action in place.
    learning.store (true);
    sendChangeMessage();
}

void MidiLearnManager::cancelLearning()
{
    if (! learning.exchange (false))
        return;

    {
        const juce::ScopedLock sl (lock);
        pendingAction.clear();
        replaceIndex = -1;
    }

    sendChangeMessage();
}

bool MidiLearnManager::isLearning() const
{
    return learning.load();
}

int MidiLearnManager::getNumMappings() const
{
    const juce::ScopedLock sl (lock);
    return mappings.size();
}

MidiLearnManager::Mapping MidiLearnManager::getMapping (int index) const
{
    const juce::ScopedLock sl (lock);
    return juce::isPositiveAndBelow (index, mappings.size()) ? mappings.getReference (index) : Mapping {};
}

void MidiLearnManager::removeMapping (int index)
{
    {
        const juce::ScopedLock sl (lock);

        if (! juce::isPositiveAndBelow (index, mappings.size()))
            return;

        mappings.remove (index);
    }

    saveMappings();
    sendChangeMessage();
}

void MidiLearnManager::clearMappings()
{
    {
        const juce::ScopedLock sl (lock);
        mappings.clear();
    }

    saveMappings();
    sendChangeMessage();
}

//==============================================================================
void MidiLearnManager::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto bytes = bytesOf (message);

    if (learning.load())
        captureForLearning (bytes);
    else
        dispatchMatchingActions (bytes);
}

MidiLearnManager::MessageBytes MidiLearnManager::bytesOf (const juce::MidiMessage& message)
{
    const auto* data = message.getRawData();
    const auto size = message.getRawDataSize();

    MessageBytes bytes;
    bytes.status = size > 0 ? data[0] : 0;
    bytes.data1 = size > 1 ? data[1] : 0;
    bytes.data2 = size > 2 ? data[2] : 0;
    return bytes;
}

bool MidiLearnManager::isCapturable (const MessageBytes& bytes)
{
    const bool isNoteOn = (bytes.status & 0xF0) == 0x90 && bytes.data2 != 0;
    const bool isController = (bytes.status & 0xF0) == 0xB0;
    return isNoteOn || isController;
}

bool MidiLearnManager::matches (const Mapping& mapping, const MessageBytes& bytes)
{
    if (mapping.channel != 0)
    {
        const bool isChannelMessage = bytes.status < 0xF0;

        if (! isChannelMessage || (bytes.status & 0x0F) + 1 != mapping.channel)
            return false;
    }

    const auto kind = bytes.status & 0xF0;

    if (mapping.type == 1)
        return kind == 0x90 && bytes.data2 != 0 && bytes.data1 == mapping.number;

    if (mapping.type == 0)
        return kind == 0xB0 && bytes.data1 == mapping.number && bytes.data2 >= mapping.threshold;

    return false;
}

void MidiLearnManager::captureForLearning (const MessageBytes& bytes)
{
    // Anything else (note-offs, aftertouch, clock...) leaves the learn pending.
    if (! isCapturable (bytes))
        return;

    Mapping captured;
    captured.type = (bytes.status & 0xF0) == 0x90 ? 1 : 0;
    captured.channel = (bytes.status & 0x0F) + 1;
    captured.number = bytes.data1;

    bool listChanged = false;

    {
        const juce::ScopedLock sl (lock);

        // Claim the capture before touching the list. A cancel on the message
        // thread that lowered the flag first has emptied, or is about to
        // empty, the pending action: storing it would make a mapping with no
        // action. Whoever lowers the flag owns the end of this learn.
        bool expected = true;

        if (! learning.compare_exchange_strong (expected, false))
            return;

        if (pendingAction.isNotEmpty())
        {
            if (juce::isPositiveAndBelow (replaceIndex, mappings.size()))
            {
                auto& relearned = mappings.getReference (replaceIndex);
                relearned.type = captured.type;
                relearned.channel = captured.channel;
                relearned.number = captured.number;
            }
            else
            {
                captured.action = pendingAction;
                mappings.add (captured);
            }

            listChanged = true;
        }

        pendingAction.clear();
        replaceIndex = -1;
    }

    postSaveAndAnnounce (listChanged);
}

void MidiLearnManager::postSaveAndAnnounce (bool listChanged)
{
    // The settings file is written on the message thread, never here.
    juce::WeakReference<MidiLearnManager> self (this);

    juce::MessageManager::callAsync ([self, listChanged]
    {
        if (auto* manager = self.get())
        {
            if (listChanged)
                manager->saveMappings();

            manager->sendChangeMessage();
        }
    });
}

void MidiLearnManager::dispatchMatchingActions (const MessageBytes& bytes)
{
    juce::StringArray fired;

    {
        const juce::ScopedLock sl (lock);

        for (const auto& mapping : mappings)
            if (matches (mapping, bytes))
                fired.add (mapping.action);
    }

    if (fired.isEmpty())
        return;

    // Each posted action keeps the callback it was posted with, so a callback
    // replaced while messages wait does not change where they go.
    const auto callback = onAction.get();

    if (callback == nullptr)
        return;

    juce::WeakReference<MidiLearnManager> self (this);

    for (const auto& action : fired)
    {
        juce::MessageManager::callAsync ([self, callback, action]
        {
            if (self.get() != nullptr && callback != nullptr)
                callback (action);
        });
    }
}
} // namespace zq
