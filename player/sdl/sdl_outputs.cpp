/*
 * Creates and frees the audio and video output records, using the same scheme for both. Creation
 * yields a zeroed record with a private block and a mutex, leaving the operation slots for the
 * implementation to fill. Freeing hands over to the record's free_l when set, and otherwise
 * releases the three allocations here.
 */
#include <cstdlib>

#include "player/sdl/sdl_aout.h"
#include "player/sdl/sdl_vout.h"

extern "C" {

SDL_Aout *SDL_Aout_CreateInternal(size_t opaque_size)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(calloc(1, sizeof(SDL_Aout)));
    if (!aout)
        return nullptr;
    aout->opaque = static_cast<SDL_Aout_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    aout->mutex = SDL_CreateMutex();
    // One path covers either failure, because free and SDL_DestroyMutexP both accept null.
    if (!aout->opaque || !aout->mutex) {
        free(aout->opaque);
        SDL_DestroyMutexP(&aout->mutex);
        free(aout);
        return nullptr;
    }
    return aout;
}

void SDL_AoutFree(SDL_Aout *aout)
{
    if (!aout)
        return;
    if (aout->free_l) {
        aout->free_l(aout);
        return;
    }
    SDL_DestroyMutexP(&aout->mutex);
    free(aout->opaque);
    free(aout);
}

void SDL_AoutFreeP(SDL_Aout **paout)
{
    if (!paout)
        return;
    SDL_AoutFree(*paout);
    *paout = nullptr;
}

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
    // An implementation's free_l must release the mutex, private block and record itself, as this
    // function returns straight after it.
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

}  // extern "C"
