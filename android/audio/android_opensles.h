/*
 * The OpenSL ES audio output: one engine and output mix per output object;
 * per open stream one audio player fed from an Android simple buffer queue
 * of 255 buffers of 10 ms, filled by the thread "ff_aout_opensles" with the
 * engine's audio callback.
 *
 * Locking: the wake-up mutex guards the flags (abort, paused, flush
 * pending), the volume request and its values. The player and its
 * interfaces, the thread handle and the ring are written by open and close
 * only, never while the output thread runs; the output thread and the
 * latency answer (asked from the fill callback, on that thread) read them.
 */
#ifndef MORVU_ANDROID_OPENSLES_H
#define MORVU_ANDROID_OPENSLES_H

#include <SLES/OpenSLES.h>

#include "player/sdl/sdl_aout.h"

#ifdef __cplusplus
extern "C" {
#endif

SDL_Aout *SDL_AoutAndroid_CreateForOpenSLES(void);
int SDL_AoutAndroid_IsObjectOfOpenSLES(SDL_Aout *aout);

/* A linear volume as an OpenSL ES level: -32768 below 1e-8, never above 0. */
SLmillibel aout_volume_to_millibel(float volume);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_OPENSLES_H */
