/*
 * Turns each settings label style into one look, made of a font height, a font style, an ARGB text
 * colour and an optional justification, and applies that look to a label.
 */
#include "ui/settings/SettingsLabelStyle.h"

namespace zq
{
namespace
{
struct StyleLook
{
    float height;
    int fontStyle;
    juce::uint32 colour;
    // Each style sets at most one of the two justification flags. With neither set, the label
    // keeps its current justification.
    bool topLeft;
    bool centredLeft;
};

StyleLook lookOf (SettingsLabelStyle style)
{
    const auto bold = juce::Font::bold, plain = juce::Font::plain, italic = juce::Font::italic;
    switch (style)
    {
        case SettingsLabelStyle::Heading:     return { 19.0f, bold, 0xffffffff, false, false };
        case SettingsLabelStyle::SubHeading:  return { 17.0f, bold, 0xffffffff, false, false };
        case SettingsLabelStyle::Emphasis:    return { 16.0f, bold, 0xffffffff, false, false };
        case SettingsLabelStyle::ListHeading: return { 15.0f, bold, 0xffffffff, false, true };
        case SettingsLabelStyle::Body:        return { 15.0f, plain, 0xffd3d3d3, false, false };
        case SettingsLabelStyle::Detail:      return { 14.0f, plain, 0xffd3d3d3, false, false };
        case SettingsLabelStyle::Hint:        return { 14.0f, italic, 0xff808080, true, false };
        case SettingsLabelStyle::PlainHint:   return { 14.0f, plain, 0xff808080, true, false };
    }
    // A value outside the listed styles gets the Body look.
    return { 15.0f, plain, 0xffd3d3d3, false, false };
}
} // namespace

void applySettingsLabelStyle (juce::Label& label, SettingsLabelStyle style, float minimumHorizontalScale)
{
    const auto look = lookOf (style);
    label.setFont (juce::Font (look.height, look.fontStyle));
    label.setColour (juce::Label::textColourId, juce::Colour (look.colour));
    if (look.topLeft)
        label.setJustificationType (juce::Justification::topLeft);
    else if (look.centredLeft)
        label.setJustificationType (juce::Justification::centredLeft);
    // Only a positive scale is applied; 0 or a negative value leaves the label's own minimum.
    if (minimumHorizontalScale > 0.0f)
        label.setMinimumHorizontalScale (minimumHorizontalScale);
}
} // namespace zq
