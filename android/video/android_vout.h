/*
 * The Android video output (class "ANativeWindow_Vout"): shows software
 * overlays in the native window of the host's Surface, copied into the
 * window's buffers ("YV12", "RV16", "RV32" unless the overlay format is
 * "_ES2") or drawn with OpenGL ES 2 ("I420", "RV24", "I4AL", and with
 * "_ES2" the others too).
 *
 * MediaCodec pictures (frame formats 10001-10003) get the overlays of
 * android_vout_overlay_amediacodec.h; the output keeps the current codec
 * (one reference held) and the pool of buffer proxies that tie a codec
 * output buffer to a picture on its way through the engine.
 *
 * Locking: the output's mutex guards the window (and its reference), the
 * null-window flag, the EGL wrapper, the codec, the buffer-id counter and
 * both proxy lists; every window, EGL, display and proxy step runs under
 * it, and the codec's releaseOutputBuffer is called with it held. Threads:
 * the refresh thread displays, the decoder and MediaCodec input threads
 * create overlays, obtain and release proxies and change the codec, the
 * API thread changes the window (and clears the codec). Lock order: the
 * pipeline's surface mutex (ffpipeline_set_surface clears the codec under
 * it), then the output's mutex, then the codec's own locks.
 */
#ifndef MORVU_ANDROID_VIDEO_ANDROID_VOUT_H
#define MORVU_ANDROID_VIDEO_ANDROID_VOUT_H

#include <android/native_window.h>
#include <jni.h>
#include <stdbool.h>
#include <stdint.h>

#include "android/mediacodec/sdl_amediacodec.h"

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame pixel formats of MediaCodec pictures: a surface overlay for the
 * first, a buffer overlay (converted to RGB) for the other two. */
#define PIX_FMT_AMC_SURFACE 10001
#define PIX_FMT_AMC_BUFFER_SEMIPLANAR 10002
#define PIX_FMT_AMC_BUFFER_PLANAR 10003

SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void);
SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void);
/* The Surface's window becomes the output's; a null Surface clears it. */
void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface);
void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window);

/* One MediaCodec output buffer travelling through the engine as a picture.
 * Owned by the output for its whole life; a holder borrows it between
 * obtain and release. A reset proxy is all zero with buffer index -1. */
typedef struct SDL_AMediaCodecBufferProxy {
    int32_t buffer_id;    /* from the output's counter */
    int32_t buffer_index; /* the codec's output index; -1 once given back */
    int32_t acodec_serial;
    SDL_AMediaCodecBufferInfo buffer_info; /* flag 0x1000: a fake frame */
    bool is_free;         /* in the output's free list (guards against a second release) */
} SDL_AMediaCodecBufferProxy;

/* The codec whose buffers the output gives back; the output holds one
 * reference to it. Null clears it. */
void SDL_VoutAndroid_setAMediaCodec(SDL_Vout *vout, SDL_AMediaCodec *acodec);
/* The current codec, no reference taken. */
SDL_AMediaCodec *SDL_VoutAndroid_peekAMediaCodec(SDL_Vout *vout);
/* Leaves every proxy as it is: proxies of an older codec are recognised by
 * their serial when released. */
void SDL_VoutAndroid_invalidateAllBuffers(SDL_Vout *vout);
/* A proxy for that output buffer (ids 0, 1, 2, ... in order of obtaining);
 * null when memory runs out. */
SDL_AMediaCodecBufferProxy *SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int acodec_serial, int buffer_index,
                                                              SDL_AMediaCodecBufferInfo *buffer_info);
/* Puts the proxy back into the pool and clears *proxy; its buffer goes back
 * to the codec (rendered or not) only when the codec is still the one that
 * made it and it is no fake frame. 0, or -1 when the codec refused it. The
 * _l form expects the output's mutex held. */
int SDL_VoutAndroid_releaseBufferProxyP(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxy, bool render);
int SDL_VoutAndroid_releaseBufferProxyP_l(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxy, bool render);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_ANDROID_VOUT_H */
