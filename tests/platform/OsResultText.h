#pragma once

#include "platform/OsResult.h"

#include <string>

namespace zq::platform
{
// An outcome as a failed expectation shows it.
inline std::string describe (const OsResult& result)
{
    return "ok=" + std::to_string (result.ok) + " error=" + std::to_string (result.error);
}
} // namespace zq::platform
