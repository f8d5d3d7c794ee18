/*
 * Audio output for Linux hosts: a device stand-in behind the engine's
 * SDL_Aout interface.
 *
 * Its own thread pulls PCM through the fill callback of the SDL_AudioSpec it
 * was opened with, at the pace a sound card would: one chunk of N bytes
 * every N / bytes per second seconds, scheduled against absolute monotonic
 * deadlines so the pace does not drift. Like a device it starts paused after open and plays
 * once resumed, and it plays at its volume: each pulled chunk is scaled by
 * the playback volume and the stereo volume (left: first channel, right:
 * second, their mean for other channels and mono) after the PCM hand-over
 * callback has seen it as pulled. What it played is kept in memory only
 * when asked (keep_pcm, up to a bound), and written to a WAV file when a
 * path is configured, so that tests and tools can look at it; by default
 * nothing is kept, so that a long play does not grow. The playback rate is only recorded: the output plays at
 * its sample rate whatever rate it is given.
 */
#ifndef MORVU_PLATFORM_HOST_AOUT_H
#define MORVU_PLATFORM_HOST_AOUT_H

#include <stddef.h>
#include <stdint.h>

#include "player/sdl/sdl_aout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_AOUT_MAX_REFUSED 16
#define HOST_AOUT_MAX_OPEN_ATTEMPTS 32
/* Bound of the kept PCM when keep_pcm is asked without a limit: about six
 * minutes of 44.1 kHz stereo. */
#define HOST_AOUT_KEEP_PCM_DEFAULT_LIMIT ((size_t)64 << 20)

typedef struct HostAoutConfig {
    /* Latency the get-latency slot answers, seconds: a chunk's sound comes
     * out this long after the pull that took it (the chunk itself plays
     * from there on). Negative: the output has no get-latency slot, so the
     * engine's default latency applies. */
    double latency_seconds;
    /* Channel counts and sample rates that open refuses (negative result). */
    int refused_channels[HOST_AOUT_MAX_REFUSED];
    int nb_refused_channels;
    int refused_rates[HOST_AOUT_MAX_REFUSED];
    int nb_refused_rates;
    /* Bytes pulled per fill callback; 0: the obtained buffer size (2 x
     * channels x samples). Rounded down to whole sample frames (at least one frame). */
    int chunk_bytes;
    /* Answer of the callbacks-per-second slot; 0 leaves the slot empty. */
    int callbacks_per_second;
    /* Answer of the audio-session-id slot. */
    int audio_session_id;
    /* Keep the played PCM in memory (off by default); limit in bytes (0:
     * HOST_AOUT_KEEP_PCM_DEFAULT_LIMIT). What does not fit is counted but
     * not kept. */
    int keep_pcm;
    size_t keep_pcm_limit;
    /* Write the played PCM to this WAV file (null or empty: none). The file
     * takes the format of the first open; later opens with another format
     * are not written to it. The header is completed at close. */
    const char *wav_path;
    /* A pull that starts later than this behind its deadline counts as an
     * underrun and restarts the pacing from now; 0 gives 0.25 s. */
    double max_lateness_seconds;
} HostAoutConfig;

/* Defaults: latency 0, nothing refused, chunk = obtained buffer size, no
 * PCM kept in memory (the limit at its default bound for when keep_pcm is
 * set), no WAV file. */
void SDL_AoutHost_DefaultConfig(HostAoutConfig *cfg);

/* A new output with a copy of cfg (null: the defaults); null on failure.
 * Free it with SDL_AoutFree. */
SDL_Aout *SDL_AoutHost_Create(const HostAoutConfig *cfg);
int SDL_AoutHost_IsObject(const SDL_Aout *aout);

typedef struct HostAoutOpenAttempt {
    int channels;
    int freq;
    uint16_t format;
    int result;
} HostAoutOpenAttempt;

typedef struct HostAoutStats {
    int opened;             /* an open succeeded and close has not run */
    int paused;
    SDL_AudioSpec spec;     /* obtained at the last successful open */
    int chunk_bytes;        /* bytes per pull of the last open */
    int64_t chunks;         /* fill callbacks made, all opens together */
    int64_t bytes_played;   /* bytes pulled, all opens together */
    int64_t bytes_kept;     /* bytes kept in memory */
    int64_t flushes;
    int64_t underruns;
    int64_t first_pull_us;  /* monotonic time of the first pull; 0 before */
    int64_t last_pull_us;   /* monotonic time the last pull returned */
    float volume_left;
    float volume_right;
    float playback_rate;
    float playback_volume;
    double default_latency_seconds; /* last value of the default-latency slot */
    int nb_open_attempts;   /* all attempts (the list keeps the first ones) */
} HostAoutStats;

int SDL_AoutHost_GetStats(SDL_Aout *aout, HostAoutStats *stats);

/* Copies up to max bytes of the kept PCM, starting at offset, into dst.
 * Returns the bytes copied. */
size_t SDL_AoutHost_CopyPcm(SDL_Aout *aout, size_t offset, uint8_t *dst, size_t max);

/* Copies up to max of the recorded open attempts (in order) into out;
 * returns the number copied. */
int SDL_AoutHost_GetOpenAttempts(SDL_Aout *aout, HostAoutOpenAttempt *out, int max);

/* Waits until at least `chunks` pulls have been made in total, or timeout_ms
 * ran out. 1 when reached, 0 on time-out. */
int SDL_AoutHost_WaitChunks(SDL_Aout *aout, int64_t chunks, int timeout_ms);

/* Monotonic clock in microseconds, the time base of the host outputs. */
int64_t host_monotonic_us(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLATFORM_HOST_AOUT_H */
