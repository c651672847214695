// A libjack that has only the first few of the functions the rack's client
// looks up: a test loads it to see the loader name the first one missing.
// Nothing here is ever called.

extern "C" {
void* jack_client_open()
{
    return nullptr;
}

int jack_client_close()
{
    return 0;
}

int jack_activate()
{
    return 0;
}
}
