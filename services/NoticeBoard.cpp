/*
 * Keeps a scrolling column of notice rows inside the main window, each row a Notice component
 * owned by the board. add, withdraw and close change the list, then call onNoticesChanged so the
 * owner can resize the board. After that, layOutNotices sizes the rows and scrolls the newest into
 * view. A static list of boards, newest last, answers current(). takeOverNoticeWindows moves
 * notices from separate windows onto the board, merging repeats of the same icon and title into
 * one counted row.
 */
#include "services/NoticeBoard.h"

#include "services/NoticeText.h"
#include "services/NoticeWindow.h"

#include <algorithm>

namespace zq
{
namespace
{
// Row geometry in pixels: the icon column at the left and the OK column at the right are taken off
// before the words get what remains.
constexpr int padding = 8;
constexpr int iconSize = 24;
constexpr int gap = 8;
constexpr int titleGap = 2;
constexpr int okWidth = 80;
constexpr int rowGap = 4;

juce::Array<NoticeBoard*>& boards()
{
    // Each board adds itself when made and removes itself when destroyed, so the list holds only
    // living boards, newest last.
    static juce::Array<NoticeBoard*> made;
    return made;
}

// Nothing on the board takes the keyboard, nor the focus at a click: the
// keys stay with the window the user works in.
void keepKeyboardAway (juce::Component& component)
{
    component.setWantsKeyboardFocus (false);
    component.setMouseClickGrabsKeyboardFocus (false);
}
} // namespace

//==============================================================================
// A notice's row.

NoticeBoard::Notice::Notice (juce::MessageBoxIconType iconType, const juce::String& title, const juce::String& text,
                             std::function<void (Notice&)> onOk)
    : icon (iconType),
      message (text)
{
    setName (title);
    keepKeyboardAway (*this);
    okButton.setButtonText (TRANS ("OK"));
    keepKeyboardAway (okButton);
    // The callback gets the notice itself. The board's callback closes it, which deletes this row
    // and its button while the click is being handled.
    okButton.onClick = [this, onOk] { onOk (*this); };
    addAndMakeVisible (okButton);
}

void NoticeBoard::Notice::repeat (const juce::String& newMessage)
{
    message = newMessage;
    ++times;
    repaint();
}

juce::String NoticeBoard::Notice::shownTitle() const
{
    if (times <= 1)
        return getName();
    // From the second time on, a separator sign and the count follow the title after two spaces.
    return getName() + "  " + juce::String (juce::CharPointer_UTF8 ("\xc3\x97")) + juce::String (times);
}

juce::Rectangle<int> NoticeBoard::Notice::wordsArea (juce::Rectangle<int> row) const
{
    auto area = row.reduced (padding);
    area.removeFromLeft (iconSize + gap);
    area.removeFromRight (okWidth + gap);
    // The title band is the title font's height rounded up, plus titleGap. paint derives the title
    // row from the same area, so the title and the words never overlap.
    area.removeFromTop (juce::roundToInt (std::ceil (getLookAndFeel().getAlertWindowTitleFont().getHeight())) + titleGap);
    return area;
}

juce::TextLayout NoticeBoard::Notice::layoutWords (float textWidth) const
{
    return NoticeText::layoutWords (message, getLookAndFeel().getAlertWindowMessageFont(),
                                    findColour (juce::AlertWindow::textColourId), textWidth);
}

int NoticeBoard::Notice::heightForWidth (int width) const
{
    // The height 1000 only has to hold the title band; wordsArea's top and width do not depend on
    // it. For a width of 400, the words get 400 - 16 - 32 - 88 = 264 pixels.
    const auto words = wordsArea ({ width, 1000 });
    const int wordsBottom = words.getY() + juce::roundToInt (std::ceil (layoutWords ((float) words.getWidth()).getHeight()));
    const int buttonBottom = padding + getLookAndFeel().getAlertWindowButtonHeight();
    // The row is as tall as the tallest of the words, the OK button and the icon, plus the bottom
    // padding, so a one-word notice still shows its whole button.
    return std::max ({ wordsBottom, buttonBottom, padding + iconSize }) + padding;
}

void NoticeBoard::Notice::resized()
{
    const int buttonHeight = getLookAndFeel().getAlertWindowButtonHeight();
    // At the bottom right, as an alert has it: the newest notice's OK stands
    // at the same place whatever its words.
    okButton.setBounds (getLocalBounds().reduced (padding).removeFromRight (okWidth).removeFromBottom (buttonHeight));
}

void NoticeBoard::Notice::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::AlertWindow::backgroundColourId));
    g.setColour (findColour (juce::AlertWindow::outlineColourId));
    g.drawRect (getLocalBounds(), 1);

    auto area = getLocalBounds().reduced (padding);
    NoticeText::drawIcon (g, icon, area.removeFromLeft (iconSize).removeFromTop (iconSize).toFloat());

    const auto words = wordsArea (getLocalBounds());
    // The title row runs from the top padding down to titleGap above the words.
    const auto titleRow = words.withY (padding).withHeight (words.getY() - titleGap - padding);
    g.setColour (findColour (juce::AlertWindow::textColourId));
    g.setFont (getLookAndFeel().getAlertWindowTitleFont());
    g.drawFittedText (shownTitle(), titleRow, juce::Justification::centredLeft, 1);
    layoutWords ((float) words.getWidth()).draw (g, words.toFloat());
}

//==============================================================================
// The board.

NoticeBoard::NoticeBoard()
{
    keepKeyboardAway (*this);
    keepKeyboardAway (view);
    keepKeyboardAway (content);
    view.setScrollBarsShown (true, false, true, false);
    view.setViewedComponent (&content, false);
    addAndMakeVisible (view);
    boards().add (this);
}

NoticeBoard::~NoticeBoard()
{
    boards().removeFirstMatchingValue (this);
}

NoticeBoard* NoticeBoard::current()
{
    // getLast gives null when no board exists.
    return boards().getLast();
}

bool NoticeBoard::isInsideBoard (const juce::Component* component)
{
    // Any NoticeBoard among the ancestors counts, so every row and OK button on a board qualifies.
    return component != nullptr && component->findParentComponentOfClass<NoticeBoard>() != nullptr;
}

NoticeBoard::Notice& NoticeBoard::add (juce::MessageBoxIconType icon, const juce::String& title,
                                       const juce::String& message)
{
    // A match is made by icon and title, never by words, so the newer words replace the older ones
    // in the same row.
    const auto sameCause = std::find_if (notices.begin(), notices.end(), [&] (const auto& n) {
        return n->icon == icon && n->getName() == title;
    });
    if (sameCause != notices.end())
    {
        auto& notice = **sameCause;
        notice.repeat (message);
        if (onNoticesChanged)
            onNoticesChanged();
        layOutNotices();
        return notice;
    }

    // The rows are owned through notices, and content only shows them. Erasing a row from notices
    // destroys it, and the Component destructor takes it off content.
    notices.push_back (std::make_unique<Notice> (icon, title, message, [this] (Notice& n) { close (n); }));
    auto& notice = *notices.back();
    content.addAndMakeVisible (notice);
    if (onNoticesChanged)
        onNoticesChanged();
    layOutNotices();
    return notice;
}

void NoticeBoard::takeOverNoticeWindows()
{
    for (auto* window : NoticeWindow::getOpenNotices())
    {
        // getOpenNotices returns a copy of the list, so closing each window, which takes it off
        // the list, does not disturb the loop. add merges windows of the same cause into one
        // counted row.
        add (window->icon, window->getName(), window->message);
        window->close();
    }
}

void NoticeBoard::withdraw (const juce::String& title)
{
    // The matches are gathered first, because close erases from notices and would upset a loop
    // running over it.
    std::vector<Notice*> matching;
    for (const auto& notice : notices)
        if (notice->getName() == title)
            matching.push_back (notice.get());
    for (auto* notice : matching)
        close (*notice);
}

void NoticeBoard::close (Notice& notice)
{
    // The notice's own OK asked: the framework's click handling checks for
    // the button's deletion.
    const auto found = std::find_if (notices.begin(), notices.end(), [&] (const auto& n) { return n.get() == &notice; });
    // An unknown notice is ignored, so a second close of the same notice does nothing.
    if (found == notices.end())
        return;
    notices.erase (found);
    if (onNoticesChanged)
        onNoticesChanged();
    layOutNotices();
}

int NoticeBoard::neededHeight (int width) const
{
    int height = 0;
    for (const auto& notice : notices)
        height += notice->heightForWidth (width) + rowGap;
    return height;
}

void NoticeBoard::standBelow (juce::Component& area)
{
    areaAbove = &area;
}

void NoticeBoard::leaveRoomAbove (int height)
{
    // Negative heights count as 0. An unchanged height returns early, so the owner is not asked to
    // lay out again for nothing.
    height = std::max (height, 0);
    if (height == roomLeftAbove)
        return;
    roomLeftAbove = height;
    if (onNoticesChanged)
        onNoticesChanged();
    layOutNotices();
}

void NoticeBoard::resized()
{
    view.setBounds (getLocalBounds());
    layOutNotices();
}

void NoticeBoard::layOutNotices()
{
    int width = view.getWidth();
    // When the rows are taller than the view at full width, the vertical scroll bar shows, so the
    // rows are laid out narrower by its thickness.
    if (neededHeight (width) > view.getHeight())
        width -= view.getScrollBarThickness();
    width = std::max (width, 0);

    int y = 0;
    for (const auto& notice : notices)
    {
        const int height = notice->heightForWidth (width);
        notice->setBounds (0, y, width, height);
        y += height + rowGap;
    }
    content.setSize (width, y);
    // The newest in view where the board is too short for them all (the
    // window may have grown shorter, or the block bar come): whole, its OK
    // included, where it fits; else from its title down, for a notice whose
    // title is out of sight tells nothing.
    if (notices.empty())
        return;
    const int showingNewestWhole = content.getHeight() - view.getHeight();
    // Example: content 500 high in a view 200 high gives showingNewestWhole 300. A newest row at
    // 350 gives position 300, with that row whole at the bottom. A newest row at 260 gives 260,
    // with its title at the top. The max with 0 keeps content shorter than the view at its top.
    view.setViewPosition (0, std::max (0, std::min (showingNewestWhole, notices.back()->getY())));
}
} // namespace zq
