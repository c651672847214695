#include "services/NoticeWindow.h"

#include "services/DisplayList.h"
#include "services/NoticeBoard.h"
#include "services/NoticeText.h"
#include "services/WindowOwnership.h"
#include "platform/QuietWindow.h"
#include "platform/TransientWindowHint.h"

namespace zq
{
namespace
{
constexpr int padding = 16;
constexpr int iconSize = 32; // beside the title; the words below take the whole width
constexpr int titleHeight = iconSize;
constexpr int buttonWidth = 96;
constexpr int cornerSize = 4;

juce::Array<NoticeWindow*>& openNotices()
{
    static juce::Array<NoticeWindow*> notices;
    return notices;
}
} // namespace

NoticeWindow* NoticeWindow::open (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
{
    auto* notice = new NoticeWindow (icon, title, message);
    openNotices().add (notice);

    // The window exists from here on: it learns to keep the keyboard away,
    // to stay above, and whom it belongs to before it is mapped.
    notice->addToDesktop();
    const auto native = WindowOwnership::nativeWindowOf (*notice);
    platform::QuietWindow::keepKeyboardAway (native);
    platform::QuietWindow::keepAbove (native);
    if (auto* main = WindowOwnership::mainWindow(); main != nullptr && main->isShowing())
        platform::TransientWindowHint::set (native, WindowOwnership::nativeWindowOf (*main));

    notice->placement.place (*notice, notice->placeUnderOthers());
    notice->setVisible (true);
    return notice;
}

NoticeWindow::NoticeWindow (juce::MessageBoxIconType iconType, const juce::String& title, const juce::String& text)
    : juce::TopLevelWindow (title, false),
      icon (iconType),
      message (text)
{
    // Never the keyboard's: a click on the notice leaves the focus where
    // the user works, and the notice does not come forward to take it.
    setWantsKeyboardFocus (false);
    setBroughtToFrontOnMouseClick (false);
    setAlwaysOnTop (true);

    okButton.setButtonText (TRANS ("OK"));
    okButton.setWantsKeyboardFocus (false);
    okButton.setMouseClickGrabsKeyboardFocus (false);
    okButton.onClick = [this] { close(); };
    addAndMakeVisible (okButton);

    setSize (width, heightForWidth (width));

    juce::Desktop::getInstance().addFocusChangeListener (this);
    juce::Desktop::getInstance().addGlobalMouseListener (&clickWatch);
}

NoticeWindow::~NoticeWindow()
{
    juce::Desktop::getInstance().removeGlobalMouseListener (&clickWatch);
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    openNotices().removeFirstMatchingValue (this);
}

juce::Array<NoticeWindow*> NoticeWindow::getOpenNotices()
{
    return openNotices();
}

bool NoticeWindow::isInsideNotice (const juce::Component* component)
{
    if (component == nullptr)
        return false;
    if (NoticeBoard::isInsideBoard (component))
        return true;
    return openNotices().contains (dynamic_cast<NoticeWindow*> (component->getTopLevelComponent()));
}

void NoticeWindow::closeAll()
{
    // Newest first; each removes itself from the list.
    while (! openNotices().isEmpty())
        delete openNotices().getLast();
}

void NoticeWindow::close()
{
    // The button that asked is inside: the framework's click handling
    // checks for its deletion.
    delete this;
}

void NoticeWindow::userTriedToCloseWindow()
{
    close();
}

int NoticeWindow::getDesktopWindowStyleFlags() const
{
    // No title bar (the title is drawn inside, as an alert's), no entry of
    // its own in the task bar, and no key presses.
    return juce::ComponentPeer::windowHasDropShadow | juce::ComponentPeer::windowIgnoresKeyPresses;
}

//==============================================================================
// Staying above.

void NoticeWindow::globalFocusChanged (juce::Component* focused)
{
    if (! isInsideNotice (focused))
        riseAboveOthers();
}

void NoticeWindow::mouseDownAnywhere (const juce::MouseEvent& event)
{
    if (! isInsideNotice (event.originalComponent))
        riseAboveOthers();
}

void NoticeWindow::riseAboveOthers()
{
    // After the window manager has dealt with what raised the other window.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<NoticeWindow> (this)]
    {
        if (safeThis != nullptr && safeThis->isShowing())
            platform::QuietWindow::raise (WindowOwnership::nativeWindowOf (*safeThis));
    });
}

//==============================================================================
// Place.

juce::Rectangle<int> NoticeWindow::placeUnderOthers() const
{
    auto* main = WindowOwnership::mainWindow();
    const auto area = main != nullptr && main->isShowing() ? main->getScreenBounds() : DisplayList::primary().userArea;
    auto bounds = getBounds().withPosition (area.getRight() - getWidth() - margin, area.getY() + topOffset);

    for (auto* other : openNotices())
        if (other != this && other->isShowing())
            bounds.setY (juce::jmax (bounds.getY(), other->getBottom() + gap));

    // One that would leave the screen starts again at the top, offset to
    // the left, so that both keep their OK in view.
    const auto userArea = WindowOwnership::userAreaFor (area);
    if (bounds.getBottom() > userArea.getBottom())
        bounds = bounds.withY (area.getY() + topOffset).translated (-(width / 2), 0);
    return bounds.constrainedWithin (userArea);
}

void NoticeWindow::moved()
{
    // Settling moves the window, which comes back here at once.
    if (settling)
        return;
    settling = true;
    placement.settle (*this);
    settling = false;
}

void NoticeWindow::mouseDown (const juce::MouseEvent& event)
{
    dragger.startDraggingComponent (this, event);
}

void NoticeWindow::mouseDrag (const juce::MouseEvent& event)
{
    dragger.dragComponent (this, event, nullptr);
}

//==============================================================================
// Drawing.

juce::TextLayout NoticeWindow::layoutMessage (float textWidth) const
{
    return NoticeText::layoutWords (message, getLookAndFeel().getAlertWindowMessageFont(),
                                    findColour (juce::AlertWindow::textColourId), textWidth);
}

int NoticeWindow::heightForWidth (int windowWidth) const
{
    const auto layout = layoutMessage ((float) (windowWidth - 2 * padding));
    const int buttonHeight = getLookAndFeel().getAlertWindowButtonHeight();
    return padding + titleHeight + gap + juce::roundToInt (std::ceil (layout.getHeight())) + padding + buttonHeight
           + padding;
}

void NoticeWindow::resized()
{
    const int buttonHeight = getLookAndFeel().getAlertWindowButtonHeight();
    okButton.setBounds (getLocalBounds().reduced (padding).removeFromBottom (buttonHeight).removeFromRight (buttonWidth));
}

void NoticeWindow::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds, (float) cornerSize);
    g.setColour (findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (bounds.reduced (1.0f), (float) cornerSize, 2.0f);

    auto area = getLocalBounds().reduced (padding);
    auto titleRow = area.removeFromTop (titleHeight);
    NoticeText::drawIcon (g, icon, titleRow.removeFromLeft (iconSize).toFloat());
    titleRow.removeFromLeft (gap);
    g.setColour (findColour (juce::AlertWindow::textColourId));
    g.setFont (getLookAndFeel().getAlertWindowTitleFont());
    g.drawFittedText (getName(), titleRow, juce::Justification::centredLeft, 2);
    area.removeFromTop (gap);
    layoutMessage ((float) area.getWidth()).draw (g, area.toFloat());
}
} // namespace zq
