/*
 * EGL wrapper of the Android video output: the display, window surface and
 * OpenGL ES 2 context for one native window, and the GLES2 renderer of the
 * current overlay format.
 *
 * No lock of its own: every call comes under the video output's mutex. The
 * context is current only inside one VYX_EGL_display call, so terminate may
 * run on any thread.
 */
#ifndef MORVU_ANDROID_VIDEO_VYX_EGL_H
#define MORVU_ANDROID_VIDEO_VYX_EGL_H

#include <EGL/egl.h>
#include <android/native_window.h>
#include <stdint.h>

#include "android/video/vyx_gles2.h"
#include "player/sdl/sdl_class.h"
#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VYX_EGL {
    const SDL_Class *opaque_class;
    VYX_GLES2_Renderer *renderer;
    ANativeWindow *window; /* no reference held here */
    EGLDisplay display;
    EGLSurface surface;
    EGLContext context;
    EGLint width;
    EGLint height;
} VYX_EGL;

VYX_EGL *VYX_EGL_create(void);
void VYX_EGL_free(VYX_EGL *egl);
void VYX_EGL_freep(VYX_EGL **egl);
/* 1 when the overlay was drawn and posted, 0 otherwise. */
EGLBoolean VYX_EGL_display(VYX_EGL *egl, ANativeWindow *window, SDL_VoutOverlay *overlay);
void VYX_EGL_terminate(VYX_EGL *egl);
void VYX_EGL_releaseWindow(VYX_EGL *egl);
EGLBoolean VYX_EGL_isValid(VYX_EGL *egl);

/* Steps of VYX_EGL_display: the EGL objects for the window made current
 * (built anew for another window); the window buffers sized to width x
 * height; a renderer for the overlay's format and the viewport. 1 or 0. */
EGLBoolean VYX_EGL_makeCurrent(VYX_EGL *egl, ANativeWindow *window);
EGLBoolean VYX_EGL_setSurfaceSize(VYX_EGL *egl, int width, int height);
EGLBoolean VYX_EGL_prepareRenderer(VYX_EGL *egl, SDL_VoutOverlay *overlay);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_VYX_EGL_H */
