// The column's routing pickers on a private JACK server: a column made while
// there is no device gets live pickers when the device comes, and a device
// with other channels refills them, keeping the channel's routing.

#include "../engine/AudioEngineTestSupport.h"
#include "../engine/RackTestSupport.h"

#include "services/WindowActivity.h"
#include "harness/JackServer.h"
#include "ui/rack/PluginWindowList.h"
#include "ui/rack/RackChannelComponent.h"

#include <optional>

namespace zq::test
{
namespace
{
class ChannelPickersOnJack : public RackFixture
{
protected:
    void SetUp() override
    {
        lastWindowActivityMs = 0;
        makeEngine (8, 8);
        engine->addChannel (1);
        engine->addChannel (2);
        devices.getAvailableDeviceTypes(); // builds the device types
    }

    void TearDown() override
    {
        columns.clear();
        devices.closeAudioDevice();
    }

    RackChannelComponent& makeColumn (int channelIndex)
    {
        columns.push_back (
            std::make_unique<RackChannelComponent> (channel (channelIndex), nullptr, windows, devices));
        return *columns.back();
    }

    // Opens the JACK device of the server JACK_DEFAULT_SERVER names.
    void openJack()
    {
        devices.setCurrentAudioDeviceType ("JACK", false);
        auto* type = devices.getCurrentDeviceTypeObject();
        ASSERT_NE (type, nullptr);
        type->scanForDevices();
        auto setup = devices.getAudioDeviceSetup();
        setup.inputDeviceName = setup.outputDeviceName = "system";
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
        ASSERT_EQ (devices.setAudioDeviceSetup (setup, true), "");
        ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
    }

    static bool showsChannels (const juce::ComboBox& picker, int items)
    {
        return picker.isEnabled() && picker.getNumItems() == items;
    }

    PluginWindowList windows;
    // Outlives TearDown's close of the device: the JACK library can hang
    // for good closing a client whose server has already gone.
    std::optional<JackServer> server;
    juce::AudioDeviceManager devices;
    std::vector<std::unique_ptr<RackChannelComponent>> columns;
};

TEST_F (ChannelPickersOnJack, FollowTheDeviceAsItComesAndChanges)
{
    server.emplace (48000, 128, 8);
    channel (0).setFirstInputChannel (2);
    channel (1).setFirstInputChannel (2);
    channel (1).setFirstOutputChannel (4);
    auto& mono = makeColumn (0);
    auto& stereo = makeColumn (1);
    ASSERT_FALSE (mono.inputPicker.isEnabled());
    ASSERT_EQ (mono.inputPicker.getItemText (0), "(no device)");

    // The device comes: "(none)" and one item per port (or pair of ports),
    // the channel's routing selected.
    openJack();
    ASSERT_TRUE (runMessagesUntil ([&] { return showsChannels (mono.inputPicker, 9); }, 10.0))
        << mono.inputPicker.getNumItems() << " items";
    EXPECT_TRUE (showsChannels (mono.outputPicker, 9));
    EXPECT_TRUE (showsChannels (stereo.inputPicker, 5)) << stereo.inputPicker.getNumItems() << " items";
    EXPECT_EQ (mono.inputPicker.getText(), "3: capture_3");
    EXPECT_EQ (stereo.outputPicker.getText(), "5-6: playback_5 / playback_6");

    // The pickers act on the channel once live.
    mono.inputPicker.setSelectedItemIndex (2, juce::sendNotificationSync);
    EXPECT_EQ (channel (0).firstInputCh, 1);

    // A device with four ports a side: the items follow, the routing that
    // still exists stays chosen.
    devices.closeAudioDevice();
    ASSERT_TRUE (runMessagesUntil ([&] { return ! mono.inputPicker.isEnabled(); }, 10.0));
    server.reset();
    server.emplace (48000, 128, 4);
    openJack();
    ASSERT_TRUE (runMessagesUntil ([&] { return showsChannels (mono.inputPicker, 5); }, 10.0))
        << mono.inputPicker.getNumItems() << " items";
    EXPECT_TRUE (showsChannels (mono.outputPicker, 5));
    EXPECT_TRUE (showsChannels (stereo.inputPicker, 3)) << stereo.inputPicker.getNumItems() << " items";
    EXPECT_EQ (stereo.inputPicker.getText(), "3-4: capture_3 / capture_4");
    EXPECT_EQ (mono.inputPicker.getText(), "2: capture_2");
    EXPECT_EQ (stereo.outputPicker.getItemText (stereo.outputPicker.getNumItems() - 1),
               "3-4: playback_3 / playback_4");
}
} // namespace
} // namespace zq::test
