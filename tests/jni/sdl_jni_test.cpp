// The JNI utilities on a real VM: thread attach and detach, exception
// throwing, global objects and the cached API level.
#include <pthread.h>

#include "android/bindings/z2b_classes.h"
#include "android/jni/jni_data_output.h"
#include "android/jni/sdl_jni.h"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"

namespace {

using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;

// Counts log entries, not occurrences: an entry that holds the text twice still adds one.
size_t count_lines(const LogCapture &log, const std::string &text)
{
    size_t n = 0;
    for (const auto &l : log.lines())
        if (l.text.find(text) != std::string::npos)
            n++;
    return n;
}

// GetEnv only asks and never attaches, so this check does not change the state it reports.
bool attached(JavaVM *vm)
{
    JNIEnv *env = nullptr;
    return vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) == JNI_OK;
}

// Runs f on a fresh pthread and waits for it. The call object lives on this stack frame, which is
// fine only because of the join. The join also returns after the thread's key destructors have
// run, so callers can inspect their effects straight away.
template <typename F>
void on_new_thread(F f)
{
    struct Call {
        F *f;
        static void *run(void *p) {
            (*static_cast<Call *>(p)->f)();
            return nullptr;
        }
    } call{&f};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, &Call::run, &call), 0);
    pthread_join(t, nullptr);
}

// The java.lang.Thread of the calling thread, as a global reference.
jobject current_java_thread(JNIEnv *env)
{
    jclass cls = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetStaticMethodID(cls, "currentThread", "()Ljava/lang/Thread;");
    jobject t = env->CallStaticObjectMethod(cls, m);
    EXPECT_FALSE(morvu::test::Threw(env));
    // A local reference ends when its thread detaches, and the callers look at the object later
    // from another thread, so it is handed out as a global one. The caller deletes it.
    jobject global = env->NewGlobalRef(t);
    env->DeleteLocalRef(t);
    env->DeleteLocalRef(cls);
    return global;
}

// Must be given the calling thread's own env, not that of the thread asked about. The VM reports a
// natively attached thread as dead once it has detached, which is how the tests see a detach from
// outside.
bool java_thread_alive(JNIEnv *env, jobject thread)
{
    jclass cls = env->FindClass("java/lang/Thread");
    jmethodID m = env->GetMethodID(cls, "isAlive", "()Z");
    jboolean alive = env->CallBooleanMethod(thread, m);
    EXPECT_FALSE(morvu::test::Threw(env));
    env->DeleteLocalRef(cls);
    return alive;
}

using SdlJni = JvmTest;

// Uses plain TEST without the fixture and needs a process in which no VM has been registered yet;
// otherwise the first expectation already fails.
TEST(SdlJniWithoutVm, NothingAttachesAndNothingIsDelivered) {
    LogCapture log;
    JNIEnv *env = nullptr;
    EXPECT_EQ(SDL_JNI_GetJvm(), nullptr);
    EXPECT_EQ(SDL_JNI_SetupThreadEnv(&env), -1);
    EXPECT_EQ(env, nullptr);
    EXPECT_TRUE(log.contains("SDL_JNI_GetJvm: AttachCurrentThread: NULL jvm"));
    EXPECT_EQ(SDL_JNI_DetachThreadEnv(), 0);
    // Zero stands for a level that could not be read, not for a real API level.
    EXPECT_EQ(SDL_Android_GetApiLevel(), 0);
    EXPECT_TRUE(log.contains("SDL_Android_GetApiLevel: SetupThreadEnv failed"));
    uint8_t pcm[16] = {};
    int marker = 0;
    // The address of marker gives both callbacks a non-null first argument, so the -1 comes from
    // the missing VM.
    EXPECT_EQ(jni_audio_output_callback(&marker, 2, 44100, pcm, sizeof(pcm)), -1);
    EXPECT_EQ(jni_video_output_callback(&marker, 2, 2, 8, pcm, sizeof(pcm)), -1);
}

TEST_F(SdlJni, ThreadsTheVmKnewStayAttached) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    JavaVM *vm = SDL_JNI_GetJvm();

    // The VM's own thread: used as it is, never detached from here.
    JNIEnv *got = nullptr;
    ASSERT_EQ(SDL_JNI_SetupThreadEnv(&got), 0);
    EXPECT_EQ(got, env);
    EXPECT_EQ(SDL_JNI_DetachThreadEnv(), 0);
    EXPECT_TRUE(attached(vm));

    // A thread that someone else attached stays attached as well.
    on_new_thread([&] {
        // The attach is made directly through the VM, so the helper finds an env that it did not
        // create and must leave alone.
        JNIEnv *own = nullptr;
        ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void **>(&own), nullptr), JNI_OK);
        JNIEnv *e = nullptr;
        EXPECT_EQ(SDL_JNI_SetupThreadEnv(&e), 0);
        EXPECT_EQ(e, own);
        EXPECT_EQ(SDL_JNI_DetachThreadEnv(), 0);
        EXPECT_TRUE(attached(vm));
        // The helper's detach did nothing for this thread, so the test has to undo its own attach
        // before the thread ends.
        vm->DetachCurrentThread();
    });
}

TEST_F(SdlJni, NewThreadIsAttachedOnceAndDetached) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    JavaVM *vm = SDL_JNI_GetJvm();
    LogCapture log;
    jobject java_thread = nullptr;

    on_new_thread([&] {
        EXPECT_FALSE(attached(vm));
        JNIEnv *first = nullptr, *second = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&first), 0);
        EXPECT_TRUE(attached(vm));
        java_thread = current_java_thread(first);
        // A second setup hands back the same env and keeps no nesting count: the single detach
        // below is enough to leave the VM.
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&second), 0);
        EXPECT_EQ(first, second);
        EXPECT_EQ(SDL_JNI_DetachThreadEnv(), JNI_OK);
        EXPECT_FALSE(attached(vm));
        EXPECT_EQ(SDL_JNI_DetachThreadEnv(), 0);  // nothing left to detach
    });
    EXPECT_FALSE(java_thread_alive(env, java_thread));
    env->DeleteGlobalRef(java_thread);
    EXPECT_EQ(count_lines(log, "didn't call SDL_JNI_DetachThreadEnv"), 0u);
    // Both detach calls in the thread log a line, including the one that found nothing to detach,
    // hence two.
    EXPECT_EQ(count_lines(log, "SDL_JNI_DetachThreadEnv: ["), 2u);
}

TEST_F(SdlJni, ThreadEndingAttachedIsDetachedByTheKey) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    LogCapture log;
    jobject java_thread = nullptr;

    // The thread returns without detaching, which leaves the work to the destructor of the pthread
    // key.
    on_new_thread([&] {
        JNIEnv *e = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&e), 0);
        java_thread = current_java_thread(e);
    });
    EXPECT_EQ(count_lines(log, "SDL_JNI_ThreadDestroyed: ["), 1u);
    EXPECT_EQ(count_lines(log, "didn't call SDL_JNI_DetachThreadEnv() explicity"), 1u);
    // An assertion that fails inside the lambda only leaves the lambda, so the reference is
    // checked again before it is used here.
    ASSERT_NE(java_thread, nullptr);
    EXPECT_FALSE(java_thread_alive(env, java_thread));
    env->DeleteGlobalRef(java_thread);
}

TEST_F(SdlJni, ThrowReplacesAPendingException) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    LogCapture log;

    jclass runtime = env->FindClass("java/lang/RuntimeException");
    env->ThrowNew(runtime, "first");
    env->DeleteLocalRef(runtime);
    EXPECT_EQ(SDL_JNI_ThrowIllegalStateException(env, "second"), 0);
    // The class in the brackets is the one about to be thrown, not the RuntimeException that is
    // dropped.
    EXPECT_TRUE(log.contains("Discarding pending exception (java/lang/IllegalStateException) to throw"));
    jthrowable pending = env->ExceptionOccurred();
    ASSERT_NE(pending, nullptr);
    // Most JNI calls are not allowed while an exception is pending, so it is cleared before
    // FindClass. The local reference keeps the throwable available for the type check.
    env->ExceptionClear();
    jclass ise = env->FindClass("java/lang/IllegalStateException");
    EXPECT_TRUE(env->IsInstanceOf(pending, ise));
    env->DeleteLocalRef(ise);
    env->DeleteLocalRef(pending);

    // A null message is allowed.
    EXPECT_EQ(SDL_JNI_ThrowException(env, "java/lang/IllegalArgumentException", nullptr), 0);
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();

    EXPECT_EQ(SDL_JNI_ThrowException(env, "java/lang/NoSuchExceptionClass", "x"), -1);
    EXPECT_TRUE(log.contains("Unable to find exception class java/lang/NoSuchExceptionClass"));
    // The failed class lookup raises an exception of its own, which must not stay pending when the
    // test ends.
    env->ExceptionClear();
}

TEST_F(SdlJni, NewObjectAsGlobalRef) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);

    jclass sb = env->FindClass("java/lang/StringBuilder");
    jmethodID ctor = env->GetMethodID(sb, "<init>", "(Ljava/lang/String;)V");
    jstring text = env->NewStringUTF("abc");
    jobject obj = SDL_JNI_NewObjectAsGlobalRef(env, sb, ctor, text);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(env->GetObjectRefType(obj), JNIGlobalRefType);
    // Takes the address of the variable, so it can release the reference and also set the variable
    // to null. That makes the repeated call below harmless.
    SDL_JNI_DeleteGlobalRefP(env, &obj);
    EXPECT_EQ(obj, nullptr);
    SDL_JNI_DeleteGlobalRefP(env, &obj);  // null: nothing
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(sb);

    // A throwing constructor: null, the exception left pending.
    jclass integer = env->FindClass("java/lang/Integer");
    jmethodID parse = env->GetMethodID(integer, "<init>", "(Ljava/lang/String;)V");
    jstring bad = env->NewStringUTF("not a number");
    // Integer's constructor rejects the text with a NumberFormatException, so there is no object
    // to turn into a global reference.
    EXPECT_EQ(SDL_JNI_NewObjectAsGlobalRef(env, integer, parse, bad), nullptr);
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();
    // From here on the reference is owned through local; bad still holds the old value after the
    // delete and must not be used.
    jobject local = bad;
    SDL_JNI_DeleteLocalRefP(env, &local);
    EXPECT_EQ(local, nullptr);
    env->DeleteLocalRef(integer);
}

TEST_F(SdlJni, ApiLevelIsReadAgainWhileZero) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    // The binding has to look up its class and field before the setter below can reach SDK_INT.
    ASSERT_EQ(Z2B_loadClass__Z2BC_android_os_Build(env), 0);

    // A level of 0 counts as not read yet, so it is not cached and the next call asks again. 23 is
    // the first non-zero value and sticks, which is why the later 5 is not seen.
    Z2BC_android_os_Build__VERSION__SDK_INT__set(env, 0);
    EXPECT_EQ(SDL_Android_GetApiLevel(), 0);
    Z2BC_android_os_Build__VERSION__SDK_INT__set(env, 23);
    EXPECT_EQ(SDL_Android_GetApiLevel(), 23);
    Z2BC_android_os_Build__VERSION__SDK_INT__set(env, 5);
    EXPECT_EQ(SDL_Android_GetApiLevel(), 23);  // kept once read
    EXPECT_FALSE(env->ExceptionCheck());
}

}  // namespace
