/*
 * Opens libjack at run time and fills a table of its function pointers, which get() builds once
 * per process and hands out, or hands out a test's table instead while a ScopedReplacement lives.
 * loadJackFrom opens the file and has lookUpAll look up each function in turn, stopping at the
 * first one missing. describeJackLoading turns the outcome into log text, which load() also
 * returns. get()'s table is a function-local static, so the pointer it returns stays valid until
 * the process ends.
 */
#include "platform/JackLibrary.h"

#include <atomic>

#include <dlfcn.h>

namespace zq::platform
{
namespace
{
template <typename Function>
bool lookUp (void* library, const char* name, Function& function)
{
    // dlsym's void* is cast to the field's own pointer type; a missing name leaves the field null
    // and returns false.
    function = reinterpret_cast<Function> (dlsym (library, name));
    return function != nullptr;
}

// The table get() returns instead of the loaded one; null while no ScopedReplacement lives.
std::atomic<const JackLibrary*> jackReplacementInUse { nullptr };

bool lookUpAll (void* library, JackLibrary& jack)
{
    // The && chain stops at the first missing name, so the loader's last error describes that one,
    // and the fields after it keep their earlier values.
    return lookUp (library, "jack_client_open", jack.client_open)
           && lookUp (library, "jack_client_close", jack.client_close)
           && lookUp (library, "jack_activate", jack.activate)
           && lookUp (library, "jack_get_buffer_size", jack.get_buffer_size)
           && lookUp (library, "jack_set_buffer_size", jack.set_buffer_size)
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

enum class JackLoadOutcome
{
    loaded,
    noLibrary,
    incomplete
};

struct JackLoading
{
    // Defaults to loaded, so `return {}` and `loading = {}` both mean success with an empty why.
    JackLoadOutcome outcome = JackLoadOutcome::loaded;
    // The dynamic loader's words.
    juce::String why;
};

JackLoading loadJackFrom (const char* file, JackLibrary& jack)
{
    // RTLD_LOCAL keeps libjack's symbols from resolving references in objects loaded later;
    // RTLD_LAZY binds its functions on their first call.
    void* library = dlopen (file, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return { JackLoadOutcome::noLibrary, juce::String::fromUTF8 (dlerror()) };

    // Never closed once complete: the server's threads run code of it until
    // the process ends.
    if (lookUpAll (library, jack))
        return {};
    // The lookup that failed was the last call into the loader: its error
    // names the function.
    JackLoading incomplete { JackLoadOutcome::incomplete, juce::String::fromUTF8 (dlerror()) };
    dlclose (library);
    // Clears every pointer, so the caller's table keeps none into the closed library.
    jack = {};
    return incomplete;
}

// Empty for loaded, which is what load()'s callers read as every function found.
juce::String describeJackLoading (const JackLoading& loading)
{
    switch (loading.outcome)
    {
        case JackLoadOutcome::noLibrary:
            return "no JACK library on this machine (" + loading.why + ")";
        case JackLoadOutcome::incomplete:
            return "the JACK library lacks a function the rack needs (" + loading.why + ")";
        case JackLoadOutcome::loaded:
            break;
    }
    return {};
}

// libjack writes its complaints to stderr by default; the program says what
// matters in its own log.
void quiet (const char*)
{
}
} // namespace

const JackLibrary* JackLibrary::get()
{
    // The lambda runs once per process, and its result is kept even when it is null, so a failed
    // load is neither retried nor logged again.
    static const JackLibrary* const loaded = [] () -> const JackLibrary* {
        static JackLibrary jack {};
        auto loading = loadJackFrom ("libjack.so.0", jack);
        // Only a missing libjack.so.0 falls back to libjack.so; an incomplete libjack.so.0 is not
        // tried under the other name. When the fallback fails too, the first file's message is
        // logged.
        if (loading.outcome == JackLoadOutcome::noLibrary && loadJackFrom ("libjack.so", jack).outcome == JackLoadOutcome::loaded)
            loading = {};
        if (loading.outcome != JackLoadOutcome::loaded)
        {
            juce::Logger::writeToLog ("[AUDIO] JACK: " + describeJackLoading (loading) + " - no JACK device is offered.");
            return nullptr;
        }
        // Made only after every lookup succeeded, so both pointers are set here.
        jack.set_error_function (quiet);
        jack.set_info_function (quiet);
        return &jack;
    }();
    // Checked after the static is built, so the first get() loads the real library even while a
    // test's replacement lives; the replacement is returned even when loading failed.
    if (const auto* replacement = jackReplacementInUse.load())
        return replacement;
    return loaded;
}

juce::String JackLibrary::load (const char* file, JackLibrary& jack)
{
    // Fills the caller's table; on success its library stays open, and get()'s table is not
    // touched.
    return describeJackLoading (loadJackFrom (file, jack));
}

JackLibrary::ScopedReplacement::ScopedReplacement (const JackLibrary& replacement)
    : previous (jackReplacementInUse.exchange (&replacement))
{
}

JackLibrary::ScopedReplacement::~ScopedReplacement()
{
    jackReplacementInUse.store (previous);
}
} // namespace zq::platform
