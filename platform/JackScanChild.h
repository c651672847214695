#pragma once

#include "platform/JackClient.h"

namespace zq::platform
{
// The search for the server's interfaces, made in a short-lived process of
// its own: the same executable, started with the token below, lists them
// (JackClient::listInterfaces) on its standard output and ends.
//
// A scan opens and closes a client of its own, against a server that may be
// gone, starting or stopped. libjack's open and close then set up and tear
// down clients and the library's process-wide state, joining their threads
// (a new open first closes every client whose server died), under one lock
// that every later jack_client_open of the process takes too; a join that
// never returns (seen: a scan's open stuck in pthread_join while the server
// restarted) keeps that lock for good. In the rack's own process such a scan
// would leave it without JACK until it is restarted; in a child it is ended
// at its deadline, and the rack's process enters libjack only for its own
// client, once a scan has found the server.
class JackScanChild
{
public:
    // How long a scan may take before its child is ended and nothing is
    // listed: far beyond the few milliseconds a scan takes, even on a loaded
    // machine, so that only a scan stuck inside libjack or its server meets it.
    static constexpr int deadlineMs = 10000;

    // Started in the child's place by every main() of a program that opens
    // JACK devices, first of all (before it changes its namespaces or
    // starts a thread): whether this process is a scan child.
    static bool isCommandLine (int argc, char* const* argv) noexcept;
    // The child's work: lists the interfaces on standard output. The exit code.
    static int run();

    // Starts a child and reads what it lists; nothing when it failed to
    // start or did not end within timeoutMs (it is then ended). Says so in
    // the log. Waits for the child: on the device call thread.
    static JackClient::Interfaces listInterfaces (int timeoutMs = deadlineMs);
};
} // namespace zq::platform
