#pragma once

#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace zq::test
{
// The plainest libjack client there is: each input port's block goes out of
// the output port of the same index, unchanged, from the server's real-time
// thread. Beside the rack, in the same graph, it is the path a signal takes
// without the rack: what it loses, the server lost.
class JackThroughClient
{
public:
    // Opens a client on the named server with ports "in_1".. and "out_1"..;
    // throws when the server cannot be reached.
    JackThroughClient (const std::string& serverName, int channels);
    ~JackThroughClient();

    std::string inputPort (int index) const;
    std::string outputPort (int index) const;

private:
    static int processCallback (unsigned int frames, void* self);

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> inputs, outputs;

    JackThroughClient (const JackThroughClient&) = delete;
    JackThroughClient& operator= (const JackThroughClient&) = delete;
};
} // namespace zq::test
