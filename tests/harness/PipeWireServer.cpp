/*
 * Runs a PipeWire server out of a fresh temporary folder. The constructor writes a configuration,
 * starts pipewire with its runtime folders pointed there, and polls with pw-cli until the null
 * sink is listed. If the child exits or 30 s pass first, it stops the child and throws. runTool
 * and clientEnvironment both aim clients at that runtime folder and at the remote name pipewire-0,
 * which the configuration gives the server. missingParts lets a caller check for the programs and
 * the JACK library before constructing one; the destructor stops the server and deletes the whole
 * folder.
 */
#include "harness/PipeWireServer.h"

#include "harness/ChildLaunch.h"
#include "harness/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq::test
{
namespace
{
// Where Debian's pipewire-jack puts its libjack, as pw-jack names it: the
// loader puts the machine's library folder in place of ${LIB}.
constexpr const char* jackLibraryPath = "/usr/${LIB}/pipewire-0.3/jack";

// Walks PATH folder by folder, falling back to /usr/bin:/bin when PATH is unset, and answers
// whether any folder holds a file of this name that may be executed.
bool isExecutableOnPath (const std::string& program)
{
    const char* path = std::getenv ("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets the last folder, after the final colon, be tried: for "/a:/b" the first pass
    // takes "/a" (end 2), the second "/b" (npos clamped to size 5), and start 6 ends the loop.
    while (start <= folders.size())
    {
        const auto end = std::min (folders.find (':', start), folders.size());
        if (access ((folders.substr (start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Checks a fixed list of library folders for PipeWire's libjack, needing it readable rather than
// executable.
bool hasPipeWireJackLibrary()
{
    for (const char* folder : { "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib" })
        if (access ((std::string (folder) + "/pipewire-0.3/jack/libjack.so.0").c_str(), R_OK) == 0)
            return true;
    return false;
}

// mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so each server gets
// a new folder; an empty TMPDIR counts as unset.
std::string makeFolder()
{
    const char* temp = std::getenv ("TMPDIR");
    std::string pattern = std::string (temp != nullptr && *temp != 0 ? temp : "/tmp") + "/zq-pipewire-XXXXXX";
    if (mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot make a folder for a private PipeWire under " + pattern);
    return pattern;
}
} // namespace

// Joins the names of absent parts with ", ", e.g. "pw-cli, PipeWire's libjack (pipewire-jack)"
// when only those two are missing; an empty string means nothing is missing.
std::string PipeWireServer::missingParts()
{
    std::string missing;
    for (const char* program : { "pipewire", "pw-cli", "pw-metadata" })
        if (! isExecutableOnPath (program))
            missing += std::string (missing.empty() ? "" : ", ") + program;
    if (! hasPipeWireJackLibrary())
        missing += std::string (missing.empty() ? "" : ", ") + "PipeWire's libjack (pipewire-jack)";
    return missing;
}

PipeWireServer::PipeWireServer (int blockSize, int sampleRate)
    : folder (makeFolder()), period (blockSize), rate (sampleRate)
{
    runtimeFolder = folder + "/runtime";
    configurationFile = folder + "/pipewire.conf";
    mkdir (runtimeFolder.c_str(), 0700);
    // Written before the launch, because pipewire reads this file through -c when it starts.
    writeConfiguration();

    ChildLaunch launch;
    launch.args = { "pipewire", "-c", configurationFile };
    // Both runtime variables point at the private folder, so the server's socket is made there and
    // not in the user's runtime folder.
    launch.environment = { { "XDG_RUNTIME_DIR", runtimeFolder },
                           { "PIPEWIRE_RUNTIME_DIR", runtimeFolder },
                           { "PIPEWIRE_DEBUG", "1" },
                           // No session bus, no portal, no desktop: nothing of the user's.
                           { "DBUS_SESSION_BUS_ADDRESS", "" },
                           { "DISPLAY", "" } };
    // Output is thrown away unless ZQ_PIPEWIRE_VERBOSE is set, to any value.
    if (std::getenv ("ZQ_PIPEWIRE_VERBOSE") == nullptr)
        launch.standardOutput = launch.standardError = ChildLaunch::nowhere;
    launch.endSignal = SIGTERM;
    pid = launch.start();
    // pid <= 0 is a failed launch. stop() runs before the throw because a constructor that throws
    // gets no destructor call, and a child that started but never became ready would otherwise be
    // left running.
    if (pid <= 0 || ! waitUntilReady())
    {
        stop();
        throw std::runtime_error ("the private PipeWire did not start in " + folder);
    }
}

PipeWireServer::~PipeWireServer()
{
    stop();
    // Runs after stop(), so the server is no longer using the folder when it is removed.
    std::system (("rm -rf '" + folder + "'").c_str());
}

// The sink drives the graph at the given rate and quantum, as a sound
// card's clock does; a virtual machine does not raise the quantum's floor
// (PipeWire's own configuration does).
void PipeWireServer::writeConfiguration() const
{
    // The rate is pinned by listing it as the only allowed rate, and the quantum starts at the
    // block size. core.name is the remote that clientEnvironment and runTool name, and sinkName is
    // what waitUntilReady searches for.
    std::ofstream file (configurationFile);
    file << "context.properties = {\n"
            "    core.daemon = true\n"
            "    core.name = pipewire-0\n"
            "    link.max-buffers = 16\n"
            "    default.clock.rate = " << rate << "\n"
            "    default.clock.allowed-rates = [ " << rate << " ]\n"
            "    default.clock.quantum = " << period << "\n"
            "    default.clock.min-quantum = 16\n"
            "    default.clock.max-quantum = 8192\n"
            "    vm.overrides = { }\n"
            "    mem.allow-mlock = false\n"
            "}\n"
            "context.spa-libs = {\n"
            "    audio.convert.* = audioconvert/libspa-audioconvert\n"
            "    support.* = support/libspa-support\n"
            "}\n"
            "context.modules = [\n"
            "    { name = libpipewire-module-rt args = { } flags = [ ifexists nofail ] }\n"
            "    { name = libpipewire-module-protocol-native }\n"
            "    { name = libpipewire-module-profiler }\n"
            "    { name = libpipewire-module-metadata }\n"
            "    { name = libpipewire-module-spa-node-factory }\n"
            "    { name = libpipewire-module-client-node }\n"
            "    { name = libpipewire-module-access args = { } }\n"
            "    { name = libpipewire-module-adapter }\n"
            "    { name = libpipewire-module-link-factory }\n"
            "]\n"
            "context.objects = [\n"
            "    { factory = metadata args = { metadata.name = default } }\n"
            "    { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver\n"
            "        node.group = pipewire.dummy priority.driver = 20000 } }\n"
            "    { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Freewheel-Driver\n"
            "        node.group = pipewire.freewheel priority.driver = 19000 node.freewheel = true } }\n"
            "    { factory = adapter args = {\n"
            "        factory.name = support.null-audio-sink\n"
            "        node.name = \"" << sinkName << "\"\n"
            "        media.class = \"Audio/Sink\"\n"
            "        audio.position = [ FL FR ]\n"
            "        priority.driver = 30000\n"
            "        object.linger = true\n"
            "        adapter.auto-port-config = { mode = dsp monitor = true control = false position = preserve }\n"
            "    } }\n"
            "]\n";
}

std::map<std::string, std::string> PipeWireServer::clientEnvironment() const
{
    // PIPEWIRE_QUANTUM is period/rate, e.g. 128/48000 with the defaults. The ${LIB} in
    // LD_LIBRARY_PATH stays literal for the loader to expand.
    return { { "LD_LIBRARY_PATH", jackLibraryPath },
             { "PIPEWIRE_RUNTIME_DIR", runtimeFolder },
             { "PIPEWIRE_REMOTE", "pipewire-0" },
             { "PIPEWIRE_QUANTUM", std::to_string (period) + "/" + std::to_string (rate) },
             { "JACK_DEFAULT_SERVER", "pipewire-0" } };
}

std::string PipeWireServer::runTool (const std::vector<std::string>& command) const
{
    // Passes only the two variables that locate this server. A tool that fails or runs past 20 s
    // reads as empty output, which waitUntilReady treats as not ready yet.
    const auto result = runChild (command, { { "PIPEWIRE_RUNTIME_DIR", runtimeFolder }, { "PIPEWIRE_REMOTE", "pipewire-0" } },
                                  20.0);
    return result.succeeded() ? result.output : std::string();
}

// Ready once a client of its own can list the sink.
bool PipeWireServer::waitUntilReady() const
{
    // Polls every 100 ms for up to 30 s. Each round first asks waitpid, without blocking, whether
    // pipewire has already exited; if it has, waiting longer cannot help.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
            return false;
        const auto nodes = runTool ({ "pw-cli", "ls", "Node" });
        // A plain substring search: the sink counts as present once its name appears anywhere in
        // the node list.
        if (nodes.find (sinkName) != std::string::npos)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    return false;
}

void PipeWireServer::stop()
{
    if (pid > 0)
        stopChild (pid, 5.0);
    // Resetting pid makes a second call, such as the destructor's after an explicit stop(), do
    // nothing, and makes isRunning() false.
    pid = -1;
}
} // namespace zq::test
