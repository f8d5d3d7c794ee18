/*
 * The two process-wide data-output callbacks through which the engine
 * hands decoded audio and pictures to the host's onAudioDataOutput and
 * onVideoDataOutput. Each kind keeps one direct ByteBuffer (native memory
 * of its own) that only grows, to the exact size asked; its mutex is held
 * for the whole delivery, Java call included, so players delivering at the
 * same time take turns on it. The Java side must consume or copy the
 * buffer before it returns.
 */
#ifndef MORVU_JNI_DATA_OUTPUT_H
#define MORVU_JNI_DATA_OUTPUT_H

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 delivered; -1 for a null opaque or data, a length of 0 or below, no
 * JNI environment, or a buffer that could not be made (the delivery is
 * dropped and the old buffer kept). A Java exception of the callback is
 * described and cleared; the delivery still returns 0. */
int jni_audio_output_callback(void *opaque, int channels, int sample_rate, uint8_t *pcm, int length);
int jni_video_output_callback(void *opaque, int width, int height, int pitch, uint8_t *pixels,
                              int length);

/* Load and unload of both caches (JNI_OnLoad, JNI_OnUnload). */
void jni_data_output_init(void);
void jni_data_output_release(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_JNI_DATA_OUTPUT_H */
