/*
 * The Android video output (class "ANativeWindow_Vout"): shows software
 * overlays in the native window of the host's Surface, copied into the
 * window's buffers ("YV12", "RV16", "RV32" unless the overlay format is
 * "_ES2") or drawn with OpenGL ES 2 ("I420", "RV24", "I4AL", and with
 * "_ES2" the others too).
 *
 * Locking: the output's mutex guards the window (and its reference), the
 * null-window flag and the EGL wrapper; every window, EGL and display step
 * runs under it. Threads: the refresh thread displays, the decoder thread
 * creates overlays, the API thread changes the window.
 */
#ifndef MORVU_ANDROID_VIDEO_ANDROID_VOUT_H
#define MORVU_ANDROID_VIDEO_ANDROID_VOUT_H

#include <android/native_window.h>
#include <jni.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame pixel formats of MediaCodec pictures (they make no overlay yet). */
#define PIX_FMT_AMC_SURFACE 10001
#define PIX_FMT_AMC_BUFFER_SEMIPLANAR 10002
#define PIX_FMT_AMC_BUFFER_PLANAR 10003

SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void);
SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void);
/* The Surface's window becomes the output's; a null Surface clears it. */
void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface);
void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_ANDROID_VOUT_H */
