#include "ui/rack/SnapshotBar.h"

#include "services/Alerts.h"
#include "services/PopupMenus.h"
#include "engine/PerformanceMode.h"
#include "engine/SnapshotManager.h"

namespace zq
{
//==============================================================================
// Construction and destruction.

SnapshotBar::SnapshotBar (SnapshotManager& manager, PerformanceMode* mode)
    : snapshotManager (manager), performanceMode (mode)
{
    captureButton.setTooltip (TRANS ("Capture current rack state as a new snapshot"));
    captureButton.onClick = [this] { snapshotManager.captureSnapshot(); };
    previousButton.setTooltip (TRANS ("Previous snapshot (Shift+Space)"));
    previousButton.onClick = [this] { recallPrevious(); };
    nextButton.setTooltip (TRANS ("Next snapshot (Space)"));
    nextButton.onClick = [this] { recallNext(); };
    for (auto* button : { &captureButton, &previousButton, &nextButton })
        addAndMakeVisible (*button);

    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (false, true, false, true);
    addAndMakeVisible (viewport);

    snapshotManager.addChangeListener (this);
    rebuildButtons();
    setSize (defaultWidth, defaultHeight);
}

SnapshotBar::~SnapshotBar()
{
    snapshotManager.removeChangeListener (this);
    snapshotButtons.clear();
    viewport.setViewedComponent (nullptr, false);
}

//==============================================================================
// Following the manager.

void SnapshotBar::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuildButtons();
}

void SnapshotBar::addSnapshotButton()
{
    // Buttons only come and go at the end, so a button's index stays its
    // position and its click can keep the index it was made with.
    const int index = snapshotButtons.size();
    auto* button = snapshotButtons.add (new juce::TextButton());
    button->onClick = [this, index] { snapshotManager.recallSnapshot (index); };
    button->addMouseListener (this, false);
    content.addAndMakeVisible (button);
}

void SnapshotBar::rebuildButtons()
{
    const int count = snapshotManager.getNumSnapshots();
    while (snapshotButtons.size() > count)
        snapshotButtons.removeLast();
    while (snapshotButtons.size() < count)
        addSnapshotButton();

    const int current = snapshotManager.getCurrentIndex();
    for (int i = 0; i < count; ++i)
    {
        auto* button = snapshotButtons.getUnchecked (i);
        button->setButtonText (juce::String (i + 1) + ".  " + snapshotManager.getSnapshotName (i));
        button->setColour (juce::TextButton::buttonColourId,
                           juce::Colour (i == current ? currentButtonColour : buttonColour));
        button->setColour (juce::TextButton::textColourOffId, juce::Colours::white);
    }

    // A press on a button that just went away must not start a drag later.
    if (pressedIndex >= count)
        pressedIndex = -1;

    layoutButtons();
}

//==============================================================================
// Stepping: the same wrap-around as the main component's keys and MIDI.

void SnapshotBar::recallPrevious()
{
    snapshotManager.recallPrevious();
}

void SnapshotBar::recallNext()
{
    snapshotManager.recallNext();
}

//==============================================================================
// Layout and drawing.

void SnapshotBar::resized()
{
    auto area = getLocalBounds().reduced (margin);
    captureButton.setBounds (area.removeFromLeft (sideButtonWidth));
    area.removeFromLeft (6);
    nextButton.setBounds (area.removeFromRight (sideButtonWidth));
    area.removeFromRight (3);
    previousButton.setBounds (area.removeFromRight (sideButtonWidth));
    area.removeFromRight (6);
    viewport.setBounds (area);
    layoutButtons();
}

void SnapshotBar::layoutButtons()
{
    const int count = snapshotButtons.size();
    // The content keeps its scroll position; only its size follows the list.
    content.setSize (juce::jmax (viewport.getWidth(), count * buttonPitch - (buttonPitch - buttonWidth)), buttonHeight);
    for (int i = 0; i < count; ++i)
        snapshotButtons.getUnchecked (i)->setBounds (i * buttonPitch, 0, buttonWidth, buttonHeight);
}

juce::Rectangle<int> SnapshotBar::buttonBoundsInBar (int index) const
{
    const auto* button = snapshotButtons[index];
    return button != nullptr ? getLocalArea (button, button->getLocalBounds()) : juce::Rectangle<int>();
}

int SnapshotBar::getDropMarkerX() const
{
    const int count = snapshotButtons.size();
    if (dropIndex < 0 || count == 0)
        return -1;

    // Placed in the gap before the button, or just after the last one; the
    // scrolled buttons carry it along, and outside the viewport it is not shown.
    const int x = dropIndex < count ? buttonBoundsInBar (dropIndex).getX() - 2
                                    : buttonBoundsInBar (count - 1).getRight() + 2;
    const bool visible = x >= viewport.getX() - 2 && x <= viewport.getRight() + 2;
    return visible ? x : -1;
}

void SnapshotBar::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
    g.setColour (juce::Colour (topLineColour));
    g.fillRect (0, 0, getWidth(), 1);

    const int markerX = getDropMarkerX();
    if (markerX >= 0)
    {
        g.setColour (juce::Colour (dropMarkerColour));
        g.fillRect (markerX - 1, viewport.getY() + 4, 3, juce::jmax (0, viewport.getHeight() - 8));
    }
}

//==============================================================================
// Pressing and dragging snapshot buttons. The bar listens to each button's
// mouse; its own events (on the margins) mean nothing.

void SnapshotBar::mouseDown (const juce::MouseEvent& event)
{
    const int index = snapshotButtons.indexOf (dynamic_cast<juce::TextButton*> (event.eventComponent));
    if (index < 0)
        return;

    if (event.mods.isRightButtonDown())
    {
        showSnapshotMenu (index);
        return;
    }

    pressedIndex = index;
    mouseDownPosition = event.getEventRelativeTo (this).getPosition();
    dragStarted = false;
    reorderRefused = false;
}

void SnapshotBar::mouseDrag (const juce::MouseEvent& event)
{
    if (pressedIndex < 0 || dragStarted || event.mods.isRightButtonDown())
        return;

    const auto position = event.getEventRelativeTo (this).getPosition();
    const auto offset = position - mouseDownPosition;
    if (offset.x * offset.x + offset.y * offset.y <= dragThresholdSquared)
        return;

    // On stage the order Space steps through is locked: a finger that slid
    // a few pixels on a touch screen stays a tap (the button recalls on
    // release), and only a press taken off its button is told why nothing
    // moves.
    if (isLive())
    {
        if (! reorderRefused && ! snapshotButtons[pressedIndex]->getLocalBounds().contains (
                                    event.getEventRelativeTo (snapshotButtons[pressedIndex]).getPosition()))
        {
            reorderRefused = true;
            PerformanceMode::showLockedAlert (TRANS ("Reordering snapshots"));
        }
        return;
    }

    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);
    if (container == nullptr)
        return;

    dragStarted = true;
    container->startDragging (dragPrefix + juce::String (pressedIndex), snapshotButtons[pressedIndex],
                              juce::ScaledImage(), false);
}

void SnapshotBar::mouseUp (const juce::MouseEvent&)
{
    pressedIndex = -1;
    dragStarted = false;
    reorderRefused = false;
}

//==============================================================================
// Dropping a dragged snapshot button.

bool SnapshotBar::isInterestedInDragSource (const SourceDetails& details)
{
    return details.description.toString().startsWith (dragPrefix);
}

int SnapshotBar::dropIndexAt (int x) const
{
    for (int i = 0; i < snapshotButtons.size(); ++i)
    {
        const auto bounds = buttonBoundsInBar (i);
        if (bounds.getX() + bounds.getWidth() / 2 > x)
            return i;
    }
    return snapshotButtons.size();
}

void SnapshotBar::setDropIndex (int newIndex)
{
    if (newIndex == dropIndex)
        return;
    dropIndex = newIndex;
    repaint();
}

void SnapshotBar::itemDragEnter (const SourceDetails& details)
{
    setDropIndex (dropIndexAt (details.localPosition.x));
}

void SnapshotBar::itemDragMove (const SourceDetails& details)
{
    setDropIndex (dropIndexAt (details.localPosition.x));
}

void SnapshotBar::itemDragExit (const SourceDetails&)
{
    if (dropIndex >= 0)
        setDropIndex (-1);
}

void SnapshotBar::itemDropped (const SourceDetails& details)
{
    const auto description = details.description.toString();
    const int from = description.fromFirstOccurrenceOf (dragPrefix, false, false).getIntValue();
    int to = dropIndex;
    setDropIndex (-1);

    if (from >= snapshotManager.getNumSnapshots() || to < 0)
        return;
    // A drag begun just before Live Mode: the show's order stays.
    if (isLive())
    {
        PerformanceMode::showLockedAlert (TRANS ("Reordering snapshots"));
        return;
    }

    // The drop position counts the gaps before the dragged button leaves.
    if (from < to)
        --to;
    if (to != from)
        snapshotManager.moveSnapshot (from, to);
}

//==============================================================================
// The context menu and its actions.

bool SnapshotBar::isLive() const
{
    return performanceMode != nullptr && performanceMode->isLive();
}

void SnapshotBar::showSnapshotMenu (int index)
{
    const int count = snapshotManager.getNumSnapshots();

    juce::PopupMenu menu;
    menu.addSectionHeader (snapshotManager.getSnapshotName (index));
    menu.addItem (renameItem, TRANS ("Rename..."));
    menu.addItem (updateItem, TRANS ("Update with current rack state"));
    menu.addSeparator();
    menu.addItem (moveLeftItem, TRANS ("Move left"), index > 0);
    menu.addItem (moveRightItem, TRANS ("Move right"), index < count - 1);
    menu.addSeparator();
    menu.addItem (removeItem, TRANS ("Remove"));

    performMenuItem (index, PopupMenus::show (menu));
}

void SnapshotBar::performMenuItem (int index, int itemId)
{
    switch (itemId)
    {
        case renameItem:
            if (isLive())
                PerformanceMode::showLockedAlert (TRANS ("Renaming a snapshot"));
            else
                askForNewName (index);
            break;

        case updateItem:
            snapshotManager.updateSnapshot (index);
            break;

        case moveLeftItem:
            moveFromMenu (index, index - 1);
            break;

        case moveRightItem:
            moveFromMenu (index, index + 1);
            break;

        case removeItem:
            if (isLive())
                PerformanceMode::showLockedAlert (TRANS ("Removing a snapshot"));
            else
                snapshotManager.removeSnapshot (index);
            break;

        default:
            break;
    }
}

void SnapshotBar::moveFromMenu (int index, int toIndex)
{
    if (isLive())
        PerformanceMode::showLockedAlert (TRANS ("Reordering snapshots"));
    else
        snapshotManager.moveSnapshot (index, toIndex);
}

void SnapshotBar::askForNewName (int index)
{
    Alerts::TextRequest request;
    request.icon = juce::MessageBoxIconType::QuestionIcon;
    request.title = TRANS ("Rename snapshot");
    request.message = TRANS ("New name:");
    request.fields.push_back ({ "name", snapshotManager.getSnapshotName (index), {} });
    request.buttons = { TRANS ("OK"), TRANS ("Cancel") };

    // The answer may come after the bar is gone; the manager outlives every
    // window, and an index that left the list in the meantime renames nothing.
    // The engine's mode outlives every window as well: an answer given after
    // Live Mode began renames nothing.
    auto& manager = snapshotManager;
    request.onResult = [&manager, mode = performanceMode, index] (int result, const juce::StringArray& texts)
    {
        const auto name = texts.isEmpty() ? juce::String() : texts[0].trim();
        if (result != 1 || name.isEmpty())
            return;
        if (mode != nullptr && mode->isLive())
            PerformanceMode::showLockedAlert (TRANS ("Renaming a snapshot"));
        else
            manager.renameSnapshot (index, name);
    };
    Alerts::askForText (std::move (request));
}
} // namespace zq
