# Writes the date of the build into a small source file, in the form
# "Mmm dd yyyy" (English month, day right-aligned in two places), at every
# build. The file is rewritten only when the date changed, so a build on the
# same day recompiles nothing; a compiler cache never serves an old date,
# because the date is part of the source it hashes.
#
# cmake -DZQ_BUILD_DATE_TEMPLATE=<in> -DZQ_BUILD_DATE_OUTPUT=<out> -P WriteBuildDate.cmake

string(TIMESTAMP ZQ_BUILD_YEAR "%Y")
string(TIMESTAMP ZQ_BUILD_MONTH_NUMBER "%m")
string(TIMESTAMP ZQ_BUILD_DAY "%d")

# Month names from the number: strftime's %b would follow the locale.
set(ZQ_MONTH_NAMES Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR ZQ_MONTH_INDEX "${ZQ_BUILD_MONTH_NUMBER} - 1")
list(GET ZQ_MONTH_NAMES ${ZQ_MONTH_INDEX} ZQ_BUILD_MONTH)

string(REGEX REPLACE "^0" " " ZQ_BUILD_DAY "${ZQ_BUILD_DAY}")
set(ZQ_BUILD_DATE "${ZQ_BUILD_MONTH} ${ZQ_BUILD_DAY} ${ZQ_BUILD_YEAR}")

configure_file(${ZQ_BUILD_DATE_TEMPLATE} ${ZQ_BUILD_DATE_OUTPUT} @ONLY)
