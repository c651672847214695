#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
// The strip of the main window where the notices the program puts up by
// itself stand (audio dropouts, a block size out of range, a set-up held
// back in Live Mode). It is part of the window's own layout: the window
// gives it room taken from the rack's height, so a notice covers no control
// and can never hide a question or another window of the program's. Each
// notice is one row: its icon, its title, its words wrapped whole and an
// "OK" at the right that closes it. When more notices are up than the room
// holds, the strip scrolls, the newest in view from its title down. Nothing in it is modal or
// takes the keyboard (Space keeps stepping snapshots).
//
// While a board exists, notices go to it (the newest board made); before
// there is one they open in a NoticeWindow, which the board takes over.
// Message thread only.
class NoticeBoard final : public juce::Component
{
public:
    class Notice final : public juce::Component
    {
    public:
        Notice (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message,
                std::function<void (Notice&)> onOk);

        // The height that shows the title and every word at this width.
        int heightForWidth (int width) const;
        // Where the words stand in a row of this width.
        juce::Rectangle<int> wordsArea (juce::Rectangle<int> row) const;
        juce::TextLayout layoutWords (float textWidth) const;

        // The same cause again: its newest words, counted in the title.
        void repeat (const juce::String& newMessage);
        // How often its cause was told while it was up (1 at first).
        int getTimes() const noexcept { return times; }
        // The title as the row shows it, with the count once it is above 1.
        juce::String shownTitle() const;

        const juce::MessageBoxIconType icon;
        juce::String message;
        juce::TextButton okButton;

        void paint (juce::Graphics& g) override;
        void resized() override;

    private:
        int times = 1;
    };

    NoticeBoard();
    ~NoticeBoard() override;

    // The board notices go to, or null when there is none.
    static NoticeBoard* current();
    // Whether component lies inside a board's notice: a modal panel lets
    // clicks reach it rather than take them for a click elsewhere.
    static bool isInsideBoard (const juce::Component* component);

    // Puts a notice up, below the ones already up. A notice whose title and
    // icon one up already has tells the same cause again (a key pressed over
    // and over, a refusal repeated): that row takes the new words in place
    // and counts, so repeats never take more of the rack's room. The texts
    // arrive translated.
    Notice& add (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);
    // Takes the notices with this title down, as their OK would.
    void withdraw (const juce::String& title);
    // Takes over the notices open in windows of their own (put up before
    // the board existed), oldest first, and closes their windows.
    void takeOverNoticeWindows();
    // The notices up, oldest first.
    int getNumNotices() const { return (int) notices.size(); }
    Notice& getNotice (int index) const { return *notices.at ((size_t) index); }

    // The height that shows every notice whole at width; 0 with none up.
    int neededHeight (int width) const;
    // The least height the board gets while a notice is up: one row of a
    // line of words, however short the window.
    static constexpr int leastHeight = 56;

    // The part of the window right above the board that the board takes its
    // height from (the rack). A panel the program opens by itself stands
    // over it: below the controls above it, above the notices.
    void standBelow (juce::Component& area);
    juce::Component* getAreaAbove() const { return areaAbove.getComponent(); }

    // While such a panel is up, the area above keeps at least this height:
    // the board takes no more from it, however tall its notices, and
    // scrolls (the newest shown from its title down); it keeps its least
    // height all the same. 0 when no panel needs the room.
    void leaveRoomAbove (int height);
    int getRoomLeftAbove() const noexcept { return roomLeftAbove; }

    // A notice came or went, or the room left above changed: the owner lays
    // the board out again.
    std::function<void()> onNoticesChanged;

    void resized() override;

private:
    void close (Notice& notice);
    void layOutNotices();

    juce::Viewport view;
    juce::Component content;
    juce::Component::SafePointer<juce::Component> areaAbove;
    int roomLeftAbove = 0;
    std::vector<std::unique_ptr<Notice>> notices;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoticeBoard)
};
} // namespace zq
