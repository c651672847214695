#include "services/RefusedFile.h"

#include <cerrno>
#include <cstring>

namespace zq
{
namespace
{
juce::File firstFreeAsideFile (const juce::File& file)
{
    auto aside = file.getSiblingFile (file.getFileName() + ".refused1");
    for (int n = 2; aside.exists(); ++n)
        aside = file.getSiblingFile (file.getFileName() + ".refused" + juce::String (n));
    return aside;
}
} // namespace

RefusedFile::Moved RefusedFile::moveAside (const juce::File& file)
{
    const auto aside = firstFreeAsideFile (file);
    if (file.moveFileTo (aside))
        return { aside, {} };
    // The move's own error: the framework's move ends in rename().
    return { {}, juce::String (std::strerror (errno)) };
}
} // namespace zq
