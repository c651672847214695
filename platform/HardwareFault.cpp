#include "platform/HardwareFault.h"

namespace zq
{
const char* HardwareFault::what() const noexcept
{
    // Callers that need a text per code map `code` themselves; a fixed text
    // keeps this exception free of allocation.
    return "hardware fault";
}
} // namespace zq
