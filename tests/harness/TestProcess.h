#pragma once

namespace zq::test
{
// Runs the tests GoogleTest was initialised with, in a private HOME (see
// TestHome), with scanner children started from the real program; a
// terminate is reported as the program reports it (onTerminate), on standard
// error. The body of every test binary's main.
int runTestsInPrivateHome();
} // namespace zq::test
