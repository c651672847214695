# AddressSanitizer with UndefinedBehaviorSanitizer on our own code.
#
# With ZQ_SANITIZE on, every target of ours (the core and UI libraries, the
# program, the harness, the test tools and the test binaries) is compiled
# and linked with both sanitizers; JUCE's static libraries and the VST3 test
# plug-ins stay as the normal build makes them. Instrumenting only the
# program's side is a valid ASan set-up (uninstrumented code simply goes
# unchecked), it keeps the instrumented build to our few hundred sources,
# and it lets ccache reuse JUCE's objects from the normal build, so the
# sanitizer run fits a two-core CI machine. A plug-in that misbehaves is
# not our defect to find anyway.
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

# Code that faults on purpose (the fault-trap, guard and crash-probe tests)
# must reach the processor's fault: UBSan would stop the process first.
set(ZQ_DELIBERATE_FAULT_FLAGS -fno-sanitize=null,integer-divide-by-zero)

# zq_sanitize(<target>...): instruments the targets when ZQ_SANITIZE is on.
function(zq_sanitize)
    if(NOT ZQ_SANITIZE)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE ${ZQ_SANITIZER_COMPILE_FLAGS})
        # Public, so that whatever links one of our static libraries also
        # links the sanitizers' run-time.
        target_link_options(${target} PUBLIC ${ZQ_SANITIZER_LINK_FLAGS})
        # CTest starts test binaries through the runner, which sets the
        # sanitizers' options and collects every process's report.
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            set_target_properties(${target} PROPERTIES
                CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/tools/run-sanitized.sh)
        endif()
    endforeach()
endfunction()

# zq_sanitize_deliberate_faults(<source>...): lets these sources fault. Call
# it in the directory whose targets compile them.
function(zq_sanitize_deliberate_faults)
    if(NOT ZQ_SANITIZE)
        return()
    endif()
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${ZQ_DELIBERATE_FAULT_FLAGS}")
endfunction()
