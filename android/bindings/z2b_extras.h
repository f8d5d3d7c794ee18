/*
 * Hand-written bindings beside the generated ones, and the two profiling
 * entry points of the host's profiling natives (they only log).
 */
#ifndef MORVU_Z2B_EXTRAS_H
#define MORVU_Z2B_EXTRAS_H

#include <jni.h>

#include "android/bindings/z2b_classes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the track's playback speed: nothing at API 2 and below (0: level
 * unknown); setPlaybackRate with the rate capped at twice the device rate
 * up to API 22; PlaybackParams from API 23 on. Exceptions stay pending. */
void Z2BC_android_media_AudioTrack__setSpeed(JNIEnv *env, jobject thiz, jint sample_rate, jfloat speed);
void Z2BC_android_media_AudioTrack__setSpeed2(JNIEnv *env, jobject thiz, jint sample_rate, jfloat speed);
void Z2BC_android_media_AudioTrack__setSpeed__catchAll(JNIEnv *env, jobject thiz, jint sample_rate,
                                                        jfloat speed);

void *Z2BC_java_nio_ByteBuffer__getDirectBufferAddress(JNIEnv *env, jobject thiz);
void *Z2BC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(JNIEnv *env, jobject thiz);
/* Sets the buffer's limit to size and copies size bytes into it: 0, or -1
 * (nothing copied) when size is beyond the capacity or the buffer is not direct. */
int Z2BC_java_nio_ByteBuffer__assignData__catchAll(JNIEnv *env, jobject thiz, void *data, size_t size);

void monstartup(const char *name);
void moncleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_Z2B_EXTRAS_H */
