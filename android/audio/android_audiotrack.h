/*
 * The AudioTrack audio output: SDL_Android_AudioTrack wraps one Java
 * android/media/AudioTrack in streaming mode; the output kind made by
 * SDL_AoutAndroid_CreateForAudioTrack owns one such track and the thread
 * "ff_aout_android" that pulls PCM from the engine in 2048-byte chunks.
 *
 * Locking: the output's wake-up mutex guards the flags (flush, paused,
 * abort, volume change, speed change), the volumes and the speed; only the
 * output thread calls the Java track after open.
 */
#ifndef MORVU_ANDROID_AUDIOTRACK_H
#define MORVU_ANDROID_AUDIOTRACK_H

#include <jni.h>
#include <stdint.h>

#include "player/sdl/sdl_aout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_Android_AudioTrack_Settings {
    int32_t stream_type;
    int32_t sample_rate_in_hz;
    int32_t channel_config;
    int32_t audio_format;
    int32_t buffer_size_in_bytes;
    int32_t mode;
} SDL_Android_AudioTrack_Settings;

typedef struct SDL_Android_AudioTrack {
    jobject thiz;
    SDL_Android_AudioTrack_Settings spec;
    jbyteArray byte_buffer;
    int32_t byte_buffer_capacity;
    int32_t min_buffer_size;
    float max_volume;
    float min_volume;
} SDL_Android_AudioTrack;

SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_sdl_spec(JNIEnv *env, const SDL_AudioSpec *sdl_spec);
SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_spec(JNIEnv *env,
                                                             const SDL_Android_AudioTrack_Settings *spec);
void SDL_Android_AudioTrack_get_target_spec(SDL_Android_AudioTrack *atrack, SDL_AudioSpec *sdl_spec);
int SDL_Android_AudioTrack_get_min_buffer_size(SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_play(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_pause(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_flush(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_stop(JNIEnv *env, SDL_Android_AudioTrack *atrack);
void SDL_Android_AudioTrack_set_volume(JNIEnv *env, SDL_Android_AudioTrack *atrack, float left, float right);
int SDL_Android_AudioTrack_reserve_byte_buffer(JNIEnv *env, SDL_Android_AudioTrack *atrack, int size);
int SDL_Android_AudioTrack_write(JNIEnv *env, SDL_Android_AudioTrack *atrack, uint8_t *data, int size);
int SDL_Android_AudioTrack_getAudioSessionId(JNIEnv *env, SDL_Android_AudioTrack *atrack);
/* Whether an exception was caught. */
int SDL_Android_AudioTrack_setSpeed(JNIEnv *env, SDL_Android_AudioTrack *atrack, float speed);
void SDL_Android_AudioTrack_free(JNIEnv *env, SDL_Android_AudioTrack *atrack);
/* The native output rate of the music stream, or -1. env may be null. */
int audiotrack_get_native_output_sample_rate(JNIEnv *env);

SDL_Aout *SDL_AoutAndroid_CreateForAudioTrack(void);
int SDL_AoutAndroid_IsObjectOfAudioTrack(SDL_Aout *aout);
void SDL_Init_AoutAndroid(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_AUDIOTRACK_H */
