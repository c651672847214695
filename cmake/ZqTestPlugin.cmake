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
    # The framework's plug-in utilities hold nothing for a VST3 bundle that
    # replaces no VST2 plug-in (zq_plugin_juce: JUCE_VST3_CAN_REPLACE_VST2=0)
    # but cost seconds per bundle to compile. Should a bundle ever need them,
    # its link fails on the missing function instead of passing silently.
    get_target_property(client_utils_sources juce_audio_plugin_client_utils INTERFACE_SOURCES)
    set_source_files_properties(${client_utils_sources}
        TARGET_DIRECTORY ${target}
        PROPERTIES HEADER_FILE_ONLY TRUE)
    target_compile_definitions(${target} PUBLIC
        ZQ_TEST_PLUGIN_KIND_${ARG_KIND}=1
        ZQ_TEST_PLUGIN_NAME="${ARG_NAME}")
    target_link_libraries(${target} PUBLIC zq_plugin_juce)
    # Compiled once per bundle, so kept quick to compile: no debug
    # information; the behaviours keep the build type's optimisation.
    target_compile_options(${target} PRIVATE -g0)
    target_compile_options(${target}_VST3 PRIVATE -O1 -g0)
    zq_use_shared_vst3_glue(${target} ${is_synth} ${needs_midi})
    # The bundle target, not the shared code alone: a test binary built on
    # its own must find every bundle in the kit's folder.
    set_property(GLOBAL APPEND PROPERTY ZQ_TEST_PLUGINS ${target}_VST3)
endfunction()

# The framework's VST3 glue costs far more to compile than anything else in a
# bundle, and juce_add_plugin compiles it once per bundle with the bundle's
# settings. Here it is compiled once for all bundles alike in what the glue
# must know at compile time (synth or effect, MIDI input or not), from
# TestPluginVst3Glue.cpp; each bundle compiles only its identity
# (TestPluginIdentity.cpp) with its own settings, which the glue reads.
function(zq_use_shared_vst3_glue target is_synth needs_midi)
    if(is_synth)
        set(glue zq_test_plugin_vst3_glue_synth)
    elseif(needs_midi)
        set(glue zq_test_plugin_vst3_glue_midi_effect)
    else()
        set(glue zq_test_plugin_vst3_glue_effect)
    endif()

    # The framework's plug-in client sources (the VST3 glue and the other
    # formats' empty ones) stay with the bundle for the framework's build
    # logic but are not compiled for it.
    get_target_property(framework_glue_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    set_source_files_properties(${framework_glue_sources}
        TARGET_DIRECTORY ${target}_VST3
        PROPERTIES HEADER_FILE_ONLY TRUE)

    if(NOT TARGET ${glue})
        add_library(${glue} OBJECT ${PROJECT_SOURCE_DIR}/tests/plugins/TestPluginVst3Glue.cpp)
        target_link_libraries(${glue} PRIVATE zq_plugin_juce juce::juce_audio_plugin_client_VST3)
        # The compile-time switches juce_add_plugin gave the first bundle of
        # this kind, which the others share (they differ from it in nothing
        # else the glue must know at compile time); none of its identity.
        target_compile_definitions(${glue} PRIVATE
            "$<FILTER:$<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>,INCLUDE,^(JUCE_|JucePlugin_(IsSynth|IsMidiEffect|WantsMidiInput|ProducesMidiOutput|EditorRequiresKeyboardFocus|Enable_ARA|VSTNumMidiInputs|VSTNumMidiOutputs)=)>")
        # A few calls per block: -O1 is fast enough and quicker to compile.
        target_compile_options(${glue} PRIVATE -O1 -g0)
        set_target_properties(${glue} PROPERTIES
            POSITION_INDEPENDENT_CODE TRUE
            C_VISIBILITY_PRESET hidden
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN TRUE)
    endif()

    target_sources(${target}_VST3 PRIVATE
        ${PROJECT_SOURCE_DIR}/tests/plugins/TestPluginIdentity.cpp
        $<TARGET_OBJECTS:${glue}>)
endfunction()
