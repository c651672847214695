# zq_add_test_plugin(<target> NAME <product name> CODE <4 chars> KIND <kind>
#                    [SYNTH] [MIDI_INPUT])
# Builds one VST3 bundle of the test kit from tests/plugins/TestPlugin.cpp;
# KIND selects the behaviour at compile time, so each bundle has a stable
# name, manufacturer and identifier of its own.
function(zq_add_test_plugin target)
    cmake_parse_arguments(ARG "SYNTH;MIDI_INPUT" "NAME;CODE;KIND" "" ${ARGN})
    set(is_synth FALSE)
    set(needs_midi FALSE)
    if(ARG_SYNTH)
        set(is_synth TRUE)
        set(needs_midi TRUE)
    endif()
    if(ARG_MIDI_INPUT)
        set(needs_midi TRUE)
    endif()

    juce_add_plugin(${target}
        PRODUCT_NAME "${ARG_NAME}"
        COMPANY_NAME "ZQ Test Kit"
        PLUGIN_MANUFACTURER_CODE Zqtk
        PLUGIN_CODE ${ARG_CODE}
        FORMATS VST3
        IS_SYNTH ${is_synth}
        NEEDS_MIDI_INPUT ${needs_midi}
        EDITOR_WANTS_KEYBOARD_FOCUS FALSE
        COPY_PLUGIN_AFTER_BUILD TRUE
        VST3_COPY_DIR "${ZQ_TEST_VST3_DIR}")

    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/plugins/TestPlugin.cpp)
    target_compile_definitions(${target} PUBLIC
        ZQ_TEST_PLUGIN_KIND_${ARG_KIND}=1
        ZQ_TEST_PLUGIN_NAME="${ARG_NAME}")
    target_link_libraries(${target} PUBLIC zq_plugin_juce)
    # Compiled once per bundle, so kept quick to compile: no debug
    # information, and the framework's VST3 glue (a few calls per block) at
    # -O1; the behaviours themselves keep the build type's optimisation.
    target_compile_options(${target} PRIVATE -g0)
    target_compile_options(${target}_VST3 PRIVATE -O1 -g0)
    # The bundle target, not the shared code alone: a test binary built on
    # its own must find every bundle in the kit's folder.
    set_property(GLOBAL APPEND PROPERTY ZQ_TEST_PLUGINS ${target}_VST3)
endfunction()
