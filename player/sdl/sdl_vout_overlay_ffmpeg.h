/*
 * Software picture overlay: holds a picture decoded by FFmpeg in the layout
 * a video output asked for ("I420", "YV12", "RV16", "RV24", "RV32", "BGRA"
 * or "I4AL"). Filling it links the decoded frame when the layouts match
 * and converts it into the overlay's own buffer otherwise.
 */
#ifndef MORVU_PLAYER_SDL_VOUT_OVERLAY_FFMPEG_H
#define MORVU_PLAYER_SDL_VOUT_OVERLAY_FFMPEG_H

#include <stdint.h>

#include <libavutil/pixfmt.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An overlay of the output's overlay format ("_ES2" makes "I4AL" for
 * yuv444p10le frames, else "YV12") for pictures of width x height. Null for
 * an unknown format, for a geometry whose plane pitch would not fit 16 bits
 * or whose buffer size would not fit an int, or when allocation fails.
 */
SDL_VoutOverlay *SDL_VoutFFmpeg_CreateOverlay(int width, int height, int frame_format,
                                              SDL_Vout *vout);

/*
 * The overlay's fill slot: makes the overlay show the frame, by reference
 * when the frame already has the overlay's layout, else by converting it
 * into the overlay's buffer (libyuv for the common cases, FFmpeg's scaler
 * otherwise). 0, or -1 (frame larger than the overlay, unexpected format,
 * allocation or scaler failure).
 */
int SDL_VoutFFmpeg_ConvertPicture(SDL_VoutOverlay *overlay, const struct AVFrame *frame);

/*
 * Converts a picture with libyuv when it handles the pair of formats:
 * yuv420p/yuvj420p to rgb565le or rgb0, and semi-planar 4:2:0 with U
 * first (pixel format 24) to rgb0. Only the first destination plane is
 * written. 0 when converted, -1 when the pair is not handled (the caller
 * then uses FFmpeg's scaler).
 */
int vyx_image_convert(int width, int height,
                      enum AVPixelFormat dst_format, uint8_t *const *dst_data, const int *dst_linesize,
                      enum AVPixelFormat src_format, const uint8_t *const *src_data,
                      const int *src_linesize);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_VOUT_OVERLAY_FFMPEG_H */
