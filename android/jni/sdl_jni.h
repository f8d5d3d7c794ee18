/*
 * JNI utilities of the Android integration: the Java VM stored at load,
 * the calling thread's JNI environment (attaching threads the VM does not
 * know), exception throwing, reference helpers and the cached API level.
 *
 * A thread is keyed (and later detached) only when this library attached
 * it: a Java thread, or a thread that someone else attached, is never
 * detached from here.
 */
#ifndef MORVU_SDL_JNI_H
#define MORVU_SDL_JNI_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

JavaVM *SDL_JNI_GetJvm(void);
/* Stores the VM (JNI_OnLoad does it first). */
void SDL_JNI_SetJvm(JavaVM *vm);

/* The calling thread's environment; attaches the thread on first use
 * when the VM does not know it. 0, or -1 without a VM or when the attach fails. */
jint SDL_JNI_SetupThreadEnv(JNIEnv **p_env);
/* Detaches the calling thread when this library attached it: the VM's
 * detach result, or 0 when there was nothing to detach. */
jint SDL_JNI_DetachThreadEnv(void);

/* 0 when thrown, -1 when not; an exception already pending is replaced. */
int SDL_JNI_ThrowException(JNIEnv *env, const char *exception, const char *msg);
int SDL_JNI_ThrowIllegalStateException(JNIEnv *env, const char *msg);

/* Constructs an object and returns a global reference to it; null (the
 * exception left pending) when the constructor throws. */
jobject SDL_JNI_NewObjectAsGlobalRef(JNIEnv *env, jclass clazz, jmethodID method_id, ...);

void SDL_JNI_DeleteGlobalRefP(JNIEnv *env, jobject *obj_ptr);
void SDL_JNI_DeleteLocalRefP(JNIEnv *env, jobject *obj_ptr);

/* SDK_INT of android.os.Build$VERSION, read once; 0 when unknown (read again next time). */
int SDL_Android_GetApiLevel(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SDL_JNI_H */
