#include "platform/JackLibrary.h"

#include <dlfcn.h>

namespace zq::platform
{
namespace
{
template <typename Function>
bool lookUp (void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function> (dlsym (library, name));
    return function != nullptr;
}

bool loadJack (JackLibrary& jack)
{
    void* library = dlopen ("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        library = dlopen ("libjack.so", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return false;

    // Never closed: the server's threads run code of it until the process ends.
    return lookUp (library, "jack_client_open", jack.client_open)
           && lookUp (library, "jack_client_close", jack.client_close)
           && lookUp (library, "jack_activate", jack.activate)
           && lookUp (library, "jack_get_buffer_size", jack.get_buffer_size)
           && lookUp (library, "jack_get_sample_rate", jack.get_sample_rate)
           && lookUp (library, "jack_last_frame_time", jack.last_frame_time)
           && lookUp (library, "jack_on_info_shutdown", jack.on_info_shutdown)
           && lookUp (library, "jack_set_process_callback", jack.set_process_callback)
           && lookUp (library, "jack_set_buffer_size_callback", jack.set_buffer_size_callback)
           && lookUp (library, "jack_set_xrun_callback", jack.set_xrun_callback)
           && lookUp (library, "jack_set_error_function", jack.set_error_function)
           && lookUp (library, "jack_set_info_function", jack.set_info_function)
           && lookUp (library, "jack_port_register", jack.port_register)
           && lookUp (library, "jack_port_get_buffer", jack.port_get_buffer)
           && lookUp (library, "jack_port_name", jack.port_name)
           && lookUp (library, "jack_port_short_name", jack.port_short_name)
           && lookUp (library, "jack_port_flags", jack.port_flags)
           && lookUp (library, "jack_port_by_name", jack.port_by_name)
           && lookUp (library, "jack_port_connected_to", jack.port_connected_to)
           && lookUp (library, "jack_port_get_latency_range", jack.port_get_latency_range)
           && lookUp (library, "jack_get_ports", jack.get_ports)
           && lookUp (library, "jack_connect", jack.connect)
           && lookUp (library, "jack_disconnect", jack.disconnect)
           && lookUp (library, "jack_free", jack.free);
}

// libjack writes its complaints to stderr by default; the program says what
// matters in its own log.
void quiet (const char*)
{
}
} // namespace

const JackLibrary* JackLibrary::get()
{
    static const JackLibrary* const loaded = [] () -> const JackLibrary* {
        static JackLibrary jack {};
        if (! loadJack (jack))
            return nullptr;
        jack.set_error_function (quiet);
        jack.set_info_function (quiet);
        return &jack;
    }();
    return loaded;
}
} // namespace zq::platform
