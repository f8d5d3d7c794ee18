/*
 * Wraps one Java MediaFormat in a handle whose function table points at the format functions
 * below. Both constructors end in wrap, which stores a global reference in opaque. The public
 * calls check for null and go through the table, and the functions behind it fetch the calling
 * thread's JNIEnv before they call Java. Java exceptions are cleared on the way, so a failure
 * shows up as false, null or a log line.
 */
#include <stdlib.h>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"
#include "android/mediacodec/sdl_amediaformat.h"

#include "android/vyx_log.h"

struct SDL_AMediaFormat_Opaque {
    jobject android_media_format;  // global reference
    jobject android_byte_buffer;   // global reference, made by the first setBuffer
};

namespace {

// Gives null for a missing handle and a missing opaque alike, so once it returns an object,
// format_setBuffer may dereference aformat->opaque.
jobject java_format(SDL_AMediaFormat *aformat)
{
    return aformat && aformat->opaque ? aformat->opaque->android_media_format : nullptr;
}

// Dropping the references takes a JNIEnv, so it is fetched before anything is freed. If that
// fails, the handle is still whole and deletion can be tried again.
int32_t format_delete(SDL_AMediaFormat *aformat)
{
    static const char *const name = "SDL_AMediaFormatJava_delete";
    if (!aformat)
        return 0;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        ALOGE("%s: SetupThreadEnv failed", name);
        return -10000;
    }
    SDL_AMediaFormat_Opaque *opaque = aformat->opaque;
    if (opaque) {
        Z2B_DeleteGlobalRef__p(env, &opaque->android_byte_buffer);
        Z2B_DeleteGlobalRef__p(env, &opaque->android_media_format);
        free(opaque);
    }
    free(aformat);
    return 0;
}

bool format_getInt32(SDL_AMediaFormat *aformat, const char *key, int32_t *out)
{
    static const char *const name = "SDL_AMediaFormatJava_getInt32";
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        ALOGE("%s: SDL_JNI_SetupThreadEnv: failed", name);
        return false;
    }
    jobject format = java_format(aformat);
    if (!format) {
        ALOGE("%s: getAndroidMediaFormat: failed", name);
        return false;
    }
    // Java throws when the key is absent or holds another type, so false is also the ordinary
    // answer for a key that the format lacks. The number alone could not tell this from a stored
    // 0.
    jint value = Z2BC_android_media_MediaFormat__getInteger__withCString(env, format, key);
    if (Z2B_ExceptionCheck__catchAll(env)) {
        ALOGE("%s: CallIntMethod: failed", name);
        return false;
    }
    // A null out turns the call into a test of whether the key can be read.
    if (out)
        *out = value;
    return true;
}

void format_setInt32(SDL_AMediaFormat *aformat, const char *key, int32_t value)
{
    static const char *const name = "SDL_AMediaFormatJava_setInt32";
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        ALOGE("%s: SDL_JNI_SetupThreadEnv: failed", name);
        return;
    }
    jobject format = java_format(aformat);
    if (!format) {
        ALOGE("%s: getAndroidMediaFormat: failed", name);
        return;
    }
    Z2BC_android_media_MediaFormat__setInteger__withCString(env, format, key, value);
    if (Z2B_ExceptionCheck__catchAll(env))
        ALOGE("%s: CallVoidMethod: failed", name);
}

void format_setBuffer(SDL_AMediaFormat *aformat, const char *key, void *data, size_t size)
{
    static const char *const name = "SDL_AMediaFormatJava_setBuffer";
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        ALOGE("%s: SDL_JNI_SetupThreadEnv: failed", name);
        return;
    }
    jobject format = java_format(aformat);
    if (!format) {
        ALOGE("%s: getAndroidMediaFormat: failed", name);
        return;
    }
    SDL_AMediaFormat_Opaque *opaque = aformat->opaque;
    if (!opaque->android_byte_buffer) {
        // allocateDirect takes a jint, and 2147483648 would turn negative in the cast, so sizes
        // above 2147483647 are refused first.
        if (size > (size_t)INT32_MAX) {
            Z2B_LOGE("%s: failed\n", name);
            return;
        }
        opaque->android_byte_buffer =
            Z2BC_java_nio_ByteBuffer__allocateDirect__asGlobalRef__catchAll(env, (jint)size);
        if (!opaque->android_byte_buffer) {
            Z2B_LOGE("%s: failed\n", name);
            return;
        }
    }
    // The copy comes before the key is set, so when it fails this call returns without touching
    // the key.
    if (Z2BC_java_nio_ByteBuffer__assignData__catchAll(env, opaque->android_byte_buffer, data, size) != 0) {
        Z2B_LOGE("%s: failed\n", name);
        return;
    }
    Z2BC_android_media_MediaFormat__setByteBuffer__withCString(env, format, key, opaque->android_byte_buffer);
    if (Z2B_ExceptionCheck__catchAll(env))
        ALOGE("%s: call jmid_setByteBuffer: failed", name);
}

// Wraps a global reference (taken over; deleted when wrapping fails).
SDL_AMediaFormat *wrap(JNIEnv *env, jobject global_format)
{
    // The zeroing by calloc matters: a null android_byte_buffer is how format_setBuffer knows that
    // it has to allocate one.
    SDL_AMediaFormat *aformat = (SDL_AMediaFormat *)calloc(1, sizeof(SDL_AMediaFormat));
    SDL_AMediaFormat_Opaque *opaque =
        aformat ? (SDL_AMediaFormat_Opaque *)calloc(1, sizeof(SDL_AMediaFormat_Opaque)) : nullptr;
    if (!opaque) {
        free(aformat);
        Z2B_DeleteGlobalRef__p(env, &global_format);
        return nullptr;
    }
    opaque->android_media_format = global_format;
    aformat->opaque = opaque;
    aformat->func_delete = format_delete;
    aformat->func_getInt32 = format_getInt32;
    aformat->func_setInt32 = format_setInt32;
    aformat->func_setBuffer = format_setBuffer;
    return aformat;
}

}  // namespace

extern "C" {

SDL_AMediaFormat *SDL_AMediaFormatJava_createVideoFormat(JNIEnv *env, const char *mime, int width, int height)
{
    ALOGD("%s", "SDL_AMediaFormatJava_createVideoFormat");
    jobject format = Z2BC_android_media_MediaFormat__createVideoFormat__withCString__asGlobalRef__catchAll(
        env, mime, width, height);
    if (!format)
        return nullptr;
    SDL_AMediaFormat *aformat = wrap(env, format);
    if (!aformat)
        return nullptr;
    // This goes through the function table, so it must follow wrap. If Java rejects the value,
    // that is only logged and the format is still returned.
    SDL_AMediaFormat_setInt32(aformat, "max-input-size", 0);
    return aformat;
}

SDL_AMediaFormat *SDL_AMediaFormatJava_init(JNIEnv *env, jobject android_format)
{
    ALOGD("%s", "SDL_AMediaFormatJava_init");
    // A pending exception is not cleared here. It stays for the caller, who gets null.
    if (!android_format || env->ExceptionCheck())
        return nullptr;
    jobject global = Z2B_NewGlobalRef__catchAll(env, android_format);
    if (!global)
        return nullptr;
    return wrap(env, global);
}

// Lends out the handle's global reference, which ends with the handle, so the caller must not
// delete it.
jobject SDL_AMediaFormatJava_getObject(JNIEnv *, const SDL_AMediaFormat *thiz)
{
    return thiz && thiz->opaque ? thiz->opaque->android_media_format : nullptr;
}

int32_t SDL_AMediaFormat_delete(SDL_AMediaFormat *aformat)
{
    if (!aformat || !aformat->func_delete)
        return 0;
    return aformat->func_delete(aformat);
}

// The caller's pointer is cleared only after a result of 0. After -10000 it still names a live
// handle, so the call can be repeated.
int32_t SDL_AMediaFormat_deleteP(SDL_AMediaFormat **aformat)
{
    if (!aformat)
        return 0;
    int32_t ret = SDL_AMediaFormat_delete(*aformat);
    if (ret == 0)
        *aformat = nullptr;
    return ret;
}

bool SDL_AMediaFormat_getInt32(SDL_AMediaFormat *aformat, const char *name, int32_t *out)
{
    if (!aformat || !aformat->func_getInt32)
        return false;
    return aformat->func_getInt32(aformat, name, out);
}

void SDL_AMediaFormat_setInt32(SDL_AMediaFormat *aformat, const char *name, int32_t value)
{
    if (aformat && aformat->func_setInt32)
        aformat->func_setInt32(aformat, name, value);
}

void SDL_AMediaFormat_setBuffer(SDL_AMediaFormat *aformat, const char *name, void *data, size_t size)
{
    if (aformat && aformat->func_setBuffer)
        aformat->func_setBuffer(aformat, name, data, size);
}

}  // extern "C"
