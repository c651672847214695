#pragma once

#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zq::test
{
// A private PipeWire server, as a desktop's audio runs, with the JACK
// library PipeWire brings in its place (Debian's pipewire, pipewire-bin and
// pipewire-jack). It runs from a folder of its own (its socket, its
// configuration), needs no session manager and no system bus, and stands
// beside every other server on the machine, PipeWire's or JACK's.
//
// Its graph holds a null sink whose ports JACK clients see as an
// interface's (sinkName, two playback ports): the graph's driver, it sets
// the pace as a sound card would. The graph's quantum is blockSize from the
// start.
//
// A process reaches it through PipeWire's libjack only when that library is
// in its library path when it starts (pw-jack does the same): start such a
// process with clientEnvironment(). The server is stopped by the
// destructor, also when a test fails.
class PipeWireServer
{
public:
    static constexpr const char* sinkName = "zq-test-sink";

    // What this machine lacks for a private PipeWire with its JACK library,
    // or "" when nothing.
    static std::string missingParts();

    explicit PipeWireServer (int blockSize = 128, int sampleRate = 48000);
    ~PipeWireServer();

    bool isRunning() const { return pid > 0; }
    int blockSize() const { return period; }
    int sampleRate() const { return rate; }

    // The environment of a process that plays on this server through
    // PipeWire's libjack at this block size (what `pw-jack -p <block>` sets).
    std::map<std::string, std::string> clientEnvironment() const;

    // Runs one of PipeWire's tools (pw-cli, pw-metadata, pw-top) on this
    // server with the given arguments: its standard output, or "" when it
    // failed or had not ended within 20 s.
    std::string runTool (const std::vector<std::string>& command) const;

    void stop();

private:
    void writeConfiguration() const;
    bool waitUntilReady() const;

    std::string folder, runtimeFolder, configurationFile;
    int period;
    int rate;
    pid_t pid = -1;

    PipeWireServer (const PipeWireServer&) = delete;
    PipeWireServer& operator= (const PipeWireServer&) = delete;
};
} // namespace zq::test
