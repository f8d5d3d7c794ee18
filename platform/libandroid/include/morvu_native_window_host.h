/*
 * Host side of the native-window stand-in: windows made without a Java
 * Surface, producers, and the record of every posted frame.
 *
 * A window hands out buffers of its current geometry. setBuffersGeometry
 * only records the wanted geometry; it becomes current at the next buffer
 * (ANativeWindow_lock for the CPU, morvu_native_window_dequeue_geometry for
 * EGL). One producer at a time: the CPU from lock to unlockAndPost, EGL
 * from connect (its window surface) to disconnect; a second one is refused
 * with -EINVAL. Buffers are in memory; a YV12 buffer has Android's layout
 * (Y plane of stride bytes per row, then V, then U, each chroma row
 * ALIGN(stride / 2, 16) bytes). Rows are `stride` pixels: the window's width
 * (YV12: rounded up to 16) plus a settable number of extra pixels.
 *
 * Every call may come from any thread: a window's lock guards its geometry,
 * producer, buffer and record; reference counts are atomic.
 */
#ifndef MORVU_NATIVE_WINDOW_HOST_H
#define MORVU_NATIVE_WINDOW_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <android/native_window.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVU_HAL_PIXEL_FORMAT_YV12 0x32315659

enum MorvuWindowProducer {
    MORVU_PRODUCER_NONE = 0,
    MORVU_PRODUCER_EGL = 1,
    MORVU_PRODUCER_CPU = 2,
    MORVU_PRODUCER_MEDIA = 3,
};

typedef struct MorvuPostedFrame {
    int32_t width;
    int32_t height;
    int32_t stride; /* pixels */
    int32_t format;
    int32_t producer;
    int64_t time_ns; /* CLOCK_MONOTONIC when posted (Java's System.nanoTime) */
    size_t size;     /* bytes of the buffer; 0 when its pixels are no longer kept */
} MorvuPostedFrame;

/* A window of that size and format with one reference (the creator's). */
ANativeWindow *morvu_native_window_create(int32_t width, int32_t height, int32_t format);
int morvu_native_window_ref_count(ANativeWindow *window);
/* Windows alive in this process. */
int morvu_native_window_live_count(void);

void morvu_native_window_set_stride_extra(ANativeWindow *window, int32_t extra_pixels);
/* Pixels are kept for the newest `frames` posted frames (default 1000). */
void morvu_native_window_set_keep_pixels(ANativeWindow *window, int frames);

/* Bytes of a buffer of that geometry (stride in pixels). */
size_t morvu_native_window_buffer_size(int32_t height, int32_t stride, int32_t format);
int morvu_native_window_bytes_per_pixel(int32_t format);

/* 0, or -EINVAL when another producer is connected. */
int morvu_native_window_connect(ANativeWindow *window, int producer);
int morvu_native_window_disconnect(ANativeWindow *window, int producer);
int morvu_native_window_producer(ANativeWindow *window);
/* The geometry of the next buffer, with what setBuffersGeometry asked now
 * current (what a dequeue does). */
void morvu_native_window_dequeue_geometry(ANativeWindow *window, int32_t *width, int32_t *height,
                                          int32_t *format);
/* Posts a buffer of `producer` (which must be connected): pixels of
 * height rows of stride pixels in the format's layout. 0 or -EINVAL. */
int morvu_native_window_post(ANativeWindow *window, int producer, const void *pixels, int32_t width,
                             int32_t height, int32_t stride, int32_t format);

size_t morvu_native_window_frame_count(ANativeWindow *window);
/* 0 and the frame's record, -1 for an index out of range. */
int morvu_native_window_frame_info(ANativeWindow *window, size_t index, MorvuPostedFrame *out);
/* Copies up to capacity bytes of the frame's pixels; the bytes copied. */
size_t morvu_native_window_frame_pixels(ANativeWindow *window, size_t index, void *dst, size_t capacity);
void morvu_native_window_clear_frames(ANativeWindow *window);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_NATIVE_WINDOW_HOST_H */
