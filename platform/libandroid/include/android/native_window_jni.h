/* The native window behind a Java Surface (stand-in of the platform's). */
#ifndef MORVU_ANDROID_NATIVE_WINDOW_JNI_H
#define MORVU_ANDROID_NATIVE_WINDOW_JNI_H

#include <jni.h>

#include <android/native_window.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Surface's window with one reference taken for the caller (release it
 * with ANativeWindow_release); null when the Surface has none. */
ANativeWindow *ANativeWindow_fromSurface(JNIEnv *env, jobject surface);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_NATIVE_WINDOW_JNI_H */
