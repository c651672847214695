/*
 * Builds the help window's content: a list of topic titles on the left and the chosen topic's text
 * in a scrolling label on the right. The topic set is picked once, in the constructor, from the
 * current translation. IndexModel draws the titles and passes clicks to selectTopic, which puts
 * the text in the label and re-runs resized so the label's estimated height matches the new text.
 * launch wraps a fresh instance in a modal, resizable dialog and hands that dialog to the window
 * registry.
 */
#include "ui/settings/HelpWindow.h"

#include "services/TopLevelWindowRegistry.h"

namespace zq
{
namespace
{
const juce::Colour windowBackground (0xff1e1e2e);
const juce::Colour listBackground (0xff1a1a26);
const juce::Colour selectedRow (0xff3a8ca8);
const juce::Colour bodyBackground (0xff14141c);

constexpr int listWidth = 220;
constexpr int minimumLabelWidth = 220;
constexpr int estimatedCharWidth = 7;
constexpr int estimatedLineHeight = 22;
constexpr int minimumLines = 12;
} // namespace

HelpWindow::HelpWindow()
{
    // Picked only here, so a later change of translation does not switch the topics of a window
    // that is already open.
    topics = isSpanishCurrent() ? spanishHelpTopics() : englishHelpTopics();

    topicList.setModel (&indexModel);
    topicList.setRowHeight (32);
    topicList.setColour (juce::ListBox::backgroundColourId, listBackground);
    addAndMakeVisible (topicList);

    bodyLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    // A scale of 1.0 stops the label from squeezing the text horizontally, so long lines wrap
    // instead.
    bodyLabel.setMinimumHorizontalScale (1.0f);
    bodyLabel.setJustificationType (juce::Justification::topLeft);
    bodyLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    bodyLabel.setColour (juce::Label::backgroundColourId, bodyBackground);
    bodyLabel.setBorderSize (juce::BorderSize<int> (14, 18, 14, 18));

    // false: the viewport does not delete the label, which is a member of this component.
    bodyViewport.setViewedComponent (&bodyLabel, false);
    bodyViewport.setScrollBarsShown (true, false);
    addAndMakeVisible (bodyViewport);

    // Shows the first topic. With an empty topic list selectTopic returns early and the label
    // stays empty. setSize then triggers the first layout.
    selectTopic (0);
    setSize (defaultWidth, defaultHeight);
}

HelpWindow::~HelpWindow()
{
    // indexModel is declared last, so it is destroyed before topicList; clearing the model first
    // keeps the list from holding a pointer to a destroyed model.
    topicList.setModel (nullptr);
}

bool HelpWindow::isSpanishCurrent()
{
    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    // With no translation loaded the mappings are null, and the English topics are used.
    return mappings != nullptr && mappings->getLanguageName().containsIgnoreCase ("spanish");
}

void HelpWindow::selectTopic (int index)
{
    if (index < 0 || index >= (int) topics.size())
        return;

    currentIndex = index;
    bodyLabel.setText (topics[(size_t) index].body, juce::dontSendNotification);
    topicList.selectRow (index);
    bodyViewport.setViewPosition (0, 0);
    // The label's height depends on the length of its text, so the layout is redone for each new
    // topic.
    resized();
}

void HelpWindow::paint (juce::Graphics& g)
{
    g.fillAll (windowBackground);
}

void HelpWindow::resized()
{
    const int innerWidth = juce::jmax (0, getWidth() - 24);
    const int innerHeight = juce::jmax (0, getHeight() - 24);

    // For a 900 px wide window, innerWidth is 876, the list gets 220, the gap is 8, and the body
    // starts at x 240 with a width of 648.
    const int listW = juce::jmin (listWidth, innerWidth);
    topicList.setBounds (12, 12, listW, innerHeight);

    const int gap = juce::jmin (8, innerWidth - listW);
    bodyViewport.setBounds (12 + listW + gap, 12, innerWidth - listW - gap, innerHeight);

    // A rough height for the text: enough lines of about seven pixels per
    // character, never less than the viewport, so the viewport scrolls only
    // when the text needs it.
    const int labelWidth = juce::jmax (minimumLabelWidth, bodyViewport.getWidth() - 24);
    const int chars = bodyLabel.getText().length();
    const int perLine = juce::jmax (40, labelWidth / estimatedCharWidth);
    const int lines = juce::jmax (minimumLines, chars / perLine);
    // For a 648-wide viewport, labelWidth is 624 and perLine is 89; 2000 characters give 22 lines,
    // so 22 * 22 + 30 = 514. That is below the 576 px viewport height of a 600 px window, so no
    // scroll bar appears.
    const int labelHeight = juce::jmax (bodyViewport.getHeight(), lines * estimatedLineHeight + 30);
    bodyLabel.setSize (labelWidth, labelHeight);
}

juce::DialogWindow* HelpWindow::launch (TopLevelWindowRegistry& windows)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = TRANS ("Zantoq Engineer Corvane - Help");
    options.dialogBackgroundColour = windowBackground;
    // The dialog takes ownership of the content and deletes it with itself.
    options.content.setOwned (new HelpWindow());
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    return windows.adoptModal (std::unique_ptr<juce::DialogWindow> (options.create()));
}

int HelpWindow::IndexModel::getNumRows()
{
    return (int) window.topics.size();
}

void HelpWindow::IndexModel::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    // Rows outside the topic list draw nothing.
    if (row < 0 || row >= (int) window.topics.size())
        return;

    g.fillAll (selected ? selectedRow : listBackground);
    g.setColour (selected ? juce::Colours::white : juce::Colour (0xffd3d3d3));
    g.setFont (juce::Font (14.0f, juce::Font::bold));
    g.drawText (window.topics[(size_t) row].title, 10, 0, width - 16, height, juce::Justification::centredLeft,
                true);
}

void HelpWindow::IndexModel::listBoxItemClicked (int row, const juce::MouseEvent&)
{
    // A row outside the list is ignored by selectTopic's bounds check.
    window.selectTopic (row);
}
} // namespace zq
