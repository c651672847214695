#pragma once

namespace zq::test
{
// JACK keeps everything that names a server or a client in /dev/shm: its
// shared memory, its semaphores and the sockets of every client, these named
// after the client alone. Two test processes whose servers have clients of
// the same name (the framework's device, the scanner) collide there, so
// test processes that share the machine's /dev/shm take turns with JACK
// (see JackServer). A process that may make a mount namespace of its own
// mounts an empty /dev/shm there instead, which the programs it starts share
// and no other process sees, and its JACK tests need not wait for anyone.
class PrivateSharedMemoryFolder
{
public:
    // Called first thing in a test process, before any thread starts: enters
    // a private mount namespace with an empty /dev/shm when the process may
    // (root, a process with CAP_SYS_ADMIN, or a user where the system lets
    // users make user namespaces: then inside one of its own, as the same
    // user, without the capabilities that namespace would give). A test process started by
    // another (a death test's re-run) gets a folder of its own again, so it
    // never meets its parent's clients. Answers whether the process now has
    // its own /dev/shm.
    static bool enter();

    // Whether enter() gave this process its own /dev/shm.
    static bool isPrivate();
};
} // namespace zq::test
