/*
 * Tempo change of decoded audio without a pitch change, behind one opaque
 * SoundTouch processor handle. Samples are interleaved signed 16-bit
 * integers; a frame is one sample per channel.
 *
 * One handle belongs to one stream and is used from one thread at a time
 * (the audio output's thread); the functions take no lock.
 */
#ifndef MORVU_ANDROID_AUDIO_SOUNDTOUCH_WRAP_H
#define MORVU_ANDROID_AUDIO_SOUNDTOUCH_WRAP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Playback factors (speed, pitch) outside [MIN, MAX] are refused. */
#define VYX_SOUNDTOUCH_FACTOR_MIN 0.1f
#define VYX_SOUNDTOUCH_FACTOR_MAX 10.0f

/* A new processor with SoundTouch's default settings; NULL when out of
 * memory. */
void *vyx_soundtouch_create(void);

/*
 * Runs `count` 16-bit values (count / channels whole frames) of `data`
 * through the processor and replaces the buffer's contents by the processed
 * frames that are ready, at most `capacity` values (capacity / channels
 * whole frames). Frames beyond that stay inside the processor and come out
 * on the next call, so a call with count 0 drains what is left over.
 *
 * speed is SoundTouch's rate and pitch multiplies the pitch: speed = r,
 * pitch = 1 / r plays r times as fast at the original pitch.
 *
 * Returns the size of the processed frames in bytes: 0 for a NULL handle
 * and while the processor still collects input; -EINVAL (nothing taken in,
 * buffer untouched) when data is NULL, count < 0, capacity < count,
 * capacity > INT_MAX / 2, bytes_per_sample is not 2, channels is outside
 * 1..16, sample_rate < 1, or speed or pitch lies outside
 * [VYX_SOUNDTOUCH_FACTOR_MIN, VYX_SOUNDTOUCH_FACTOR_MAX]; -ENOMEM when
 * the processor cannot grow its buffers.
 *
 * The processor keeps whatever the caller does not take: a caller that keeps
 * putting in more than it takes out (capacity too small for a slow speed)
 * makes it grow.
 */
int vyx_soundtouch_translate(void *handle, short *data, float speed, float pitch, int count,
                             int bytes_per_sample, int channels, int sample_rate, int capacity);

/* Drops everything the processor holds (input not processed yet and
 * processed frames not taken out) and starts it afresh, as before the first
 * call; the settings stay. Nothing for NULL. */
void vyx_soundtouch_clear(void *handle);

/* Nothing for NULL; otherwise clears the processor's buffers and deletes it. */
void vyx_soundtouch_destroy(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_AUDIO_SOUNDTOUCH_WRAP_H */
