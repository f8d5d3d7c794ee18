/*
 * SDL_AMediaFormat: a handle on one Java android/media/MediaFormat.
 *
 * The codec configuration makes a video format, sets integer keys and the
 * codec-specific data on it; the decoder nodes read integer keys of the
 * codec's output format. A format is used by one thread at a time; Java
 * exceptions are caught, cleared and turned into the results below.
 */
#ifndef MORVU_ANDROID_SDL_AMEDIAFORMAT_H
#define MORVU_ANDROID_SDL_AMEDIAFORMAT_H

#include <jni.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_AMediaFormat_Opaque SDL_AMediaFormat_Opaque;
typedef struct SDL_AMediaFormat SDL_AMediaFormat;

struct SDL_AMediaFormat {
    SDL_AMediaFormat_Opaque *opaque;

    int32_t (*func_delete)(SDL_AMediaFormat *aformat);
    bool (*func_getInt32)(SDL_AMediaFormat *aformat, const char *name, int32_t *out);
    void (*func_setInt32)(SDL_AMediaFormat *aformat, const char *name, int32_t value);
    void (*func_setBuffer)(SDL_AMediaFormat *aformat, const char *name, void *data, size_t size);
};

/* MediaFormat.createVideoFormat(mime, width, height) with "max-input-size" 0. */
SDL_AMediaFormat *SDL_AMediaFormatJava_createVideoFormat(JNIEnv *env, const char *mime, int width, int height);
/* Wraps a Java format (the caller keeps its local reference). */
SDL_AMediaFormat *SDL_AMediaFormatJava_init(JNIEnv *env, jobject android_format);
jobject SDL_AMediaFormatJava_getObject(JNIEnv *env, const SDL_AMediaFormat *thiz);

/* 0, or -10000 (nothing freed) on a thread without a JNI environment. */
int32_t SDL_AMediaFormat_delete(SDL_AMediaFormat *aformat);
int32_t SDL_AMediaFormat_deleteP(SDL_AMediaFormat **aformat);

/* True and *out set when the key could be read; false (out untouched) otherwise. */
bool SDL_AMediaFormat_getInt32(SDL_AMediaFormat *aformat, const char *name, int32_t *out);
void SDL_AMediaFormat_setInt32(SDL_AMediaFormat *aformat, const char *name, int32_t value);
/* Copies the bytes into the format's one direct ByteBuffer (made by the
 * first call, with its size) and sets it under the key. */
void SDL_AMediaFormat_setBuffer(SDL_AMediaFormat *aformat, const char *name, void *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_SDL_AMEDIAFORMAT_H */
