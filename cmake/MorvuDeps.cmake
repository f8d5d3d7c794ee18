# Third-party pieces: the project's FFmpeg build, SoundTouch, system libs.
# The FFmpeg and SoundTouch builds are cached outside the tree; when no
# prefix is given they are built (or found in the cache) here.

# The build scripts answer at once from their cache, so they run at every
# configure; a change to media-ext/ or to a recipe re-runs the configure.
function(morvu_cached_build var script)
  if(${var}_OVERRIDE)
    set(${var} "${${var}_OVERRIDE}" PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/${script} ${ARGN}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/${script} ${ARGN} failed (${rc})")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _morvu_recipe_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/media-ext/* ${CMAKE_SOURCE_DIR}/tools/build-*.sh ${CMAKE_SOURCE_DIR}/tools/common.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_morvu_recipe_inputs})

morvu_cached_build(MORVU_FFMPEG_PREFIX build-ffmpeg.sh lib)
message(STATUS "FFmpeg: ${MORVU_FFMPEG_PREFIX}")
get_filename_component(MORVU_FFMPEG_SOURCE_DIR "${MORVU_FFMPEG_PREFIX}/../src" ABSOLUTE)

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

add_library(morvu::ffmpeg INTERFACE IMPORTED GLOBAL)
set(_ff "${MORVU_FFMPEG_PREFIX}/lib")
target_include_directories(morvu::ffmpeg SYSTEM INTERFACE "${MORVU_FFMPEG_PREFIX}/include")
target_compile_definitions(morvu::ffmpeg INTERFACE __STDC_CONSTANT_MACROS __STDC_LIMIT_MACROS)
target_link_libraries(morvu::ffmpeg INTERFACE
  -Wl,--start-group
  ${_ff}/libavformat.a ${_ff}/libavcodec.a ${_ff}/libswresample.a
  ${_ff}/libswscale.a ${_ff}/libavutil.a
  -Wl,--end-group
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads m)

# SoundTouch with 16-bit integer samples (the installed headers select them).
morvu_cached_build(MORVU_SOUNDTOUCH_PREFIX build-soundtouch.sh)
message(STATUS "SoundTouch: ${MORVU_SOUNDTOUCH_PREFIX}")
add_library(morvu::soundtouch STATIC IMPORTED GLOBAL)
set_target_properties(morvu::soundtouch PROPERTIES
  IMPORTED_LOCATION "${MORVU_SOUNDTOUCH_PREFIX}/lib/libSoundTouch.a"
  INTERFACE_INCLUDE_DIRECTORIES "${MORVU_SOUNDTOUCH_PREFIX}/include")
