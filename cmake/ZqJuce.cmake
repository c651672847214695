# JUCE is compiled once into static libraries that every target links,
# instead of once per executable as juce_add_gui_app would do.

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZQ_SYSTEM_CODECS REQUIRED IMPORTED_TARGET
    flac vorbis vorbisenc vorbisfile ogg zlib libpng libjpeg)

# Settings shared by the host and by the test plug-ins.
set(ZQ_JUCE_COMMON_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# Build a static library from the given JUCE modules and export the include
# paths and definitions they need, but not their sources.
function(zq_add_juce_library name)
    cmake_parse_arguments(ARG "" "" "MODULES;DEFINITIONS" ${ARGN})
    add_library(${name} STATIC)
    target_link_libraries(${name} PRIVATE ${ARG_MODULES})
    target_link_libraries(${name} PUBLIC PkgConfig::ZQ_SYSTEM_CODECS)
    target_compile_definitions(${name} PUBLIC ${ZQ_JUCE_COMMON_DEFINITIONS} ${ARG_DEFINITIONS})
    target_compile_features(${name} PUBLIC cxx_std_17)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        INTERFACE_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>"
        # Our code sees JUCE as a system library, so its headers do not trip -Werror.
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>")
    target_compile_definitions(${name} INTERFACE
        "$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>")
    # JUCE's own code is not ours to keep warning-free.
    target_compile_options(${name} PRIVATE -w)
endfunction()

# The host: everything the program, the tests and the benchmarks need.
zq_add_juce_library(zq_juce
    MODULES
        juce::juce_core juce::juce_events juce::juce_data_structures
        juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
        juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
        juce::juce_audio_processors juce::juce_audio_utils
    DEFINITIONS
        JUCE_STANDALONE_APPLICATION=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_JACK=1
        JUCE_JACK_CLIENT_NAME="ZQCorvane"
        JUCE_ALSA=1
        JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=0)

# The test plug-ins: each links its own copy of this library into its module,
# as a real plug-in carries its own framework.
zq_add_juce_library(zq_plugin_juce
    MODULES
        juce::juce_core juce::juce_events juce::juce_data_structures
        juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
        juce::juce_audio_basics juce::juce_audio_processors
    DEFINITIONS
        JUCE_STANDALONE_APPLICATION=0
        JUCE_PLUGINHOST_VST3=0
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JucePlugin_Build_VST3=1
        JucePlugin_Build_Standalone=0
        JucePlugin_Build_AU=0
        JucePlugin_Build_AUv3=0
        JucePlugin_Build_AAX=0
        JucePlugin_Build_VST=0
        JucePlugin_Build_LV2=0
        JucePlugin_Build_Unity=0
        JucePlugin_Enable_ARA=0)
# The kit's copy is nobody's to debug: without debug information it
# compiles faster.
target_compile_options(zq_plugin_juce PRIVATE -g0)
set_target_properties(zq_plugin_juce PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN TRUE)
