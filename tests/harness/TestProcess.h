#pragma once

namespace zq::test
{
// Runs the tests GoogleTest was initialised with, in a private HOME (see
// TestHome), with scanner children started from the real program. The body
// of every test binary's main.
int runTestsInPrivateHome();
} // namespace zq::test
