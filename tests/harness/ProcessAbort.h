#pragma once

namespace zq::test
{
// Ends this process by SIGABRT, whatever the code under test made of that
// signal (a crash hook, a blocked mask), and leaves no core file: for a
// harness deadline that passed, once it has said what hung. Only
// async-signal-safe calls, so a signal handler may call it too.
[[noreturn]] void abortThisProcess();
} // namespace zq::test
