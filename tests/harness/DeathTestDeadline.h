#pragma once

namespace zq::test
{
// A death test's parent waits for its child without a time limit: a child
// that hangs (a faulty plug-in, a lock its fault left held) would hold the
// test until CTest kills it without a word. Every death test of these
// binaries runs its child as a fresh run of the test binary ("threadsafe"
// style, the default set here), and that run, told by its command line that
// it is a death-test child, gives itself a deadline: when it passes, the
// child writes which death test hung (its test and its place in the source)
// and where its main thread stands, and ends by SIGABRT, which fails the
// death test with that text.
class DeathTestDeadline
{
public:
    // Makes "threadsafe" the death-test style, and arms the deadline when
    // this process is a death test's child. Called once, before the tests
    // run.
    static void applyToThisProcess();

    // The deadline in seconds: ZQ_DEATH_TEST_DEADLINE_SECONDS when set (a
    // harness test shortens it), else the build's figure.
    static double seconds();
};
} // namespace zq::test
