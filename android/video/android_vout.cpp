// The Android video output (see android_vout.h).
#include "android/video/android_vout.h"

#include <android/log.h>
#include <android/native_window_jni.h>
#include <stdlib.h>

#include "android/video/android_nativewindow.h"
#include "android/video/vyx_egl.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

#define TAG "VEZARAZA"
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

struct SDL_Vout_Opaque {
    ANativeWindow *native_window;  // one reference held
    int null_native_window_warned;
    VYX_EGL *egl;
};

namespace {

const SDL_Class g_vout_class = {"ANativeWindow_Vout"};

SDL_VoutOverlay *func_create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    switch (frame_format) {
    case PIX_FMT_AMC_SURFACE:
    case PIX_FMT_AMC_BUFFER_SEMIPLANAR:
    case PIX_FMT_AMC_BUFFER_PLANAR:
        return nullptr;  // MediaCodec pictures have no overlay kind yet
    default:
        break;
    }
    SDL_LockMutex(vout->mutex);
    SDL_VoutOverlay *overlay = SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
    SDL_UnlockMutex(vout->mutex);
    return overlay;
}

int display_overlay_l(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    SDL_Vout_Opaque *opaque = vout->opaque;
    ANativeWindow *window = opaque->native_window;
    if (!window) {
        if (!opaque->null_native_window_warned) {
            opaque->null_native_window_warned = 1;
            ALOGW("func_display_overlay_l: NULL native_window");
        }
        return -1;
    }
    opaque->null_native_window_warned = 1;
    if (!overlay) {
        ALOGE("func_display_overlay_l: NULL overlay");
        return -1;
    }
    if (overlay->w <= 0 || overlay->h <= 0) {
        ALOGE("func_display_overlay_l: invalid overlay dimensions(%d, %d)", overlay->w, overlay->h);
        return -1;
    }
    switch (overlay->format) {
    case SDL_FCC_I420:
    case SDL_FCC_RV24:
    case SDL_FCC_I4AL:
        return VYX_EGL_display(opaque->egl, window, overlay);
    case SDL_FCC_YV12:
    case SDL_FCC_RV32:
    case SDL_FCC_RV16:
        if (vout->overlay_format == SDL_FCC__ES2)
            return VYX_EGL_display(opaque->egl, window, overlay);
        break;
    default:
        break;
    }
    // Copying: the window's buffers go to the CPU.
    VYX_EGL_terminate(opaque->egl);
    return SDL_Android_NativeWindow_display_l(window, overlay);
}

int func_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    SDL_LockMutex(vout->mutex);
    int ret = display_overlay_l(vout, overlay);
    SDL_UnlockMutex(vout->mutex);
    return ret;
}

void func_free_l(SDL_Vout *vout)
{
    if (!vout)
        return;
    SDL_Vout_Opaque *opaque = vout->opaque;
    if (opaque) {
        VYX_EGL_freep(&opaque->egl);
        if (opaque->native_window) {
            ANativeWindow_release(opaque->native_window);
            opaque->native_window = nullptr;
        }
    }
    SDL_DestroyMutexP(&vout->mutex);
    free(vout->opaque);
    free(vout);
}

}  // namespace

extern "C" {

SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void)
{
    SDL_Vout *vout = SDL_Vout_CreateInternal(sizeof(SDL_Vout_Opaque));
    if (!vout)
        return nullptr;
    vout->opaque->egl = VYX_EGL_create();
    if (!vout->opaque->egl) {
        func_free_l(vout);
        return nullptr;
    }
    vout->opaque_class = &g_vout_class;
    vout->create_overlay = func_create_overlay;
    vout->display_overlay = func_display_overlay;
    vout->free_l = func_free_l;
    return vout;
}

SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void)
{
    return SDL_VoutAndroid_CreateForANativeWindow();
}

void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window)
{
    if (!vout || vout->opaque_class != &g_vout_class)
        return;
    SDL_Vout_Opaque *opaque = vout->opaque;
    SDL_LockMutex(vout->mutex);
    if (opaque->native_window != native_window) {
        VYX_EGL_terminate(opaque->egl);
        if (opaque->native_window)
            ANativeWindow_release(opaque->native_window);
        if (native_window)
            ANativeWindow_acquire(native_window);
        opaque->native_window = native_window;
        opaque->null_native_window_warned = 0;
    }
    SDL_UnlockMutex(vout->mutex);
}

void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface)
{
    // No Surface, no window (the platform's lookup does not take null).
    if (!android_surface) {
        SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
        return;
    }
    ANativeWindow *native_window = ANativeWindow_fromSurface(env, android_surface);
    if (!native_window) {
        ALOGE("%s: ANativeWindow_fromSurface: failed\n", "SDL_VoutAndroid_SetAndroidSurface");
        return;
    }
    SDL_VoutAndroid_SetNativeWindow(vout, native_window);
    ANativeWindow_release(native_window);
}

}  // extern "C"
