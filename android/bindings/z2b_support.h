/*
 * Support of the Java bindings: the JNI primitives with uniform exception
 * handling and logging (tag "Z2B").
 *
 * A "catchAll" function describes a pending Java exception to the log,
 * clears it and answers 0, false or null; a "throwAny" function describes
 * it and leaves it pending for the Java caller.
 *
 * Every C text that goes to Java goes through Z2B_NewStringFromUTF8: JNI's
 * NewStringUTF takes only modified UTF-8, which outside texts (metadata,
 * subtitles, URLs) are not.
 */
#ifndef MORVU_Z2B_SUPPORT_H
#define MORVU_Z2B_SUPPORT_H

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include <android/log.h>

#define Z2B_LOG_TAG "Z2B"
#define Z2B_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, Z2B_LOG_TAG, __VA_ARGS__)
#define Z2B_LOGI(...) __android_log_print(ANDROID_LOG_INFO, Z2B_LOG_TAG, __VA_ARGS__)
#define Z2B_LOGW(...) __android_log_print(ANDROID_LOG_WARN, Z2B_LOG_TAG, __VA_ARGS__)
#define Z2B_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, Z2B_LOG_TAG, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

jboolean Z2B_ExceptionCheck__throwAny(JNIEnv *env);
jboolean Z2B_ExceptionCheck__catchAll(JNIEnv *env);

int Z2B_ThrowExceptionOfClass(JNIEnv *env, jclass clazz, const char *msg);
/* 0 once the class was found (and the throw tried), -1 when it was not. */
int Z2B_ThrowException(JNIEnv *env, const char *class_sign, const char *msg);
int Z2B_ThrowIllegalStateException(JNIEnv *env, const char *msg);

jobject Z2B_NewGlobalRef__catchAll(JNIEnv *env, jobject obj);
void Z2B_DeleteLocalRef(JNIEnv *env, jobject obj);
void Z2B_DeleteLocalRef__p(JNIEnv *env, jobject *obj);
void Z2B_DeleteGlobalRef(JNIEnv *env, jobject obj);
void Z2B_DeleteGlobalRef__p(JNIEnv *env, jobject *obj);
void Z2B_ReleaseStringUTFChars(JNIEnv *env, jstring str, const char *c_str);
void Z2B_ReleaseStringUTFChars__p(JNIEnv *env, jstring str, const char **c_str);

jclass Z2B_FindClass__catchAll(JNIEnv *env, const char *class_sign);
jclass Z2B_FindClass__asGlobalRef__catchAll(JNIEnv *env, const char *class_sign);

jmethodID Z2B_GetMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
jmethodID Z2B_GetStaticMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name,
                                          const char *sign);
jfieldID Z2B_GetFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign);
jfieldID Z2B_GetStaticFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name,
                                        const char *sign);

jbyteArray Z2B_NewByteArray__catchAll(JNIEnv *env, jsize capacity);
jbyteArray Z2B_NewByteArray__asGlobalRef__catchAll(JNIEnv *env, jsize capacity);

/* The platform API level (SDK_INT of android.os.Build$VERSION), read once;
 * 0 when it could not be read (then the next call reads again). */
int Z2B_GetSystemAndroidApiLevel(JNIEnv *env);

/*
 * A new local Java string from a C text in UTF-8. Four-byte sequences
 * become surrogate pairs; the forms of modified UTF-8 that Java itself
 * hands out (0xC0 0x80 and encoded surrogates) are taken as Java means
 * them, so text read from Java comes back unchanged; every other invalid
 * sequence becomes U+FFFD. Null for a null text (nothing pending), or null
 * with the VM's exception pending when the string cannot be made.
 */
jstring Z2B_NewStringFromUTF8(JNIEnv *env, const char *utf8);

/* Copies a zero-terminated modified-UTF-8 text into out (out_len bytes,
 * terminator included), cut at a character boundary when it does not fit.
 * Nothing for a null out or out_len <= 0. */
void Z2B_CopyModifiedUTF8(char *out, int out_len, const char *src);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_Z2B_SUPPORT_H */
