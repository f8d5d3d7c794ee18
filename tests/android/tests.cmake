morvu_add_test(soundtouch_wrap_test SOURCES android/soundtouch_wrap_test.cpp LIBS morvu_android_audio)
morvu_add_test(opensles_test SOURCES android/opensles_test.cpp LIBS morvu_android_jni LABELS threads)
# The Android video output over Mesa's EGL/GLES2 and the native-window
# stand-in (no VM is made; the JNI bridge's library needs libjvm to link).
morvu_add_test(video_output_test SOURCES android/video_output_test.cpp
  LIBS morvu_android_jni ${MORVU_LIBJVM} morvu::ffmpeg)
morvu_add_test(video_output_threads_test SOURCES android/video_output_threads_test.cpp
  LIBS morvu_android_jni ${MORVU_LIBJVM} morvu::ffmpeg LABELS threads)
