// One source for the whole VST3 test kit. Each bundle is compiled with one
// ZQ_TEST_PLUGIN_KIND_<X> definition, which fixes its buses and behaviour.
//
// Every bundle exports `zq_test_plugin_stats`, so a test that loaded the
// bundle in its own process can look at what the plug-in saw (dlopen with
// RTLD_NOLOAD, then dlsym). The layout of TestPluginStats is shared with the
// tests through TestPluginStats.h.

#include <juce_audio_processors/juce_audio_processors.h>

#include "TestPluginStats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <dlfcn.h>

namespace
{
zq::test::TestPluginStats moduleStats;

// ---------------------------------------------------------------------------
// Fault injection (faulty plug-in only, but compiled everywhere so it stays
// honest). ZQ_TEST_FAULT="<point>:<kind>" chooses where and how to fail;
// ZQ_TEST_FAULT_FILE names a file holding the same text, for runs where the
// environment is fixed before the test knows what it wants. A file named
// "zq-test-fault.txt" beside the module itself (in a copy of the bundle)
// comes first: it lets copies of the bundle fail differently in one process.

juce::String readBundleFaultSetting()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<const void*> (&moduleStats), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const auto file = juce::File (juce::String (info.dli_fname)).getSiblingFile ("zq-test-fault.txt");
    return file.existsAsFile() ? file.loadFileAsString().trim() : juce::String();
}

juce::String readFaultSetting()
{
    if (auto bundleSetting = readBundleFaultSetting(); bundleSetting.isNotEmpty())
        return bundleSetting;

    // Empty means no fault, as unset does (the test harness keeps it set).
    if (auto* text = std::getenv ("ZQ_TEST_FAULT"); text != nullptr && *text != 0)
        return juce::String (text).trim();

    if (auto* path = std::getenv ("ZQ_TEST_FAULT_FILE"))
        return juce::File (juce::String (path)).loadFileAsString().trim();

    return {};
}

volatile int zeroDivisor = 0;
int* volatile nullTarget = nullptr;

// Busy on the CPU without ever blocking, as a plug-in caught in a loop,
// until done() or the bound, so a test that survives it ends too.
template <typename Done>
void spin (std::chrono::seconds bound, Done done)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (! done() && std::chrono::steady_clock::now() < end)
        moduleStats.sink.fetch_add (1, std::memory_order_relaxed);
}

// The same, but waiting (as on a lock or a file) rather than busy.
template <typename Done>
void idle (std::chrono::seconds bound, Done done)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (! done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
}

[[maybe_unused]] void faultIfAskedAt (const char* point)
{
    auto setting = readFaultSetting();
    if (setting.upToFirstOccurrenceOf (":", false, false) != point)
        return;

    auto kind = setting.fromFirstOccurrenceOf (":", false, false);

    if (kind == "null")
    {
        *nullTarget = 42;
    }
    else if (kind == "intdiv")
    {
        moduleStats.sink.store (42 / zeroDivisor);
    }
    else if (kind == "illegal")
    {
        __builtin_trap();
    }
    else if (kind == "exception")
    {
        throw std::runtime_error (std::string ("ZQ Test Faulty failed in ") + point);
    }
    else if (kind == "hang")
    {
        for (;;)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    else if (kind == "spin")
    {
        spin (std::chrono::seconds (2), [] { return false; });
    }
    else if (kind == "spinUntilPlayed" || kind == "waitUntilPlayed")
    {
        // Until the plug-in has played a few blocks meanwhile: a long call
        // that the audio must not wait for, however slowly a loaded machine
        // lets either side run. A host that does wait keeps it stuck for its
        // whole bound. Waiting rather than spinning spares the others: a
        // real-time thread spinning on the core every rack process pins its
        // audio to silences every other one beside it.
        const auto played = moduleStats.processCount.load() + 3;
        const auto hasPlayed = [played] { return moduleStats.processCount.load() >= played; };
        if (kind == "spinUntilPlayed")
            spin (std::chrono::seconds (30), hasPlayed);
        else
            idle (std::chrono::seconds (30), hasPlayed);
    }
}

#if ZQ_TEST_PLUGIN_KIND_FAULTY
 #define ZQ_FAULT_POINT(name) faultIfAskedAt (name)
#else
 #define ZQ_FAULT_POINT(name) ((void) 0)
#endif

constexpr bool isSynth =
   #if ZQ_TEST_PLUGIN_KIND_SYNTH
    true;
   #else
    false;
   #endif

// A fixed four-channel main input with a mono or stereo output: more input
// channels than its description's output count.
constexpr bool isQuadIn =
   #if ZQ_TEST_PLUGIN_KIND_QUADIN
    true;
   #else
    false;
   #endif

// A fixed DSP cost per sample: a cascade of identical low-pass biquads whose
// length is a parameter (default ZQ_TEST_HEAVY_STAGES, else 16). Each stage
// needs the previous one's output, so the cost grows with the stage count and
// the channel count and does not depend on the signal.
constexpr bool isHeavy =
   #if ZQ_TEST_PLUGIN_KIND_HEAVY
    true;
   #else
    false;
   #endif

constexpr int maxHeavyStages = 1024;

// Carries a state as large as a convolution reverb's with its impulse or a
// sample player's: its parameters and a block of ballast bytes, 4 MiB unless
// ZQ_TEST_STATE_BYTES says otherwise. The ballast a host gives back is kept
// as it is, so a state comes back whole.
constexpr bool hasLargeState =
   #if ZQ_TEST_PLUGIN_KIND_LARGE_STATE
    true;
   #else
    false;
   #endif

size_t defaultBallastBytes()
{
    if (auto* text = std::getenv ("ZQ_TEST_STATE_BYTES"))
        return (size_t) juce::jlimit<juce::int64> (0, (juce::int64) 1 << 30, juce::String (text).getLargeIntValue());
    return (size_t) 4 << 20;
}

// Bytes that do not repeat (a generator's own), as an impulse response's do not.
juce::MemoryBlock makeBallast (size_t bytes)
{
    juce::MemoryBlock ballast (bytes);
    juce::uint32 x = 0x9e3779b9u;
    auto* data = static_cast<juce::uint8*> (ballast.getData());
    for (size_t i = 0; i < bytes; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = (juce::uint8) x;
    }
    return ballast;
}

// A test may hold every state read of this module inside the plug-in until
// it lets them go (zq_test_plugin_hold_state_reads): it then knows a read is
// under way, and what the host does meanwhile.
std::atomic<bool> holdStateReads { false };

// Has programs of its own and a state that no parameter holds, and lets a
// test act as a user inside its editor: choose a program there, or change
// that state (see zq_test_plugin_choose_program).
constexpr bool hasPrograms =
   #if ZQ_TEST_PLUGIN_KIND_PROGRAMS
    true;
   #else
    false;
   #endif

struct ProgramPreset
{
    const char* name;
    float gain;
};
constexpr ProgramPreset programPresets[] = { { "Default", 1.0f }, { "Quiet", 0.25f }, { "Loud", 2.0f } };

// Takes parameter changes only inside a process call with at least one
// sample, like many real plug-ins, whose processing side learns of them
// there: its state holds the values its processing last took, not what the
// host set since, and a call of no samples (a host's parameter flush) leaves
// them waiting.
constexpr bool appliesParametersInProcess =
   #if ZQ_TEST_PLUGIN_KIND_DEFERRED
    true;
   #else
    false;
   #endif

int defaultHeavyStages()
{
    if (auto* text = std::getenv ("ZQ_TEST_HEAVY_STAGES"))
        return juce::jlimit (0, maxHeavyStages, juce::String (text).getIntValue());
    return 16;
}

// Transposed direct form II; the coefficients are a 4 kHz low-pass at 48 kHz
// (Q 0.707), so a long cascade stays bounded and keeps the signal's level.
struct BiquadCascade
{
    static constexpr float b0 = 0.0495329f, b1 = 0.0990658f, b2 = 0.0495329f;
    static constexpr float a1 = -1.2796324f, a2 = 0.4777640f;

    void prepare (int channels)
    {
        state.assign ((size_t) juce::jmax (1, channels) * maxHeavyStages * 2, 0.0f);
    }

    void process (juce::AudioBuffer<float>& buffer, int channels, int stages)
    {
        stages = juce::jlimit (0, maxHeavyStages, stages);
        channels = juce::jmin (channels, (int) (state.size() / (maxHeavyStages * 2)));

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* z = state.data() + (size_t) ch * maxHeavyStages * 2;
            auto* data = buffer.getWritePointer (ch);

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                float x = data[i];
                for (int s = 0; s < stages; ++s)
                {
                    float& z1 = z[2 * s];
                    float& z2 = z[2 * s + 1];
                    const float y = b0 * x + z1;
                    z1 = b1 * x - a1 * y + z2;
                    z2 = b2 * x - a2 * y;
                    x = y;
                }
                data[i] = x;
            }
        }
    }

    std::vector<float> state;
};

// The editor each bundle offers. Most show the framework's generic editor;
// the editor kinds show a plain one of a known size, fixed or resizable, so
// a host's window sizing can be checked against exact figures; the
// no-editor kind offers none at all.
struct EditorShape
{
    bool offered = true;
    bool generic = true;
    int width = 0, height = 0;
    bool resizable = false;
};

constexpr EditorShape editorShape =
   #if ZQ_TEST_PLUGIN_KIND_FIXED_EDITOR
    EditorShape { true, false, 400, 200, false };
   #elif ZQ_TEST_PLUGIN_KIND_SMALL_EDITOR
    EditorShape { true, false, 500, 300, true };
   #elif ZQ_TEST_PLUGIN_KIND_WIDE_EDITOR
    EditorShape { true, false, 800, 300, true };
   #elif ZQ_TEST_PLUGIN_KIND_NO_EDITOR
    EditorShape { false, false, 0, 0, false };
   #else
    EditorShape {};
   #endif

// A flat colour and the plug-in's name: enough for a screenshot to show
// whose editor it is and where it ends.
class SizedEditor final : public juce::AudioProcessorEditor
{
public:
    explicit SizedEditor (juce::AudioProcessor& owner) : AudioProcessorEditor (owner)
    {
        if (editorShape.resizable)
        {
            setResizeLimits (100, 100, 4000, 3000);
            setResizable (true, false);
        }
        else
        {
            setResizable (false, false);
        }
        setSize (editorShape.width, editorShape.height);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff2a6f97));
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (18.0f));
        g.drawText (ZQ_TEST_PLUGIN_NAME, getLocalBounds(), juce::Justification::centred);
    }

    void resized() override
    {
        moduleStats.editorWidth.store (getWidth());
        moduleStats.editorHeight.store (getHeight());
    }
};

// The generic editor, with the faulty plug-in's editor fault points: while
// the host sizes its view, and while the view is destroyed.
class GenericEditor final : public juce::GenericAudioProcessorEditor
{
public:
    explicit GenericEditor (juce::AudioProcessor& owner) : GenericAudioProcessorEditor (owner)
    {
       #if ZQ_TEST_PLUGIN_KIND_FAULTY
        // So that a host's resize reaches it.
        setResizable (true, false);
       #endif
    }

    ~GenericEditor() override
    {
        moduleStats.editorsDestroyed.fetch_add (1);
        ZQ_FAULT_POINT ("editorDestroy");
    }

    void resized() override
    {
        ZQ_FAULT_POINT ("editorResize");
        GenericAudioProcessorEditor::resized();
    }
};

// ---------------------------------------------------------------------------

// The live instances of this module, for the editor actions at its end.
// How the sidechain plug-in declares its key input, read from
// ZQ_TEST_KEY_DECLARATION when an instance is made: unset, a stereo key on
// by default; "off", a stereo key off by default (an aux bus not active by
// default, as many plug-in frameworks declare a sidechain); "matching", a
// mono main bus with a stereo key off by default that is only taken as wide
// as the main bus; "refused", a stereo key off by default that no layout
// may switch on.
enum class KeyDeclaration
{
    onByDefault,
    offByDefault,
    matchingMainWidth,
    refused
};

KeyDeclaration readKeyDeclaration()
{
    const juce::String text (std::getenv ("ZQ_TEST_KEY_DECLARATION"));
    if (text == "off")
        return KeyDeclaration::offByDefault;
    if (text == "matching")
        return KeyDeclaration::matchingMainWidth;
    if (text == "refused")
        return KeyDeclaration::refused;
    return KeyDeclaration::onByDefault;
}

class TestProcessor;
std::mutex instancesLock;
std::vector<TestProcessor*> instances;

class TestProcessor final : public juce::AudioProcessor
{
public:
    TestProcessor() : TestProcessor (readKeyDeclaration()) {}

    explicit TestProcessor (KeyDeclaration key) : AudioProcessor (makeBuses (key)), keyDeclaration (key)
    {
        ZQ_FAULT_POINT ("construct");

        addParameter (gain = new juce::AudioParameterFloat ({ "gain", 1 }, "Gain",
                                                            { 0.0f, 4.0f }, defaultGain()));
        addParameter (latency = new juce::AudioParameterInt ({ "latency", 1 }, "Latency",
                                                             0, 48000, defaultLatency()));
        addParameter (delayMs = new juce::AudioParameterFloat ({ "delayMs", 1 }, "Delay ms",
                                                               { 0.0f, 600000.0f }, defaultDelayMs()));
        if (isHeavy)
            addParameter (stages = new juce::AudioParameterInt ({ "stages", 1 }, "Stages",
                                                                0, maxHeavyStages, defaultHeavyStages()));
        if (hasLatency())
            setLatencySamples (latency->get());
        takeParameterValues();
        moduleStats.instancesAlive.fetch_add (1);
        {
            const std::lock_guard<std::mutex> lock (instancesLock);
            instances.push_back (this);
        }
        constructed = true;
    }

    ~TestProcessor() override
    {
        // Scanners create and drop an instance to describe it; only an
        // instance that was put to work faults on its way out.
        if (wasPrepared)
            ZQ_FAULT_POINT ("destroy");
        moduleStats.instancesAlive.fetch_sub (1);
        const std::lock_guard<std::mutex> lock (instancesLock);
        instances.erase (std::remove (instances.begin(), instances.end(), this), instances.end());
    }

    const juce::String getName() const override { return ZQ_TEST_PLUGIN_NAME; }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto& mainOut = layouts.getMainOutputChannelSet();
        if (constructed)
        {
            ZQ_FAULT_POINT ("buses");
            // Only when asked for a mono main bus, as a mono channel asks:
            // lets a host's bus set-up pass and its mono step fault.
            if (mainOut == juce::AudioChannelSet::mono())
                ZQ_FAULT_POINT ("monoBuses");
        }

        if (mainOut != juce::AudioChannelSet::mono() && mainOut != juce::AudioChannelSet::stereo())
            return false;

        if (isQuadIn)
            return layouts.getMainInputChannelSet().size() == 4;

        if (! isSynth && layouts.getMainInputChannelSet() != mainOut)
            return false;

        if (constructed && ! keyLayoutAllowed (layouts))
            return false;

        for (int i = 1; i < layouts.inputBuses.size(); ++i)
            if (layouts.inputBuses[i].size() > 2)
                return false;

        for (int i = 1; i < layouts.outputBuses.size(); ++i)
            if (layouts.outputBuses[i].size() > 2)
                return false;

        return true;
    }

    void prepareToPlay (double sampleRate, int blockSize) override
    {
        ZQ_FAULT_POINT ("prepare");
        moduleStats.prepareCount.fetch_add (1);
        wasPrepared = true;
        moduleStats.lastSampleRate.store (sampleRate);
        moduleStats.lastPreparedBlockSize.store (blockSize);

        const int latencySamples = hasLatency() ? latency->get() : 0;
        setLatencySamples (latencySamples);
        delayLine.setSize (getTotalNumOutputChannels(), juce::jmax (1, latencySamples + 1));
        delayLine.clear();
        delayWritePos = 0;
        phase = 0.0;
        if (isHeavy)
        {
            cascade.prepare (getTotalNumOutputChannels());
            bypassCopy.setSize (juce::jmax (1, getTotalNumOutputChannels()), juce::jmax (1, blockSize));
        }
    }

    void releaseResources() override {}
    void reset() override { moduleStats.resetCount.fetch_add (1); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (buffer.getNumSamples() == 0)
            ZQ_FAULT_POINT ("flush"); // a host's parameter flush only
        ZQ_FAULT_POINT ("process");
        takeParameterValues (buffer);
        // The heavy plug-in stands for a real one in the benchmarks: it keeps
        // no module-wide record, which every thread running one of its
        // instances would fight over.
        if (! isHeavy)
        {
            recordBlock (buffer, midi);
            recordPlayHead();
        }

        const int mainOutChannels = getMainBusNumOutputChannels();

       #if ZQ_TEST_PLUGIN_KIND_SIDECHAIN || ZQ_TEST_PLUGIN_KIND_OPTIONAL_SIDECHAIN
        addSidechain (buffer);
       #endif

       #if ZQ_TEST_PLUGIN_KIND_SYNTH
        renderSynth (buffer, midi, mainOutChannels);
       #endif

       #if ZQ_TEST_PLUGIN_KIND_QUADIN
        foldQuadInput (buffer, mainOutChannels);
       #endif

        if (stages != nullptr)
        {
            const juce::ScopedNoDenormals noDenormals; // a decaying tail must not cost more
            cascade.process (buffer, juce::jmin (mainOutChannels, buffer.getNumChannels()), stages->get());
        }

        for (int ch = 0; ch < mainOutChannels && ch < buffer.getNumChannels(); ++ch)
            buffer.applyGain (ch, 0, buffer.getNumSamples(), gain->get());

        if (hasLatency())
            applyDelay (buffer, mainOutChannels);

       #if ZQ_TEST_PLUGIN_KIND_NAN
        injectNonFinite (buffer, mainOutChannels);
       #endif

       #if ZQ_TEST_PLUGIN_KIND_AUXOUT
        writeAux (buffer);
       #endif

        if (const float ms = delayMs->get(); ms > 0.0f)
            std::this_thread::sleep_for (std::chrono::microseconds ((long long) (ms * 1000.0f)));
    }

    // The host's bypass reaches the plug-in inside its process call too, and
    // parameter changes are taken there all the same. Like a real plug-in
    // with a soft bypass, it keeps its processing running there on a copy,
    // so its cost (the heavy cascade, the slow one's delay) is paid in
    // bypass as well; the input passes unchanged.
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (buffer.getNumSamples() == 0)
            ZQ_FAULT_POINT ("flush");
        ZQ_FAULT_POINT ("process");
        const int samples = buffer.getNumSamples();
        if (samples > 0)
            moduleStats.bypassedBlocksRunning.fetch_add (1);
        takeParameterValues (buffer);

        if (stages != nullptr && samples > 0 && samples <= bypassCopy.getNumSamples())
        {
            const int channels = juce::jmin (bypassCopy.getNumChannels(), buffer.getNumChannels());
            for (int ch = 0; ch < channels; ++ch)
                bypassCopy.copyFrom (ch, 0, buffer, ch, 0, samples);
            juce::AudioBuffer<float> copy (bypassCopy.getArrayOfWritePointers(), channels, samples);
            const juce::ScopedNoDenormals noDenormals;
            cascade.process (copy, channels, stages->get());
        }
        if (const float ms = delayMs->get(); ms > 0.0f && samples > 0)
            std::this_thread::sleep_for (std::chrono::microseconds ((long long) (ms * 1000.0f)));

        AudioProcessor::processBlockBypassed (buffer, midi);
        if (samples > 0)
            moduleStats.bypassedBlocksRunning.fetch_sub (1);
    }

    bool acceptsMidi() const override
    {
       #if ZQ_TEST_PLUGIN_KIND_MIDI || ZQ_TEST_PLUGIN_KIND_SYNTH
        return true;
       #else
        return false;
       #endif
    }

    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    juce::AudioProcessorEditor* createEditor() override
    {
        ZQ_FAULT_POINT ("editor");
        if (! editorShape.offered)
            return nullptr;
        if (! editorShape.generic)
            return new SizedEditor (*this);
        return new GenericEditor (*this);
    }

    bool hasEditor() const override { return editorShape.offered; }

    int getNumPrograms() override { return hasPrograms ? (int) std::size (programPresets) : 1; }
    int getCurrentProgram() override { return currentProgram; }

    // Called by the host, or by the plug-in's own editor: the program's gain
    // is set as a preset would set it, without a gesture.
    void setCurrentProgram (int index) override
    {
        if (! hasPrograms || index < 0 || index >= getNumPrograms())
            return;
        currentProgram = index;
        gain->setValueNotifyingHost (gain->convertTo0to1 (programPresets[index].gain));
    }

    const juce::String getProgramName (int index) override
    {
        return hasPrograms && index >= 0 && index < getNumPrograms() ? programPresets[index].name : "Default";
    }

    void changeProgramName (int, const juce::String&) override {}

    // What a user does inside the plug-in's editor, told to the host as the
    // plug-in itself would tell it.
    void chooseProgramInside (int index)
    {
        setCurrentProgram (index);
        updateHostDisplay (ChangeDetails().withProgramChanged (true));
    }

    // A preset of the plug-in's own browser: values set as a preset sets
    // them, without a gesture, and no program of the host's list.
    void choosePresetInside (int index)
    {
        if (index >= 0 && index < (int) std::size (programPresets))
            gain->setValueNotifyingHost (gain->convertTo0to1 (programPresets[index].gain));
    }

    void changePrivateStateInside()
    {
        ++privateState;
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        ZQ_FAULT_POINT ("getState");
        moduleStats.getStateCount.fetch_add (1);
        spin (std::chrono::seconds (30), [] { return ! holdStateReads.load(); });
        juce::XmlElement state ("ZQTestState");
        const auto& parameters = getParameters();
        for (int i = 0; i < parameters.size(); ++i)
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameters[i]))
                state.setAttribute (withId->paramID, appliesParametersInProcess ? takenValues[(size_t) i]
                                                                                : parameters[i]->getValue());
        if (hasPrograms)
        {
            state.setAttribute ("program", currentProgram);
            state.setAttribute ("privateState", privateState);
        }
        copyXmlToBinary (state, dest);
        if (hasLargeState)
            dest.append (ballast.getData(), ballast.getSize());
    }

    void setStateInformation (const void* data, int size) override
    {
        ZQ_FAULT_POINT ("setState");
        moduleStats.setStateCount.fetch_add (1);
        if (auto xml = getXmlFromBinary (data, size))
        {
            // The ballast follows the framework's block of the parameters.
            if (hasLargeState)
            {
                const auto xmlBytes = (int) sizeof (juce::uint32) * 2
                                      + (int) juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4) + 1;
                ballast.replaceAll (static_cast<const char*> (data) + juce::jmin (size, xmlBytes),
                                    (size_t) juce::jmax (0, size - xmlBytes));
            }
            for (auto* p : getParameters())
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                    if (xml->hasAttribute (withId->paramID))
                        p->setValueNotifyingHost ((float) xml->getDoubleAttribute (withId->paramID));
            if (hasPrograms)
            {
                currentProgram = juce::jlimit (0, getNumPrograms() - 1, xml->getIntAttribute ("program"));
                privateState = xml->getIntAttribute ("privateState");
            }
        }
        // A state is the processing side's own: it holds at once.
        takeParameterValues();
        // As a look-ahead or linear-phase plug-in does, the latency of a
        // state may be told as it arrives rather than at the next prepare.
        if (hasLatency() && std::getenv ("ZQ_TEST_LATENCY_FOLLOWS_STATE") != nullptr)
            setLatencySamples (latency->get());
    }

private:
    static BusesProperties makeBuses (KeyDeclaration key)
    {
        using CS = juce::AudioChannelSet;
        BusesProperties buses;
       #if ZQ_TEST_PLUGIN_KIND_SIDECHAIN
        const auto main = key == KeyDeclaration::matchingMainWidth ? CS::mono() : CS::stereo();
       #else
        const auto main = CS::stereo();
        juce::ignoreUnused (key);
       #endif

        if (isQuadIn)
            buses = buses.withInput ("Input", CS::discreteChannels (4), true);
        else if (! isSynth)
            buses = buses.withInput ("Input", main, true);

        buses = buses.withOutput ("Output", main, true);

   #if ZQ_TEST_PLUGIN_KIND_SIDECHAIN
        buses = buses.withInput ("Sidechain", CS::stereo(), key == KeyDeclaration::onByDefault);
   #endif
   #if ZQ_TEST_PLUGIN_KIND_OPTIONAL_SIDECHAIN
        // Some plug-ins declare their sidechain with no layout at all: it
        // starts disabled, and enabling it without naming a layout leaves it
        // so. A host has to choose the layout itself.
        buses = buses.withInput ("Sidechain", CS::disabled(), false);
   #endif
   #if ZQ_TEST_PLUGIN_KIND_AUXOUT || ZQ_TEST_PLUGIN_KIND_FAULTY
        // The faulty plug-in has a bus that starts disabled too, so that a
        // host enabling all buses really asks it (the framework skips the
        // call when every bus is on already) and meets its "buses" fault.
        buses = buses.withOutput ("Aux", CS::stereo(), false);
   #endif
        return buses;
    }

    bool keyLayoutAllowed (const BusesLayout& layouts) const
    {
        if (layouts.inputBuses.size() < 2 || layouts.inputBuses[1].isDisabled())
            return true;
        if (keyDeclaration == KeyDeclaration::refused)
            return false;
        if (keyDeclaration == KeyDeclaration::matchingMainWidth)
            return layouts.inputBuses[1].size() == layouts.getMainInputChannelSet().size();
        return true;
    }

    static constexpr bool hasLatency()
    {
       #if ZQ_TEST_PLUGIN_KIND_LATENCY
        return true;
       #else
        return false;
       #endif
    }

    static float defaultGain()
    {
       #if ZQ_TEST_PLUGIN_KIND_GAIN
        return 0.5f;
       #else
        return 1.0f;
       #endif
    }

    static int defaultLatency()
    {
        if (auto* text = std::getenv ("ZQ_TEST_LATENCY_SAMPLES"))
            return juce::jlimit (0, 48000, juce::String (text).getIntValue());
        return 64;
    }

    static float defaultDelayMs()
    {
       #if ZQ_TEST_PLUGIN_KIND_SLOW
        if (auto* text = std::getenv ("ZQ_TEST_SLOW_MS"))
            return juce::jlimit (0.0f, 600000.0f, juce::String (text).getFloatValue());
        return 2.0f;
       #else
        return 0.0f;
       #endif
    }

    static void recordBlock (const juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi)
    {
        moduleStats.processCount.fetch_add (1);
        moduleStats.lastBlockSize.store (buffer.getNumSamples());
        moduleStats.lastNumChannels.store (buffer.getNumChannels());
        moduleStats.midiEvents.fetch_add (midi.getNumEvents());
    }

    void recordPlayHead()
    {
        if (auto* head = getPlayHead())
        {
            if (auto pos = head->getPosition())
            {
                if (auto bpm = pos->getBpm())
                    moduleStats.lastBpm.store (*bpm);
                moduleStats.lastIsPlaying.store (pos->getIsPlaying() ? 1 : 0);
            }
        }
    }

    void applyDelay (juce::AudioBuffer<float>& buffer, int channels)
    {
        const int length = delayLine.getNumSamples();
        if (length <= 1)
            return;

        const int n = buffer.getNumSamples();
        int pos = delayWritePos;
        for (int i = 0; i < n; ++i)
        {
            const int readPos = (pos + 1) % length; // oldest sample: exactly length - 1 behind
            for (int ch = 0; ch < channels && ch < delayLine.getNumChannels(); ++ch)
            {
                auto* data = buffer.getWritePointer (ch);
                delayLine.setSample (ch, pos, data[i]);
                data[i] = delayLine.getSample (ch, readPos);
            }
            pos = readPos;
        }
        delayWritePos = pos;
    }

   #if ZQ_TEST_PLUGIN_KIND_SIDECHAIN || ZQ_TEST_PLUGIN_KIND_OPTIONAL_SIDECHAIN
    void addSidechain (juce::AudioBuffer<float>& buffer)
    {
        auto side = getBusBuffer (buffer, true, 1);
        auto main = getBusBuffer (buffer, false, 0);
        float peak = 0.0f;
        for (int ch = 0; ch < side.getNumChannels(); ++ch)
            peak = juce::jmax (peak, side.getMagnitude (ch, 0, side.getNumSamples()));
        moduleStats.lastSidechainPeak.store (peak);

        for (int ch = 0; ch < main.getNumChannels() && side.getNumChannels() > 0; ++ch)
            main.addFrom (ch, 0, side, juce::jmin (ch, side.getNumChannels() - 1), 0, main.getNumSamples());
    }
   #endif

   #if ZQ_TEST_PLUGIN_KIND_NAN
    static void injectNonFinite (juce::AudioBuffer<float>& buffer, int channels)
    {
        const float values[] = { std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity() };
        for (int ch = 0; ch < channels && ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < 3 && i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, values[i]);
    }
   #endif

   #if ZQ_TEST_PLUGIN_KIND_AUXOUT
    void writeAux (juce::AudioBuffer<float>& buffer)
    {
        if (getBusCount (false) < 2 || ! getBus (false, 1)->isEnabled())
            return;
        auto aux = getBusBuffer (buffer, false, 1);
        for (int ch = 0; ch < aux.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (aux.getWritePointer (ch), 0.25f, aux.getNumSamples());
    }
   #endif

   #if ZQ_TEST_PLUGIN_KIND_QUADIN
    // Output channel n carries input n plus input n + 2; reads every input.
    static void foldQuadInput (juce::AudioBuffer<float>& buffer, int outputs)
    {
        for (int ch = 0; ch < outputs && ch + 2 < buffer.getNumChannels(); ++ch)
            buffer.addFrom (ch, 0, buffer, ch + 2, 0, buffer.getNumSamples());
    }
   #endif

   #if ZQ_TEST_PLUGIN_KIND_SYNTH
    void renderSynth (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int channels)
    {
        for (const auto meta : midi)
        {
            const auto msg = meta.getMessage();
            if (msg.isNoteOn())
                activeNote = msg.getNoteNumber();
            else if (msg.isNoteOff() && msg.getNoteNumber() == activeNote)
                activeNote = -1;
        }

        buffer.clear();
        if (activeNote < 0)
            return;

        const double increment = juce::MathConstants<double>::twoPi
                                 * juce::MidiMessage::getMidiNoteInHertz (activeNote) / getSampleRate();
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const float value = 0.25f * (float) std::sin (phase);
            phase += increment;
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, value);
        }
    }

    int activeNote = -1;
   #endif

    // What the processing side took from the parameters at its last process
    // call (the deferred plug-in's state).
    void takeParameterValues (const juce::AudioBuffer<float>& buffer)
    {
        if (! appliesParametersInProcess || buffer.getNumSamples() > 0)
            takeParameterValues();
    }

    void takeParameterValues()
    {
        const auto& parameters = getParameters();
        takenValues.resize ((size_t) parameters.size());
        for (int i = 0; i < parameters.size(); ++i)
            takenValues[(size_t) i] = parameters[i]->getValue();
    }

    std::vector<float> takenValues;
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterInt* latency = nullptr;
    juce::AudioParameterFloat* delayMs = nullptr;
    juce::AudioParameterInt* stages = nullptr; // heavy plug-in only
    BiquadCascade cascade;
    juce::AudioBuffer<float> bypassCopy; // heavy plug-in only: what its bypass processes
    juce::AudioBuffer<float> delayLine;
    int delayWritePos = 0;
    double phase = 0.0;
    const KeyDeclaration keyDeclaration;
    std::atomic<bool> constructed { false };
    bool wasPrepared = false;
    int currentProgram = 0;
    int privateState = 0;
    juce::MemoryBlock ballast { hasLargeState ? makeBallast (defaultBallastBytes()) : juce::MemoryBlock() };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestProcessor)
};

template <typename Action>
void forEachInstance (Action action)
{
    const std::lock_guard<std::mutex> lock (instancesLock);
    for (auto* instance : instances)
        action (*instance);
}
} // namespace

extern "C" __attribute__ ((visibility ("default"))) zq::test::TestPluginStats* zq_test_plugin_stats()
{
    return &moduleStats;
}

// A user choosing a program in the editor of every instance of this module,
// and changing what no parameter holds there. An editor runs on the
// plug-in's message thread, which is the host's only while one of its
// editors is open, else a thread of the plug-in's own: the action is posted
// there, and the host hears of it a little later.
extern "C" __attribute__ ((visibility ("default"))) void zq_test_plugin_choose_program (int program)
{
    juce::MessageManager::callAsync ([program]
    {
        forEachInstance ([program] (auto& instance) { instance.chooseProgramInside (program); });
    });
}

extern "C" __attribute__ ((visibility ("default"))) void zq_test_plugin_choose_preset (int preset)
{
    juce::MessageManager::callAsync ([preset]
    {
        forEachInstance ([preset] (auto& instance) { instance.choosePresetInside (preset); });
    });
}

extern "C" __attribute__ ((visibility ("default"))) void zq_test_plugin_change_private_state()
{
    juce::MessageManager::callAsync ([] { forEachInstance ([] (auto& instance) { instance.changePrivateStateInside(); }); });
}

extern "C" __attribute__ ((visibility ("default"))) void zq_test_plugin_hold_state_reads (int hold)
{
    holdStateReads.store (hold != 0);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestProcessor();
}
