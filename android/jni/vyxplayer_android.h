/*
 * The Android player: a VezArazaPlayer whose FFPlayer has the Android
 * pipeline (and, until the window output comes, the video output that
 * shows nothing), and the few player calls that need a JNI environment.
 * Every call does nothing (or answers 0) for a null player; those that
 * touch the player take its mutex.
 */
#ifndef MORVU_ANDROID_VYXPLAYER_ANDROID_H
#define MORVU_ANDROID_VYXPLAYER_ANDROID_H

#include <jni.h>

#include "android/pipeline/ffpipeline_android.h"
#include "player/vyxplayer.h"

#ifdef __cplusplus
extern "C" {
#endif

VezArazaPlayer *vyxmp_android_create(vyxmp_msg_loop_fn msg_loop);
void vyxmp_android_set_surface_l(JNIEnv *env, VezArazaPlayer *mp, jobject android_surface);
void vyxmp_android_set_surface(JNIEnv *env, VezArazaPlayer *mp, jobject android_surface);
void vyxmp_android_set_volume(JNIEnv *env, VezArazaPlayer *mp, float left, float right);
int vyxmp_android_get_audio_session_id(JNIEnv *env, VezArazaPlayer *mp);
void vyxmp_android_set_mediacodec_select_callback(VezArazaPlayer *mp, ffpipeline_select_codec_fn callback,
                                                  void *opaque);
int vyxmp_android_get_last_frame(VezArazaPlayer *mp, uint8_t *buffer, int capacity);
void vyxmp_android_set_force_display(VezArazaPlayer *mp);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VYXPLAYER_ANDROID_H */
