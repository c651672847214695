/*
 * A bar for paging through channels in blocks of eight. It has previous and next arrows, a "Block
 * n of m" label and a row of jump buttons. The buttons only report the block they ask for through
 * onBlockChosen; the owner answers with update, which resets the label, the enabled states and the
 * colours. The bar is also a drop target for a channel reorder drag. While such a drag moves, the
 * jump button under it is highlighted, and a drop on one hands the channel and the block to
 * onColumnDroppedOnBlock.
 */
#include "ui/rack/ChannelBlockBar.h"

#include "ui/rack/RackChannelComponent.h"

namespace zq
{
namespace
{
// Eight columns to a block, rounded up: 17 columns make 3 blocks. Zero columns still count as one
// block, so the label reads "of 1".
int blockCount (int columnCount)
{
    return columnCount > 0 ? (columnCount + 7) / 8 : 1;
}
} // namespace

ChannelBlockBar::ChannelBlockBar()
{
    prevButton.setTooltip (TRANS ("Previous block of channels"));
    // The arrows ask for the neighbouring block without clamping. Only their enabled state, set in
    // update, keeps them within range.
    prevButton.onClick = [this]
    {
        if (onBlockChosen)
            onBlockChosen (currentBlock - 1);
    };
    addAndMakeVisible (prevButton);

    blockLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    blockLabel.setJustificationType (juce::Justification::centred);
    blockLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (blockLabel);

    nextButton.setTooltip (TRANS ("Next block of channels"));
    nextButton.onClick = [this]
    {
        if (onBlockChosen)
            onBlockChosen (currentBlock + 1);
    };
    addAndMakeVisible (nextButton);

    for (int k = 0; k < blockButtonCount; ++k)
    {
        auto& button = blockButtons[(size_t) k];
        // Button k covers channels 8k+1 to 8k+8, so k = 2 reads "17-24".
        button.setButtonText (juce::String (8 * k + 1) + "-" + juce::String (8 * k + 8));
        button.setTooltip (TRANS ("Jump to block") + " " + juce::String (k + 1) + " (" + juce::String (8 * k + 1)
                           + "-" + juce::String (8 * k + 8) + ")");
        button.onClick = [this, k]
        {
            if (onBlockChosen)
                onBlockChosen (k);
        };
        addAndMakeVisible (button);
    }
    // A click leaves the keys where they were (with the main window, for
    // Space): an arrow disables itself at the last block, and a focused
    // button that is disabled throws the focus away, Space with it.
    for (auto* button : { &prevButton, &nextButton })
        button->setMouseClickGrabsKeyboardFocus (false);
    for (auto& button : blockButtons)
        button.setMouseClickGrabsKeyboardFocus (false);
    // Starts at block 0 with 0 columns: "Block 1 of 1", with both arrows disabled.
    update (0, 0);
}

ChannelBlockBar::~ChannelBlockBar() = default;

void ChannelBlockBar::update (int block, int columns)
{
    currentBlock = block;
    columnCount = columns;
    const int lastBlock = blockCount (columns) - 1;

    blockLabel.setText (TRANS ("Block") + " " + juce::String (block + 1) + " " + TRANS ("of") + " "
                            + juce::String (lastBlock + 1),
                        juce::dontSendNotification);
    prevButton.setEnabled (block > 0);
    nextButton.setEnabled (block < lastBlock);

    for (int k = 0; k < blockButtonCount; ++k)
    {
        auto& button = blockButtons[(size_t) k];
        // While a column is dragged every button takes it, the block is clamped.
        button.setEnabled (columns > 8 * k || dropHighlightBlock >= 0);
        // The drop highlight outranks the current block's colour.
        const auto colour = dropHighlightBlock == k ? highlightColour
                            : block == k            ? currentColour
                                                    : otherColour;
        button.setColour (juce::TextButton::buttonColourId, juce::Colour (colour));
    }
}

void ChannelBlockBar::resized()
{
    // The content is 758 px wide and centred. On a narrower bar the margin is 0 and the content
    // starts at the left edge.
    const int margin = juce::jmax (0, (getWidth() - 758) / 2);
    const int height = juce::jmax (getHeight() - 8, 0);
    prevButton.setBounds (margin + 8, 4, 60, height);
    blockLabel.setBounds (margin + 78, 4, 200, height);
    nextButton.setBounds (margin + 288, 4, 60, height);
    for (int k = 0; k < blockButtonCount; ++k)
        blockButtons[(size_t) k].setBounds (margin + 372 + 96 * k, 4, 90, height);
}

// The position is in the bar's coordinates. Returns -1 anywhere outside a jump button, including
// the gaps between buttons.
int ChannelBlockBar::blockButtonAt (juce::Point<int> position) const
{
    for (int k = 0; k < blockButtonCount; ++k)
        if (blockButtons[(size_t) k].getBounds().contains (position))
            return k;
    return -1;
}

void ChannelBlockBar::setDropHighlight (int block)
{
    // Skips the update while a drag keeps moving over the same button.
    if (block == dropHighlightBlock)
        return;
    dropHighlightBlock = block;
    update (currentBlock, columnCount);
}

bool ChannelBlockBar::isInterestedInDragSource (const SourceDetails& details)
{
    // Only drags from a RackChannelComponent that carry the reorder description are accepted.
    return dynamic_cast<RackChannelComponent*> (details.sourceComponent.get()) != nullptr
           && details.description.toString() == RackChannelComponent::reorderDragDescription;
}

void ChannelBlockBar::itemDragMove (const SourceDetails& details)
{
    setDropHighlight (blockButtonAt (details.localPosition));
}

void ChannelBlockBar::itemDragExit (const SourceDetails&)
{
    setDropHighlight (-1);
}

void ChannelBlockBar::itemDropped (const SourceDetails& details)
{
    // The highlight is cleared before the checks, so it never stays lit after a drop that lands on
    // no block.
    setDropHighlight (-1);
    auto* source = dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());
    const int block = blockButtonAt (details.localPosition);
    if (source == nullptr || block < 0)
        return;
    // The copy is what runs, so the callback may reassign onColumnDroppedOnBlock while it is
    // running.
    if (auto callback = onColumnDroppedOnBlock)
        callback (*source, block);
}
} // namespace zq
