#pragma once

#include <cstddef>
#include <cstdint>

namespace zq
{
// Fixed facts of the link between the host and its scanner child processes.
// The child is the same executable, started with
//     --ZQCorvanePluginScanner:<link name>
// on its command line; requests and replies travel as framed messages over a
// private socket pair that the child inherits (see ScannerLink).
namespace ScannerProtocol
{
// The unique id from which the command-line token is made.
inline constexpr const char* uniqueId = "ZQCorvanePluginScanner";

// "--" + uniqueId + ":", the start of the one command-line argument the
// child mode takes.
inline constexpr const char* commandLinePrefix = "--ZQCorvanePluginScanner:";

// The link name names the inherited descriptor: "fd" followed by its number.
inline constexpr const char* linkNamePrefix = "fd";
inline constexpr int childLinkDescriptor = 3;

// Frame header of every message: this magic number, then the body size, both
// 32-bit little-endian, then the body.
inline constexpr std::uint32_t magicHeader = 0x712baf04;

// Bodies larger than this are not a scanner message: the link is dropped.
inline constexpr std::uint32_t maxMessageBytes = 64u * 1024u * 1024u;

// Control messages, eight bytes each, never confused with a request (which
// starts with a format name followed by a NUL) or a reply (XML text).
inline constexpr std::size_t controlMessageSize = 8;
inline constexpr const char* quitMessage = "__ipc_k_";  // host -> child: end now
inline constexpr const char* readyMessage = "__zq_up_"; // child -> host: listening

// Request modes.
inline constexpr const char* scanMode = "SCAN";
inline constexpr const char* probeMode = "PROBE";
} // namespace ScannerProtocol
} // namespace zq
