#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zq
{
// A framed message link over one connected stream socket: the host's end or
// the scanner child's end of the socket pair that joins them. Each message is
// a magic number and a 32-bit size, then the body (the framework's
// inter-process framing). A reader thread delivers messages in arrival order
// and reports the loss of the peer once, after every message the peer sent
// before it went away; a crashed peer is seen at once, as the socket closes.
class ScannerLink
{
public:
    using MessageHandler = std::function<void (const juce::MemoryBlock&)>;
    using LossHandler = std::function<void()>;

    // Takes ownership of the socket. Both handlers run on the reader thread;
    // neither may destroy or close this link.
    ScannerLink (int socketFd, MessageHandler onMessage, LossHandler onLoss);

    // Closes the link without reporting a loss.
    ~ScannerLink();

    // Sends one framed message. False when the link is closed or lost, or the
    // peer did not take the message within the send time-out.
    bool send (const juce::MemoryBlock& body);

    // Stops the reader and closes the socket; no loss is reported.
    void close();

    bool isConnected() const;

private:
    void readLoop();
    bool readExactly (void* destination, size_t numBytes);
    bool writeExactly (const void* source, size_t numBytes);

    const int fd;
    MessageHandler onMessage;
    LossHandler onLoss;
    std::mutex closeMutex;
    std::mutex writeMutex; // one frame at a time; guards fdOpen with closeMutex
    bool fdOpen = true;
    std::atomic<bool> closing { false };
    std::atomic<bool> lost { false };
    std::thread reader;

    ScannerLink (const ScannerLink&) = delete;
    ScannerLink& operator= (const ScannerLink&) = delete;
};
} // namespace zq
