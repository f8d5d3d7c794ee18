morvu_add_test(soundtouch_wrap_test SOURCES android/soundtouch_wrap_test.cpp LIBS morvu_android_audio)
morvu_add_test(opensles_test SOURCES android/opensles_test.cpp LIBS morvu_android_jni LABELS threads)
# The Android video output over Mesa's EGL/GLES2 and the native-window
# stand-in (no VM is made; the JNI bridge's library needs libjvm to link).
morvu_add_test(video_output_test SOURCES android/video_output_test.cpp
  LIBS morvu_android_jni ${MORVU_LIBJVM} morvu::ffmpeg)
morvu_add_test(video_output_threads_test SOURCES android/video_output_threads_test.cpp
  LIBS morvu_android_jni ${MORVU_LIBJVM} morvu::ffmpeg LABELS threads)
# The MediaCodec nodes' byte-level routines (codec gate, codec data, SPS and
# sender-text scan, plane layout, reorder), on tables and on the fixtures.
morvu_add_test(amc_codec_data_test SOURCES android/amc_codec_data_test.cpp
  LIBS morvu_android_jni ${MORVU_LIBJVM} morvu::ffmpeg)
add_dependencies(amc_codec_data_test fixtures)
