/*
 * Copies software overlays into a native window's buffer ("YV12", "RV16",
 * "RV32"), asking the window for buffers of the overlay's size rounded up
 * to even numbers and of the overlay's window format.
 */
#ifndef MORVU_ANDROID_VIDEO_ANDROID_NATIVEWINDOW_H
#define MORVU_ANDROID_VIDEO_ANDROID_NATIVEWINDOW_H

#include <android/native_window.h>
#include <stdint.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_PIXEL_FORMAT_RGBA_8888 1
#define HAL_PIXEL_FORMAT_RGBX_8888 2
#define HAL_PIXEL_FORMAT_RGB_888 3
#define HAL_PIXEL_FORMAT_RGB_565 4
#define HAL_PIXEL_FORMAT_BGRA_8888 5
#define HAL_PIXEL_FORMAT_YV12 0x32315659

typedef struct AndroidHalFourccDescriptor {
    uint32_t fcc_or_hal;
    const char *name;
    int hal_format;
    int (*render)(ANativeWindow_Buffer *native_buffer, const SDL_VoutOverlay *overlay);
} AndroidHalFourccDescriptor;

/* The first row of the window-format table with that id (a window format
 * or an overlay FOURCC); null when none has it. */
const AndroidHalFourccDescriptor *native_window_get_desc(int fourcc_or_hal);

/* 0 when copied and posted; negative on failure (logged). The caller holds
 * the video output's mutex. */
int SDL_Android_NativeWindow_display_l(ANativeWindow *native_window, SDL_VoutOverlay *overlay);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_ANDROID_NATIVEWINDOW_H */
