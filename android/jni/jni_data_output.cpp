#include "android/jni/jni_data_output.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "android/bindings/z2b_classes.h"
#include "android/jni/sdl_jni.h"

namespace {

struct JniDataOutputCache {
    pthread_mutex_t mutex;  // guards buffer and the memory behind it
    jobject buffer;         // global reference of a direct ByteBuffer, or null
};

JniDataOutputCache g_audio_cache = {PTHREAD_MUTEX_INITIALIZER, nullptr};
JniDataOutputCache g_video_cache = {PTHREAD_MUTEX_INITIALIZER, nullptr};

// A cached buffer of at least length bytes: the current one, or a new one
// of exactly length bytes that replaces it. Null when the new one cannot be
// made; the old buffer then stays as it was. Every local reference made
// here is deleted at once: the calling player thread never returns to Java.
jobject buffer_for(JNIEnv *env, JniDataOutputCache *cache, int length)
{
    void *old_address = nullptr;
    jlong capacity = 0;
    if (cache->buffer) {
        old_address = env->GetDirectBufferAddress(cache->buffer);
        capacity = env->GetDirectBufferCapacity(cache->buffer);
        if (old_address && capacity > 0 && (uint64_t)capacity >= (uint64_t)length)
            return cache->buffer;
    }
    void *memory = malloc((size_t)length);
    if (!memory)
        return nullptr;
    jobject local = env->NewDirectByteBuffer(memory, length);
    if (Z2B_ExceptionCheck__catchAll(env) || !local) {
        Z2B_DeleteLocalRef__p(env, &local);
        free(memory);
        return nullptr;
    }
    jobject global = Z2B_NewGlobalRef__catchAll(env, local);
    Z2B_DeleteLocalRef__p(env, &local);
    if (!global) {
        free(memory);
        return nullptr;
    }
    if (cache->buffer) {
        env->DeleteGlobalRef(cache->buffer);
        if (old_address && capacity > 0)
            free(old_address);
    }
    cache->buffer = global;
    return global;
}

template <typename CallJava>
int deliver(JniDataOutputCache *cache, void *opaque, const uint8_t *data, int length, CallJava call_java)
{
    if (!opaque || !data || length <= 0)
        return -1;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0 || !env)
        return -1;
    if (!class_Z2BC_com_morvu_player_VezArazaPlayer.id)
        return -1;  // the host class is not bound
    pthread_mutex_lock(&cache->mutex);
    jobject buffer = buffer_for(env, cache, length);
    if (!buffer) {
        pthread_mutex_unlock(&cache->mutex);
        return -1;
    }
    memcpy(env->GetDirectBufferAddress(buffer), data, (size_t)length);
    call_java(env, static_cast<jobject>(opaque), buffer);
    pthread_mutex_unlock(&cache->mutex);
    return 0;
}

void release_cache(JNIEnv *env, JniDataOutputCache *cache)
{
    pthread_mutex_destroy(&cache->mutex);
    if (!cache->buffer)
        return;
    void *address = env->GetDirectBufferAddress(cache->buffer);
    jlong capacity = env->GetDirectBufferCapacity(cache->buffer);
    if (address && capacity > 0)
        free(address);
    env->DeleteGlobalRef(cache->buffer);
    cache->buffer = nullptr;
}

}  // namespace

extern "C" {

int jni_audio_output_callback(void *opaque, int channels, int sample_rate, uint8_t *pcm, int length)
{
    return deliver(&g_audio_cache, opaque, pcm, length, [&](JNIEnv *env, jobject weak_thiz, jobject buffer) {
        Z2BC_com_morvu_player_VezArazaPlayer__onAudioDataOutput__catchAll(env, weak_thiz, channels,
                                                                          sample_rate, buffer, length);
    });
}

int jni_video_output_callback(void *opaque, int width, int height, int pitch, uint8_t *pixels, int length)
{
    return deliver(&g_video_cache, opaque, pixels, length, [&](JNIEnv *env, jobject weak_thiz, jobject buffer) {
        Z2BC_com_morvu_player_VezArazaPlayer__onVideoDataOutput__catchAll(env, weak_thiz, width, height,
                                                                          pitch, buffer, length);
    });
}

void jni_data_output_init(void)
{
    pthread_mutex_init(&g_audio_cache.mutex, nullptr);
    g_audio_cache.buffer = nullptr;
    pthread_mutex_init(&g_video_cache.mutex, nullptr);
    g_video_cache.buffer = nullptr;
}

void jni_data_output_release(JNIEnv *env)
{
    release_cache(env, &g_audio_cache);
    release_cache(env, &g_video_cache);
}

}  // extern "C"
