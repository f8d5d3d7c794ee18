// A Java VM embedded in the test process, with checked JNI: one VM and one
// API level per process (ctest runs each test case in a process of its own).
// Everything the VM prints goes through a vfprintf hook, and the checked-JNI
// warnings fail the test.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "android/jni/sdl_jni.h"

namespace morvu::test {

class JvmOutput {
public:
    static JvmOutput &get() {
        static JvmOutput out;
        return out;
    }
    static jint JNICALL hook(FILE *stream, const char *format, va_list args) {
        char buf[4096];
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(buf, sizeof(buf), format, copy);
        va_end(copy);
        fputs(buf, stderr);
        std::lock_guard<std::mutex> lock(get().mutex_);
        get().text_ += buf;
        return n;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool has_jni_warning() {
        const std::string t = text();
        return t.find("WARNING in native method") != std::string::npos ||
               t.find("WARNING: JNI local refs") != std::string::npos;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Starts the process's VM with the given API level (android.os.Build$VERSION.SDK_INT).
inline JNIEnv *StartJvm(int sdk_int)
{
    static JavaVM *vm = nullptr;
    static JNIEnv *env = nullptr;
    if (vm)
        return env;
    std::string classpath = std::string("-Djava.class.path=") + MORVU_JAVA_TESTHOST_DIR ":" +
                            MORVU_JAVA_PLATFORM_DIR ":" MORVU_JAVA_HOST_DIR;
    std::string sdk = "-Dmorvu.sdk.int=" + std::to_string(sdk_int);
    JavaVMOption options[] = {
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>(classpath.c_str()), nullptr},
        {const_cast<char *>(sdk.c_str()), nullptr},
        {const_cast<char *>("-Xss1m"), nullptr},
        {const_cast<char *>("vfprintf"), reinterpret_cast<void *>(&JvmOutput::hook)},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
        ADD_FAILURE() << "JNI_CreateJavaVM failed";
        return nullptr;
    }
    SDL_JNI_SetJvm(vm);
    return env;
}

inline JavaVM *Jvm()
{
    return SDL_JNI_GetJvm();
}

// Fails the test on checked-JNI warnings printed so far.
class JvmTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_FALSE(JvmOutput::get().has_jni_warning()) << JvmOutput::get().text();
    }
};

// Whether a Java exception is pending (checked JNI wants the question asked
// after every call that may throw).
inline bool Threw(JNIEnv *env)
{
    return env->ExceptionCheck() == JNI_TRUE;
}

// Calls a static method of a class by name (test set-up only).
inline void CallStaticVoid(JNIEnv *env, const char *cls, const char *name, const char *sig, ...)
{
    jclass c = env->FindClass(cls);
    ASSERT_NE(c, nullptr) << cls;
    jmethodID m = env->GetStaticMethodID(c, name, sig);
    ASSERT_NE(m, nullptr) << name;
    va_list args;
    va_start(args, sig);
    env->CallStaticVoidMethodV(c, m, args);
    va_end(args);
    EXPECT_FALSE(env->ExceptionCheck()) << name;
    env->DeleteLocalRef(c);
}

}  // namespace morvu::test
