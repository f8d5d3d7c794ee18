# The JVM host: tests over an embedded VM (C++) and Java-hosted cases, each
# case in a VM of its own with checked JNI. They run in the default and ASan
# presets, not under TSan (the VM is not instrumented).
set(_jni_dir ${CMAKE_CURRENT_SOURCE_DIR}/jni)
morvu_add_java(testhost SOURCE_DIR ${_jni_dir}/java-testhost CLASSPATH platform host)
morvu_add_java(jvmcase SOURCE_DIR ${_jni_dir}/java CLASSPATH platform host)
morvu_add_java(host_without_ffmpegapi SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/host-java EXCLUDE "/ffmpeg/"
  CLASSPATH platform)

# Classes that lack some bound members: the stand-in or host class less
# those members. morvu_java_variant(NAME SOURCE file CLASS path/Name.java MEMBERS names...)
function(morvu_java_variant name)
  cmake_parse_arguments(V "" "SOURCE;CLASS" "MEMBERS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/java-variants/${name}/${V_CLASS}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/java-variants/${name}"
    COMMAND ${Python3_EXECUTABLE} ${_jni_dir}/make_variant.py ${V_SOURCE} "${out}" ${V_MEMBERS}
    DEPENDS ${V_SOURCE} ${_jni_dir}/make_variant.py
    VERBATIM)
  morvu_add_java(variant_${name} SOURCES "${out}" CLASSPATH platform host)
endfunction()
morvu_java_variant(mediacodec-no-flush SOURCE ${CMAKE_SOURCE_DIR}/platform/java/android/media/MediaCodec.java
  CLASS MediaCodec.java MEMBERS flush)
morvu_java_variant(mediacodec-no-getoutputbuffer
  SOURCE ${CMAKE_SOURCE_DIR}/platform/java/android/media/MediaCodec.java
  CLASS MediaCodec.java MEMBERS getOutputBuffer)
morvu_java_variant(audiotrack-no-params SOURCE ${CMAKE_SOURCE_DIR}/platform/java/android/media/AudioTrack.java
  CLASS AudioTrack.java MEMBERS getPlaybackParams setPlaybackParams)
morvu_java_variant(host-no-videooutput
  SOURCE ${CMAKE_SOURCE_DIR}/tools/host-java/com/morvu/player/VezArazaPlayer.java
  CLASS VezArazaPlayer.java MEMBERS onVideoDataOutput)
morvu_java_variant(host-missing-native
  SOURCE ${CMAKE_SOURCE_DIR}/tools/host-java/com/morvu/player/VezArazaPlayer.java
  CLASS VezArazaPlayer.java MEMBERS native_profileEnd)

# A VM under ASan: the runtime preloaded into `java`, the VM's own SEGV
# handling left alone, no leak check (the VM keeps its memory to the end).
set(_jvm_env "")
if(MORVU_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE _ubsan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_jvm_asan_options
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:suppressions=${_jni_dir}/jvm-asan.supp")
  set(_jvm_env "LD_PRELOAD=${_asan_rt}:${_ubsan_rt}" "${_jvm_asan_options}")
  set(_jvm_embedded_env "${_jvm_asan_options}")
endif()

# C++ over an embedded VM.
foreach(t sdl_jni bindings data_output audiotrack bridge opensles_rate mediacodec mediacodec_node)
  add_executable(${t}_test ${_jni_dir}/${t}_test.cpp)
  target_link_libraries(${t}_test PRIVATE morvu_android_jni ${MORVU_LIBJVM} morvu_test_support
    GTest::gtest GTest::gtest_main)
  target_include_directories(${t}_test PRIVATE ${_jni_dir})
  target_compile_definitions(${t}_test PRIVATE
    MORVU_JAVA_PLATFORM_DIR="${MORVU_JAVA_OUT}/platform"
    MORVU_JAVA_HOST_DIR="${MORVU_JAVA_OUT}/host"
    MORVU_JAVA_TESTHOST_DIR="${MORVU_JAVA_OUT}/testhost")
  add_dependencies(${t}_test java_testhost)
  gtest_discover_tests(${t}_test PROPERTIES LABELS jvm ENVIRONMENT "${_jvm_embedded_env}")
endforeach()
target_link_options(data_output_test PRIVATE -Wl,--wrap=malloc)
target_compile_definitions(mediacodec_test PRIVATE
  MORVU_MEDIACODEC_HELPER="$<TARGET_FILE:morvu_mediacodec_helper>")
target_compile_definitions(mediacodec_test PRIVATE MORVU_FIXTURE_DIR_DEFAULT="${MORVU_FIXTURE_DIR}")
add_dependencies(mediacodec_test morvu_mediacodec_helper fixtures)
target_link_libraries(mediacodec_node_test PRIVATE morvu::ffmpeg)
target_compile_definitions(mediacodec_node_test PRIVATE MORVU_FIXTURE_DIR_DEFAULT="${MORVU_FIXTURE_DIR}")
add_dependencies(mediacodec_node_test fixtures)
# The video output's MediaCodec overlays: AVFrames, and Java Surfaces over
# the native-window stand-in that the test links.
target_link_libraries(mediacodec_test PRIVATE morvu::ffmpeg)
target_compile_definitions(mediacodec_test PRIVATE MORVU_LIBANDROID="$<TARGET_FILE:android>")
# The stand-in's decoding helper exports JNI_OnLoad and nothing of its FFmpeg.
add_test(NAME mediacodec_helper_exports_no_ffmpeg
  COMMAND bash -c "syms=$(nm -D --defined-only \"$0\" | awk '{print $3}'); echo \"$syms\"; [ \"$syms\" = JNI_OnLoad ]"
    $<TARGET_FILE:morvu_mediacodec_helper>)
target_compile_definitions(bridge_test PRIVATE MORVU_TEST_ZANDEL_KEY="${MORVU_ZANDEL_KEY}")

# Java-hosted cases: morvu_java_case(NAME SDK level CLASSPATH targets... CASE case ARGS runner-options...)
function(morvu_java_case name)
  cmake_parse_arguments(C "" "SDK;CASE" "CLASSPATH;ARGS;JVM;CASE_ARGS" ${ARGN})
  set(cp "")
  foreach(c ${C_CLASSPATH} jvmcase)
    list(APPEND cp "${MORVU_JAVA_OUT}/${c}")
  endforeach()
  string(REPLACE ";" ":" cp "${cp}")
  set(sdk "")
  if(C_SDK)
    set(sdk "-Dmorvu.sdk.int=${C_SDK}")
  endif()
  add_test(NAME java_${name}
    COMMAND bash ${_jni_dir}/run_java_case.sh ${C_ARGS} --
      ${MORVU_JAVA} -Djava.library.path=$<TARGET_FILE_DIR:morvuPlayer> -cp ${cp} ${sdk} ${C_JVM}
      com.morvu.test.JvmCase ${C_CASE} ${C_CASE_ARGS})
  set_tests_properties(java_${name} PROPERTIES LABELS jvm ENVIRONMENT "${_jvm_env}")
endfunction()

set(_ok "Z2BLoader: OK: '")
foreach(level 15 19 21 22 23 default)
  set(args --expect "CASE LOADED" --expect-once "${_ok}android.os.Build' loaded"
    --expect "${_ok}com.morvu.player.VezArazaPlayer' loaded" --reject "failed")
  if(level STREQUAL "default")
    set(sdk "")
    set(shown 28)
  else()
    set(sdk ${level})
    set(shown ${level})
  endif()
  if(shown LESS_EQUAL 15)
    list(APPEND args --expect "Z2BLoader: Ignore: 'android.media.MediaCodec' need API ${shown}"
      --expect "Z2BLoader: Ignore: 'android.media.MediaFormat' need API ${shown}")
  else()
    list(APPEND args --expect "${_ok}android.media.MediaCodec' loaded"
      --expect "${_ok}android.media.MediaCodec$BufferInfo' loaded")
  endif()
  if(shown LESS_EQUAL 22)
    list(APPEND args --expect "Z2BLoader: Ignore: 'android.media.PlaybackParams' need API ${shown}")
  else()
    list(APPEND args --expect "${_ok}android.media.PlaybackParams' loaded")
  endif()
  list(APPEND args --expect "API-Level: ${shown}" --expect "CASE LOADED sdk=${shown}")
  morvu_java_case(loads_at_${level} SDK "${sdk}" CASE load CLASSPATH platform host ARGS ${args})
endforeach()

# The gates of single members: a platform without them loads below the gate only.
morvu_java_case(without_getoutputbuffer_loads_at_20 SDK 20 CASE load
  CLASSPATH variant_mediacodec-no-getoutputbuffer platform host ARGS --expect "CASE LOADED")
morvu_java_case(without_getoutputbuffer_refused_at_21 SDK 21 CASE refused
  CLASSPATH variant_mediacodec-no-getoutputbuffer platform host
  ARGS --expect "CASE REFUSED" --expect "Z2B_GetMethodID__catchAll: failed: getOutputBuffer (I)Ljava/nio/ByteBuffer")
morvu_java_case(without_playbackparams_members_loads_at_22 SDK 22 CASE load
  CLASSPATH variant_audiotrack-no-params platform host ARGS --expect "CASE LOADED")
morvu_java_case(without_playbackparams_members_refused_at_23 SDK 23 CASE refused
  CLASSPATH variant_audiotrack-no-params platform host
  ARGS --expect "CASE REFUSED" --expect "failed: getPlaybackParams ()Landroid/media/PlaybackParams")

# Refusals.
morvu_java_case(refused_without_host_class CASE refused-nohost CLASSPATH platform
  ARGS --expect "CASE REFUSED" --expect "E/VEZARAZA: FindClass failed: com/morvu/player/VezArazaPlayer")
morvu_java_case(refused_without_onvideodataoutput CASE refused
  CLASSPATH variant_host-no-videooutput platform host
  ARGS --expect "CASE REFUSED"
    --expect "Z2B_GetStaticMethodID__catchAll: failed: onVideoDataOutput (Ljava/lang/Object")
morvu_java_case(mediacodec_missing_member_refused_at_16 SDK 16 CASE refused
  CLASSPATH variant_mediacodec-no-flush platform host
  ARGS --expect "CASE REFUSED" --expect "Z2B_GetMethodID__catchAll: failed: flush ()V"
    --expect "${_ok}android.media.MediaCodec$BufferInfo' loaded")
morvu_java_case(mediacodec_missing_member_loads_at_15 SDK 15 CASE load
  CLASSPATH variant_mediacodec-no-flush platform host ARGS --expect "CASE LOADED")
morvu_java_case(loads_without_ffmpegapi CASE load CLASSPATH platform host_without_ffmpegapi
  ARGS --expect "CASE LOADED")

# Natives.
morvu_java_case(host_class_lacking_a_native CASE missing-native
  CLASSPATH variant_host-missing-native platform host
  ARGS --expect "CASE UNREGISTERED" --expect "CASE LOADED" --expect "RegisterNatives failed"
    --expect-once "fake-monstartup lib")
morvu_java_case(profiling_natives_twice CASE profile CLASSPATH platform host
  ARGS --expect "CASE PROFILED" --expect-once "D/aprof-fake: fake-monstartup libmorvuPlayer.so"
    --expect-once "monstartup already called" --expect-once "D/aprof-fake: fake-momcleanup"
    --expect-once "moncleanu already called" --expect-once "monstartup: libmorvuPlayer.so"
    --expect "VezArazaPlayer_native_setLogLevel(3)")

# Playing through the host class.
set(_sync "${MORVU_FIXTURE_DIR}/sync.mp4")
set(_play_reject --reject "CASE FAILED" --reject "Exception in thread")
morvu_java_case(play_sync CASE play CASE_ARGS ${_sync} CLASSPATH platform host
  ARGS --expect "CASE OK play" ${_play_reject} --expect "FFP_MSG_PREPARED:"
    --expect "SDL_Android_AudioTrack: CHANNEL_OUT_STEREO" --expect "ffpipeline_create_from_android()")
morvu_java_case(play_arguments CASE args CASE_ARGS ${_sync} CLASSPATH platform host
  ARGS --expect "CASE OK args" ${_play_reject} --expect "VezArazaPlayer_reset")
morvu_java_case(play_descriptor CASE descriptor CASE_ARGS ${_sync} CLASSPATH platform host
  JVM --add-opens java.base/java.io=ALL-UNNAMED
  ARGS --expect "CASE OK descriptor" ${_play_reject} --expect "setDataSourceFd: dup(")
morvu_java_case(play_media_data_source CASE datasource CLASSPATH platform host
  ARGS --expect "CASE OK datasource" ${_play_reject} --expect "vyxmediadatasource:")
# Six channels the track refuses, then the engine's stereo fallback; mono as it is.
morvu_java_case(play_six_channels_falls_back CASE to-end CASE_ARGS ${MORVU_FIXTURE_DIR}/six.flac
  CLASSPATH platform host ARGS --expect "CASE OK end channels=12" ${_play_reject}
    --expect "SDL_Android_AudioTrack_new_from_spec: invalid channel 0")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/snapshots-out)
morvu_java_case(play_snapshots CASE snapshots
  CASE_ARGS ${MORVU_FIXTURE_DIR}/snap_160x90.mp4 ${CMAKE_CURRENT_BINARY_DIR}/snapshots-out
  CLASSPATH platform host ARGS --expect "CASE OK snapshots" ${_play_reject} --expect "setFrameAtTime: path")
morvu_java_case(play_mono CASE to-end CASE_ARGS ${MORVU_FIXTURE_DIR}/mono48k.flac
  CLASSPATH platform host ARGS --expect "CASE OK end channels=4 rate=48000" ${_play_reject})

# The second play's TCP will-open handler throws on purpose: the bridge
# describes and clears it, and the connection is refused.
morvu_java_case(play_http_events CASE http CASE_ARGS $<TARGET_FILE:morvu-peer> ${MORVU_FIXTURE_DIR}
  CLASSPATH platform host ARGS --expect "CASE OK http" --reject "CASE FAILED"
    --expect "terminated by application in AVAPP_CTRL_WILL_TCP_OPEN")
foreach(level 22 23)
  morvu_java_case(play_speed_at_${level} SDK ${level} CASE speed CASE_ARGS ${_sync} CLASSPATH platform host
    ARGS --expect "CASE OK speed" ${_play_reject})
  morvu_java_case(play_speed_soundtouch_at_${level} SDK ${level} CASE speed-soundtouch CASE_ARGS ${_sync}
    CLASSPATH platform host ARGS --expect "CASE OK speed" ${_play_reject})
endforeach()

# The play command's Java demo: a good source plays to its end and leaves
# audio.wav and every 25th posted picture as PNG, copied (RV32) or drawn
# with GLES2 (I420); a missing one ends with the error event and exit status 1.
set(_demo_path_RV32 "320x240 copied")
set(_demo_path_I420 "320x240 drawn with GLES2")
foreach(ov RV32 I420)
  add_test(NAME java_play_demo_${ov}
    COMMAND bash ${_jni_dir}/run_java_case.sh --expect "first audio:" --expect "seek to" --expect "completed"
      --expect "audio: ${CMAKE_CURRENT_BINARY_DIR}/demo-out-${ov}/audio.wav"
      --expect "pictures: ${CMAKE_CURRENT_BINARY_DIR}/demo-out-${ov}/pictures"
      --expect "pictures posted: " --expect "${_demo_path_${ov}}" --reject "Exception" --
      ${MORVU_JAVA} -Djava.awt.headless=true -Djava.library.path=$<TARGET_FILE_DIR:morvuPlayer>
      -cp ${MORVU_JAVA_OUT}/platform:${MORVU_JAVA_OUT}/host:${MORVU_JAVA_OUT}/demo
      com.morvu.demo.PlayDemo ${_sync} --out ${CMAKE_CURRENT_BINARY_DIR}/demo-out-${ov} --seconds 8
      --overlay-format ${ov})
  set_tests_properties(java_play_demo_${ov} PROPERTIES LABELS jvm ENVIRONMENT "${_jvm_env}")
endforeach()
add_test(NAME java_play_demo_bad_source
  COMMAND bash -c "out=$(\"$0\" -Djava.library.path=\"$1\" -cp \"$2\" com.morvu.demo.PlayDemo \"$3\" --out \"$4\" 2>&1); rc=$?; echo \"$out\"; [ $rc = 1 ] && grep -q 'playback failed: error' <<<\"$out\""
    ${MORVU_JAVA} $<TARGET_FILE_DIR:morvuPlayer>
    ${MORVU_JAVA_OUT}/platform:${MORVU_JAVA_OUT}/host:${MORVU_JAVA_OUT}/demo
    ${MORVU_FIXTURE_DIR}/no-such-file.mp4 ${CMAKE_CURRENT_BINARY_DIR}/demo-bad-out)
add_test(NAME java_play_demo_opensles
  COMMAND bash ${_jni_dir}/run_java_case.sh --expect "first audio:" --expect "completed"
    --expect "audio: ${CMAKE_CURRENT_BINARY_DIR}/demo-opensles-out/audio.wav" --expect "OpenSL-ES: buffer_capacity"
    --reject "Exception" --
    ${MORVU_JAVA} -Djava.awt.headless=true -Djava.library.path=$<TARGET_FILE_DIR:morvuPlayer>
    -cp ${MORVU_JAVA_OUT}/platform:${MORVU_JAVA_OUT}/host:${MORVU_JAVA_OUT}/demo
    com.morvu.demo.PlayDemo ${_sync} --out ${CMAKE_CURRENT_BINARY_DIR}/demo-opensles-out --seconds 8 --opensles)
set_tests_properties(java_play_demo_opensles PROPERTIES
  LABELS jvm ENVIRONMENT "${_jvm_env}")
set_property(TEST java_play_demo_opensles APPEND PROPERTY ENVIRONMENT
  "MORVU_OPENSLES_RECORD=${CMAKE_CURRENT_BINARY_DIR}/demo-opensles-played")

# "opensles": the audio through the OpenSL ES stand-in, which records what it
# played; the beeps are heard when the position says, all three of them:
# with video the last picture holds completion until they are heard, audio
# alone completes once the output has played the 2.55 s it holds.
foreach(f sync.mp4:0,1,2 sync.flac:0,1,2)
  string(REPLACE ":" ";" f ${f})
  list(GET f 0 file)
  list(GET f 1 beeps)
  string(REPLACE "." "_" n ${file})
  morvu_java_case(play_opensles_${n} CASE opensles CASE_ARGS ${MORVU_FIXTURE_DIR}/${file} CLASSPATH platform host
    ARGS --expect "CASE OK opensles beeps=${beeps}" ${_play_reject}
      --expect "OpenSL-ES: buffer_capacity  = 489600 bytes"
      --expect "slVolumeItf->SetVolumeLevel((1.000000, 1.000000) -> 0)")
  set_property(TEST java_play_opensles_${n} APPEND PROPERTY ENVIRONMENT
    "MORVU_OPENSLES_RECORD=${CMAKE_CURRENT_BINARY_DIR}/opensles-${n}")
endforeach()
morvu_java_case(play_opensles_release CASE opensles-release CASE_ARGS ${MORVU_FIXTURE_DIR}/sync.flac
  CLASSPATH platform host ARGS --expect "CASE OK opensles-release" ${_play_reject})
set_property(TEST java_play_opensles_release APPEND PROPERTY ENVIRONMENT
  "MORVU_OPENSLES_RECORD=${CMAKE_CURRENT_BINARY_DIR}/opensles-release")

set_tests_properties(java_play_demo_bad_source PROPERTIES LABELS jvm ENVIRONMENT "${_jvm_env}")

# Playing onto a Surface: each overlay path in step with the sound (the
# audio output is the case's third argument), the calls around a Surface.
# OpenSL ES starts with 2.55 s of silence queued: the first picture is shown
# at once and the pictures then run at half speed until they meet the
# sound, some 5 s into the play, so its rows play sync_long.mp4 and hold the
# bound from the marker at 3 s on; AudioTrack's from the one at 1 s.
set(_sync_audiotrack ${_sync} 1)
set(_sync_opensles ${MORVU_FIXTURE_DIR}/sync_long.mp4 3)
foreach(path RV32 _ES2 I420)
  string(REPLACE "_" "" _p ${path})
  foreach(audio audiotrack opensles)
    list(GET _sync_${audio} 0 _file)
    list(GET _sync_${audio} 1 _from)
    morvu_java_case(surface_sync_${_p}_${audio} CASE surface-sync CASE_ARGS ${_file} ${path} ${audio} ${_from}
      CLASSPATH platform host ARGS --expect "CASE OK surface-sync ${path}" ${_play_reject})
  endforeach()
  set_property(TEST java_surface_sync_${_p}_opensles APPEND PROPERTY ENVIRONMENT
    "MORVU_OPENSLES_RECORD=${CMAKE_CURRENT_BINARY_DIR}/opensles-surface-${_p}")
endforeach()
morvu_java_case(surface_calls CASE surface-calls CASE_ARGS ${_sync} CLASSPATH platform host
  ARGS --expect "CASE OK surface-calls" ${_play_reject})
morvu_java_case(surface_multiplay CASE surface-multiplay CASE_ARGS ${_sync} CLASSPATH platform host
  ARGS --expect "CASE OK surface-multiplay" ${_play_reject})

# Hardware decoding through the MediaCodec stand-in onto a Surface.
set(_av ${MORVU_FIXTURE_DIR}/av.mp4)
morvu_java_case(mediacodec_play CASE mc-play CASE_ARGS ${_av} CLASSPATH platform host
  ARGS --expect "CASE OK mc-play" ${_play_reject} --expect "amediacodec_input_thread"
    --expect "MediaCodec: enqueue_thread_func: exit:" --expect "MediaCodec: func_run_sync: exit:")
morvu_java_case(mediacodec_play_sync CASE mc-play CASE_ARGS ${_av} sync CLASSPATH platform host
  ARGS --expect "CASE OK mc-play" ${_play_reject} --reject "amediacodec_input_thread"
    --expect "MediaCodec: func_run_sync_loop: exit:")
morvu_java_case(mediacodec_play_loop CASE mc-play CASE_ARGS ${_av} loop CLASSPATH platform host
  ARGS --expect "CASE OK mc-play" ${_play_reject})
morvu_java_case(mediacodec_play_ducati_reorder CASE mc-play CASE_ARGS ${_av} ducati CLASSPATH platform host
  ARGS --expect "CASE OK mc-play" ${_play_reject}
    --expect "using buffered output for OMX.TI.DUCATI1.VIDEO.DECODER")
morvu_java_case(mediacodec_seek CASE mc-seek CASE_ARGS ${_av} CLASSPATH platform host
  ARGS --expect "CASE OK mc-seek" ${_play_reject})
# The stand-in's exceptions are described to the log ("Exception in thread")
# and cleared; checked JNI fails the run on one left pending.
foreach(call configure start dequeueInputBuffer queueInputBuffer dequeueOutputBuffer releaseOutputBuffer flush stop)
  morvu_java_case(mediacodec_throwing_${call} CASE mc-throw CASE_ARGS ${_av} ${call} CLASSPATH platform host
    ARGS --expect "CASE OK mc-throw ${call}" --reject "CASE FAILED" --reject "FATAL")
endforeach()
# The gate refuses MPEG-4 part 2 without its option; "mediacodec-mpeg4"
# alone makes no MediaCodec node.
morvu_java_case(mediacodec_gate_refuses_mpeg4 CASE mc-software CASE_ARGS ${MORVU_FIXTURE_DIR}/mpeg4.mp4 mediacodec
  CLASSPATH platform host ARGS --expect "CASE OK mc-software" ${_play_reject}
    --expect "MediaCodec/MPEG4 is disabled. codec_id:12")
morvu_java_case(mediacodec_mpeg4_option_alone_is_software CASE mc-software CASE_ARGS ${_av} mediacodec-mpeg4
  CLASSPATH platform host ARGS --expect "CASE OK mc-software" ${_play_reject})
morvu_java_case(mediacodec_one_node_creation_at_a_time CASE mc-two-players CASE_ARGS ${_av}
  CLASSPATH platform host ARGS --expect "CASE OK mc-two-players" ${_play_reject})
morvu_java_case(mediacodec_early_node CASE mc-early CASE_ARGS ${_av} match CLASSPATH platform host
  ARGS --expect "CASE OK mc-early match" ${_play_reject}
    --expect "use default mediacodec name: OMX.morvu.avc.decoder")
morvu_java_case(mediacodec_early_node_mime_mismatch CASE mc-early CASE_ARGS ${_av} mismatch CLASSPATH platform host
  ARGS --expect "CASE OK mc-early mismatch" ${_play_reject}
    --expect "amc: video_mime_type error opaque->mcc.mime_type = video/avc")
morvu_java_case(mediacodec_early_node_name_too_long CASE mc-early CASE_ARGS ${_av} long CLASSPATH platform host
  ARGS --expect "CASE OK mc-early long" ${_play_reject} --expect "init fail" --reject "unknown codec OMX")
morvu_java_case(mediacodec_auto_rotate_at_21 SDK 21 CASE mc-rotate
  CASE_ARGS ${MORVU_FIXTURE_DIR}/rotated.mp4 0 240 320 CLASSPATH platform host
  ARGS --expect "CASE OK mc-rotate" ${_play_reject} --expect "amc: rotate in decoder: 90")
morvu_java_case(mediacodec_auto_rotate_at_20 SDK 20 CASE mc-rotate
  CASE_ARGS ${MORVU_FIXTURE_DIR}/rotated.mp4 90 320 240 CLASSPATH platform host
  ARGS --expect "CASE OK mc-rotate" ${_play_reject} --expect "amc: rotate notify: 90")
foreach(via other null)
  morvu_java_case(mediacodec_surface_given_back_via_${via} CASE mc-surface-back CASE_ARGS ${_av} ${via}
    CLASSPATH platform host ARGS --expect "CASE OK mc-surface-back ${via}" ${_play_reject})
endforeach()
morvu_java_case(mediacodec_surface_gone_plays_on_fake_frames CASE mc-surface-back CASE_ARGS ${_av} gone
  CLASSPATH platform host ARGS --expect "CASE OK mc-surface-back gone" ${_play_reject}
    --expect "SDL_AMediaCodecDummy_create")



# Hardware decoding through the MediaCodec stand-in: the pictures posted to
# the window, per presentation time and CRC, against the software node's on
# the same file and window format. codec-pictures FILE MODE MISSING options...
# (MISSING: the last pictures a codec sent no end of stream may keep).
set(_codec_ok --reject "CASE FAILED" --reject "Exception in thread")
morvu_java_case(codec_pictures_software_self CASE codec-pictures
  CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 software 0 CLASSPATH platform host
  ARGS --expect "CASE OK codec-pictures software" ${_codec_ok})
morvu_java_case(codec_loop_software CASE codec-loop CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 software 75
  CLASSPATH platform host ARGS --expect "CASE OK codec-loop software" ${_codec_ok})
# The surface node draws what the software node shows; MPEG-4 part 2 needs
# its option too. The codec gets no end of stream: it may keep its last
# pictures (H.264 with B-frames: up to its reorder depth).
foreach(row av:mediacodec:5 mpeg4:mediacodec-mpeg4:3)
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 f)
  list(GET row 1 opt)
  list(GET row 2 missing)
  set(_mc_opts mediacodec 1)
  if(NOT opt STREQUAL "mediacodec")
    list(APPEND _mc_opts ${opt} 1)
  endif()
  morvu_java_case(codec_pictures_surface_${f} CASE codec-pictures
    CASE_ARGS ${MORVU_FIXTURE_DIR}/${f}.mp4 surface ${missing} ${_mc_opts} CLASSPATH platform host
    ARGS --expect "CASE OK codec-pictures surface" ${_codec_ok} --expect "amediacodec_input_thread")
  morvu_java_case(codec_pictures_surface_sync_${f} CASE codec-pictures
    CASE_ARGS ${MORVU_FIXTURE_DIR}/${f}.mp4 surface ${missing} ${_mc_opts} mediacodec-sync 1 CLASSPATH platform host
    ARGS --expect "CASE OK codec-pictures surface" ${_codec_ok} --reject "amediacodec_input_thread")
endforeach()
morvu_java_case(codec_surfaces CASE codec-surfaces CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 CLASSPATH platform host
  ARGS --expect "CASE OK codec-surfaces" ${_codec_ok})
morvu_java_case(codec_loop_surface CASE codec-loop CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 surface 75 mediacodec 1
  CLASSPATH platform host ARGS --expect "CASE OK codec-loop surface" ${_codec_ok})
# The buffer node ("mediacodec" 2): the codec's NV12 (21) or I420 (19)
# buffers at padded strides, converted by the buffer overlay to RGB as the
# software node's RV32 overlay converts its pictures; a stride or slice
# height of 0 takes the picture's; a colour format outside the table is
# taken as planar; a buffer smaller than the planes its format describes
# gives no picture; below API 21 the player decodes in software.
foreach(row nv12_padded:buffer:21:336:256:-1 i420_padded:buffer:19:352:248:-1 nv12_zero:buffer:21:0:0:-1
    i420_zero:buffer:19:0:0:-1 unknown_format:buffer-unchecked:0x7F000789:-1:-1:-1
    too_small:buffer-none:21:-1:-1:480)
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 n)
  list(GET row 1 mode)
  list(GET row 2 color)
  list(GET row 3 stride)
  list(GET row 4 slice)
  list(GET row 5 reported)
  math(EXPR color "${color}")
  morvu_java_case(codec_pictures_buffer_${n} CASE codec-pictures
    CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 ${mode} 5 mediacodec 2 stand-in-color-format ${color}
      stand-in-stride ${stride} stand-in-slice-height ${slice} stand-in-reported-slice-height ${reported}
    CLASSPATH platform host ARGS --expect "CASE OK codec-pictures ${mode}" ${_codec_ok}
      --expect "vyx_AMediaCodec_getOutputFormat")
endforeach()
morvu_java_case(codec_pictures_buffer_below_21 SDK 20 CASE codec-pictures
  CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 fallback 0 mediacodec 2 CLASSPATH platform host
  ARGS --expect "CASE OK codec-pictures fallback" ${_codec_ok} --expect "has no MediaCodec output buffers")
# SRT streams from the loopback peer on the buffer node: the sender texts of
# the key pictures reach the host once each; a 1920x1080 stream whose SPS
# codes 1920x1088 has its header decoded and is not rebuilt.
morvu_java_case(codec_srt_sender_text CASE codec-srt
  CASE_ARGS $<TARGET_FILE:morvu-peer> ${MORVU_FIXTURE_DIR}/sei243.ts 320x240 quor-0001,quor-0002
  CLASSPATH platform host ARGS --expect "CASE OK codec-srt" ${_codec_ok})
morvu_java_case(codec_srt_hd1080 CASE codec-srt
  CASE_ARGS $<TARGET_FILE:morvu-peer> ${MORVU_FIXTURE_DIR}/hd1080.ts 1920x1080 -
  CLASSPATH platform host ARGS --expect "CASE OK codec-srt" ${_codec_ok} --reject "video size change")
# A codec that hands pictures out in decoding order and whose name asks for
# buffered output: the reorder gives older held buffers to the pictures, and
# each picture is converted from the buffer it is filled from.
morvu_java_case(codec_pictures_buffer_reordered CASE codec-pictures
  CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 buffer 5 mediacodec 2 stand-in-codec 1 stand-in-decode-order 1
  CLASSPATH platform host ARGS --expect "CASE OK codec-pictures buffer" ${_codec_ok}
    --expect "using buffered output for OMX.TI.DUCATI1.VIDEO.DECODER")
morvu_java_case(codec_loop_buffer CASE codec-loop CASE_ARGS ${MORVU_FIXTURE_DIR}/av.mp4 buffer 75 mediacodec 2
  CLASSPATH platform host ARGS --expect "CASE OK codec-loop buffer" ${_codec_ok})
