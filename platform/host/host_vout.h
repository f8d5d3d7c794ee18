/*
 * Video output for Linux hosts: makes the engine's software overlays and
 * records every picture it is asked to display (time, geometry, format),
 * or, like a display, only the latest one. What only tests and the play
 * command need is off unless asked for: a checksum of the pixels and every
 * Nth picture saved as a PNG.
 */
#ifndef MORVU_PLATFORM_HOST_VOUT_H
#define MORVU_PLATFORM_HOST_VOUT_H

#include <stddef.h>
#include <stdint.h>

#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostVoutConfig {
    /* Overlay format until the engine sets one; 0 gives "RV32". */
    uint32_t overlay_format;
    /* Save every png_every-th displayed picture (the 1st, the N+1th, ...)
     * as png_dir/frame_NNNNNN.png (NNNNNN = display index from 0). No PNGs
     * when png_dir is null or empty or png_every is 0 or less. */
    const char *png_dir;
    int png_every;
    /* Records kept (the first ones); 0: no limit. */
    size_t max_records;
    /* 1: compute HostVoutPicture.checksum for every displayed picture;
     * 0 (the default) leaves it 0. */
    int checksums;
    /* 1: keep no list of records, only the latest picture's record
     * (SDL_VoutHost_GetLatest), as a display keeps only what it shows. */
    int latest_only;
} HostVoutConfig;

typedef struct HostVoutPicture {
    int64_t index;      /* display count from 0 */
    int64_t time_us;    /* monotonic, host_monotonic_us() */
    int width;
    int height;
    uint32_t format;    /* overlay four-character code */
    int sar_num;
    int sar_den;
    uint32_t checksum;  /* host_vout_overlay_checksum; 0 without checksums */
    int png_written;    /* 1 when this picture was saved */
} HostVoutPicture;

void SDL_VoutHost_DefaultConfig(HostVoutConfig *cfg);
/* A new output with a copy of cfg (null: the defaults); null on failure.
 * Free it with SDL_VoutFree. */
SDL_Vout *SDL_VoutHost_Create(const HostVoutConfig *cfg);
int SDL_VoutHost_IsObject(const SDL_Vout *vout);

/* Pictures displayed so far (also those not kept). */
int64_t SDL_VoutHost_GetDisplayCount(SDL_Vout *vout);
/* Overlays made through the output so far. */
int64_t SDL_VoutHost_GetOverlayCount(SDL_Vout *vout);
/* Copies up to max records, from index `from` of the kept ones. */
size_t SDL_VoutHost_GetPictures(SDL_Vout *vout, size_t from, HostVoutPicture *out, size_t max);
/* Waits until at least n pictures were displayed. 1, or 0 on time-out. */
int SDL_VoutHost_WaitDisplayed(SDL_Vout *vout, int64_t n, int timeout_ms);
/* Copies the record of the latest displayed picture into *info: 1, or 0
 * (info untouched) when nothing was displayed yet. */
int SDL_VoutHost_GetLatest(SDL_Vout *vout, HostVoutPicture *info);

/*
 * CRC-32 (zlib's) of the visible bytes of the overlay's planes, taken in
 * plane order and row by row so that pitch padding does not count. Visible
 * row bytes and rows per plane: "I420"/"YV12" w x h, then (w+1)/2 x (h+1)/2
 * for the two chroma planes; "I4AL" 2w x h for each of three planes; "RV16"
 * 2w, "RV24" 3w, "RV32"/"BGRA" 4w x h; other formats the whole pitch x h of
 * every plane.
 */
uint32_t host_vout_overlay_checksum(const SDL_VoutOverlay *overlay);

/* Writes the overlay as an RGB24 PNG file. 0, or a negative error. */
int host_vout_write_png(const SDL_VoutOverlay *overlay, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLATFORM_HOST_VOUT_H */
