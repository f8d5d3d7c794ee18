/*
 * Adds helpers beside the generated Java bindings: one sets an AudioTrack's speed in the way the
 * platform level supports, another copies native bytes into a direct ByteBuffer. The catchAll
 * variants wrap the plain ones and clear what Java threw, so native code can go on calling JNI.
 * The two profiling entry points just write a log line.
 */
#include "android/bindings/z2b_extras.h"

#include <string.h>

#include <android/log.h>

extern "C" {

void Z2BC_android_media_AudioTrack__setSpeed2(JNIEnv *env, jobject thiz, jint sample_rate, jfloat speed)
{
    jint native_rate = Z2BC_android_media_AudioTrack__getNativeOutputSampleRate(env, 3 /* music */);
    // A failed query is cleared and treated like an unknown device rate: the playback rate stays
    // as it was.
    if (Z2B_ExceptionCheck__catchAll(env))
        native_rate = -1;
    if (native_rate <= 0)
        return;
    jint rate = (jint)((jfloat)sample_rate * speed);
    // With a 48000 Hz device, 44100 Hz at speed 2 gives 88200 and passes; at speed 3 it gives
    // 132300 and is cut to 96000.
    if (rate > native_rate * 2)
        rate = native_rate * 2;
    Z2BC_android_media_AudioTrack__setPlaybackRate(env, thiz, rate);
}

void Z2BC_android_media_AudioTrack__setSpeed(JNIEnv *env, jobject thiz, jint sample_rate, jfloat speed)
{
    const int api_level = Z2B_GetSystemAndroidApiLevel(env);
    if (api_level <= 2)
        return;
    if (api_level <= 22) {
        Z2BC_android_media_AudioTrack__setSpeed2(env, thiz, sample_rate, speed);
        return;
    }
    jobject params = Z2BC_android_media_AudioTrack__getPlaybackParams(env, thiz);
    if (!Z2B_ExceptionCheck__throwAny(env) && params) {
        // The Java setter returns its own object, so this is a second local reference to params
        // and can be dropped at once.
        jobject same = Z2BC_android_media_PlaybackParams__setSpeed(env, params, speed);
        Z2B_DeleteLocalRef__p(env, &same);
        if (!Z2B_ExceptionCheck__throwAny(env)) {
            Z2B_LOGE("%s %f", "Z2BC_android_media_AudioTrack__setSpeed", (double)speed);
            Z2BC_android_media_AudioTrack__setPlaybackParams(env, thiz, params);
            Z2B_ExceptionCheck__throwAny(env);
        }
    }
    // Reached with or without an exception pending; JNI permits deleting local references in both
    // cases.
    Z2B_DeleteLocalRef__p(env, &params);
}

void Z2BC_android_media_AudioTrack__setSpeed__catchAll(JNIEnv *env, jobject thiz, jint sample_rate,
                                                        jfloat speed)
{
    Z2B_LOGE("%s", "Z2BC_android_media_AudioTrack__setSpeed__catchAll");
    Z2BC_android_media_AudioTrack__setSpeed(env, thiz, sample_rate, speed);
    Z2B_ExceptionCheck__catchAll(env);
}

void *Z2BC_java_nio_ByteBuffer__getDirectBufferAddress(JNIEnv *env, jobject thiz)
{
    return env->GetDirectBufferAddress(thiz);
}

void *Z2BC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(JNIEnv *env, jobject thiz)
{
    void *address = Z2BC_java_nio_ByteBuffer__getDirectBufferAddress(env, thiz);
    if (Z2B_ExceptionCheck__catchAll(env) || !address)
        return NULL;
    return address;
}

int Z2BC_java_nio_ByteBuffer__assignData__catchAll(JNIEnv *env, jobject thiz, void *data, size_t size)
{
    if (size > (size_t)INT32_MAX)
        return -1;
    // Setting the limit first makes Java check size against the capacity, which bounds the memcpy
    // below. A buffer that turns out not to be direct keeps the new limit although nothing is
    // copied.
    jobject buffer = Z2BC_java_nio_ByteBuffer__limit__catchAll(env, thiz, (jint)size);
    if (!buffer)
        return -1;
    Z2B_DeleteLocalRef__p(env, &buffer);
    void *address = Z2BC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(env, thiz);
    if (!address)
        return -1;
    if (size)
        memcpy(address, data, size);
    return 0;
}

void monstartup(const char *name)
{
    __android_log_print(ANDROID_LOG_DEBUG, "aprof-fake", "fake-monstartup %s\n", name ? name : "");
}

void moncleanup(void)
{
    __android_log_print(ANDROID_LOG_DEBUG, "aprof-fake", "fake-momcleanup\n");
}

}  // extern "C"
