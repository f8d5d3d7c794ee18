/*
 * Dispatches audio output calls to the implementation that filled the record's slots. A new record
 * is zeroed, so an unset slot reads as null, and a wrapper that finds one returns a fallback or
 * does nothing. The wrappers do not take the record's mutex themselves. The last two functions
 * need no output: one completes a spec, the other mixes PCM samples.
 */
#include "player/sdl/sdl_aout.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

SDL_Aout *SDL_Aout_CreateInternal(size_t opaque_size)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(calloc(1, sizeof(SDL_Aout)));
    if (!aout)
        return nullptr;
    // calloc may return null for a zero size, which the check below would take for a failure, so
    // at least one byte is requested.
    aout->opaque = static_cast<SDL_Aout_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    aout->mutex = SDL_CreateMutex();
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
    // A set free_l takes over the whole teardown, including the record itself; nothing is released
    // here after it returns.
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

int SDL_AoutOpenAudio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    if (!aout || !desired || !aout->open_audio)
        return -1;
    return aout->open_audio(aout, desired, obtained);
}

void SDL_AoutPauseAudio(SDL_Aout *aout, int pause_on)
{
    if (aout && aout->pause_audio)
        aout->pause_audio(aout, pause_on);
}

void SDL_AoutFlushAudio(SDL_Aout *aout)
{
    if (aout && aout->flush_audio)
        aout->flush_audio(aout);
}

void SDL_AoutSetStereoVolume(SDL_Aout *aout, float left_volume, float right_volume)
{
    if (aout && aout->set_volume)
        aout->set_volume(aout, left_volume, right_volume);
}

void SDL_AoutCloseAudio(SDL_Aout *aout)
{
    if (aout && aout->close_audio)
        aout->close_audio(aout);
}

void SDL_AoutSetPlaybackRate(SDL_Aout *aout, float playback_rate)
{
    if (aout && aout->func_set_playback_rate)
        aout->func_set_playback_rate(aout, playback_rate);
}

void SDL_AoutSetPlaybackVolume(SDL_Aout *aout, float playback_volume)
{
    if (aout && aout->func_set_playback_volume)
        aout->func_set_playback_volume(aout, playback_volume);
}

double SDL_AoutGetLatencySeconds(SDL_Aout *aout)
{
    if (!aout)
        return 0;
    if (aout->func_get_latency_seconds)
        return aout->func_get_latency_seconds(aout);
    return aout->minimal_latency_seconds;
}

void SDL_AoutSetDefaultLatencySeconds(SDL_Aout *aout, double latency)
{
    if (!aout)
        return;
    if (aout->func_set_default_latency_seconds)
        aout->func_set_default_latency_seconds(aout, latency);
    aout->minimal_latency_seconds = latency;
}

int SDL_AoutGetAudioSessionId(SDL_Aout *aout)
{
    if (aout && aout->func_get_audio_session_id)
        return aout->func_get_audio_session_id(aout);
    return 0;
}

int SDL_AoutGetAudioPerSecondCallBacks(SDL_Aout *aout)
{
    if (aout && aout->func_get_audio_persecond_callbacks)
        return aout->func_get_audio_persecond_callbacks(aout);
    return 30;
}

void SDL_CalculateAudioSpec(SDL_AudioSpec *spec)
{
    if (!spec)
        return;
    spec->silence = spec->format == AUDIO_U8 ? 0x80 : 0x00;
    // The low byte of the format holds the bits per sample: AUDIO_S16SYS gives 0x10, or 2 bytes,
    // so 2 channels and 1024 samples make 4096 bytes.
    spec->size = (uint32_t)((spec->format & 0xFF) / 8) * spec->channels * spec->samples;
}

void SDL_MixAudio(uint8_t *dst, const uint8_t *src, uint32_t len, int volume)
{
    if (!dst || !src || volume <= 0)
        return;
    if (volume > SDL_MIX_MAXVOLUME)
        volume = SDL_MIX_MAXVOLUME;
    // Whole samples only: an odd last byte of dst stays unchanged.
    for (uint32_t off = 0; off + 2 <= len; off += 2) {
        int16_t s, d;
        memcpy(&s, src + off, 2);
        memcpy(&d, dst + off, 2);
        // The sum is held in an int so it can pass the 16-bit range before clipping: d = 30000 and
        // s = 20000 at volume 64 give 40000, stored as 32767.
        int mixed = d + (s * volume) / SDL_MIX_MAXVOLUME;
        if (mixed > INT16_MAX)
            mixed = INT16_MAX;
        else if (mixed < INT16_MIN)
            mixed = INT16_MIN;
        d = (int16_t)mixed;
        memcpy(dst + off, &d, 2);
    }
}

}  // extern "C"
