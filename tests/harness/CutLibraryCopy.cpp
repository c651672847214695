/*
 * Makes a truncated copy of the loaded zlib for tests. The constructor copies the last listed
 * module whose path holds "/libz.so" into TestHome, loadAndCut opens the copy and then cuts its
 * file to one page, and the destructor deletes it.
 */
#include "harness/CutLibraryCopy.h"

#include "harness/TestHome.h"
#include "platform/LoadedModules.h"
#include "platform/MemoryInfo.h"

#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <unistd.h>

namespace zq::test
{
CutLibraryCopy::CutLibraryCopy (const std::string& fileName)
{
    std::string source;
    // Later matches overwrite earlier ones. No match or a failed copy leaves copyPath empty, which
    // exists() reports.
    for (const auto& module : platform::LoadedModules::list())
        if (module.path.find ("/libz.so") != std::string::npos)
            source = module.path;
    if (source.empty())
        return;

    const auto copy = TestHome::path() + "/" + fileName;
    std::error_code error;
    std::filesystem::copy_file (source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (! error)
        copyPath = copy;
}

CutLibraryCopy::~CutLibraryCopy()
{
    if (exists())
    {
        std::error_code ignored;
        std::filesystem::remove (copyPath, ignored);
    }
}

std::string CutLibraryCopy::loadAndCut() const
{
    // The copy is opened before it is cut, so its mapping reaches past the end of the one-page
    // file.
    if (dlopen (copyPath.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        return std::string ("dlopen failed: ") + dlerror();
    if (truncate (copyPath.c_str(), (off_t) platform::MemoryInfo::pageBytes()) != 0)
        return "cannot cut the copy";
    return {};
}
} // namespace zq::test
