#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The built-in Spanish translation of the user interface, as one text in the
// framework's translation-file format (juce::LocalisedStrings).
juce::String spanishTranslationTable();
} // namespace zq
