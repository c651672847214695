#pragma once

#include "resources/HelpTopics.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace zq
{
class TopLevelWindowRegistry;

// The help window's content: the twelve numbered topics in a list on the
// left, the chosen topic's text on the right in a scrolling label. It shows
// the Spanish topics while the current translation is a Spanish one, the
// English ones otherwise; the choice is made once, when it is built.
class HelpWindow : public juce::Component
{
public:
    using Topic = HelpTopic;

    static constexpr int defaultWidth = 900;
    static constexpr int defaultHeight = 600;

    HelpWindow();
    ~HelpWindow() override;

    // Shows topic index from its top; nothing for an index outside the list.
    void selectTopic (int index);

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Opens a new help window as a modal dialog over the window the user
    // works in, kept by windows (deleted when it is closed, or at quit);
    // returns the dialog.
    static juce::DialogWindow* launch (TopLevelWindowRegistry& windows);

    // True while the current translation names Spanish as its language.
    static bool isSpanishCurrent();

    // Read by tests.
    int getCurrentIndex() const noexcept { return currentIndex; }
    const std::vector<Topic>& getTopics() const noexcept { return topics; }
    juce::ListBox& getTopicList() noexcept { return topicList; }
    juce::Viewport& getBodyViewport() noexcept { return bodyViewport; }
    juce::Label& getBodyLabel() noexcept { return bodyLabel; }

private:
    // Draws the titles and shows a clicked topic. A selection moved by the
    // keyboard only moves the highlight.
    class IndexModel : public juce::ListBoxModel
    {
    public:
        explicit IndexModel (HelpWindow& owner) : window (owner) {}
        ~IndexModel() override = default;

        int getNumRows() override;
        void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
        void listBoxItemClicked (int row, const juce::MouseEvent&) override;

    private:
        HelpWindow& window;
    };

    juce::ListBox topicList;
    juce::Viewport bodyViewport;
    juce::Label bodyLabel;
    std::vector<Topic> topics;
    int currentIndex = 0;
    IndexModel indexModel { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HelpWindow)
};
} // namespace zq
