// The library's load entry and the data-output callbacks on a real VM, with
// a host class that records every delivery. Deliveries come from player
// threads (SDL_CreateThreadEx), which never return to Java.
#include <string.h>

#include <vector>

#include "android/bindings/z2b_classes.h"
#include "android/jni/jni_data_output.h"
#include "android/jni/vyxplayer_jni.h"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"
#include "player/sdl/sdl_thread.h"

// The test links with --wrap=malloc: an allocation of exactly g_fail_size
// bytes fails, so that a cache that cannot grow can be shown.
#include <atomic>
// Zero means no injected failure. The value is atomic because the wrapper reads it on whichever
// thread allocates, while a test sets it from a player thread.
std::atomic<size_t> g_fail_size{0};
extern "C" {
void *__real_malloc(size_t size);
// The linker sends references to malloc in the linked objects here and binds __real_malloc to the
// allocator's own function, so every request that is not made to fail must be passed on.
void *__wrap_malloc(size_t size)
{
    // The size test keeps malloc(0) working while g_fail_size is 0; without it, the idle setting
    // would match a zero-byte request.
    if (size && size == g_fail_size.load(std::memory_order_relaxed))
        return nullptr;
    return __real_malloc(size);
}
}

namespace {

using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;

// A C++ copy of one Java Delivery object, so that tests can compare values after the local
// references are gone. The tests match a and b with the two numbers that follow the opaque pointer
// in the callback, and for video c with the third.
struct Delivered {
    int a, b, c, length, capacity;
    bool same;
    int first, last;
    bool opaque_matches;
};

class DataOutput : public JvmTest {
protected:
    // StartJvm comes first because it stores the VM that SDL_JNI_GetJvm returns, and host_ is read
    // from the class table only after JNI_OnLoad has succeeded.
    void SetUp() override {
        env_ = StartJvm(28);
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(JNI_OnLoad(SDL_JNI_GetJvm(), nullptr), JNI_VERSION_1_4);
        jclass object_class = env_->FindClass("java/lang/Object");
        jmethodID ctor = env_->GetMethodID(object_class, "<init>", "()V");
        jobject local = env_->NewObject(object_class, ctor);
        // A local reference is valid only on the thread that made it. The callbacks run on other
        // threads, so they are handed a global one, which TearDown releases.
        weak_ = env_->NewGlobalRef(local);
        env_->DeleteLocalRef(local);
        env_->DeleteLocalRef(object_class);
        host_ = class_Z2BC_com_morvu_player_VezArazaPlayer.id;
    }
    // The base class looks for checked-JNI warnings, so it runs last and also sees a warning
    // caused by deleting the reference.
    void TearDown() override {
        env_->DeleteGlobalRef(weak_);
        JvmTest::TearDown();
    }

    // Runs f on a player thread; returns what f returned.
    template <typename F>
    static int on_player_thread(F f) {
        // Run and f live on the caller's stack; this holds because SDL_WaitThread joins the thread
        // before the function returns. A result of -100 means the body never stored one and -200
        // that no thread was created, both distinct from the 0 and -1 the tests expect of
        // callbacks.
        struct Run {
            F *f;
            int result;
            static int body(void *p) {
                auto *r = static_cast<Run *>(p);
                r->result = (*r->f)();
                return 0;
            }
        } run{&f, -100};
        SDL_Thread thread;
        if (!SDL_CreateThreadEx(&thread, &Run::body, &run, "jni_delivery"))
            return -200;
        SDL_WaitThread(&thread, nullptr);
        return run.result;
    }

    // Copies the named static list of the host class and then calls clearDeliveries, so a second
    // call does not see the same entries. It uses env_ and therefore belongs on the test's main
    // thread, after the player threads are joined.
    std::vector<Delivered> deliveries(const char *list) {
        jfieldID fid = env_->GetStaticFieldID(host_, list, "Ljava/util/List;");
        jobject l = env_->GetStaticObjectField(host_, fid);
        jclass list_class = env_->FindClass("java/util/List");
        jmethodID size = env_->GetMethodID(list_class, "size", "()I");
        jmethodID get = env_->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;");
        jclass d = env_->FindClass("com/morvu/player/VezArazaPlayer$Delivery");
        auto int_field = [&](jobject o, const char *name) {
            return env_->GetIntField(o, env_->GetFieldID(d, name, "I"));
        };
        std::vector<Delivered> out;
        const jint count = env_->CallIntMethod(l, size);
        EXPECT_FALSE(morvu::test::Threw(env_));
        for (jint i = 0; i < count; i++) {
            jobject o = env_->CallObjectMethod(l, get, i);
            EXPECT_FALSE(morvu::test::Threw(env_));
            jobject opaque = env_->GetObjectField(o, env_->GetFieldID(d, "weakThiz", "Ljava/lang/Object;"));
            out.push_back({int_field(o, "a"), int_field(o, "b"), int_field(o, "c"), int_field(o, "length"),
                           int_field(o, "capacity"),
                           env_->GetBooleanField(o, env_->GetFieldID(d, "sameBufferAsBefore", "Z")) == JNI_TRUE,
                           env_->GetByteField(o, env_->GetFieldID(d, "first", "B")),
                           env_->GetByteField(o, env_->GetFieldID(d, "last", "B")),
                           env_->IsSameObject(opaque, weak_) == JNI_TRUE});
            // This thread does not return to Java between entries, so nothing else frees these.
            // The 151 audio deliveries of the first test would leave 302 local references behind.
            env_->DeleteLocalRef(opaque);
            env_->DeleteLocalRef(o);
        }
        env_->DeleteLocalRef(d);
        env_->DeleteLocalRef(list_class);
        env_->DeleteLocalRef(l);
        env_->CallStaticVoidMethod(host_, env_->GetStaticMethodID(host_, "clearDeliveries", "()V"));
        EXPECT_FALSE(morvu::test::Threw(env_));
        return out;
    }

    void set_throwing(bool on) {
        env_->SetStaticBooleanField(host_, env_->GetStaticFieldID(host_, "throwFromCallbacks", "Z"), on);
    }

    JNIEnv *env_ = nullptr;
    jobject weak_ = nullptr;
    jclass host_ = nullptr;
};

TEST_F(DataOutput, AudioBufferIsMadeReusedAndReplaced) {
    LogCapture log;
    std::vector<uint8_t> pcm(8240);
    // Neighbouring bytes differ by 7 modulo 256, so a copy starting or ending one byte off shows:
    // pcm[0] is 1, pcm[1] is 8 and pcm[4095] is 250.
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (uint8_t)(i * 7 + 1);
    void *weak = weak_;
    const int result = on_player_thread([&] {
        // Results are joined with OR, so one -1 stays visible whatever the other calls return.
        int sum = 0;
        sum |= jni_audio_output_callback(weak, 2, 44100, pcm.data(), 4096);
        sum |= jni_audio_output_callback(weak, 2, 44100, pcm.data() + 1, 2048);
        // 8192 bytes exceed the 4096 held so far, which forces a replacement; the 1024-byte chunks
        // that follow fit in it.
        sum |= jni_audio_output_callback(weak, 1, 48000, pcm.data() + 2, 8192);
        // Many more in steady state: no local reference may pile up.
        for (int i = 0; i < 100; i++)
            sum |= jni_audio_output_callback(weak, 2, 44100, pcm.data(), 1024);
        return sum;
    });
    EXPECT_EQ(result, 0);
    // Growing chunks make a new buffer each time; none of them leaves a local behind.
    const int grown = on_player_thread([&] {
        int sum = 0;
        for (int len = 8193; len <= 8240; len++)
            sum |= jni_audio_output_callback(weak, 2, 44100, pcm.data(), len);
        return sum;
    });
    EXPECT_EQ(grown, 0);
    std::vector<Delivered> got = deliveries("audio");
    // 3 single calls and 100 repeated ones from the first thread, then one for each length from
    // 8193 to 8240.
    ASSERT_EQ(got.size(), 103u + 48u);
    EXPECT_EQ(got[103].capacity, 8193);
    EXPECT_EQ(got.back().capacity, 8240);
    EXPECT_FALSE(got.back().same);
    // Leaves only the first thread's deliveries, so that back() below is its last 1024-byte chunk.
    got.resize(103);
    EXPECT_EQ(got[0].length, 4096);
    EXPECT_EQ(got[0].capacity, 4096);
    EXPECT_EQ(got[1].length, 2048);
    EXPECT_EQ(got[1].capacity, 4096);
    EXPECT_TRUE(got[1].same);
    EXPECT_EQ(got[2].length, 8192);
    EXPECT_EQ(got[2].capacity, 8192);
    EXPECT_FALSE(got[2].same);
    EXPECT_EQ(got[2].a, 1);
    EXPECT_EQ(got[2].b, 48000);
    EXPECT_EQ(got[0].a, 2);
    EXPECT_EQ(got[0].b, 44100);
    EXPECT_EQ((uint8_t)got[0].first, pcm[0]);
    // Java bytes are signed: 250 arrives as -6, and the cast restores it before the comparison.
    EXPECT_EQ((uint8_t)got[0].last, pcm[4095]);
    EXPECT_EQ((uint8_t)got[1].first, pcm[1]);
    EXPECT_EQ((uint8_t)got[2].last, pcm[8193]);
    for (const Delivered &d : got)
        EXPECT_TRUE(d.opaque_matches);
    EXPECT_TRUE(got.back().same);
    EXPECT_EQ(got.back().capacity, 8192);
    // The player thread left the VM through the thread-end hook.
    EXPECT_FALSE(log.contains("didn't call"));
}

TEST_F(DataOutput, VideoDeliveriesAndRefusals) {
    // 256 bytes per row times 16 rows gives 4096 bytes. The last byte differs from the rest, so a
    // short copy is noticed.
    std::vector<uint8_t> pixels(64 * 4 * 16, 0x5A);
    pixels.back() = 0x11;
    void *weak = weak_;
    // Starts at 0, so each expected -1 can only come from a refused call.
    std::vector<int> results = {0, 0, 0, 0, 0, 0};
    on_player_thread([&] {
        results[0] = jni_video_output_callback(weak, 64, 16, 256, pixels.data(), (int)pixels.size());
        results[1] = jni_video_output_callback(weak, 64, 16, 256, pixels.data(), 0);
        results[2] = jni_video_output_callback(weak, 64, 16, 256, nullptr, 100);
        results[3] = jni_video_output_callback(nullptr, 64, 16, 256, pixels.data(), 100);
        results[4] = jni_audio_output_callback(weak, 2, 44100, pixels.data(), 0);
        results[5] = jni_audio_output_callback(weak, 2, 44100, nullptr, 16);
        return 0;
    });
    EXPECT_EQ(results, (std::vector<int>{0, -1, -1, -1, -1, -1}));
    std::vector<Delivered> got = deliveries("video");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].a, 64);
    EXPECT_EQ(got[0].b, 16);
    EXPECT_EQ(got[0].c, 256);
    EXPECT_EQ(got[0].length, (int)pixels.size());
    EXPECT_EQ(got[0].first, 0x5A);
    EXPECT_EQ(got[0].last, 0x11);
    EXPECT_TRUE(deliveries("audio").empty());
}

TEST_F(DataOutput, ThrowingCallbackIsClearedAndTheDeliveryCounts) {
    std::vector<uint8_t> data(512, 1);
    void *weak = weak_;
    set_throwing(true);
    // Starts as true, so the check below passes only if the thread really ran and asked.
    bool pending = true;
    const int result = on_player_thread([&] {
        int r = jni_audio_output_callback(weak, 2, 44100, data.data(), 512);
        r |= jni_video_output_callback(weak, 8, 16, 32, data.data(), 512);
        JNIEnv *env = nullptr;
        // A pending exception belongs to one thread, so the question needs the player thread's own
        // environment; env_ would answer for the main thread.
        SDL_JNI_SetupThreadEnv(&env);
        pending = env->ExceptionCheck();
        return r;
    });
    set_throwing(false);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(pending);
    EXPECT_TRUE(deliveries("audio").empty());
    EXPECT_TRUE(deliveries("video").empty());
}

TEST_F(DataOutput, BufferThatCannotGrowDropsTheDeliveryAndKeepsTheOldOne) {
    std::vector<uint8_t> data(20000, 9);
    void *weak = weak_;
    std::vector<int> results;
    on_player_thread([&] {
        results.push_back(jni_audio_output_callback(weak, 2, 44100, data.data(), 4096));
        // Armed for a single call, since any allocation of this exact size would fail meanwhile.
        g_fail_size = 12345;
        results.push_back(jni_audio_output_callback(weak, 2, 44100, data.data(), 12345));
        g_fail_size = 0;
        results.push_back(jni_audio_output_callback(weak, 2, 44100, data.data(), 4000));
        return 0;
    });
    EXPECT_EQ(results, (std::vector<int>{0, -1, 0}));
    std::vector<Delivered> got = deliveries("audio");
    // The failed call recorded nothing, so got[1] is the third call: 4000 bytes in the surviving
    // 4096-byte buffer.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].length, 4000);
    EXPECT_EQ(got[1].capacity, 4096);
    EXPECT_TRUE(got[1].same);
}

TEST_F(DataOutput, UnloadReleasesTheBuffers) {
    std::vector<uint8_t> data(256, 3);
    void *weak = weak_;
    EXPECT_EQ(on_player_thread([&] { return jni_audio_output_callback(weak, 2, 44100, data.data(), 256); }), 0);
    EXPECT_EQ(on_player_thread([&] { return jni_video_output_callback(weak, 4, 4, 16, data.data(), 64); }), 0);
    deliveries("audio");
    deliveries("video");
    // Called directly while the VM keeps running, and after both player threads have ended. No
    // callback may follow it here; TearDown only needs the VM and weak_.
    JNI_OnUnload(SDL_JNI_GetJvm(), nullptr);
    // Under ASan a double free or a use after free of the cached memory shows here.
    SUCCEED();
}

}  // namespace
