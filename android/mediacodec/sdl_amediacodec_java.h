/*
 * The two kinds of SDL_AMediaCodec: "AMediaCodecJava" drives a Java
 * android/media/MediaCodec through the bindings; "AMediaCodecDummy"
 * decodes nothing and passes every input frame to its output as a fake
 * frame, so a decoder node keeps its timing while there is no Surface.
 *
 * Neither kind locks: the decoder node's input and output sides call the
 * Java kind concurrently (MediaCodec allows it), and the video output
 * releases buffers under its own mutex. The dummy's ring has its mutex.
 */
#ifndef MORVU_ANDROID_SDL_AMEDIACODEC_JAVA_H
#define MORVU_ANDROID_SDL_AMEDIACODEC_JAVA_H

#include <jni.h>

#include "android/mediacodec/sdl_amediacodec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A codec holding one reference for its creator, or null. */
SDL_AMediaCodec *SDL_AMediaCodecJava_createByCodecName(JNIEnv *env, const char *codec_name);
jobject SDL_AMediaCodecJava_getObject(JNIEnv *env, const SDL_AMediaCodec *thiz);
bool SDL_AMediaCodec_isJavaKind(const SDL_AMediaCodec *acodec);

SDL_AMediaCodec *SDL_AMediaCodecDummy_create(void);
bool SDL_AMediaCodec_isDummyKind(const SDL_AMediaCodec *acodec);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_SDL_AMEDIACODEC_JAVA_H */
