#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace zq
{
class RackChannelComponent;

// The paging bar under the rack: previous and next arrows, the block
// position ("Block 2 of 3") and four buttons that jump to the blocks of
// eight columns. A column dragged by its grip onto a block button moves to
// the start of that block; the button under the drag lights up.
class ChannelBlockBar : public juce::Component,
                        public juce::DragAndDropTarget
{
public:
    static constexpr int blockButtonCount = 4;
    static constexpr int barHeight = 36;
    static constexpr juce::uint32 highlightColour = 0xff00ffff;
    static constexpr juce::uint32 currentColour = 0xff3a8ca8;
    static constexpr juce::uint32 otherColour = 0xff2a2a3a;

    ChannelBlockBar();
    ~ChannelBlockBar() override;

    std::function<void (int block)> onBlockChosen;
    std::function<void (RackChannelComponent& source, int block)> onColumnDroppedOnBlock;

    // Shows the position among the blocks for this number of columns.
    void update (int currentBlock, int columnCount);

    // The block button under a column drag, -1 for none.
    int getDropHighlightBlock() const noexcept { return dropHighlightBlock; }

    void resized() override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

    juce::TextButton prevButton { juce::String::fromUTF8 ("\xe2\x86\x90") };
    juce::TextButton nextButton { juce::String::fromUTF8 ("\xe2\x86\x92") };
    juce::Label blockLabel;
    std::array<juce::TextButton, blockButtonCount> blockButtons;

private:
    int blockButtonAt (juce::Point<int> position) const;
    void setDropHighlight (int block);

    int currentBlock = 0;
    int columnCount = 0;
    int dropHighlightBlock = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelBlockBar)
};
} // namespace zq
