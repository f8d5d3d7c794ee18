/*
 * Audio decoding and the audio fill callback.
 *
 * The audio decoder thread "ff_audio_dec" decodes frames into the sample
 * queue and carries out the audio side of accurate seeking. The audio
 * output's own thread pulls PCM through audio_output_callback: frames are
 * taken from the sample queue, resampled to the output's format (with
 * sample-count compensation when audio is not the master clock),
 * time-stretched for playback rates other than 1, mixed at the set volume,
 * and the audio clock follows what the device still holds.
 */
#ifndef MORVU_PLAYER_FF_AUDIO_H
#define MORVU_PLAYER_FF_AUDIO_H

#include <stdint.h>

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Smallest silent chunk (bytes, rounded down to whole sample frames) that
 * the fill callback plays when no decoded audio is available. */
#define SDL_AUDIO_MIN_BUFFER_SIZE 512

/* Sample-count compensation is applied only after this many A/V
 * difference measurements. */
#define AUDIO_DIFF_AVG_NB 20
/* Compensation changes a frame by at most this many percent. */
#define SAMPLE_CORRECTION_PERCENT_MAX 10

/* The decoder thread (SDL_ThreadFunction on the FFPlayer): the result of
 * the last decode, or AVERROR(ENOMEM) when no frame can be allocated. */
int audio_decoder_thread(void *arg);

/* The fill callback given to the audio output (opaque = FFPlayer): fills
 * len bytes of stream. Never fails; plays silence without audio. */
void audio_output_callback(void *opaque, uint8_t *stream, int len);

/* The PCM hand-over given to the audio output (opaque = FFPlayer), called
 * after each chunk: passes the chunk to the process-wide audio output
 * callback with the player's host opaque, when both are set. */
void audio_output_pcm_callback(void *opaque, int channels, int sample_rate, const uint8_t *data,
                               int size);

/* The number of samples to make of a frame of nb_samples so that the audio
 * clock approaches the master clock (unchanged with audio as master). */
int audio_sample_correction(StreamState *is, int nb_samples);

/* Takes the next frame of the current serial from the sample queue and
 * makes the next chunk of PCM in the target format (is->audio_buf): its
 * size in bytes, or a negative value when there is none (paused, stepping,
 * the start hold, abort, or a conversion failure). Output thread only. */
int audio_next_chunk(FFPlayer *ffp);

/* Frees the resampler and the conversion buffers of the audio path (at
 * component close, after the output's thread has been joined). */
void ffp_audio_release(StreamState *is);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_AUDIO_H */
