#pragma once

#include <string>

namespace zq::test
{
// A private copy of a shared library this process has loaded (zlib), for
// tests of code that reads every loaded module: the copy is loaded and then
// its file cut to one page, so that every later page of its mapping would
// raise SIGBUS when read. Do the loading and cutting in a child process: the
// broken library stays loaded there. The copy is removed with this object.
class CutLibraryCopy
{
public:
    explicit CutLibraryCopy (const std::string& fileName);
    ~CutLibraryCopy();

    // False when no zlib was loaded to copy (the test then skips).
    bool exists() const { return ! copyPath.empty(); }
    const std::string& path() const { return copyPath; }

    // Loads the copy and cuts its file short; an error text, empty on success.
    std::string loadAndCut() const;

private:
    std::string copyPath;

    CutLibraryCopy (const CutLibraryCopy&) = delete;
    CutLibraryCopy& operator= (const CutLibraryCopy&) = delete;
};
} // namespace zq::test
