/*
 * Overlays of MediaCodec pictures (class "AndroidMediaCodecVoutOverlay",
 * two kinds). A frame of format 10001-10003 carries, as its opaque pointer,
 * a buffer proxy obtained from the Android video output; filling an
 * overlay takes that borrowing over.
 *
 * - Surface overlay (10001): no pixels, FOURCC "_AMC". Displaying it gives
 *   the buffer back to the codec with rendering on, so the codec draws it
 *   into the Surface; refilling, unref or free give an unshown buffer back
 *   without rendering.
 * - Buffer overlay (10002 NV12-like, 10003 I420): "_AMC" until its first
 *   fill, which converts the codec's output buffer into an RGB picture of
 *   its own ("RV32") and gives the buffer back at once.
 *
 * Locking: the overlay's own mutex serves only lock/unlock. Every proxy
 * release runs under the video output's mutex (display already holds it;
 * fill, unref and free take it).
 */
#ifndef MORVU_ANDROID_VIDEO_ANDROID_VOUT_OVERLAY_AMEDIACODEC_H
#define MORVU_ANDROID_VIDEO_ANDROID_VOUT_OVERLAY_AMEDIACODEC_H

#include <stdbool.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay(int width, int height, SDL_Vout *vout);
SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay_buffer(int width, int height, SDL_Vout *vout);
/* True for either kind (an overlay with a private block and a class). */
bool SDL_VoutOverlayAMediaCodec_isKindOf(SDL_VoutOverlay *overlay);
/* Releases the overlay's proxy with the render flag; the output's mutex is
 * held by the caller. -1 for an invalid overlay, else the release result. */
int SDL_VoutOverlayAMediaCodec_releaseFrame_l(SDL_VoutOverlay *overlay, bool render);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VIDEO_ANDROID_VOUT_OVERLAY_AMEDIACODEC_H */
