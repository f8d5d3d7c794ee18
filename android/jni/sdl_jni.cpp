/*
 * Gives native threads a usable JNI environment and wraps common JNI chores. The VM pointer must
 * be stored first, because attaching depends on it. A thread-specific key holds the environment of
 * a thread attached here. That value is both a fast lookup and the mark of ownership: detaching
 * acts only when it is set, and the key's destructor uses it to detach a thread that exits without
 * doing so.
 */
#include "android/jni/sdl_jni.h"

#include <atomic>
#include <pthread.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"

namespace {

const char kTag[] = "VEZARAZA";

std::atomic<JavaVM *> g_jvm{nullptr};

// The environment of a thread this library attached; null on every other thread.
pthread_key_t g_thread_key;
// Both setup and detach go through this, since either may be the first to need the key.
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

// 0 means not known yet; only positive levels are stored.
std::atomic<int32_t> g_api_level{0};

int thread_id() { return (int)syscall(SYS_gettid); }

// Runs at thread exit when the key still holds a value. The thread must not end while attached to
// the VM, so it is detached here as a last resort and the forgotten call is logged.
extern "C" void SDL_JNI_ThreadDestroyed(void *value)
{
    JNIEnv *env = static_cast<JNIEnv *>(value);
    JavaVM *jvm = g_jvm.load();
    if (env && jvm) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s: [%d] didn't call SDL_JNI_DetachThreadEnv() explicity\n",
                            "SDL_JNI_ThreadDestroyed", thread_id());
        jvm->DetachCurrentThread();
    }
    pthread_setspecific(g_thread_key, nullptr);
}

void make_thread_key() { pthread_key_create(&g_thread_key, SDL_JNI_ThreadDestroyed); }

}  // namespace

extern "C" {

JavaVM *SDL_JNI_GetJvm(void) { return g_jvm.load(); }

void SDL_JNI_SetJvm(JavaVM *vm) { g_jvm.store(vm); }

jint SDL_JNI_SetupThreadEnv(JNIEnv **p_env)
{
    JavaVM *jvm = g_jvm.load();
    if (!jvm) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "SDL_JNI_GetJvm: AttachCurrentThread: NULL jvm");
        return -1;
    }
    pthread_once(&g_key_once, make_thread_key);

    JNIEnv *env = static_cast<JNIEnv *>(pthread_getspecific(g_thread_key));
    if (env) {
        *p_env = env;
        return 0;
    }
    // A thread the VM already knows (a Java thread, or one attached by
    // someone else) is used as it is and never keyed: it is not ours to detach.
    if (jvm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) == JNI_OK && env) {
        *p_env = env;
        return 0;
    }
    if (jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK || !env)
        return -1;
    // Set only after a successful attach, because a value under the key means that this library
    // must detach the thread.
    pthread_setspecific(g_thread_key, env);
    *p_env = env;
    return 0;
}

jint SDL_JNI_DetachThreadEnv(void)
{
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s: [%d]\n", "SDL_JNI_DetachThreadEnv", thread_id());
    pthread_once(&g_key_once, make_thread_key);
    if (!pthread_getspecific(g_thread_key))
        return 0;
    // Cleared before detaching so that the destructor does not detach again at thread exit, and so
    // that a later setup call attaches afresh instead of returning a dead environment.
    pthread_setspecific(g_thread_key, nullptr);
    JavaVM *jvm = g_jvm.load();
    return jvm ? jvm->DetachCurrentThread() : 0;
}

int SDL_JNI_ThrowException(JNIEnv *env, const char *exception, const char *msg)
{
    // FindClass and ThrowNew may not be called with an exception pending, so the old one is
    // dropped first.
    if (env->ExceptionCheck()) {
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        __android_log_print(ANDROID_LOG_WARN, kTag, "Discarding pending exception (%s) to throw", exception);
        if (pending)
            env->DeleteLocalRef(pending);
    }
    jclass clazz = env->FindClass(exception);
    // A failed lookup raises an exception of its own, which stays pending when -1 is returned.
    if (!clazz) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Unable to find exception class %s", exception);
        return -1;
    }
    if (env->ThrowNew(clazz, msg) != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed throwing '%s' '%s'", exception, msg ? msg : "");
        env->DeleteLocalRef(clazz);
        return -1;
    }
    env->DeleteLocalRef(clazz);
    return 0;
}

int SDL_JNI_ThrowIllegalStateException(JNIEnv *env, const char *msg)
{
    return SDL_JNI_ThrowException(env, "java/lang/IllegalStateException", msg);
}

jobject SDL_JNI_NewObjectAsGlobalRef(JNIEnv *env, jclass clazz, jmethodID method_id, ...)
{
    va_list args;
    va_start(args, method_id);
    jobject local = env->NewObjectV(clazz, method_id, args);
    va_end(args);
    if (Z2B_ExceptionCheck__throwAny(env)) {
        Z2B_DeleteLocalRef__p(env, &local);
        return nullptr;
    }
    if (!local)
        return nullptr;
    // The local reference is dropped whether or not the global one could be made; if it could not,
    // the caller gets null.
    jobject global = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return global;
}

// Sets the caller's variable to null, so a second call on it does nothing.
void SDL_JNI_DeleteGlobalRefP(JNIEnv *env, jobject *obj_ptr)
{
    if (!obj_ptr || !*obj_ptr)
        return;
    env->DeleteGlobalRef(*obj_ptr);
    *obj_ptr = nullptr;
}

void SDL_JNI_DeleteLocalRefP(JNIEnv *env, jobject *obj_ptr)
{
    if (!obj_ptr || !*obj_ptr)
        return;
    env->DeleteLocalRef(*obj_ptr);
    *obj_ptr = nullptr;
}

int SDL_Android_GetApiLevel(void)
{
    // Relaxed order is enough: the number guards no other data, and threads that race here store
    // the same level.
    int level = g_api_level.load(std::memory_order_relaxed);
    if (level > 0)
        return level;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "SDL_Android_GetApiLevel: SetupThreadEnv failed");
        return 0;
    }
    if (!class_Z2BC_android_os_Build__VERSION.static_field_SDK_INT)
        return 0;  // the bindings are not loaded
    level = Z2BC_android_os_Build__VERSION__SDK_INT__get__catchAll(env);
    if (level > 0)
        g_api_level.store(level, std::memory_order_relaxed);
    __android_log_print(ANDROID_LOG_INFO, kTag, "API-Level: %d\n", level);
    return level;
}

}  // extern "C"
