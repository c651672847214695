/*
 * Draws a notice's icon and lays out its words, for a notice on the board or in a window of its
 * own. layoutWords first breaks any word too wide for the line, preferring a cut just after a
 * slash, and then lets the text layout wrap the rest between words.
 */
#include "services/NoticeText.h"

namespace zq
{
namespace
{
// The text with a line break put into each word too wide for a line (a
// file's path, say), after a '/' where one fits, else where the line ends:
// the layout breaks lines only between words, and would cut such a word off.
juce::String breakWordsWiderThan (float lineWidth, const juce::String& text, const juce::Font& font)
{
    juce::String result;
    juce::String word;
    const auto flushWord = [&]
    {
        while (font.getStringWidthFloat (word) > lineWidth)
        {
            // fits starts at 1, so each cut takes at least one character, even when one character
            // alone is wider than the line, and the loop always ends.
            int fits = 1;
            while (fits < word.length() && font.getStringWidthFloat (word.substring (0, fits + 1)) <= lineWidth)
                ++fits;
            const int slash = word.substring (0, fits).lastIndexOfChar ('/');
            // Example: for "/home/user/file" with room for 8 characters, "/home/us" has its last
            // slash at 5, so the first line is "/home/" and "user/file" goes on. A slash at index
            // 0 is ignored, and the cut then falls where the line ends.
            const int cut = slash > 0 ? slash + 1 : fits;
            result << word.substring (0, cut) << "\n";
            word = word.substring (cut);
        }
        result << word;
        word.clear();
    };
    for (auto c : text)
    {
        if (juce::CharacterFunctions::isWhitespace (c))
        {
            flushWord();
            // Whitespace is kept as it stands, so the layout still breaks between words and line
            // breaks already in the text stay.
            result << juce::String::charToString (c);
        }
        else
        {
            word << juce::String::charToString (c);
        }
    }
    flushWord();
    return result;
}
} // namespace

void NoticeText::drawIcon (juce::Graphics& g, juce::MessageBoxIconType icon, juce::Rectangle<float> area)
{
    if (icon == juce::MessageBoxIconType::NoIcon)
        return;

    juce::Path shape;
    juce::Colour colour;
    juce::String mark;
    if (icon == juce::MessageBoxIconType::WarningIcon)
    {
        shape.addTriangle (area.getCentreX(), area.getY(), area.getRight(), area.getBottom(), area.getX(), area.getBottom());
        shape = shape.createPathWithRoundedCorners (4.0f);
        colour = juce::Colour (0xffe0a020);
        mark = "!";
    }
    else
    {
        shape.addEllipse (area);
        colour = juce::Colour (0xff3a8ca8);
        // Any icon other than a warning or info, a question among them, draws the circle with "?".
        mark = icon == juce::MessageBoxIconType::InfoIcon ? "i" : "?";
    }
    g.setColour (colour);
    g.fillPath (shape);
    g.setColour (juce::Colours::black);
    g.setFont (juce::Font (area.getHeight() * 0.6f, juce::Font::bold));
    // The mark's box starts a fifth of the way down the area, so the mark sits below the area's
    // centre.
    g.drawText (mark, area.withTrimmedTop (area.getHeight() * 0.2f), juce::Justification::centred, false);
}

juce::TextLayout NoticeText::layoutWords (const juce::String& words, const juce::Font& font, juce::Colour colour,
                                          float textWidth)
{
    juce::AttributedString text;
    text.append (breakWordsWiderThan (textWidth, words, font), font, colour);
    text.setWordWrap (juce::AttributedString::byWord);
    juce::TextLayout layout;
    // The text given to the layout already carries the breaks, so byWord wrapping gets no word
    // wider than textWidth.
    layout.createLayout (text, textWidth);
    return layout;
}
} // namespace zq
