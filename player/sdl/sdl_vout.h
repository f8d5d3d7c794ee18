/*
 * Video output interface and picture overlays: records with operation
 * slots, a class tag and a private block owned by the implementation.
 */
#ifndef MORVU_PLAYER_SDL_VOUT_H
#define MORVU_PLAYER_SDL_VOUT_H

#include <stddef.h>
#include <stdint.h>

#include "player/sdl/sdl_class.h"
#include "player/sdl/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDL_FOURCC(a, b, c, d) \
    (((uint32_t)(a)) | (((uint32_t)(b)) << 8) | (((uint32_t)(c)) << 16) | (((uint32_t)(d)) << 24))
#define SDL_FCC_I420 SDL_FOURCC('I', '4', '2', '0')
#define SDL_FCC_YV12 SDL_FOURCC('Y', 'V', '1', '2')
#define SDL_FCC_RV16 SDL_FOURCC('R', 'V', '1', '6')
#define SDL_FCC_RV24 SDL_FOURCC('R', 'V', '2', '4')
#define SDL_FCC_RV32 SDL_FOURCC('R', 'V', '3', '2')
#define SDL_FCC_BGRA SDL_FOURCC('B', 'G', 'R', 'A')
#define SDL_FCC_I4AL SDL_FOURCC('I', '4', 'A', 'L')
#define SDL_FCC__ES2 SDL_FOURCC('_', 'E', 'S', '2')
#define SDL_FCC__AMC SDL_FOURCC('_', 'A', 'M', 'C')

struct AVFrame;
typedef struct SDL_VoutOverlay_Opaque SDL_VoutOverlay_Opaque;
typedef struct SDL_Vout_Opaque SDL_Vout_Opaque;

typedef struct SDL_VoutOverlay {
    int w;
    int h;
    uint32_t format;
    int planes;
    uint16_t *pitches;
    uint8_t **pixels;
    int is_private;
    int sar_num;
    int sar_den;
    const SDL_Class *opaque_class;
    SDL_VoutOverlay_Opaque *opaque;
    void (*free_l)(struct SDL_VoutOverlay *overlay);
    int (*lock)(struct SDL_VoutOverlay *overlay);
    int (*unlock)(struct SDL_VoutOverlay *overlay);
    void (*unref)(struct SDL_VoutOverlay *overlay);
    int (*func_fill_frame)(struct SDL_VoutOverlay *overlay, const struct AVFrame *frame);
} SDL_VoutOverlay;

typedef struct SDL_Vout {
    SDL_mutex *mutex;
    const SDL_Class *opaque_class;
    SDL_Vout_Opaque *opaque;
    SDL_VoutOverlay *(*create_overlay)(int width, int height, int frame_format, struct SDL_Vout *vout);
    void (*free_l)(struct SDL_Vout *vout);
    int (*display_overlay)(struct SDL_Vout *vout, SDL_VoutOverlay *overlay);
    uint32_t overlay_format;
} SDL_Vout;

/* A zeroed output with its mutex and a zeroed private block of
 * opaque_size bytes; null (nothing left allocated) on failure. */
SDL_Vout *SDL_Vout_CreateInternal(size_t opaque_size);
void SDL_VoutFree(SDL_Vout *vout);
void SDL_VoutFreeP(SDL_Vout **pvout);

/* -1 when the output, the overlay or the display slot is missing. */
int SDL_VoutDisplayYUVOverlay(SDL_Vout *vout, SDL_VoutOverlay *overlay);
/* The kind of overlay the output makes for software pictures; -1 for a
 * null output, else 0. */
int SDL_VoutSetOverlayFormat(SDL_Vout *vout, uint32_t overlay_format);
/* Null when the output or its create slot is missing. frame_format is the
 * decoded frame's pixel format. */
SDL_VoutOverlay *SDL_Vout_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout);

int SDL_VoutLockYUVOverlay(SDL_VoutOverlay *overlay);
int SDL_VoutUnlockYUVOverlay(SDL_VoutOverlay *overlay);
void SDL_VoutFreeYUVOverlay(SDL_VoutOverlay *overlay);
/* Drops the overlay's reference to its decoded frame, when the kind keeps
 * one. */
void SDL_VoutUnrefYUVOverlay(SDL_VoutOverlay *overlay);
/* -1 when the overlay or its fill slot is missing. */
int SDL_VoutFillFrameYUVOverlay(SDL_VoutOverlay *overlay, const struct AVFrame *frame);

/* An output that shows nothing: displaying succeeds, no overlay can be
 * made for it. */
SDL_Vout *SDL_VoutDummy_Create(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_VOUT_H */
