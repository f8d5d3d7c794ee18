/*
 * Native window of a Surface (stand-in of the platform's interface, with
 * the platform's names): reference counting, buffer geometry, and CPU
 * access to the next buffer (lock, then unlockAndPost).
 */
#ifndef MORVU_ANDROID_NATIVE_WINDOW_H
#define MORVU_ANDROID_NATIVE_WINDOW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    WINDOW_FORMAT_RGBA_8888 = 1,
    WINDOW_FORMAT_RGBX_8888 = 2,
    WINDOW_FORMAT_RGB_565 = 4,
};

typedef struct ANativeWindow ANativeWindow;

typedef struct ARect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ARect;

typedef struct ANativeWindow_Buffer {
    int32_t width;
    int32_t height;
    int32_t stride; /* pixels per row in memory */
    int32_t format;
    void *bits;
    uint32_t reserved[6];
} ANativeWindow_Buffer;

void ANativeWindow_acquire(ANativeWindow *window);
void ANativeWindow_release(ANativeWindow *window);
int32_t ANativeWindow_getWidth(ANativeWindow *window);
int32_t ANativeWindow_getHeight(ANativeWindow *window);
int32_t ANativeWindow_getFormat(ANativeWindow *window);
/* 0 x 0 keeps the size, format 0 keeps the format; the geometry applies
 * from the next buffer on. Negative (-EINVAL) for a bad size. */
int32_t ANativeWindow_setBuffersGeometry(ANativeWindow *window, int32_t width, int32_t height,
                                         int32_t format);
int32_t ANativeWindow_lock(ANativeWindow *window, ANativeWindow_Buffer *out_buffer,
                           ARect *in_out_dirty_bounds);
int32_t ANativeWindow_unlockAndPost(ANativeWindow *window);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_NATIVE_WINDOW_H */
