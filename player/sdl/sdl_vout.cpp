/*
 * Routes video output and overlay calls through the slots of their records, and supplies a dummy
 * output that displays nothing. A caller creates an output, asks it for overlays, fills these with
 * frames and passes them back for display. Calls that return a status answer -1 when the object or
 * its slot is missing, so an implementation may leave operations out.
 */
#include "player/sdl/sdl_vout.h"

#include <cstdlib>
#include <cstring>

extern "C" {

SDL_Vout *SDL_Vout_CreateInternal(size_t opaque_size)
{
    SDL_Vout *vout = static_cast<SDL_Vout *>(calloc(1, sizeof(SDL_Vout)));
    if (!vout)
        return nullptr;
    vout->opaque = static_cast<SDL_Vout_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    vout->mutex = SDL_CreateMutex();
    if (!vout->opaque || !vout->mutex) {
        free(vout->opaque);
        SDL_DestroyMutexP(&vout->mutex);
        free(vout);
        return nullptr;
    }
    return vout;
}

void SDL_VoutFree(SDL_Vout *vout)
{
    if (!vout)
        return;
    // With free_l set, the mutex, private block and record are all its responsibility; the plain
    // release below is skipped.
    if (vout->free_l) {
        vout->free_l(vout);
        return;
    }
    SDL_DestroyMutexP(&vout->mutex);
    free(vout->opaque);
    free(vout);
}

void SDL_VoutFreeP(SDL_Vout **pvout)
{
    if (!pvout)
        return;
    SDL_VoutFree(*pvout);
    *pvout = nullptr;
}

int SDL_VoutDisplayYUVOverlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    if (!vout || !overlay || !vout->display_overlay)
        return -1;
    return vout->display_overlay(vout, overlay);
}

int SDL_VoutSetOverlayFormat(SDL_Vout *vout, uint32_t overlay_format)
{
    if (!vout)
        return -1;
    // Only the record changes here; no slot is called, so an implementation has to read the field
    // itself.
    vout->overlay_format = overlay_format;
    return 0;
}

SDL_VoutOverlay *SDL_Vout_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    if (!vout || !vout->create_overlay)
        return nullptr;
    return vout->create_overlay(width, height, frame_format, vout);
}

int SDL_VoutLockYUVOverlay(SDL_VoutOverlay *overlay)
{
    if (!overlay || !overlay->lock)
        return -1;
    return overlay->lock(overlay);
}

int SDL_VoutUnlockYUVOverlay(SDL_VoutOverlay *overlay)
{
    if (!overlay || !overlay->unlock)
        return -1;
    return overlay->unlock(overlay);
}

void SDL_VoutFreeYUVOverlay(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return;
    if (overlay->free_l) {
        overlay->free_l(overlay);
        return;
    }
    // Without free_l only the overlay record is freed, not anything it points to.
    free(overlay);
}

void SDL_VoutUnrefYUVOverlay(SDL_VoutOverlay *overlay)
{
    // Without an unref slot the overlay stays allocated, unlike in SDL_VoutFreeYUVOverlay.
    if (overlay && overlay->unref)
        overlay->unref(overlay);
}

int SDL_VoutFillFrameYUVOverlay(SDL_VoutOverlay *overlay, const struct AVFrame *frame)
{
    if (!overlay || !overlay->func_fill_frame)
        return -1;
    return overlay->func_fill_frame(overlay, frame);
}

static void vout_dummy_free_l(SDL_Vout *vout)
{
    if (!vout)
        return;
    SDL_DestroyMutexP(&vout->mutex);
    free(vout->opaque);
    memset(vout, 0, sizeof(*vout));
    free(vout);
}

static int vout_dummy_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    // Taking and dropping the mutex makes the call wait for any current holder; the overlay is
    // ignored and success reported.
    SDL_LockMutex(vout->mutex);
    SDL_UnlockMutex(vout->mutex);
    return 0;
}

SDL_Vout *SDL_VoutDummy_Create(void)
{
    /* The private block is one unused byte. */
    SDL_Vout *vout = SDL_Vout_CreateInternal(1);
    if (!vout)
        return nullptr;
    // The remaining slots stay null from the zeroed allocation, so SDL_Vout_CreateOverlay returns
    // null for this output.
    vout->free_l = vout_dummy_free_l;
    vout->display_overlay = vout_dummy_display_overlay;
    return vout;
}

}  // extern "C"
