# Unity builds of our own targets.
#
# Most of what one of our sources costs to compile is the framework's
# headers, which every source reads whole. With unity builds a target's
# sources are compiled several to a translation unit, so the headers are read
# once per unit instead of once per file, and the inline code they bring is
# compiled once per unit too: the project builds in well under half the
# processor time, which is what a two-core machine with an empty compiler
# cache notices. ZQ_UNITY_BUILD=OFF compiles every source on its own.
#
# What it asks of the code: the sources of one unit share one anonymous
# namespace, so two sources of one target must not give a file-local helper
# the same name. The build fails at once where they do.

option(ZQ_UNITY_BUILD "Compile our own targets several sources to a translation unit" ON)
set(ZQ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit of a unity build")

# zq_unity(<target>...): builds the targets' sources in units when
# ZQ_UNITY_BUILD is on. Sources with compile options of their own (the ones
# that fault on purpose, say) stay on their own, as CMake does with them.
function(zq_unity)
    if(NOT ZQ_UNITY_BUILD)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY_BATCH_SIZE})
        # A class of a source that holds a member of the unit's anonymous
        # namespace looks to GCC like one of a header doing so.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        # Xlib defines plain words as macros (KeyPress, None, Bool, Status),
        # which break the framework's headers read after it in a unit, and a
        # source that asks the framework for its X headers must be the first
        # to read them: such sources, and those that read Xlib through a
        # header of ours, are compiled on their own.
        set(xlibPattern "^[ \t]*#[ \t]*(include[ \t]*[<\"]X11/|define[ \t]+JUCE_GUI_BASICS_INCLUDE_XHEADERS)")
        get_target_property(sources ${target} SOURCES)
        foreach(source IN LISTS sources)
            if(EXISTS "${source}")
                file(STRINGS "${source}" xlib LIMIT_COUNT 1 REGEX "${xlibPattern}")
                file(STRINGS "${source}" ownHeaders REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
                foreach(line IN LISTS ownHeaders)
                    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
                    if(NOT xlib AND EXISTS "${PROJECT_SOURCE_DIR}/${header}")
                        file(STRINGS "${PROJECT_SOURCE_DIR}/${header}" xlib LIMIT_COUNT 1 REGEX "${xlibPattern}")
                    endif()
                endforeach()
                if(xlib)
                    set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
                endif()
            endif()
        endforeach()
    endforeach()
endfunction()
