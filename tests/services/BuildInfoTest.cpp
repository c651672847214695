// What reports say about the build: the build date written by the build
// system in the compiler's date form, and the version without an
// application object.

#include "services/BuildInfo.h"

#include <gtest/gtest.h>

#include <regex>

namespace zq
{
namespace
{
TEST (BuildInfo, BuildDateHasTheCompilersDateForm)
{
    const auto date = BuildInfo::buildDate().toStdString();
    EXPECT_TRUE (std::regex_match (date, std::regex ("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                     "( [1-9]|[12][0-9]|3[01]) 20[0-9][0-9]")))
        << date;
}

TEST (BuildInfo, VersionWithoutAnApplicationIsAQuestionMark)
{
    EXPECT_EQ (BuildInfo::applicationVersion(), "?");
}
} // namespace
} // namespace zq
