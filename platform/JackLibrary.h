#pragma once

#include <jack/jack.h>

#include <juce_core/juce_core.h>

namespace zq::platform
{
// libjack, opened at run time as the framework opens it: the program starts
// (and runs its dummy driver) on a machine without JACK installed. Every
// call the rack's JACK client and its device scan make goes through here.
//
// The functions are looked up once, on first use; get() is null when the
// library or one of them is missing, and the log says which (a machine
// without libjack and a libjack without a function the rack needs are told
// apart).
struct JackLibrary
{
    static const JackLibrary* get();

    // Looks every function up in the library file into jack: empty when all
    // are there, else what is missing (the library, or the first function
    // it lacks) in the dynamic loader's words.
    static juce::String load (const char* file, JackLibrary& jack);

    // For tests: get() gives replacement while this lives (functions of the
    // real library, some of them changed).
    class ScopedReplacement
    {
    public:
        explicit ScopedReplacement (const JackLibrary& replacement);
        ~ScopedReplacement();

    private:
        const JackLibrary* const previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedReplacement)
    };

    jack_client_t* (*client_open) (const char*, jack_options_t, jack_status_t*, ...);
    int (*client_close) (jack_client_t*);
    int (*activate) (jack_client_t*);
    jack_nframes_t (*get_buffer_size) (jack_client_t*);
    int (*set_buffer_size) (jack_client_t*, jack_nframes_t);
    jack_nframes_t (*get_sample_rate) (jack_client_t*);
    jack_nframes_t (*last_frame_time) (const jack_client_t*);
    void (*on_info_shutdown) (jack_client_t*, JackInfoShutdownCallback, void*);
    int (*set_process_callback) (jack_client_t*, JackProcessCallback, void*);
    int (*set_buffer_size_callback) (jack_client_t*, JackBufferSizeCallback, void*);
    int (*set_xrun_callback) (jack_client_t*, JackXRunCallback, void*);
    void (*set_error_function) (void (*) (const char*));
    void (*set_info_function) (void (*) (const char*));
    jack_port_t* (*port_register) (jack_client_t*, const char*, const char*, unsigned long, unsigned long);
    void* (*port_get_buffer) (jack_port_t*, jack_nframes_t);
    const char* (*port_name) (const jack_port_t*);
    const char* (*port_short_name) (const jack_port_t*);
    int (*port_flags) (const jack_port_t*);
    jack_port_t* (*port_by_name) (jack_client_t*, const char*);
    int (*port_connected_to) (const jack_port_t*, const char*);
    void (*port_get_latency_range) (jack_port_t*, jack_latency_callback_mode_t, jack_latency_range_t*);
    const char** (*get_ports) (jack_client_t*, const char*, const char*, unsigned long);
    int (*connect) (jack_client_t*, const char*, const char*);
    int (*disconnect) (jack_client_t*, const char*, const char*);
    void (*free) (void*);
};
} // namespace zq::platform
