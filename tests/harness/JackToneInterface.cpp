/*
 * Stands in for a capture interface: a JACK client whose physical output ports all play one
 * looping sine period. The period is built once in the constructor and walked by the process
 * callback with a single shared position.
 */
#include "harness/JackToneInterface.h"

#include "harness/JackServer.h"

#include <jack/jack.h>

#include <cmath>
#include <stdexcept>

namespace zq::test
{
JackToneInterface::JackToneInterface (const std::string& serverName, int channels, double frequency, float amplitude)
{
    jack_status_t status {};
    client = jack_client_open (uniqueClientName ("zqtone").c_str(),
                               (jack_options_t) (JackServerName | JackNoStartServer), &status, serverName.c_str());
    if (client == nullptr)
        throw std::runtime_error ("cannot open a JACK client on " + serverName);

    // A whole number of periods in one loop, so the loop has no seam.
    const auto rate = (double) jack_get_sample_rate (client);
    // The loop is one period rounded to whole samples, so the tone sounds at the rate divided by
    // the length: 440 Hz at 48000 Hz gives 109 samples and about 440.4 Hz.
    const auto length = (size_t) std::lround (rate / frequency);
    for (size_t i = 0; i < length; ++i)
        period.push_back (amplitude * (float) std::sin (2.0 * M_PI * ((double) i + 0.5) / (double) length));

    for (int i = 0; i < channels; ++i)
        outputs.push_back (jack_port_register (client, ("capture_" + std::to_string (i + 1)).c_str(),
                                               JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0));

    jack_set_process_callback (client, &JackToneInterface::processCallback, this);
    if (jack_activate (client) != 0)
    {
        jack_client_close (client);
        throw std::runtime_error ("cannot activate the JACK tone interface");
    }
}

JackToneInterface::~JackToneInterface()
{
    jack_deactivate (client);
    jack_client_close (client);
}

std::string JackToneInterface::clientName() const { return jack_get_client_name (client); }
std::string JackToneInterface::outputPort (int index) const { return jack_port_name (outputs.at ((size_t) index)); }

int JackToneInterface::processCallback (unsigned int frames, void* self)
{
    auto& tone = *static_cast<JackToneInterface*> (self);
    const auto start = tone.position;
    for (auto* port : tone.outputs)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (port, frames));
        // Each port starts from the same position, so every channel plays the same samples in
        // phase. The position left after the last port carries into the next block.
        tone.position = start;
        for (unsigned int n = 0; n < frames; ++n)
        {
            out[n] = tone.period[tone.position];
            tone.position = (tone.position + 1) % tone.period.size();
        }
    }
    return 0;
}
} // namespace zq::test
