/*
 * Opens a JACK client whose process callback sleeps for a set number of milliseconds, holding
 * every cycle past its period while the client is active.
 */
#include "harness/LateJackClient.h"

#include "harness/JackServer.h"

#include <jack/jack.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zq::test
{
LateJackClient::LateJackClient (const std::string& serverName, int millisecondsPerCycle)
    : holdMilliseconds (millisecondsPerCycle)
{
    jack_status_t status {};
    client = jack_client_open (uniqueClientName ("zqlate").c_str(), (jack_options_t) (JackServerName | JackNoStartServer),
                               &status, serverName.c_str());
    if (client == nullptr)
        throw std::runtime_error ("cannot open a JACK client on " + serverName);
    jack_set_process_callback (client, holdCycle, this);
    jack_activate (client);
}

int LateJackClient::holdCycle (jack_nframes_t, void* self)
{
    // The default of 20 ms outlasts a 128-frame period at 48000 Hz, which is about 2.7 ms.
    std::this_thread::sleep_for (std::chrono::milliseconds (static_cast<LateJackClient*> (self)->holdMilliseconds));
    return 0;
}

LateJackClient::~LateJackClient()
{
    jack_deactivate (client);
    jack_client_close (client);
}
} // namespace zq::test
