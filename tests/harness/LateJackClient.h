#pragma once

#include <string>

typedef struct _jack_client jack_client_t;

namespace zq::test
{
// A client that holds every cycle longer than a period, as clients do on a
// loaded machine. The server takes a new connection into the graph it runs
// only at the start of a cycle after every client finished the last one, so
// while this client is active a connection runs a held cycle or more after
// it was made. A device that opens meanwhile reads its connections back
// before they run.
class LateJackClient
{
public:
    // Holds every cycle for this long. Throws when the server cannot be
    // reached.
    explicit LateJackClient (const std::string& serverName, int millisecondsPerCycle = 20);
    ~LateJackClient();

private:
    static int holdCycle (unsigned int frames, void* self);

    jack_client_t* client = nullptr;
    const int holdMilliseconds;

    LateJackClient (const LateJackClient&) = delete;
    LateJackClient& operator= (const LateJackClient&) = delete;
};
} // namespace zq::test
