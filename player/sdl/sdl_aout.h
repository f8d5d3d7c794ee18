/*
 * Audio output interface: a record with operation slots, a class tag and a
 * private block owned by the implementation. The engine reaches outputs
 * only through the wrappers, which check the object and the slot.
 */
#ifndef MORVU_PLAYER_SDL_AOUT_H
#define MORVU_PLAYER_SDL_AOUT_H

#include <stddef.h>
#include <stdint.h>

#include "player/sdl/sdl_class.h"
#include "player/sdl/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_U8     0x0008
#define AUDIO_S16SYS 0x8010

typedef void (*SDL_AudioCallback)(void *opaque, uint8_t *stream, int len);
typedef void (*SDL_AudioPcmCallback)(void *opaque, int channels, int sample_rate,
                                     const uint8_t *data, int size);

typedef struct SDL_AudioSpec {
    int freq;
    uint16_t format;
    uint8_t channels;
    uint8_t silence;
    uint16_t samples;
    uint32_t size;
    SDL_AudioCallback callback;
    SDL_AudioPcmCallback pcm_callback;
    void *userdata;
} SDL_AudioSpec;

typedef struct SDL_Aout_Opaque SDL_Aout_Opaque;

typedef struct SDL_Aout {
    SDL_mutex *mutex;
    double minimal_latency_seconds;
    const SDL_Class *opaque_class;
    SDL_Aout_Opaque *opaque;
    void (*free_l)(struct SDL_Aout *aout);
    int (*open_audio)(struct SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
    void (*pause_audio)(struct SDL_Aout *aout, int pause_on);
    void (*flush_audio)(struct SDL_Aout *aout);
    void (*set_volume)(struct SDL_Aout *aout, float left, float right);
    void (*close_audio)(struct SDL_Aout *aout);
    double (*func_get_latency_seconds)(struct SDL_Aout *aout);
    void (*func_set_default_latency_seconds)(struct SDL_Aout *aout, double latency);
    void (*func_set_playback_rate)(struct SDL_Aout *aout, float playback_rate);
    void (*func_set_playback_volume)(struct SDL_Aout *aout, float playback_volume);
    int (*func_get_audio_persecond_callbacks)(struct SDL_Aout *aout);
    int (*func_get_audio_session_id)(struct SDL_Aout *aout);
} SDL_Aout;

/* A zeroed output with its mutex and a zeroed private block of
 * opaque_size bytes; null (nothing left allocated) on failure. */
SDL_Aout *SDL_Aout_CreateInternal(size_t opaque_size);
/* Frees through the free slot (or plainly when there is none). */
void SDL_AoutFree(SDL_Aout *aout);
void SDL_AoutFreeP(SDL_Aout **paout);

/* -1 when the output, the wanted spec or the open slot is missing. */
int SDL_AoutOpenAudio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained);
void SDL_AoutPauseAudio(SDL_Aout *aout, int pause_on);
void SDL_AoutFlushAudio(SDL_Aout *aout);
void SDL_AoutSetStereoVolume(SDL_Aout *aout, float left_volume, float right_volume);
/* Joins the output's thread. */
void SDL_AoutCloseAudio(SDL_Aout *aout);
void SDL_AoutSetPlaybackRate(SDL_Aout *aout, float playback_rate);
void SDL_AoutSetPlaybackVolume(SDL_Aout *aout, float playback_volume);
/* The output's own answer when it has one, else the stored minimal
 * latency; 0 for a null output. */
double SDL_AoutGetLatencySeconds(SDL_Aout *aout);
/* Passes the value to the output (when it takes one) and always stores it
 * as the minimal latency. */
void SDL_AoutSetDefaultLatencySeconds(SDL_Aout *aout, double latency);
/* 0 without an answer from the output. */
int SDL_AoutGetAudioSessionId(SDL_Aout *aout);
/* 30 without an answer from the output. */
int SDL_AoutGetAudioPerSecondCallBacks(SDL_Aout *aout);

/* Fills in the silence value and the buffer size of a spec from its
 * format, channels and samples. */
void SDL_CalculateAudioSpec(SDL_AudioSpec *spec);

#define SDL_MIX_MAXVOLUME 128
/* Adds the signed 16-bit native-endian samples of src, scaled by
 * volume / 128 (0..128), onto dst; len is in bytes. Sums are clipped. */
void SDL_MixAudio(uint8_t *dst, const uint8_t *src, uint32_t len, int volume);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_AOUT_H */
