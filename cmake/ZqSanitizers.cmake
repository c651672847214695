# AddressSanitizer with UndefinedBehaviorSanitizer on our own code.
#
# With ZQ_SANITIZE on, the code under test (our layers' libraries and the
# program) is compiled and linked with both sanitizers; the test code (the
# harnesses, the test binaries and their tools) is compiled exactly as in the
# normal tree and only linked with the sanitizers' run-time, and JUCE's
# static libraries and the VST3 test plug-ins stay as the normal build makes
# them. Mixing instrumented and uninstrumented code is a valid ASan set-up
# (uninstrumented code simply goes unchecked, while every allocation is the
# run-time's), and since everything but our layers compiles alike in both
# trees the compiler cache hands the sanitized tree the normal tree's
# objects: on a two-core machine with an empty cache the sanitized tree
# compiles our few dozen library units and little else. A plug-in that
# misbehaves is not our defect to find anyway.
#
# ThreadSanitizer cannot share a process with AddressSanitizer: the
# thread-sanitised worker-pool test (ZQ_THREAD_SANITIZER) is not built in
# such a tree, nor is the allocation-counting test, which replaces the C
# allocator that AddressSanitizer needs for itself.

option(ZQ_SANITIZE "Build our own sources with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(ZQ_SANITIZER_COMPILE_FLAGS
    -fsanitize=address,undefined
    -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined
    -O1 -g
    # GCC 12 at -O1 with the sanitizers warns falsely inside <regex> and
    # <functional>; our warnings are errors.
    -Wno-maybe-uninitialized)
set(ZQ_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)

# zq_sanitize(<target>...): instruments the targets when ZQ_SANITIZE is on:
# our layers and the program. Test code takes zq_sanitize_runtime.
function(zq_sanitize)
    if(NOT ZQ_SANITIZE)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE ${ZQ_SANITIZER_COMPILE_FLAGS})
        # Public, so that whatever links one of our static libraries also
        # links the sanitizers' run-time.
        target_link_options(${target} PUBLIC ${ZQ_SANITIZER_LINK_FLAGS})
    endforeach()
    zq_sanitize_runtime(${ARGN})
endfunction()

# zq_sanitize_runtime(<target>...): links the targets with the sanitizers'
# run-time when ZQ_SANITIZE is on, and has CTest start their executables
# through the runner, which sets the sanitizers' options and collects every
# process's report. Test code takes only this: it compiles as in the normal
# tree.
function(zq_sanitize_runtime)
    if(NOT ZQ_SANITIZE)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        target_link_options(${target} PRIVATE ${ZQ_SANITIZER_LINK_FLAGS})
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            set_target_properties(${target} PROPERTIES
                CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/tools/run-sanitized.sh)
        endif()
    endforeach()
endfunction()
