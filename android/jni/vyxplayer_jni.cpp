#include "android/jni/vyxplayer_jni.h"

#include <atomic>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/jni/jni_data_output.h"
#include "android/jni/sdl_jni.h"
#include "player/sdl/sdl_thread.h"
#include "player/vyxplayer.h"

#define TAG "VEZARAZA"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

namespace {

JniHostClass g_clazz;

// Whether profiling began and ended; never cleared. Any Java thread may
// call the profiling natives.
std::atomic<int> g_monstartup_called{0};
std::atomic<int> g_moncleanup_called{0};

void VezArazaPlayer_native_init(JNIEnv *env, jclass clazz)
{
    ALOGD("%s\n", "VezArazaPlayer_native_init");
}

void VezArazaPlayer_native_profileBegin(JNIEnv *env, jclass clazz, jstring libName)
{
    ALOGD("%s\n", "VezArazaPlayer_native_profileBegin");
    if (!libName)
        return;
    if (g_monstartup_called.load()) {
        ALOGW("monstartup already called\b");
        return;
    }
    const char *name = env->GetStringUTFChars(libName, nullptr);
    if (!name) {
        SDL_JNI_ThrowException(env, "java/lang/OutOfMemoryError", "mpjni: monstartup: libName.string oom");
        return;
    }
    if (g_monstartup_called.exchange(1)) {
        ALOGW("monstartup already called\b");
        env->ReleaseStringUTFChars(libName, name);
        return;
    }
    monstartup(name);
    ALOGD("monstartup: %s\n", name);
    env->ReleaseStringUTFChars(libName, name);
}

void VezArazaPlayer_native_profileEnd(JNIEnv *env, jclass clazz)
{
    ALOGD("%s\n", "VezArazaPlayer_native_profileEnd");
    if (g_moncleanup_called.exchange(1)) {
        ALOGW("moncleanu already called\b");
        return;
    }
    moncleanup();
    ALOGD("moncleanup\n");
}

void VezArazaPlayer_native_setLogLevel(JNIEnv *env, jclass clazz, jint level)
{
    ALOGD("%s(%d)\n", "VezArazaPlayer_native_setLogLevel", level);
    vyxmp_global_set_log_level(level);
}

// The host class's natives, in the order the class declares them.
JNINativeMethod g_methods[] = {
    {(char *)"native_init", (char *)"()V", (void *)VezArazaPlayer_native_init},
    {(char *)"native_profileBegin", (char *)"(Ljava/lang/String;)V", (void *)VezArazaPlayer_native_profileBegin},
    {(char *)"native_profileEnd", (char *)"()V", (void *)VezArazaPlayer_native_profileEnd},
    {(char *)"native_setLogLevel", (char *)"(I)V", (void *)VezArazaPlayer_native_setLogLevel},
};

void detach_at_thread_end(void) { SDL_JNI_DetachThreadEnv(); }

}  // namespace

extern "C" {

JniHostClass *jni_host_class(void) { return &g_clazz; }

JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *reserved)
{
    JNIEnv *env = nullptr;

    SDL_JNI_SetJvm(vm);
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK || !env)
        return -1;

    pthread_mutex_init(&g_clazz.mutex, nullptr);

    jclass local = env->FindClass(JNI_CLASS_VEZARAZA_PLAYER);
    if (Z2B_ExceptionCheck__catchAll(env) || !local) {
        ALOGE("FindClass failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
        return -1;
    }
    g_clazz.clazz = static_cast<jclass>(env->NewGlobalRef(local));
    if (Z2B_ExceptionCheck__catchAll(env) || !g_clazz.clazz) {
        ALOGE("FindClass::NewGlobalRef failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
        env->DeleteLocalRef(local);
        return -1;
    }
    env->DeleteLocalRef(local);

    // A native the class lacks stops the registration there with an
    // exception pending: those before it stay registered and the load goes on.
    if (env->RegisterNatives(g_clazz.clazz, g_methods, sizeof(g_methods) / sizeof(g_methods[0])) != JNI_OK) {
        Z2B_ExceptionCheck__catchAll(env);
        ALOGE("RegisterNatives failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
    }

    vyxmp_global_init();

    vyxmp_global_set_audio_output_callback(jni_audio_output_callback);
    vyxmp_global_set_video_output_callback(jni_video_output_callback);
    // Every player thread leaves the VM when its function returns.
    SDL_SetThreadEndHook(detach_at_thread_end);

    jni_data_output_init();

    if (Z2B_LoadAll__catchAll(env) != 0)
        return -1;

    return JNI_VERSION_1_4;
}

JNIEXPORT void JNI_OnUnload(JavaVM *vm, void *reserved)
{
    JNIEnv *env = nullptr;

    vyxmp_global_uninit();
    pthread_mutex_destroy(&g_clazz.mutex);
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK || !env)
        return;
    jni_data_output_release(env);
}

}  // extern "C"
