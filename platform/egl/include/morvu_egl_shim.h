/*
 * EGL for Android-style window surfaces over Mesa's surfaceless display.
 *
 * The shim library exports the EGL calls the video output makes and passes
 * them to the system's EGL, changing only what Android's window surfaces
 * need and Linux lacks:
 * - the default display is Mesa's surfaceless one;
 * - configurations asked with EGL_WINDOW_BIT are the pbuffer ones, and
 *   EGL_NATIVE_VISUAL_ID answers the window format of the configuration
 *   (WINDOW_FORMAT_RGBA_8888 with alpha bits, else WINDOW_FORMAT_RGBX_8888);
 * - a window surface is a pbuffer of the window's buffer size that holds a
 *   reference to the window and is its EGL producer; it takes the window's
 *   new geometry at its next buffer (make-current, size query, after a
 *   swap), and eglSwapBuffers posts the read-back pixels to the window
 *   (RGBA bytes, top row first);
 * - eglInitialize and eglTerminate are counted per display as on Android:
 *   the display is terminated only by the terminate that matches its first
 *   initialize.
 * Counters of what was made, and knobs for forcing faults, are for tests.
 * One lock guards the shim's records (surfaces, display counts, counters,
 * knobs); the surface current on a thread is kept per thread.
 */
#ifndef MORVU_EGL_SHIM_H
#define MORVU_EGL_SHIM_H

#include <EGL/egl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MorvuEglCounters {
    long displays_got;         /* eglGetDisplay answers */
    long initialize_calls;
    long terminate_calls;
    long displays_initialized; /* real initializations */
    long displays_terminated;  /* real terminations */
    long window_surfaces_created;
    long window_surfaces_destroyed;
    long contexts_created;
    long contexts_destroyed;
    long swaps;                /* frames posted by window surfaces */
} MorvuEglCounters;

void morvu_egl_shim_counters(MorvuEglCounters *out);
void morvu_egl_shim_reset_counters(void);
/* Initializations not yet matched by a terminate. */
int morvu_egl_shim_display_refs(EGLDisplay display);

/* Knobs: eglChooseConfig succeeds with no configuration; eglQuerySurface
 * of a window surface's width or height fails (EGL_BAD_SURFACE). */
void morvu_egl_shim_set_no_config(int on);
void morvu_egl_shim_set_fail_size_query(int on);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_EGL_SHIM_H */
