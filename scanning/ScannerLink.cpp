/*
 * Carries framed messages over one socket. The constructor sets a send time-out and starts a
 * reader thread. That thread reads each 8-byte header, checks the magic number and size, reads the
 * body and passes it to onMessage, and reports a loss at most once when the stream ends or goes
 * bad. send writes one whole frame at a time under writeMutex. close marks the link as closing so
 * that no loss is reported, wakes both sides with shutdown, joins the reader and closes the
 * descriptor only once no writer holds it.
 */
#include "scanning/ScannerLink.h"

#include "scanning/ScannerProtocol.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zq
{
namespace
{
// A peer that does not take a small message within this time is hung or gone.
constexpr int sendTimeoutSeconds = 10;

// Least significant byte first: 0x00000102 becomes 02 01 00 00.
void putLittleEndian32 (unsigned char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = (unsigned char) (value >> (8 * i));
}

// The inverse of putLittleEndian32: bytes 02 01 00 00 give 0x00000102.
std::uint32_t getLittleEndian32 (const unsigned char* in)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= (std::uint32_t) in[i] << (8 * i);
    return value;
}
} // namespace

ScannerLink::ScannerLink (int socketFd, MessageHandler messageHandler, LossHandler lossHandler)
    : fd (socketFd), onMessage (std::move (messageHandler)), onLoss (std::move (lossHandler))
{
    // With SO_SNDTIMEO a send blocked on a full socket fails after this time, so writeExactly
    // returns false instead of hanging.
    timeval timeout { sendTimeoutSeconds, 0 };
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));
    reader = std::thread ([this] { readLoop(); });
}

ScannerLink::~ScannerLink()
{
    close();
}

void ScannerLink::close()
{
    std::lock_guard<std::mutex> closeGuard (closeMutex);
    // Set before anything else, so that the reader's exchange at its end finds it true and reports
    // no loss.
    closing = true;
    if (! fdOpen)
        return;

    // Wakes the reader and any writer blocked on a full socket; the
    // descriptor itself stays valid until both have let go of it.
    shutdown (fd, SHUT_RDWR);

    if (reader.joinable())
    {
        if (reader.get_id() == std::this_thread::get_id())
            return; // a handler asked; the owner's close finishes the job
        reader.join();
    }

    // Waits for any send in flight, so the descriptor number is not freed and reused under a
    // writer.
    std::lock_guard<std::mutex> writeGuard (writeMutex);
    ::close (fd);
    fdOpen = false;
}

bool ScannerLink::isConnected() const
{
    return ! closing && ! lost;
}

bool ScannerLink::send (const juce::MemoryBlock& body)
{
    // An oversized body is refused before the lock, and the stream is left untouched.
    if (body.getSize() > ScannerProtocol::maxMessageBytes)
        return false;

    unsigned char header[8];
    putLittleEndian32 (header, ScannerProtocol::magicHeader);
    putLittleEndian32 (header + 4, (std::uint32_t) body.getSize());

    std::lock_guard<std::mutex> guard (writeMutex);
    if (! fdOpen || ! isConnected())
        return false;

    if (writeExactly (header, sizeof (header)) && writeExactly (body.getData(), body.getSize()))
        return true;

    // Half a frame may have gone out: the stream can no longer be trusted.
    shutdown (fd, SHUT_RDWR);
    return false;
}

bool ScannerLink::writeExactly (const void* source, size_t numBytes)
{
    auto* bytes = static_cast<const char*> (source);
    while (numBytes > 0)
    {
        // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE.
        const auto written = ::send (fd, bytes, numBytes, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        numBytes -= (size_t) written;
    }
    return true;
}

bool ScannerLink::readExactly (void* destination, size_t numBytes)
{
    auto* bytes = static_cast<char*> (destination);
    while (numBytes > 0)
    {
        const auto got = ::read (fd, bytes, numBytes);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is end of stream: the peer closed or crashed.
        if (got <= 0)
            return false;
        bytes += got;
        numBytes -= (size_t) got;
    }
    return true;
}

void ScannerLink::readLoop()
{
    for (;;)
    {
        unsigned char header[8];
        if (! readExactly (header, sizeof (header)))
            break;

        const auto magic = getLittleEndian32 (header);
        const auto size = getLittleEndian32 (header + 4);
        // A bad magic number or an oversized frame ends the loop and counts as a loss.
        if (magic != ScannerProtocol::magicHeader || size > ScannerProtocol::maxMessageBytes)
            break;

        // Empty frames are read but never delivered.
        if (size == 0)
            continue;

        juce::MemoryBlock body (size, false);
        if (! readExactly (body.getData(), size))
            break;

        // A body that arrives after close has begun is dropped.
        if (closing)
            break;

        onMessage (body);
    }

    if (! closing.exchange (true))
    {
        lost = true;
        onLoss();
    }
}
} // namespace zq
