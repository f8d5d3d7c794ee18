/*
 * The library's load entry and the host class record.
 *
 * JniHostClass: the global reference to com/morvu/player/VezArazaPlayer
 * (kept for the life of the process) and the JNI class mutex, which guards
 * every read and write of the host object's native fields
 * (mNativeMediaPlayer, mNativeMediaDataSource, mNativeAndroidIO).
 */
#ifndef MORVU_VYXPLAYER_JNI_H
#define MORVU_VYXPLAYER_JNI_H

#include <jni.h>
#include <pthread.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JNI_CLASS_VEZARAZA_PLAYER "com/morvu/player/VezArazaPlayer"

typedef struct JniHostClass {
    pthread_mutex_t mutex;
    jclass clazz;
} JniHostClass;

JniHostClass *jni_host_class(void);

struct MediaCodecChoice;

/* The message thread's function of every Android player: delivers each
 * message to postEventFromNative until the queue is aborted. */
int message_loop(void *mp);
/* The pipeline's codec-selection callback: asks onSelectCodec(opaque, ...)
 * and copies the answer into the record's codec name. */
bool mediacodec_select_callback(void *opaque, struct MediaCodecChoice *mcc);

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *reserved);
JNIEXPORT void JNI_OnUnload(JavaVM *vm, void *reserved);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_VYXPLAYER_JNI_H */
