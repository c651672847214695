/*
 * Shows the current audio device's sample rate, buffer size and reported latencies as labels
 * inside a rounded panel, with a note below them. The constructor fills the rows once and starts a
 * timer. Each tick calls updateFromDevice, which compares the four values with the last ones seen
 * and passes them on to showDevice or showNoDevice only when something changed. heightForWidth and
 * resized use the same margins and row heights, so the note gets exactly the space heightForWidth
 * measured for it.
 */
#include "ui/settings/LatencyInfoPanel.h"

#include "ui/settings/SettingsLabelStyle.h"

#include <cmath>

namespace zq
{
namespace
{
constexpr juce::uint32 panelFill = 0xff14141d;
constexpr juce::uint32 panelOutline = 0xff2a2a3a;
constexpr float cornerRadius = 6.0f;

// "<samples> samples (<ms> ms)", the milliseconds with two decimals.
juce::String samplesAndMs (int samples, double msPerSample, const char* gap)
{
    // For 256 samples at 48000 Hz, msPerSample is about 0.0208, so this gives "256 samples (5.33
    // ms)".
    return juce::String (samples) + " " + TRANS ("samples") + gap + "("
           + juce::String (samples * msPerSample, 2) + " ms)";
}
} // namespace

AudioSettingsComponent::LatencyInfoPanel::LatencyInfoPanel (juce::AudioDeviceManager& manager)
    : deviceManager (&manager)
{
    applySettingsLabelStyle (header, SettingsLabelStyle::Emphasis);
    for (auto* row : { &sampleRateRow, &bufferSizeRow, &inputLatencyRow, &outputLatencyRow })
        applySettingsLabelStyle (*row, SettingsLabelStyle::Body);
    applySettingsLabelStyle (roundTripRow, SettingsLabelStyle::Emphasis);
    applySettingsLabelStyle (note, SettingsLabelStyle::Hint, 1.0f);

    header.setText (TRANS ("Latency reported by the audio driver"), juce::dontSendNotification);
    note.setText (TRANS ("Round-trip = input buffer + processing + output buffer, as the JACK server running your "
                         "audio interface sets them. For less latency, pick a smaller buffer size above (32 samples "
                         "at least): the server runs every program at it. Plugins with look-ahead add delay on top "
                         "- see each channel's footer."),
                  juce::dontSendNotification);

    for (auto* label : { &header, &sampleRateRow, &bufferSizeRow, &inputLatencyRow, &outputLatencyRow,
                         &roundTripRow, &note })
        addAndMakeVisible (*label);

    // Filled before the window is first shown.
    updateFromDevice();
    // Each tick repeats the read, so device changes made elsewhere show up within
    // refreshIntervalMs.
    startTimer (refreshIntervalMs);
}

AudioSettingsComponent::LatencyInfoPanel::~LatencyInfoPanel()
{
    stopTimer();
}

void AudioSettingsComponent::LatencyInfoPanel::timerCallback()
{
    updateFromDevice();
}

void AudioSettingsComponent::LatencyInfoPanel::updateFromDevice()
{
    // Zeros stand for "no device". The last-seen values start at -1, so the very first call always
    // passes the change check and fills the rows, with or without a device.
    double rate = 0.0;
    int buffer = 0, input = 0, output = 0;
    auto* device = deviceManager->getCurrentAudioDevice();
    if (device != nullptr)
    {
        rate = device->getCurrentSampleRate();
        buffer = device->getCurrentBufferSizeSamples();
        input = device->getInputLatencyInSamples();
        output = device->getOutputLatencyInSamples();
    }

    // Labels are rewritten only on a change, so an idle tick costs nothing
    // but the four reads.
    if (rate == lastSampleRate && buffer == lastBufferSize && input == lastInputLatency && output == lastOutputLatency)
        return;
    lastSampleRate = rate;
    lastBufferSize = buffer;
    lastInputLatency = input;
    lastOutputLatency = output;

    // A change to or from "no device" is caught by the check above, because the zeros differ from
    // the last real values.
    if (device != nullptr)
        showDevice (rate, buffer, input, output);
    else
        showNoDevice();
}

void AudioSettingsComponent::LatencyInfoPanel::showDevice (double rate, int buffer, int input, int output)
{
    // A rate of zero would divide by zero, so every millisecond figure shows 0.00 instead.
    const double msPerSample = rate > 0.0 ? 1000.0 / rate : 0.0;
    const auto set = [] (juce::Label& row, const juce::String& text) { row.setText (text, juce::dontSendNotification); };

    // Rounded so that 44100.0 shows as "44100 Hz".
    set (sampleRateRow, TRANS ("Sample rate:") + " " + juce::String (juce::roundToInt (rate)) + " Hz");
    set (bufferSizeRow, TRANS ("Buffer size:") + " " + samplesAndMs (buffer, msPerSample, "  "));
    set (inputLatencyRow, TRANS ("Input latency:") + "  " + samplesAndMs (input, msPerSample, " "));
    set (outputLatencyRow, TRANS ("Output latency:") + "  " + samplesAndMs (output, msPerSample, " "));
    // Only the two driver latencies are added here. For example, 256 in plus 512 out gives 768
    // samples, 16.00 ms at 48 kHz.
    set (roundTripRow, TRANS ("Round-trip:") + "  " + samplesAndMs (input + output, msPerSample, " "));
}

void AudioSettingsComponent::LatencyInfoPanel::showNoDevice()
{
    // The leading space separates the caption from the marker.
    const auto noDevice = " " + TRANS ("(no device)");
    sampleRateRow.setText (TRANS ("Sample rate:") + noDevice, juce::dontSendNotification);
    bufferSizeRow.setText (TRANS ("Buffer size:") + noDevice, juce::dontSendNotification);
    inputLatencyRow.setText (TRANS ("Input latency:") + noDevice, juce::dontSendNotification);
    outputLatencyRow.setText (TRANS ("Output latency:") + noDevice, juce::dontSendNotification);
    roundTripRow.setText (TRANS ("Round-trip:") + noDevice, juce::dontSendNotification);
}

void AudioSettingsComponent::LatencyInfoPanel::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (juce::Colour (panelFill));
    g.fillRoundedRectangle (bounds, cornerRadius);

    // Insetting by half a pixel keeps the 1 px stroke inside the bounds. jmax keeps the size from
    // going negative on a panel narrower or shorter than one pixel.
    const auto outline = juce::Rectangle<float> (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                                 juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                                 juce::jmax (0.0f, bounds.getHeight() - 1.0f));
    g.setColour (juce::Colour (panelOutline));
    g.drawRoundedRectangle (outline, cornerRadius, 1.0f);
}

namespace
{
// The margins and the rows above the note, as resized() lays them out.
constexpr int marginX = 12, marginY = 10;
// Header 22, gap 4, rate row 22, gap 2, buffer row 22, gap 2, round-trip row 24, gap 4: 102 px in
// all.
constexpr int rowsHeight = 22 + 4 + 22 + 2 + 22 + 2 + 24 + 4;
} // namespace

int AudioSettingsComponent::LatencyInfoPanel::heightForWidth (int width)
{
    const auto border = note.getBorderSize();
    juce::AttributedString text;
    text.append (note.getText(), getLookAndFeel().getLabelFont (note));
    juce::TextLayout layout;
    // The note is measured in the font the look-and-feel gives it, at the width resized leaves it
    // minus the label's border. jmax keeps the layout width at least 1 px.
    layout.createLayout (text, (float) juce::jmax (1, width - 2 * marginX - border.getLeftAndRight()));
    const int noteHeight = (int) std::ceil (layout.getHeight()) + border.getTopAndBottom();
    // A note measuring 60 px needs 20 + 102 + 60 = 182, which is above the floor. A short note at
    // a wide width falls back to minimumHeight.
    return juce::jmax (minimumHeight, 2 * marginY + rowsHeight + noteHeight);
}

void AudioSettingsComponent::LatencyInfoPanel::resized()
{
    auto area = getLocalBounds().reduced (marginX, marginY);
    // The half width is taken before any rows are removed. The rate and buffer rows sit on the
    // left, and the input and output latencies sit on the right.
    const int halfWidth = area.getWidth() / 2;

    header.setBounds (area.removeFromTop (22));
    area.removeFromTop (4);

    auto rateRow = area.removeFromTop (22);
    sampleRateRow.setBounds (rateRow.removeFromLeft (halfWidth));
    inputLatencyRow.setBounds (rateRow);
    area.removeFromTop (2);

    auto bufferRow = area.removeFromTop (22);
    bufferSizeRow.setBounds (bufferRow.removeFromLeft (halfWidth));
    outputLatencyRow.setBounds (bufferRow);
    area.removeFromTop (2);

    roundTripRow.setBounds (area.removeFromTop (24));
    area.removeFromTop (4);
    // The note gets everything below the rows.
    note.setBounds (area);
}
} // namespace zq
