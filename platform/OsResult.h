#pragma once

#include <cerrno>

namespace zq::platform
{
// The outcome of one operating-system request: whether it took effect and,
// when it did not, the error number (errno) the system gave.
struct OsResult
{
    bool ok = false;
    int error = 0;

    static OsResult success() noexcept { return { true, 0 }; }
    static OsResult failure (int errorNumber) noexcept { return { false, errorNumber }; }
};

// The error a stand-in reports for a facility this system does not have at
// all (multimedia class scheduling, power throttling, ...): "operation not
// supported", so a log line never claims an effect that did not happen.
constexpr int notSupportedError = ENOTSUP;
} // namespace zq::platform
