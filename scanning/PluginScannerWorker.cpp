/*
 * Runs the child side of a scan: it takes the link descriptor named on its command line, after
 * checking that the descriptor is a Unix stream socket whose peer is the parent process. Messages
 * arrive on the link's thread; quit is handled there, and every other message is queued and
 * handled on the message thread through an async update. Each request either lists a file's
 * plug-in types or probes one type by creating it and running one silent block, and then sends
 * exactly one reply. Quit or a lost link calls the handler given at construction, or stops the
 * dispatch loop when there is none.
 */
#include "scanning/PluginScannerWorker.h"

#include "scanning/PluginScanReply.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/ScannerLink.h"
#include "scanning/ScannerProtocol.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq
{
namespace
{
// The sample rate and block size used both to create the probed instance and to run its one block.
constexpr double probeSampleRate = 48000.0;
constexpr int probeBlockSize = 256;

bool isControlMessage (const juce::MemoryBlock& message, const char* control)
{
    return message.getSize() == ScannerProtocol::controlMessageSize
           && message.matches (control, ScannerProtocol::controlMessageSize);
}

// "fd<number>" names an inherited descriptor; anything else names nothing.
int descriptorFromLinkName (const juce::String& name)
{
    // Example: "fd12" gives 12 when 12 is at least childLinkDescriptor, while "fd", "fd1a" and
    // names with more than six digits give -1.
    if (! name.startsWith (ScannerProtocol::linkNamePrefix))
        return -1;
    const auto digits = name.substring ((int) std::strlen (ScannerProtocol::linkNamePrefix));
    // Six digits at most keeps getIntValue well inside int range.
    if (digits.isEmpty() || digits.length() > 6 || ! digits.containsOnly ("0123456789"))
        return -1;
    const int fd = digits.getIntValue();
    // Descriptors below childLinkDescriptor are never accepted as the link.
    return fd >= ScannerProtocol::childLinkDescriptor ? fd : -1;
}

// Only a connected local stream socket whose other end belongs to our parent
// is a link from the host.
bool isLinkFromParent (int fd)
{
    struct stat info {};
    if (fstat (fd, &info) != 0 || ! S_ISSOCK (info.st_mode))
        return false;

    int type = 0, domain = 0;
    socklen_t size = sizeof (int);
    if (getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof (int);
    if (getsockopt (fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
        return false;

    // SO_PEERCRED reports the process at the socket's other end; only the parent's pid is
    // accepted.
    ucred peer {};
    socklen_t peerSize = sizeof (peer);
    return getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0
           && peer.pid == getppid();
}
} // namespace

PluginScannerWorker::PluginScannerWorker (std::function<void()> onConnectionLost)
    : lossHandler (std::move (onConnectionLost))
{
    // VST3 is the only format registered, so findFormat matches no other name.
    formatManager.addFormat (new juce::VST3PluginFormat());
}

PluginScannerWorker::~PluginScannerWorker()
{
    // Cancelled first, so no queued request is handled once destruction has begun.
    cancelPendingUpdate();
    link.reset(); // no request arrives from here on; the formats and the
                  // queue go with the members
}

bool PluginScannerWorker::initialiseFromCommandLine (const juce::String& commandLine)
{
    if (! commandLine.contains (ScannerProtocol::commandLinePrefix))
        return false;

    // Takes the text after the first prefix up to the next space, e.g. "fd7" from "... <prefix>fd7
    // --x".
    const auto linkName = commandLine.fromFirstOccurrenceOf (ScannerProtocol::commandLinePrefix, false, false)
                              .upToFirstOccurrenceOf (" ", false, false)
                              .trim();
    const int fd = descriptorFromLinkName (linkName);
    if (fd < 0 || ! isLinkFromParent (fd))
        return false;

    // Processes a plug-in starts must not inherit the link.
    fcntl (fd, F_SETFD, FD_CLOEXEC);

    link = std::make_unique<ScannerLink> (fd,
                                          [this] (const juce::MemoryBlock& m) { handleMessageFromCoordinator (m); },
                                          [this] { handleConnectionLost(); });
    return true;
}

void PluginScannerWorker::announceReady()
{
    // The coordinator's waitUntilReady waits for exactly this control message.
    send ({ ScannerProtocol::readyMessage, ScannerProtocol::controlMessageSize });
}

void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    if (message.isEmpty())
        return;

    // Quit is handled at once on the link's thread, the same way as a lost link, rather than being
    // queued behind pending requests.
    if (isControlMessage (message, ScannerProtocol::quitMessage))
    {
        handleConnectionLost();
        return;
    }

    {
        // The link's thread pushes and the message thread pops, so both go through queueLock.
        std::lock_guard<std::mutex> guard (queueLock);
        pending.push_back (message);
    }
    triggerAsyncUpdate();
}

void PluginScannerWorker::handleConnectionLost()
{
    if (lossHandler)
        lossHandler();
    else if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        mm->stopDispatchLoop();
}

void PluginScannerWorker::handleAsyncUpdate()
{
    for (;;)
    {
        juce::MemoryBlock request;
        {
            std::lock_guard<std::mutex> guard (queueLock);
            if (pending.empty())
                return;
            // The request is copied, handled without the lock and popped only afterwards, so
            // requests arriving meanwhile queue behind it.
            request = pending.front();
        }

        auto processed = processRequest (request);
        // Probes send their own reply; any other request is answered here with a LIST, which is
        // empty when no types were found.
        if (! processed.answered)
            sendScanReply (processed.types);

        std::lock_guard<std::mutex> guard (queueLock);
        pending.pop_front();
    }
}

PluginScannerWorker::Processed PluginScannerWorker::processRequest (const juce::MemoryBlock& message)
{
    Processed result;
    const auto request = PluginScanRequest::fromMessage (message);
    auto* format = findFormat (request.formatName);
    if (format == nullptr)
        return result;

    if (request.isProbe())
    {
        probeFile (*format, request.fileOrIdentifier);
        result.answered = true;
        return result;
    }

    juce::PluginDescription description;
    description.fileOrIdentifier = request.fileOrIdentifier;
    // When neither condition holds, nothing is scanned and the reply lists no types.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread()
        || format->requiresUnblockedMessageThreadDuringCreation (description))
        scanFile (*format, request.fileOrIdentifier, result.types);
    return result;
}

juce::AudioPluginFormat* PluginScannerWorker::findFormat (const juce::String& name) const
{
    for (auto* format : formatManager.getFormats())
        if (format->getName() == name)
            return format;
    return nullptr;
}

void PluginScannerWorker::scanFile (juce::AudioPluginFormat& format, const juce::String& file,
                                    juce::OwnedArray<juce::PluginDescription>& results)
{
    // A plug-in that throws while it is described found nothing; the reply
    // still goes out.
    try
    {
        format.findAllTypesForFile (results, file);
    }
    catch (...)
    {
        // Partial results are dropped, so a plug-in that throws yields an empty LIST.
        results.clear();
    }
}

void PluginScannerWorker::probeFile (juce::AudioPluginFormat& format, const juce::String& file)
{
    bool replied = false;
    // Sends at most one reply per probe, even if an exception follows a reply that was already
    // sent.
    auto reply = [&] (bool ok, const juce::String& error)
    {
        if (! replied)
            sendProbeReply (ok, error);
        replied = true;
    };

    try
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, file);
        if (found.isEmpty())
            return reply (false, "no descriptions");

        // Prefers the first type that is not an instrument, and otherwise takes the first type
        // found.
        const juce::PluginDescription* chosen = found.getFirst();
        for (auto* type : found)
            if (! type->isInstrument)
            {
                chosen = type;
                break;
            }

        juce::String error;
        auto instance = format.createInstanceFromDescription (*chosen, probeSampleRate, probeBlockSize, error);
        if (instance == nullptr)
            return reply (false, error.isNotEmpty() ? error : juce::String ("createInstance returned null"));

        runOneBlock (*instance, *chosen);
        // The success reply goes out before the instance is destroyed; if destroying it throws,
        // the catch sends nothing more.
        reply (true, {});
        instance.reset();
    }
    catch (const std::exception& e)
    {
        reply (false, juce::String ("exception: ") + e.what());
    }
    catch (...)
    {
        reply (false, "unknown exception");
    }
}

int PluginScannerWorker::runOneBlock (juce::AudioPluginInstance& instance, const juce::PluginDescription& description)
{
    instance.enableAllBuses();
    // Capped at two, e.g. a description with 6 inputs and 8 outputs is set up as 2 and 2.
    instance.setPlayConfigDetails (juce::jmin (description.numInputChannels, 2),
                                   juce::jmin (description.numOutputChannels, 2),
                                   probeSampleRate, probeBlockSize);
    instance.prepareToPlay (probeSampleRate, probeBlockSize);

    // Sized from what the instance has after its set-up, not from the
    // description: a plug-in that keeps a wider input than its output would
    // otherwise be handed missing channels.
    const int channels = juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, probeBlockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    instance.processBlock (buffer, midi);
    instance.releaseResources();
    return channels;
}

void PluginScannerWorker::sendScanReply (const juce::OwnedArray<juce::PluginDescription>& types)
{
    send (PluginScanReply::makeList (types));
}

void PluginScannerWorker::sendProbeReply (bool ok, const juce::String& errorText)
{
    send (PluginScanReply::makeProbe (ok, errorText));
}

void PluginScannerWorker::send (const juce::MemoryBlock& message)
{
    // Without a link the reply is dropped.
    if (link != nullptr)
        link->send (message);
}
} // namespace zq
