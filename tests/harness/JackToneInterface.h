#pragma once

#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace zq::test
{
// A libjack client that stands for a sound card's capture side, as alsa_in
// does: its output ports ("capture_1"..) are registered as physical, so the
// rack takes it for an interface whose inputs it can play, and each plays
// the same sine, never silent two samples in a row.
class JackToneInterface
{
public:
    // Throws when the server cannot be reached.
    JackToneInterface (const std::string& serverName, int channels, double frequency, float amplitude);
    ~JackToneInterface();

    std::string clientName() const;
    std::string outputPort (int index) const;

private:
    static int processCallback (unsigned int frames, void* self);

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outputs;
    std::vector<float> period;
    size_t position = 0;

    JackToneInterface (const JackToneInterface&) = delete;
    JackToneInterface& operator= (const JackToneInterface&) = delete;
};
} // namespace zq::test
