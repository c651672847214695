/*
 * Builds the English help topics as one braced list of twelve HelpTopic values. Each title and
 * body goes straight from a plain char literal to juce::String, which works because every literal
 * here is ASCII. The position of an entry in the list is its place in the help window, and each
 * title carries its own number. Inserting or removing a topic therefore means renumbering the
 * later titles by hand, and making the same change in spanishHelpTopics, whose list runs parallel
 * to this one entry by entry.
 */
#include "resources/HelpTopics.h"

namespace zq
{
// The bodies follow the layout HelpTopic expects. Two newlines end a paragraph, and a single
// newline ends a list line. List items start with " - ", and arrows are written as "->", both for
// the signal flow and for menu paths such as Settings -> Stability. The compiler joins adjacent
// literals with nothing between them, so every piece of a sentence must end in the space, newline
// or punctuation it needs. Dropping one of these glues two words together in the shown text.
std::vector<HelpTopic> englishHelpTopics()
{
    // The figures in the bodies are plain text written into the strings. They include the
    // auto-save periods of 30, 60 or 120 seconds, the retries every 3 s and then every 10 s after
    // 60 s, buffers from 32 to 256 samples, and 48 and 96 kHz. They also include the meter
    // thresholds at -3 dB and -1 dB and the CPU shades at 50 % and 80 %. Nothing here links them
    // to the values the program uses, and each is repeated in the Spanish list. A change in
    // behaviour therefore means editing both texts by hand.
    return {
        { "1. Overview",
          "Zantoq Engineer Corvane is a VST3 host for live sound. It sits between the mixing console and the "
          "loudspeakers as a multichannel rack.\n\n"
          " - Each channel is an independent column of five cascading insert slots.\n"
          " - Each slot holds one VST3 plugin, or stays empty and passes the audio through.\n"
          " - Inputs and outputs go to the physical channels you choose on the audio interface, through the "
          "JACK server.\n\n"
          "The design goal is stability: nothing that brings up a system modal box, nothing that hangs the "
          "audio, nothing lost when a plugin crashes." },

        { "2. The signal chain of a channel",
          "Inside a channel the audio flows like this:\n\n"
          "device input -> IN meter -> slot 1 -> slot 2 -> slot 3 -> slot 4 -> slot 5 -> latency padding -> "
          "mute stage -> OUT meter -> device output\n\n"
          "The slots stay connected; empty ones pass the audio through. Loading or unloading a plugin swaps "
          "the content of one slot without rebuilding the chain.\n\n"
          "A channel with no input or output (\"(none)\") still processes silence, so its latency and CPU "
          "readings stay consistent." },

        { "3. Watchdogs (important!)",
          "The host protects the show in several ways:\n\n"
          " - NaN / Inf protection (Settings -> Stability): silences non-finite samples that a plugin "
          "produces.\n"
          " - Denormal numbers are flushed to zero on the audio threads.\n"
          " - Crash guard: the non-real-time calls into a plugin (bus set-up, state, preparation, editor) run "
          "inside a guard. A crash there is written to the log and the rack goes on.\n"
          " - Pre-flight validation (Settings -> Stability, optional): a new plugin is first tried in a "
          "separate process before it is loaded into the rack." },

        { "4. Mute All",
          "The emergency control is the toolbar's \"Mute All\" button.\n\n"
          " - One click mutes every channel at once and turns \"Mute Enable\" on.\n"
          " - The mute stages sit after the slots, so the plugins keep processing and keep their state.\n"
          " - A second click restores each channel's previous mute state and the previous \"Mute Enable\" "
          "state." },

        { "5. Meters",
          "Each channel has two meters:\n"
          " - IN: the level coming from the device.\n"
          " - OUT: the level leaving the channel.\n\n"
          "Scale: logarithmic dBFS, from -60 dB at the left to 0 dB at the right. Colours: green below -3 dB, "
          "amber from -3 dB, red from -1 dB. A white tick shows the held peak.\n\n"
          "Each slot has a CPU bar with its load in percent of the block duration, in three shades of blue "
          "that change at 50 % and 80 %. At 100 % there are dropouts." },

        { "6. CPU and latency",
          "The toolbar's CPU meter shows the share of the block duration that the audio thread uses. This is "
          "not the figure of the system monitor (load over all cores). At 100 % there are dropouts.\n\n"
          "The latency at the foot of each channel, in milliseconds, is:\n"
          "device input latency + the reported latencies of the channel's loaded plugins + the channel's "
          "latency reserve (when there is one) + device output latency.\n\n"
          "Hover over it to see this breakdown." },

        { "7. Auto-save",
          "Settings -> Stability can switch on session auto-save every 30, 60 or 120 seconds.\n\n"
          "It writes only:\n"
          " - in Config Mode,\n"
          " - when the session has a file (not an untitled session),\n"
          " - when the session has unsaved changes,\n"
          " - and when no plugin is still loading.\n\n"
          "It saves silently, without any dialog, and writes a line to the app log (\"app.log\")." },

        { "8. Channel routing",
          "Each channel has an input picker and an output picker that list the physical channels of the JACK "
          "server (the audio interface's ports). \"(none)\" makes the channel process silence while its "
          "plugins keep running.\n\n"
          "A new channel takes the first free physical inputs and outputs; when not enough are free it is "
          "created without routing.\n\n"
          "A channel whose routing lies beyond the channels the current server offers keeps its routing and "
          "stays silent on the missing channels until a device with those channels is active." },

        { "9. Device recovery",
          "When the audio device is lost (the JACK server stops, the interface is unplugged or its driver "
          "fails):\n\n"
          " - the plugins keep running on silence;\n"
          " - the host tries the last device again every 3 s with a full reset, and every 10 s after 60 s "
          "without success;\n"
          " - when the last device stays missing it falls back to the first available one;\n"
          " - audio resumes on its own as soon as a device is back.\n\n"
          "You can also choose the device by hand in Settings -> Audio." },

        { "10. Presets and sessions",
          "There are three layers:\n\n"
          " - Plugin default: from a loaded slot's context menu, \"Save current settings as my default for "
          "this plugin\". It is applied whenever that plugin is loaded again, in any slot of any channel.\n"
          " - Channel preset: a \".zqcp\" file saved from the channel name's context menu with \"Save channel "
          "preset...\". It holds the channel's five slots with their states.\n"
          " - Session: a folder with \"session.zqsn\", saved from the toolbar's session menu. It holds the "
          "whole rack (channels with plugins, states, bypass, routing, names) and the snapshots." },

        { "11. Buffer and sample rate",
          "The host works with buffers of 32, 64, 128 or 256 samples.\n\n"
          "The JACK server decides the buffer size (frames per period) and the sample rate. When it runs with "
          "another buffer size, an alert says so once per run: lower the buffer in the JACK server's own "
          "settings (for example the -p option of jackd, or your JACK control application) and restart the "
          "server.\n\n"
          "Supported sample rates: 48 kHz and 96 kHz." },

        { "12. CPU compatibility",
          "This build of ZQ Corvane for Linux is made for 64-bit x86 processors (x86-64). It uses only the "
          "instructions that every such processor has, so it asks nothing further of the processor." },
    };
}
} // namespace zq
