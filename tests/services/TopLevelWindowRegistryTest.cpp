#include "services/TopLevelWindowRegistry.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
// Records its own deletion, so a test sees each window go once and in order.
class RecordingWindow : public juce::Component
{
public:
    RecordingWindow (std::vector<int>& deletedList, int windowId) : deleted (deletedList), id (windowId) {}
    ~RecordingWindow() override { deleted.push_back (id); }

private:
    std::vector<int>& deleted;
    int id;
};

TEST (TopLevelWindowRegistryTest, ClosesEachWindowOnceNewestFirst)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    std::vector<int> deleted;
    {
        TopLevelWindowRegistry registry;
        auto* first = registry.adopt (std::make_unique<RecordingWindow> (deleted, 1));
        auto* second = registry.adopt (std::make_unique<RecordingWindow> (deleted, 2));
        registry.adopt (std::make_unique<RecordingWindow> (deleted, 3));
        EXPECT_EQ (registry.size(), 3);

        // A window its user closed goes at once and is never deleted again.
        EXPECT_TRUE (registry.close (second));
        EXPECT_FALSE (registry.close (second));
        EXPECT_FALSE (registry.contains (second));
        EXPECT_TRUE (registry.contains (first));
        EXPECT_EQ (deleted, std::vector<int> ({ 2 }));

        registry.closeAll();
        EXPECT_EQ (deleted, std::vector<int> ({ 2, 3, 1 }));
        EXPECT_EQ (registry.size(), 0);
        EXPECT_FALSE (registry.close (first));
    }
    EXPECT_EQ (deleted.size(), 3u);
}
} // namespace
} // namespace zq
