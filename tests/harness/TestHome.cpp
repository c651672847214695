#include "harness/TestHome.h"

#include "scanning/PluginScanManager.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace zq::test
{
namespace
{
std::string homePath;
pid_t creator = 0;

// A test process that ends by exit() (a death test's child, which runs
// this binary again with a home of its own) never reaches the destructor.
// Only the process that made the folder removes it: a forked child shares
// its parent's home and leaves it alone.
void removeHome()
{
    if (std::getenv ("ZQ_KEEP_TEST_HOME") == nullptr && ! homePath.empty() && getpid() == creator)
    {
        std::error_code ignored;
        std::filesystem::remove_all (homePath, ignored);
    }
}

constexpr const char* enclosingHomeVariable = "ZQ_ENCLOSING_TEST_HOME";

// A test process started by another one (a death test's child, a test run
// again as a copy) often ends by a signal or by _exit, or gives up the
// rights it made its home with, and so cannot remove that home. It makes it
// inside the home of the process that started it, which removes both.
std::filesystem::path folderForNewHome()
{
    std::error_code ignored;
    if (const char* enclosing = std::getenv (enclosingHomeVariable);
        enclosing != nullptr && std::filesystem::is_directory (enclosing, ignored))
        return enclosing;
    return std::filesystem::temp_directory_path();
}
} // namespace

TestHome::TestHome()
{
    std::string pattern = (folderForNewHome() / "zq-test-home-XXXXXX").string();
    if (mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot create a temporary home folder");

    homePath = pattern;
    creator = getpid();
    setenv (enclosingHomeVariable, homePath.c_str(), 1);
    std::atexit (removeHome);
    const std::filesystem::path home (homePath);
    for (const char* sub : { ".config", ".local/share", ".cache", "Desktop" })
        std::filesystem::create_directories (home / sub);

    setenv ("HOME", homePath.c_str(), 1);
    setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv ("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv ("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    unsetenv ("XDG_CONFIG_DIRS");
    std::filesystem::create_directories (systemPluginFolder());
    setenv (PluginScanManager::systemFoldersVariable, systemPluginFolder().c_str(), 1);
    unsetenv ("JACK_DEFAULT_SERVER");
}

TestHome::~TestHome()
{
    removeHome();
}

void TestHome::removeBeforeQuickExit()
{
    removeHome();
}

const std::string& TestHome::path()
{
    return homePath;
}

std::string TestHome::systemPluginFolder()
{
    return homePath + "/system-vst3";
}
} // namespace zq::test
