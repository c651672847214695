/*
 * A JACK client that copies each input port's block to the output port of the same index inside
 * the server's process callback. This gives a path through the graph that bypasses the rack.
 */
#include "harness/JackThroughClient.h"

#include "harness/JackServer.h"

#include <jack/jack.h>

#include <algorithm>
#include <stdexcept>

namespace zq::test
{
JackThroughClient::JackThroughClient (const std::string& serverName, int channels)
{
    jack_status_t status {};
    client = jack_client_open (uniqueClientName ("zqthrough").c_str(),
                               (jack_options_t) (JackServerName | JackNoStartServer), &status, serverName.c_str());
    if (client == nullptr)
        throw std::runtime_error ("cannot open a JACK client on " + serverName);

    // Ports are registered in pairs, so inputs[i] and outputs[i] always share an index and a name
    // number.
    for (int i = 0; i < channels; ++i)
    {
        inputs.push_back (jack_port_register (client, ("in_" + std::to_string (i + 1)).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        outputs.push_back (jack_port_register (client, ("out_" + std::to_string (i + 1)).c_str(),
                                               JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    }

    jack_set_process_callback (client, &JackThroughClient::processCallback, this);
    // A failed activation closes the client here, since the destructor does not run after a throw.
    if (jack_activate (client) != 0)
    {
        jack_client_close (client);
        throw std::runtime_error ("cannot activate the JACK through client");
    }
}

JackThroughClient::~JackThroughClient()
{
    // Deactivating first stops the callback before the client closes.
    jack_deactivate (client);
    jack_client_close (client);
}

std::string JackThroughClient::inputPort (int index) const { return jack_port_name (inputs.at ((size_t) index)); }
std::string JackThroughClient::outputPort (int index) const { return jack_port_name (outputs.at ((size_t) index)); }

int JackThroughClient::processCallback (unsigned int frames, void* self)
{
    auto& through = *static_cast<JackThroughClient*> (self);
    for (size_t i = 0; i < through.inputs.size(); ++i)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (through.inputs[i], frames));
        auto* out = static_cast<float*> (jack_port_get_buffer (through.outputs[i], frames));
        // Copies the whole block of frames samples for each pair; nothing is kept between cycles.
        std::copy (in, in + frames, out);
    }
    return 0;
}
} // namespace zq::test
