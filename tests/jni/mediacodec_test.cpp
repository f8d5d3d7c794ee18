// The MediaCodec handle (serials, references, the fake-frame ring), its two
// kinds and the MediaFormat handle, over the MediaCodec stand-in on a real
// VM with checked JNI.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/mediacodec/sdl_amediacodec.h"
#include "android/mediacodec/sdl_amediacodec_java.h"
#include "android/mediacodec/sdl_amediaformat.h"
#include "android/video/android_vout.h"
#include "android/video/android_vout_overlay_amediacodec.h"
#include "codec_clip.hpp"
#include "fixtures.hpp"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"
#include "morvu_native_window_host.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

#include <android/native_window_jni.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using morvu::test::CodecClip;
using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;

// Drives the codec handle calls along the path the player uses: take an input index, write, queue,
// take an output index, release. The early tests use a dummy kind whose ring returns queued frames
// as fake ones; the later ones run a Java-backed codec on a VM, with a control class that sets
// layouts, makes calls throw and counts what reached the codec. Decoded pictures are matched by
// presentation time with a reference decode, then again through the video output's proxies and
// overlays. VM tests must call Start before touching the VM, and drop their codec references
// before the fixture goes down.
constexpr const char *kAvc = "OMX.morvu.avc.decoder";
// The expected flag word for ring entries. Tests compare with equality where no other flag was
// queued, and OR in the key frame flag where one was, so a lost or extra flag shows up.
constexpr uint32_t kFake = AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME;

/* ---- handle, ring and dummy kind (no VM needed) ---- */

TEST(AMediaCodecSerial, StartsAtOneAndIsNeverZeroAfterTheWrap) {
    // The serial counter belongs to the process, not to a codec, so these first two values hold
    // only if nothing earlier in the same process has drawn a serial.
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), 1);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), 2);
    // Presets the counter just below the wrap: the next serial is 0xFFFFFFFF, read as -1 in a
    // signed 32-bit value, and the one after would be 0 but comes out as 1. Zero stays reserved
    // for handles without a serial.
    SDL_AMediaCodec_set_object_serial_counter(0xFFFFFFFEu);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), -1);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), 1);
    EXPECT_EQ(SDL_AMediaCodec_getSerial(nullptr), 0);
    // A null handle reports serial 0, yet it must not match 0 either; otherwise a buffer with no
    // serial would seem to belong to a codec that isn't there.
    EXPECT_FALSE(SDL_AMediaCodec_isSameSerial(nullptr, 0));
}

// Owns one dummy codec for the length of a test. The destructor drops the creation reference, so
// the codec goes away also when a failed ASSERT leaves the test body early.
struct Dummy {
    SDL_AMediaCodec *codec = SDL_AMediaCodecDummy_create();
    ~Dummy() { SDL_AMediaCodec_decreaseReferenceP(&codec); }
};

// Fills the ring to its five entries, sees the sixth refused, then frees one slot and refills it.
// The caller's index 99 is ignored: what comes out is the ring's own slot number, 0 to 4.
TEST(AMediaCodecFakeRing, HoldsFiveEntriesInOrderAndFlagsThemFake) {
    Dummy d;
    ASSERT_NE(d.codec, nullptr);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(SDL_AMediaCodecFake_queueFakeFrame(d.codec, 99, i, 10 + i, 1000 * i, 0), SDL_AMEDIA_OK);
    EXPECT_EQ(SDL_AMediaCodecFake_queueFakeFrame(d.codec, 0, 0, 0, 0, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    SDL_AMediaCodecBufferInfo info{};
    // Taking the oldest entry frees slot 0. Its size is 10 because entry i was queued with size 10
    // + i, so this proves that the first entry queued left first.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(d.codec, &info), 0);
    EXPECT_EQ(info.flags, kFake);
    EXPECT_EQ(info.size, 10);
    // Room again; the new entry takes slot 0 behind slots 1..4.
    EXPECT_EQ(SDL_AMediaCodecFake_queueFakeFrame(d.codec, 0, 0, 20, 5000, AMEDIACODEC__BUFFER_FLAG_KEY_FRAME),
              SDL_AMEDIA_OK);
    // Slots 1 to 4 still hold the older entries, so the refilled slot 0 comes out last although
    // its number is the lowest: the order is that of queueing, not of slot numbers.
    for (int want : {1, 2, 3, 4, 0}) {
        ASSERT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(d.codec, &info, 0), want);
        EXPECT_TRUE(info.flags & kFake);
    }
    // After the loop, info still describes the last entry taken, the refilled slot 0 with time
    // 5000. Its key frame flag must survive next to the fake flag the ring adds.
    EXPECT_EQ(info.presentationTimeUs, 5000);
    EXPECT_EQ(info.flags, kFake | AMEDIACODEC__BUFFER_FLAG_KEY_FRAME);
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(d.codec, &info), -1);
}

// Checks the three kinds of wait on a bare ring: timeout 0 returns at once, a positive timeout in
// microseconds runs out, and a negative one blocks until an entry or an abort comes.
TEST(AMediaCodecFakeRing, OutputWaitsItsBudgetAndAbortWakesAWaiter) {
    SDL_AMediaCodec_FakeFifo fifo;
    SDL_AMediaCodec_FakeFifo_init(&fifo);
    SDL_AMediaCodecBufferInfo info{};
    auto t0 = std::chrono::steady_clock::now();
    // An empty ring with timeout 0 is a plain poll. The 50 ms bound on it is loose on purpose, so
    // that a busy machine doesn't fail the test, while a real wait would still be noticed.
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&fifo, &info, 0), -1);
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&fifo, &info, 1500), -1);
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(50));
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(1));  // a 2 ms budget, at least one tick waited

    // A waiter without limit ends when the ring is aborted; an entry queued
    // meanwhile would have been taken instead.
    std::atomic<ssize_t> got{-5};
    // The result variable starts at -5, which the dequeue has no reason to return here, so the -1
    // read after the join must come from the woken waiter and not from the initial value.
    std::thread waiter([&] { got = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&fifo, &info, -1); });
    // Gives the waiter time to block, so that the abort meets a thread already asleep in the ring.
    // The join below would hang if the abort failed to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SDL_AMediaCodec_FakeFifo_abort(&fifo);
    waiter.join();
    EXPECT_EQ(got.load(), -1);
    // An aborted ring refuses both halves of feeding, the free-slot request as well as the
    // queueing, with the error status and not with the -1 that means nothing is ready.
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_queueInputBuffer(&fifo, 0, 0, 0, 0, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(&fifo, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    SDL_AMediaCodec_FakeFifo_flush(&fifo);  // aborted: nothing
    SDL_AMediaCodec_FakeFifo_destroy(&fifo);
}

// The waiter sleeps on the ring inside the codec handle while the main thread queues through the
// public input call. The fake flag is what sends that input to the handle's own ring; the entry
// lands in slot 0 and must wake the waiter.
TEST(AMediaCodecFakeRing, AQueuedEntryWakesAWaitingDequeue) {
    Dummy d;
    std::atomic<ssize_t> got{-5};
    SDL_AMediaCodecBufferInfo info{};
    // The limit of 5,000,000 microseconds is there for failure only: if the wake-up got lost, the
    // dequeue would run out and return -1, and the test would fail after five seconds instead of
    // hanging.
    std::thread waiter([&] { got = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&d.codec->fake_fifo, &info, 5000000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(d.codec, 0, 0, 7, 42, kFake), SDL_AMEDIA_OK);
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(info.presentationTimeUs, 42);
}

// Runs the dummy kind through the full life cycle. It has no decoder behind it: what is queued as
// input comes out as output with the same slot and time, and the byte contents are accepted but
// not handed back.
TEST(AMediaCodecDummy, PassesEveryFrameThroughItsRingUntilStopped) {
    Dummy d;
    ASSERT_NE(d.codec, nullptr);
    EXPECT_STREQ(d.codec->opaque_class->name, "AMediaCodecDummy");
    EXPECT_TRUE(SDL_AMediaCodec_isDummyKind(d.codec));
    EXPECT_FALSE(SDL_AMediaCodec_isJavaKind(d.codec));
    // Serial 0 marks the dummy as a kind without buffer generations, in contrast to the Java kind,
    // whose serial is tested to be non-zero and to change with a flush or a stop.
    EXPECT_EQ(SDL_AMediaCodec_getSerial(d.codec), 0);
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(nullptr, d.codec, nullptr, nullptr, nullptr, 0), SDL_AMEDIA_OK);
    EXPECT_TRUE(SDL_AMediaCodec_isConfigured(d.codec));
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(d.codec));
    ASSERT_EQ(SDL_AMediaCodec_start(d.codec), SDL_AMEDIA_OK);
    EXPECT_TRUE(SDL_AMediaCodec_isStarted(d.codec));
    EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(d.codec));

    const uint8_t bytes[3] = {1, 2, 3};
    // The slot asked for and the slot queued advance together, so pass i gets slot i. After five
    // passes the ring is full and the next request must fail even though no output was taken yet.
    for (int i = 0; i < 5; i++) {
        ssize_t slot = SDL_AMediaCodec_dequeueInputBuffer(d.codec, 0);
        EXPECT_EQ(slot, i);
        EXPECT_EQ(SDL_AMediaCodec_writeInputData(d.codec, (size_t)slot, bytes, 3), 3);
        EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(d.codec, (size_t)slot, 0, 3, 100 * i, 0), SDL_AMEDIA_OK);
    }
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(d.codec, 0), -1);  // five frames wait
    SDL_AMediaCodecBufferInfo info{};
    // Frames leave with times 0, 100, 200, 300 and 400, in feeding order. They carry the fake flag
    // although they were queued with flags 0, because the dummy's ring adds it.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(d.codec, &info, 0), i);
        EXPECT_EQ(info.flags, kFake);
        EXPECT_EQ(info.presentationTimeUs, 100 * i);
        EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(d.codec, (size_t)i, true), SDL_AMEDIA_OK);
    }
    EXPECT_EQ(SDL_AMediaCodec_getOutputFormat(d.codec), nullptr);
    // Starts at a value other than 0 so that the check below proves the call wrote the size, and
    // didn't just leave the variable alone when returning no buffer.
    size_t size = 77;
    EXPECT_EQ(SDL_AMediaCodec_getOutputBuffer(d.codec, 0, &size), nullptr);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(SDL_AMediaCodec_stop(d.codec), SDL_AMEDIA_OK);
    // Two passes with a start at the end of the first: start reports success, but the second pass
    // expects the same failures. Stop aborts the rings for good, so a stopped dummy can't be used
    // again.
    for (int again = 0; again < 2; again++) {
        EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(d.codec, 0), SDL_AMEDIA_ERROR_UNKNOWN);
        EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(d.codec, &info, 0), -1);
        // The codec's own ring is aborted too: fake frames fall through to the kind.
        EXPECT_EQ(SDL_AMediaCodecFake_queueFakeFrame(d.codec, 0, 0, 0, 0, 0), SDL_AMEDIA_ERROR_UNKNOWN);
        EXPECT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(d.codec, &info, 0), -1);
        EXPECT_EQ(SDL_AMediaCodec_start(d.codec), SDL_AMEDIA_OK);
    }
}

// Follows the reference count 1, 2, 1, 0. Creation gives the first reference, the codec stays
// started while one is left, and the drop to 0 stops and deletes it. The P variant also sets the
// caller's pointer to null.
TEST(AMediaCodecReference, TheLastReferenceStopsAndDeletes) {
    SDL_AMediaCodec *codec = SDL_AMediaCodecDummy_create();
    ASSERT_NE(codec, nullptr);
    LogCapture log;
    EXPECT_EQ(SDL_AMediaCodec_increaseReference(codec), 2);
    ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
    SDL_AMediaCodec_decreaseReference(codec);
    EXPECT_TRUE(SDL_AMediaCodec_isStarted(codec));
    SDL_AMediaCodec_decreaseReferenceP(&codec);  // stops, deletes (LeakSanitizer checks the rest)
    EXPECT_EQ(codec, nullptr);
    EXPECT_TRUE(log.contains("SDL_AMediaCodec_decreaseReference(): ref=0"));
    // The release functions accept null, both as a missing pointer variable and as a missing
    // handle, so cleanup code may call them without a test of its own.
    SDL_AMediaCodec_decreaseReferenceP(nullptr);
    SDL_AMediaCodec_decreaseReference(nullptr);
    EXPECT_EQ(SDL_AMediaCodec_deleteP(nullptr), SDL_AMEDIA_OK);
}

TEST(AMediaCodecColorFormat, NamesAsTheCapabilitiesTable) {
    // The rows pick the edges of the name table: 1 and 2 share one name, 43 is known while 44 just
    // after it isn't, and 0 and negative values fall to the unknown name. The large values are
    // vendor and flexible formats looked up one by one.
    const std::pair<int, const char *> rows[] = {
        {1, "Format8bitRGB332"}, {2, "Format8bitRGB332"}, {3, "Format12bitRGB444"},
        {19, "FormatYUV420Planar"}, {21, "FormatYUV420SemiPlanar"}, {43, "Format24BitABGR6666"},
        {44, "FormatUnknown"}, {0, "FormatUnknown"}, {-1, "FormatUnknown"},
        {0x7F000100, "TI_FormatYUV420PackedSemiPlanar"}, {0x7F420888, "FormatYUV420Flexible"},
        {0x7FA30C04, "QCOM_FORMATYUV420PackedSemiPlanar32m"}, {0x7FC00002, "SEC_FormatNV12Tiled"},
        {0x7F000789, "FormatSurface"},
    };
    for (const auto &row : rows)
        EXPECT_STREQ(SDL_AMediaCodec_getColorFormatName(row.first), row.second) << row.first;
}

/* ---- over the VM ---- */

// A picture of the stand-in's buffer (I420 or NV12 at pitch and rows)
// as packed I420.
std::vector<uint8_t> Unpack(const uint8_t *buf, size_t size, int color, int pitch, int rows, int w, int h)
{
    // Chroma planes round up, so an odd picture size keeps its last column and row: a width of 321
    // gives 161 chroma samples. The reference pictures have to be packed the same way for the
    // comparison to hold.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t luma = (size_t)pitch * rows;
    // Colour 19 has separate U and V planes at half the luma pitch; other values are read as one
    // interleaved chroma plane at the full pitch.
    const int cpitch = color == 19 ? (pitch + 1) / 2 : pitch;
    // The size needed follows from pitch and rows, padding included, not from the visible picture.
    // With pitch 384 and 256 rows, luma takes 98304 bytes and chroma 49152 in either layout: two
    // planes of 192 x 128, or one of 384 x 128.
    const size_t need = luma + (color == 19 ? 2 * (size_t)cpitch * ((rows + 1) / 2) : (size_t)cpitch * ((rows + 1) / 2));
    // A buffer too small for its layout gives an empty result instead of a read past its end. The
    // caller compares it with a reference picture, so the test then fails there.
    if (size < need)
        return {};
    std::vector<uint8_t> out;
    for (int y = 0; y < h; y++)
        out.insert(out.end(), buf + (size_t)y * pitch, buf + (size_t)y * pitch + w);
    const uint8_t *chroma = buf + luma;
    // Writes the whole U plane, then the whole V plane. In the planar layout, plane 1 starts
    // cpitch times the chroma rows further on; in the interleaved one, U sits at the even bytes
    // and V at the odd ones, hence 2 * x + plane.
    for (int plane = 0; plane < 2; plane++)
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++)
                out.push_back(color == 19 ? chroma[(size_t)plane * cpitch * ((rows + 1) / 2) + (size_t)y * cpitch + x]
                                          : chroma[(size_t)y * cpitch + 2 * x + plane]);
    return out;
}


// Base of the tests that need a VM. The API level differs from test to test, so the VM is started
// by a call to Start in the test body and not by SetUp. The other helpers go through env_ and the
// control class, so they work only after it.
class Vm : public JvmTest {
protected:
    // The first 60 access units of av.mp4 (320x240 H.264), read once per process.
    static const CodecClip &Clip() {
        // A function-local static is filled on first use and shared by the tests that follow in
        // the process, so loading the fixture costs its time once. Callers get a const reference
        // and must copy what they want to change.
        static const CodecClip clip = morvu::test::LoadCodecClip(morvu::test::fixture("av.mp4"), 60);
        return clip;
    }
    // Brings up the VM at one API level, loads the Java bindings, names the decoding helper and
    // resets the control class. Its ASSERTs return from this function alone, so env_ or control_
    // may still be null afterwards; TearDown checks both.
    void Start(int level) {
        env_ = StartJvm(level);
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(Z2B_LoadAll__catchAll(env_), 0);
        // Where the stand-in finds its decoding helper.
        jclass sys = env_->FindClass("java/lang/System");
        jstring key = env_->NewStringUTF("morvu.mediacodec.helper");
        jstring value = env_->NewStringUTF(MORVU_MEDIACODEC_HELPER);
        // setProperty returns the previous value as a local reference, or null. It is deleted like
        // the others, since the test thread stays in native code and nothing else would free the
        // references in the meantime.
        jobject old = env_->CallStaticObjectMethod(
            sys, env_->GetStaticMethodID(sys, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
            key, value);
        ASSERT_FALSE(env_->ExceptionCheck());
        env_->DeleteLocalRef(old);
        env_->DeleteLocalRef(value);
        env_->DeleteLocalRef(key);
        env_->DeleteLocalRef(sys);
        ASSERT_TRUE(Clip().ok());
        control_ = env_->FindClass("com/morvu/platform/MediaCodecControl");
        ASSERT_NE(control_, nullptr);
        // Several tests compare counts with fixed numbers, such as one "release" or no "render",
        // so the control class has to begin each test from its reset state. Settings for a test
        // must therefore be made after Start.
        Call("reset");
    }
    // Checks for a pending Java exception first, before another JNI call is made, then deletes the
    // class reference while the VM can still be used. The base class comes last.
    void TearDown() override {
        if (env_) {
            EXPECT_FALSE(env_->ExceptionCheck());
            if (control_)
                env_->DeleteLocalRef(control_);
        }
        JvmTest::TearDown();
    }
    void Call(const char *name) {
        env_->CallStaticVoidMethod(control_, env_->GetStaticMethodID(control_, name, "()V"));
        ASSERT_FALSE(env_->ExceptionCheck());
    }
    // Writes a static field of the control class. The layout tests set colour, stride and slice
    // height before they configure the codec, so that the first reported output format already
    // shows them.
    void SetInt(const char *field, int value) {
        env_->SetStaticIntField(control_, env_->GetStaticFieldID(control_, field, "I"), value);
    }
    void SetBool(const char *field, bool value) {
        env_->SetStaticBooleanField(control_, env_->GetStaticFieldID(control_, field, "Z"), value);
    }
    // Makes the Java method of the given name throw, or stops it from throwing. A test that
    // switches this on switches it off again before it drops its codec, because dropping it calls
    // into Java once more.
    void Throwing(const char *call, bool on) {
        jstring s = env_->NewStringUTF(call);
        env_->CallStaticVoidMethod(control_, env_->GetStaticMethodID(control_, "setThrowing", "(Ljava/lang/String;Z)V"),
                                   s, on ? JNI_TRUE : JNI_FALSE);
        env_->DeleteLocalRef(s);
        ASSERT_FALSE(env_->ExceptionCheck());
    }
    // Reads how often an event was seen on the Java side, for example "stop", "refused" or
    // "render". Where earlier steps may already have counted, tests take a value first and compare
    // with that value plus one.
    int Count(const char *name) {
        jstring s = env_->NewStringUTF(name);
        jint n = env_->CallStaticIntMethod(control_, env_->GetStaticMethodID(control_, "count", "(Ljava/lang/String;)I"), s);
        EXPECT_FALSE(env_->ExceptionCheck());
        env_->DeleteLocalRef(s);
        return n;
    }
    // A started Java codec for 320x240 AVC, in buffer mode without a Surface.
    SDL_AMediaCodec *Started(jobject surface = nullptr, bool two_csd = false) {
        // Creates, configures and starts in the order the codec demands. Failures after creation
        // are reported but the handle is still returned; the caller owns its one reference and
        // must drop it with SDL_AMediaCodec_decreaseReferenceP.
        SDL_AMediaCodec *codec = SDL_AMediaCodecJava_createByCodecName(env_, kAvc);
        EXPECT_NE(codec, nullptr);
        if (!codec)
            return nullptr;
        SDL_AMediaFormat *format = AvcFormat(two_csd);
        EXPECT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, surface, nullptr, 0), SDL_AMEDIA_OK);
        // The format handle is needed for configuring only, so it is deleted before the codec
        // starts.
        SDL_AMediaFormat_deleteP(&format);
        EXPECT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
        return codec;
    }
    // The clip's format: SPS and PPS both in "csd-0" (through the format
    // handle, whose one buffer serves every key), or SPS in "csd-0" and PPS
    // in "csd-1", each in a buffer of its own as a host would give them.
    SDL_AMediaFormat *AvcFormat(bool two_csd = false) {
        const CodecClip &c = Clip();
        SDL_AMediaFormat *format = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", c.width, c.height);
        if (!two_csd) {
            std::vector<uint8_t> csd0 = c.sps;
            csd0.insert(csd0.end(), c.pps.begin(), c.pps.end());
            SDL_AMediaFormat_setBuffer(format, "csd-0", csd0.data(), csd0.size());
            return format;
        }
        // This branch goes past the format handle and sets the buffers on the Java object itself,
        // because a second setBuffer through the handle would reuse the buffer that "csd-0"
        // already points to.
        for (const auto &kv : {std::make_pair("csd-0", c.sps), std::make_pair("csd-1", c.pps)}) {
            std::vector<uint8_t> bytes = kv.second;
            jobject b = Z2BC_java_nio_ByteBuffer__allocateDirect__catchAll(env_, (jint)bytes.size());
            EXPECT_NE(b, nullptr);
            EXPECT_EQ(Z2BC_java_nio_ByteBuffer__assignData__catchAll(env_, b, bytes.data(), bytes.size()), 0);
            Z2BC_android_media_MediaFormat__setByteBuffer__withCString__catchAll(
                env_, SDL_AMediaFormatJava_getObject(env_, format), kv.first, b);
            env_->DeleteLocalRef(b);
        }
        return format;
    }
    // Feeds access unit i of the clip; the input buffer index or a failure.
    ssize_t Feed(SDL_AMediaCodec *codec, size_t i, uint32_t flags = 0) {
        // The index wraps around the clip, so a test may feed more units than there are. With 60
        // units, index 60 gives unit 0 again.
        const CodecClip::Unit &u = Clip().units[i % Clip().units.size()];
        ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(codec, 100000);
        if (in < 0)
            return in;
        ssize_t wrote = SDL_AMediaCodec_writeInputData(codec, (size_t)in, u.bytes.data(), u.bytes.size());
        if (wrote < 0)
            return wrote;
        if (u.key)
            flags |= AMEDIACODEC__BUFFER_FLAG_KEY_FRAME;
        // Queues the number of bytes that were copied, not the unit's size: if the input buffer
        // holds less than the unit, the codec isn't told of bytes that were not written. The
        // result is the input index, or the negative code of the step that failed.
        sdl_amedia_status_t st =
            SDL_AMediaCodec_queueInputBuffer(codec, (size_t)in, 0, (size_t)wrote, (uint64_t)u.pts_us, flags);
        return st == SDL_AMEDIA_OK ? in : st;
    }

    // Null until Start has run, which is how TearDown tells whether there is a VM to check.
    // control_ holds a local reference that TearDown deletes.
    JNIEnv *env_ = nullptr;
    jclass control_ = nullptr;
};

// Checks integer keys, then the single byte buffer behind the format handle: it takes its capacity
// from the first setBuffer, later calls may use that much or less, and a larger one fails and
// leaves the old contents in place.
TEST_F(Vm, FormatKeysAndItsOneBuffer) {
    Start(21);
    SDL_AMediaFormat *format = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 640, 360);
    ASSERT_NE(format, nullptr);
    // The start value -7 shows whether the getter wrote to the variable. A key that is found
    // overwrites it; the absent key must return false, leave -7 standing and leave no Java
    // exception behind.
    int32_t v = -7;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(format, "max-input-size", &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(format, "width", &v));
    EXPECT_EQ(v, 640);
    v = -7;
    EXPECT_FALSE(SDL_AMediaFormat_getInt32(format, "absent", &v));
    EXPECT_EQ(v, -7);
    EXPECT_FALSE(env_->ExceptionCheck());

    jclass fmt = env_->FindClass("android/media/MediaFormat");
    jmethodID get_buffer = env_->GetMethodID(fmt, "getByteBuffer", "(Ljava/lang/String;)Ljava/nio/ByteBuffer;");
    jclass buf_class = env_->FindClass("java/nio/Buffer");
    jmethodID limit = env_->GetMethodID(buf_class, "limit", "()I");
    // Reads the buffer back through the Java object and not through the handle, so it sees what a
    // codec would see. It returns the buffer's limit, or -1 when the key has no buffer.
    auto csd_limit = [&]() {
        jstring key = env_->NewStringUTF("csd-0");
        jobject b = env_->CallObjectMethod(SDL_AMediaFormatJava_getObject(env_, format), get_buffer, key);
        EXPECT_FALSE(env_->ExceptionCheck());
        env_->DeleteLocalRef(key);
        int n = b ? env_->CallIntMethod(b, limit) : -1;
        EXPECT_FALSE(env_->ExceptionCheck());
        if (b)
            env_->DeleteLocalRef(b);
        return n;
    };
    uint8_t bytes[60];
    for (int i = 0; i < 60; i++)
        bytes[i] = (uint8_t)i;
    LogCapture log;
    // The first call fixes the capacity at 40 bytes. The 60 bytes that follow don't fit and are
    // refused with a log line, so the limit stays 40; 20 bytes fit, and the limit shrinks to 20.
    SDL_AMediaFormat_setBuffer(format, "csd-0", bytes, 40);
    EXPECT_EQ(csd_limit(), 40);
    SDL_AMediaFormat_setBuffer(format, "csd-0", bytes, 60);  // beyond the first buffer's size
    EXPECT_TRUE(log.contains("SDL_AMediaFormatJava_setBuffer: failed", "Z2B"));
    EXPECT_EQ(csd_limit(), 40);
    SDL_AMediaFormat_setBuffer(format, "csd-0", bytes, 20);
    EXPECT_EQ(csd_limit(), 20);
    EXPECT_FALSE(env_->ExceptionCheck());
    env_->DeleteLocalRef(buf_class);
    env_->DeleteLocalRef(fmt);
    // Deleting clears the caller's pointer, and a null pointer counts as success. Wrapping a null
    // Java object gives no handle at all, instead of one that would fail later.
    EXPECT_EQ(SDL_AMediaFormat_deleteP(&format), 0);
    EXPECT_EQ(format, nullptr);
    EXPECT_EQ(SDL_AMediaFormat_deleteP(nullptr), 0);
    EXPECT_EQ(SDL_AMediaFormatJava_init(env_, nullptr), nullptr);
}

// Runs the Java codec life cycle once per API level; the parameter is the level passed to Start.
class JavaKind : public Vm, public ::testing::WithParamInterface<int> {};

// Walks one codec from creation through decoding, flush and final release. The serial is the
// thread through it: it is non-zero from the start and changes with the flush, which is how
// buffers taken earlier can be told from current ones.
TEST_P(JavaKind, DecodesThroughTheLifecycleWithNewSerials) {
    Start(GetParam());
    EXPECT_EQ(SDL_AMediaCodecJava_createByCodecName(env_, "OMX.nobody.decoder"), nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());

    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->opaque_class->name, "AMediaCodecJava");
    EXPECT_TRUE(SDL_AMediaCodec_isJavaKind(codec));
    EXPECT_NE(SDL_AMediaCodecJava_getObject(env_, codec), nullptr);
    const int32_t first = SDL_AMediaCodec_getSerial(codec);
    EXPECT_NE(first, 0);
    EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(codec));
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(codec, 1000, (const uint8_t *)"x", 1), -1);  // no such buffer

    // Ten units are fed before the first output is asked for, because feeding and draining share
    // this thread and the decoder needs several units before a picture comes out.
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    // The format change comes first and leaves the info as it was.
    SDL_AMediaCodecBufferInfo info{11, 22, 33, 44};
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000), AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED);
    EXPECT_EQ(info.offset, 11);
    EXPECT_EQ(info.size, 22);
    EXPECT_EQ(info.presentationTimeUs, 33);
    EXPECT_EQ(info.flags, 44u);
    SDL_AMediaFormat *out = SDL_AMediaCodec_getOutputFormat(codec);
    ASSERT_NE(out, nullptr);
    int32_t color = 0, stride = 0, width = 0;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "color-format", &color));
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "stride", &stride));
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "width", &width));
    EXPECT_EQ(color, 21);
    EXPECT_EQ(stride, Clip().width);
    EXPECT_EQ(width, Clip().width);
    SDL_AMediaFormat_deleteP(&out);

    ssize_t idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000);
    ASSERT_GE(idx, 0);
    // Pictures leave in presentation order, so the first buffer must carry the time of the first
    // entry in the reference. The key frame flag given with the input unit comes back on its
    // picture.
    EXPECT_EQ(info.presentationTimeUs, Clip().reference.begin()->first);
    EXPECT_EQ(info.flags, (uint32_t)AMEDIACODEC__BUFFER_FLAG_KEY_FRAME);
    size_t size = 0;
    uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
    if (GetParam() >= 21) {
        ASSERT_NE(bytes, nullptr);
        // For the 320 x 240 clip this is 115200 bytes: 76800 of luma and half as much chroma. The
        // buffer may be larger than the picture, so only a lower bound is checked.
        EXPECT_GE(size, (size_t)(Clip().width * Clip().height * 3 / 2));
    } else {
        EXPECT_EQ(bytes, nullptr);  // getOutputBuffer is not bound below API 21
    }
    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, false), SDL_AMEDIA_OK);

    // A held buffer released after a flush is a stale index: refused.
    idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000);
    ASSERT_GE(idx, 0);
    // The index in idx is kept across the flush on purpose. The codec takes its buffers back
    // there, and its serial moves on even though the handle stays the same.
    ASSERT_EQ(SDL_AMediaCodec_flush(codec), SDL_AMEDIA_OK);
    const int32_t flushed = SDL_AMediaCodec_getSerial(codec);
    EXPECT_NE(flushed, first);
    EXPECT_FALSE(SDL_AMediaCodec_isSameSerial(codec, first));
    // The count shows that the stale release did reach the Java codec and was turned down there:
    // the handle itself doesn't filter old indices. That check is left to the video output, which
    // compares serials.
    const int refused = Count("refused");
    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, true), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(Count("refused"), refused + 1);
    EXPECT_FALSE(env_->ExceptionCheck());
    // After the flush decoding starts again at a key frame.
    ASSERT_GE(Feed(codec, 0), 0);
    // One unit after a flush isn't enough for a picture, so a poll answers try again. An index
    // here would mean that a picture from before the flush had survived.
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 0), AMEDIACODEC__INFO_TRY_AGAIN_LATER);

    // The last reference stops the started codec, then releases it once.
    SDL_AMediaCodec_increaseReference(codec);
    SDL_AMediaCodec_decreaseReference(codec);
    EXPECT_EQ(Count("release"), 0);
    // The codec was started, so dropping the last reference has to stop it before releasing it.
    // The counts of one each rule out a second release by the flush or by the balanced reference
    // pair above.
    SDL_AMediaCodec_decreaseReferenceP(&codec);
    EXPECT_EQ(Count("stop"), 1);
    EXPECT_EQ(Count("release"), 1);
}

// With a capacity of 4096, a write of 5000 bytes returns 4096. The caller has to look at the
// result and send the remaining 904 bytes in a further buffer, since the call doesn't report a
// short copy as an error.
TEST_F(Vm, WritingMoreThanAnInputBufferHoldsCopiesItsCapacity) {
    Start(30);
    SetInt("inputBufferCapacity", 4096);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(codec, 100000);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> junk(5000, 1);
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(codec, (size_t)in, junk.data(), junk.size()), 4096);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// The levels lie on both sides of 21, where getOutputBuffer becomes available: 20 and 21 are the
// two neighbours, 16 and 30 the outer ends.
INSTANTIATE_TEST_SUITE_P(ApiLevels, JavaKind, ::testing::Values(16, 20, 21, 30));

TEST_F(Vm, UnknownColourAndTooSmallLayoutsAreReportedAsSetAndLaidOutAtThePictureSize) {
    Start(30);
    // Sets a vendor colour, a stride of 0 and a slice height of 100, less than the 240 rows of the
    // picture. The output format must report these numbers unchanged, although the buffer can't be
    // laid out that way.
    SetInt("colorFormat", 0x7FA30C04);
    SetInt("stride", 0);
    SetInt("sliceHeight", 100);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    SDL_AMediaCodecBufferInfo info{};
    ASSERT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000), AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED);
    SDL_AMediaFormat *out = SDL_AMediaCodec_getOutputFormat(codec);
    // The start values differ from what is expected, -1 against a stride of 0, so a getter that
    // fails to write can't pass for one that reads the configured value.
    int32_t color = 0, stride = -1, slice = -1;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "color-format", &color));
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "stride", &stride));
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "slice-height", &slice));
    SDL_AMediaFormat_deleteP(&out);
    EXPECT_EQ(color, 0x7FA30C04);
    EXPECT_EQ(stride, 0);
    EXPECT_EQ(slice, 100);
    ssize_t idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000);
    ASSERT_GE(idx, 0);
    const int w = Clip().width, h = Clip().height;
    // For 320 x 240 that is 76800 + 320 * 120 = 115200 bytes. The picture is then unpacked with
    // its own width and height as pitch and rows, because the reported stride of 0 would be
    // useless for it.
    EXPECT_EQ(info.size, w * h + w * ((h + 1) / 2));  // NV12 at the picture's own size
    size_t size = 0;
    const uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(Unpack(bytes, (size_t)info.size, 21, w, h, w, h) == Clip().reference.begin()->second);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

TEST_F(Vm, OutputBuffersChangedIsAbsorbed) {
    Start(30);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    SDL_AMediaCodecBufferInfo info{};
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000), AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED);
    // Switched on after the format change has been taken, so the next dequeue meets just the
    // buffers-changed answer. The wrapper logs it and goes on to a real index, so callers needn't
    // handle that code.
    SetBool("outputBuffersChanged", true);
    LogCapture log;
    EXPECT_GE(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000), 0);
    EXPECT_TRUE(log.contains("SDL_AMediaCodecJava_dequeueOutputBuffer: INFO_OUTPUT_BUFFERS_CHANGED"));
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// Calls each step in a state that forbids it and expects a failure value, with no exception left
// behind. The values differ by call: a status for most, -1 for input indices and writes, and the
// codec's own unknown error for output.
TEST_F(Vm, WrongStatesGiveTheFailureValuesAndLeaveNoException) {
    Start(30);
    SDL_AMediaCodec *codec = SDL_AMediaCodecJava_createByCodecName(env_, kAvc);
    ASSERT_NE(codec, nullptr);
    SDL_AMediaCodecBufferInfo info{};
    // Not configured.
    EXPECT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(codec));
    EXPECT_EQ(SDL_AMediaCodec_flush(codec), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(codec, 0), -1);
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 0), AMEDIACODEC__UNKNOWN_ERROR);
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(codec, 0, 0, 1, 0, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, 0, false), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(codec, 0, (const uint8_t *)"x", 1), -1);
    EXPECT_EQ(SDL_AMediaCodec_stop(codec), SDL_AMEDIA_ERROR_UNKNOWN);
    // Configured twice; started; an input index never dequeued.
    SDL_AMediaFormat *format = AvcFormat();
    // The second configure is refused but does no harm to the first: the start a few lines below
    // still succeeds with it. Between configure and start, input indices are still not handed out.
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0), SDL_AMEDIA_OK);
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(codec, 0), -1);
    ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
    // The codec runs now, so this failure comes from the index alone: 3 was not handed out by a
    // dequeue, and the codec accepts input only for indices the caller currently holds.
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(codec, 3, 0, 1, 0, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    // Stopped: configurable again, with a new serial.
    const int32_t serial = SDL_AMediaCodec_getSerial(codec);
    // Stop takes back the buffers as a flush does, hence the new serial, and also drops the
    // configuration: input fails until the codec has been configured and started again.
    ASSERT_EQ(SDL_AMediaCodec_stop(codec), SDL_AMEDIA_OK);
    EXPECT_NE(SDL_AMediaCodec_getSerial(codec), serial);
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(codec, 0), -1);
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0), SDL_AMEDIA_OK);
    ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
    EXPECT_GE(Feed(codec, 0), 0);
    SDL_AMediaFormat_deleteP(&format);
    EXPECT_FALSE(env_->ExceptionCheck());
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// One Java method that is made to throw, and the value the native wrapper must turn the exception
// into. The int holds a status, an index result, or 0 for a null pointer, depending on the call.
struct ThrowingRow {
    const char *call;
    int expected;
};

class JavaKindThrowing : public Vm, public ::testing::WithParamInterface<ThrowingRow> {};

// Brings the codec to a state where the call under test would succeed, and switches the exception
// on only then. The failure can thus be laid to the exception and not to a wrong state.
TEST_P(JavaKindThrowing, EachThrowingCallGivesItsFailureValue) {
    Start(30);
    const ThrowingRow row = GetParam();
    SDL_AMediaCodec *codec = nullptr;
    // These two methods run while a codec is being set up, so Started can't be used for them. In
    // the "start" row configure doesn't throw and succeeds, and its result is then replaced by
    // that of the start.
    if (strcmp(row.call, "configure") == 0 || strcmp(row.call, "start") == 0) {
        codec = SDL_AMediaCodecJava_createByCodecName(env_, kAvc);
        ASSERT_NE(codec, nullptr);
        SDL_AMediaFormat *format = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 320, 240);
        Throwing(row.call, true);
        int got = SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0);
        if (strcmp(row.call, "start") == 0)
            got = SDL_AMediaCodec_start(codec);
        EXPECT_EQ(got, row.expected);
        EXPECT_FALSE(SDL_AMediaCodec_isStarted(codec));
        SDL_AMediaFormat_deleteP(&format);
    } else {
        codec = Started();
        ASSERT_NE(codec, nullptr);
        // Takes one input and one output index and keeps them. Queueing, writing and releasing
        // need an index the codec has handed out, or they would fail even without the exception.
        ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(codec, 100000);
        ASSERT_GE(in, 0);
        for (size_t i = 0; i < 10; i++)
            ASSERT_GE(Feed(codec, i), 0);
        SDL_AMediaCodecBufferInfo info{};
        ASSERT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000), AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED);
        ssize_t out = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 2000000);
        ASSERT_GE(out, 0);
        Throwing(row.call, true);
        int got = 0;
        size_t size = 0;
        // The name is the Java method, which isn't always the native call's name: getInputBuffers
        // is reached through writeInputData. Calls that return a pointer are reduced to 1 or 0, so
        // the null result can be compared as an int.
        const std::string call = row.call;
        if (call == "stop") got = SDL_AMediaCodec_stop(codec);
        else if (call == "flush") got = SDL_AMediaCodec_flush(codec);
        else if (call == "dequeueInputBuffer") got = (int)SDL_AMediaCodec_dequeueInputBuffer(codec, 0);
        else if (call == "queueInputBuffer") got = SDL_AMediaCodec_queueInputBuffer(codec, (size_t)in, 0, 1, 0, 0);
        else if (call == "dequeueOutputBuffer") got = (int)SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 0);
        else if (call == "releaseOutputBuffer") got = SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)out, true);
        else if (call == "getInputBuffers") got = (int)SDL_AMediaCodec_writeInputData(codec, (size_t)in, (const uint8_t *)"x", 1);
        else if (call == "getOutputBuffer") got = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)out, &size) ? 1 : 0;
        else if (call == "getOutputFormat") got = SDL_AMediaCodec_getOutputFormat(codec) ? 1 : 0;
        EXPECT_EQ(got, row.expected) << row.call;
        if (call == "dequeueInputBuffer")
        {
            // A dequeue that throws also marks the input buffers as invalid, so a caller can tell
            // a broken input side from a codec that merely has no free buffer.
            EXPECT_FALSE(SDL_AMediaCodec_isInputBuffersValid(codec));
        }
    }
    EXPECT_FALSE(env_->ExceptionCheck());
    // Must come before the last reference is dropped, because that stops and releases the codec;
    // in the "stop" row the exception would otherwise strike again during cleanup.
    Throwing(row.call, false);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

INSTANTIATE_TEST_SUITE_P(Calls, JavaKindThrowing,
                         ::testing::Values(ThrowingRow{"configure", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"start", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"stop", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"flush", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"dequeueInputBuffer", -1},
                                           ThrowingRow{"queueInputBuffer", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"dequeueOutputBuffer", AMEDIACODEC__UNKNOWN_ERROR},
                                           ThrowingRow{"releaseOutputBuffer", SDL_AMEDIA_ERROR_UNKNOWN},
                                           ThrowingRow{"getInputBuffers", -1},
                                           ThrowingRow{"getOutputBuffer", 0},
                                           ThrowingRow{"getOutputFormat", 0}),
                         [](const ::testing::TestParamInfo<ThrowingRow> &i) { return std::string(i.param.call); });

// Feeds a whole clip on one thread (then the end of the stream) while this
// thread drains: every picture must equal the reference decode of the same
// packets, plane by plane, at the layout the output format gives. A codec
// drawing into a Surface has no output bytes: each picture is released with
// rendering and its time noted in *rendered.
void DecodeAndCompare(SDL_AMediaCodec *codec, const CodecClip &clip, int color, int want_pitch,
                      std::vector<int64_t> *rendered = nullptr)
{
    // Feeding needs a thread of its own because the codec has few input buffers: feeding the whole
    // clip first would block until pictures are drained. The lambda uses the caller's locals by
    // reference, so it must be joined before the function returns.
    std::thread feeder([&] {
        // The loop runs one pass beyond the units. With 60 units, i = 60 is the extra pass that
        // queues an empty buffer with the end-of-stream flag, which in time ends the drain loop.
        for (size_t i = 0; i <= clip.units.size(); i++) {
            const bool end = i == clip.units.size();
            ssize_t in = -1;
            // Up to 300 waits of 100 ms make 30 seconds, less than the drain loop's 40. If
            // draining stalls, the feeder gives up by itself and the join can't block for ever.
            for (int tries = 0; tries < 300 && in < 0; tries++)
                in = SDL_AMediaCodec_dequeueInputBuffer(codec, 100000);
            if (in < 0)
                break;
            const CodecClip::Unit *u = end ? nullptr : &clip.units[i];
            if (u)
                SDL_AMediaCodec_writeInputData(codec, (size_t)in, u->bytes.data(), u->bytes.size());
            SDL_AMediaCodec_queueInputBuffer(codec, (size_t)in, 0, u ? u->bytes.size() : 0,
                                             u ? (uint64_t)u->pts_us : 0,
                                             end ? AMEDIACODEC__BUFFER_FLAG_END_OF_STREAM
                                                 : (u->key ? AMEDIACODEC__BUFFER_FLAG_KEY_FRAME : 0));
        }
        // The codec calls use JNI and so attach this thread to the VM. A native thread has to be
        // detached again before it ends.
        SDL_JNI_DetachThreadEnv();
    });
    size_t pictures = 0;
    int64_t last = -1;
    bool ended = false;
    // Starts with the picture's own size and is replaced when the output format is reported, which
    // comes before the first picture. The final check against want_pitch catches a stride that
    // differs from the one set.
    int pitch = clip.width, rows = clip.height;
    SDL_AMediaCodecBufferInfo info{};
    // Bounds the whole drain, so a lost end-of-stream flag shows up as a failed check on ended
    // instead of a test that doesn't return.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ssize_t idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 10000);
        if (idx == AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED) {
            SDL_AMediaFormat *out = SDL_AMediaCodec_getOutputFormat(codec);
            EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "stride", &pitch));
            EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "slice-height", &rows));
            SDL_AMediaFormat_deleteP(&out);
            continue;
        }
        if (idx < 0)
            continue;
        ended = (info.flags & AMEDIACODEC__BUFFER_FLAG_END_OF_STREAM) != 0;
        // Surface output has no size; the end of the stream comes as a buffer of its own.
        if (rendered ? !ended : info.size > 0) {
            // Strictly rising times prove presentation order and rule out a picture handed out
            // twice. The start value -1 lets the first picture have time 0.
            EXPECT_GT(info.presentationTimeUs, last);
            last = info.presentationTimeUs;
            size_t size = 0;
            const uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
            // Bytes must be present exactly when there is no Surface. A buffer that has bytes in
            // Surface mode is as wrong as a missing one in buffer mode.
            EXPECT_EQ(bytes == nullptr, rendered != nullptr);
            auto ref = clip.reference.find(info.presentationTimeUs);
            EXPECT_NE(ref, clip.reference.end()) << info.presentationTimeUs;
            if (rendered)
                rendered->push_back(info.presentationTimeUs);
            // Both conditions were already reported as failures above; here they only keep the
            // comparison from using a null buffer or a missing reference, so the rest of the clip
            // is still checked.
            if (bytes && ref != clip.reference.end()) {
                std::vector<uint8_t> got = Unpack(bytes, (size_t)info.size, color, pitch, rows, clip.width, clip.height);
                EXPECT_TRUE(got == ref->second) << "picture at " << info.presentationTimeUs;
            }
            pictures++;
        }
        // Runs for the end-of-stream buffer too, not just for pictures. Buffers that are not given
        // back would use up the codec's supply and stall the decoding.
        EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, rendered != nullptr), SDL_AMEDIA_OK);
    }
    feeder.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(pictures, clip.reference.size());
    EXPECT_EQ(pitch, want_pitch);
}

// One output layout. A stride or slice height of -1 leaves it to the picture's size, and two_csd
// chooses whether SPS and PPS go in one buffer or in two.
struct DecodeRow {
    const char *name;
    bool two_csd;
    int color;
    int stride;
    int slice;
};

class StandInDecode : public Vm, public ::testing::WithParamInterface<DecodeRow> {};

TEST_P(StandInDecode, EveryAvcPictureEqualsTheReferenceDecode) {
    const DecodeRow row = GetParam();
    Start(30);
    SetInt("colorFormat", row.color);
    SetInt("stride", row.stride);
    SetInt("sliceHeight", row.slice);
    SDL_AMediaCodec *codec = Started(nullptr, row.two_csd);
    ASSERT_NE(codec, nullptr);
    // The expected pitch is the configured stride if there is one, else the clip's width: 384 for
    // the padded rows of the table, 320 for the tight one.
    DecodeAndCompare(codec, Clip(), row.color, row.stride > 0 ? row.stride : Clip().width);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// The padded rows lay the 320 x 240 picture out in 384 x 256, so code that mixed up width and
// pitch, or height and rows, would read wrong bytes; the tight row covers the case where they are
// equal.
INSTANTIATE_TEST_SUITE_P(Layouts, StandInDecode,
                         ::testing::Values(DecodeRow{"nv12_two_csd", true, 21, 384, 256},
                                           DecodeRow{"i420_one_csd", false, 19, 384, 256},
                                           DecodeRow{"nv12_tight_two_csd", true, 21, -1, -1}),
                         [](const ::testing::TestParamInfo<DecodeRow> &i) { return std::string(i.param.name); });

// With decoding-order output the B-frames of av.mp4 leave before the
// pictures they precede on screen: times out of order, pictures intact.
TEST_F(Vm, DecodeOrderOutputHandsPicturesOutAsDecoded) {
    Start(30);
    SetBool("decodeOrderOutput", true);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    const CodecClip &clip = Clip();
    std::vector<int64_t> times;
    SDL_AMediaCodecBufferInfo info{};
    size_t fed = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // Feeds and drains on one thread. fed counts the units queued and reaches the clip's size
        // when only the end-of-stream buffer is left; queueing that raises it once more, which
        // closes this branch.
        if (fed <= clip.units.size()) {
            // Timeout 0, so a codec without a free input buffer sends the loop straight on to
            // draining. Waiting here could block for good, as nothing else takes the pictures out.
            ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(codec, 0);
            if (in >= 0) {
                if (fed < clip.units.size()) {
                    const CodecClip::Unit &u = clip.units[fed];
                    SDL_AMediaCodec_writeInputData(codec, (size_t)in, u.bytes.data(), u.bytes.size());
                    SDL_AMediaCodec_queueInputBuffer(codec, (size_t)in, 0, u.bytes.size(), (uint64_t)u.pts_us,
                                                     u.key ? AMEDIACODEC__BUFFER_FLAG_KEY_FRAME : 0);
                } else {
                    SDL_AMediaCodec_queueInputBuffer(codec, (size_t)in, 0, 0, 0, AMEDIACODEC__BUFFER_FLAG_END_OF_STREAM);
                }
                fed++;
            }
        }
        ssize_t idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, &info, 10000);
        if (idx < 0)
            continue;
        ended = (info.flags & AMEDIACODEC__BUFFER_FLAG_END_OF_STREAM) != 0;
        // The end of the stream has size 0 and no reference picture, so it must not be looked up
        // or counted; otherwise its time would spoil the order check and the total.
        if (info.size > 0) {
            times.push_back(info.presentationTimeUs);
            size_t size = 0;
            const uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
            auto ref = clip.reference.find(info.presentationTimeUs);
            ASSERT_NE(ref, clip.reference.end()) << info.presentationTimeUs;
            ASSERT_NE(bytes, nullptr);
            EXPECT_TRUE(Unpack(bytes, (size_t)info.size, 21, clip.width, clip.height, clip.width, clip.height) ==
                        ref->second)
                << "picture at " << info.presentationTimeUs;
        }
        SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, false);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(times.size(), clip.reference.size());
    EXPECT_FALSE(std::is_sorted(times.begin(), times.end())) << "B-frames leave after the pictures they follow";
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// An MPEG-4 ES descriptor around a decoder configuration, every size in the
// four-byte expandable form.
std::vector<uint8_t> EsDescriptor(const std::vector<uint8_t> &config)
{
    // Writes a tag, a length in four bytes and the body. The first three length bytes hold just
    // the continuation bit, so the last one carries the length and the body must stay below 128
    // bytes.
    auto wrap = [](uint8_t tag, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> out = {tag, 0x80, 0x80, 0x80, (uint8_t)body.size()};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Built from the inside out, as each length covers what lies within. A configuration of 40
    // bytes becomes 45 with its header, 58 after the 13 fixed bytes, 63 wrapped again, and 69 in
    // the outermost body, still below 128.
    std::vector<uint8_t> dsi = wrap(0x05, config);
    std::vector<uint8_t> dcd = {0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    std::vector<uint8_t> es = {0x00, 0x01, 0x00};
    std::vector<uint8_t> dcd_wrapped = wrap(0x04, dcd);
    es.insert(es.end(), dcd_wrapped.begin(), dcd_wrapped.end());
    es.insert(es.end(), {0x06, 0x01, 0x02});
    return wrap(0x03, es);
}

TEST_F(Vm, Mpeg4PicturesEqualTheReferenceWithARawConfigOrAnEsDescriptor) {
    Start(30);
    static const CodecClip clip = morvu::test::LoadCodecClip(morvu::test::fixture("mpeg4.mp4"), 60);
    ASSERT_TRUE(clip.ok());
    ASSERT_FALSE(clip.config.empty());
    // Decodes the same clip twice and expects the same pictures, so a configuration wrapped in a
    // descriptor must be worth as much to the codec as the bare bytes. Each pass uses a codec of
    // its own.
    for (bool es : {false, true}) {
        SCOPED_TRACE(es ? "ES descriptor" : "raw configuration");
        SDL_AMediaCodec *codec = SDL_AMediaCodecJava_createByCodecName(env_, "OMX.morvu.mpeg4.decoder");
        ASSERT_NE(codec, nullptr);
        SDL_AMediaFormat *format = SDL_AMediaFormatJava_createVideoFormat(env_, "video/mp4v-es", clip.width, clip.height);
        std::vector<uint8_t> csd = es ? EsDescriptor(clip.config) : clip.config;
        SDL_AMediaFormat_setBuffer(format, "csd-0", csd.data(), csd.size());
        ASSERT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0), SDL_AMEDIA_OK);
        SDL_AMediaFormat_deleteP(&format);
        ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
        DecodeAndCompare(codec, clip, 21, clip.width);
        SDL_AMediaCodec_decreaseReferenceP(&codec);
    }
}

// One stream with the file of its decoded pictures, the MIME type for the format and the name of
// the codec to create. name becomes the test's suffix.
struct ForeignRow {
    const char *name;
    const char *file;
    const char *raw;
    const char *mime;
    const char *codec;
};

class StandInForeign : public Vm, public ::testing::WithParamInterface<ForeignRow> {};

// Streams the library cannot decode itself, against the fixture ffmpeg's decode.
TEST_P(StandInForeign, PicturesEqualTheFixtureDecode) {
    const ForeignRow row = GetParam();
    Start(30);
    CodecClip clip = morvu::test::LoadCodecClip(morvu::test::fixture(row.file));
    // Checks the units alone, because the reference isn't there yet: it comes from the raw file on
    // the next line, matched to the clip's pictures.
    ASSERT_FALSE(clip.units.empty());
    ASSERT_TRUE(morvu::test::AttachRawReference(clip, morvu::test::fixture(row.raw)));
    SetInt("colorFormat", 19);
    SetInt("stride", 384);
    SetInt("sliceHeight", 256);
    SDL_AMediaCodec *codec = SDL_AMediaCodecJava_createByCodecName(env_, row.codec);
    ASSERT_NE(codec, nullptr);
    SDL_AMediaFormat *format = SDL_AMediaFormatJava_createVideoFormat(env_, row.mime, clip.width, clip.height);
    // Prefers the parameter sets and falls back to the container's configuration. If a stream has
    // neither, the format goes to the codec without "csd-0", and the codec must find its setup in
    // the stream.
    const std::vector<uint8_t> &csd = !clip.params.empty() ? clip.params : clip.config;
    if (!csd.empty())
        SDL_AMediaFormat_setBuffer(format, "csd-0", const_cast<uint8_t *>(csd.data()), csd.size());
    ASSERT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, nullptr, nullptr, 0), SDL_AMEDIA_OK);
    SDL_AMediaFormat_deleteP(&format);
    ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
    DecodeAndCompare(codec, clip, 19, 384);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, StandInForeign,
    ::testing::Values(ForeignRow{"hevc", "hevc.mp4", "hevc.yuv", "video/hevc", "OMX.morvu.hevc.decoder"},
                      ForeignRow{"mpeg2", "mpeg2.ts", "mpeg2.yuv", "video/mpeg2", "OMX.morvu.mpeg2.decoder"}),
    [](const ::testing::TestParamInfo<ForeignRow> &i) { return std::string(i.param.name); });

/* ---- buffer proxies and overlays of the video output over the stand-in ---- */

class VoutProxies : public Vm {
protected:
    // Needs no VM, so it can run before the test calls Start. The overlay format is set to RV32 so
    // that software and codec overlays give the same four-byte pixels and can be compared.
    void SetUp() override {
        vout_ = SDL_VoutAndroid_CreateForANativeWindow();
        ASSERT_NE(vout_, nullptr);
        vout_->overlay_format = SDL_FCC_RV32;
    }
    // The output goes first, while the VM is still up, because freeing it may drop the last
    // reference to a Java codec. The Surface follows, then the base class ends the use of the VM.
    void TearDown() override {
        SDL_VoutFreeP(&vout_);
        if (surface_) {
            env_->CallVoidMethod(surface_, env_->GetMethodID(env_->GetObjectClass(surface_), "release", "()V"));
            env_->DeleteLocalRef(surface_);
        }
        Vm::TearDown();
    }
    // The next output buffer (format changes noted), or a negative value.
    ssize_t NextOutput(SDL_AMediaCodec *codec, SDL_AMediaCodecBufferInfo *info) {
        // Skips format changes, noting stride and slice height in pitch_ and rows_, and tries
        // again after a timeout. Twenty tries of up to two seconds bound the wait to about 40
        // seconds.
        for (int tries = 0; tries < 20; tries++) {
            ssize_t idx = SDL_AMediaCodec_dequeueOutputBuffer(codec, info, 2000000);
            if (idx >= 0)
                return idx;
            if (idx == AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED) {
                SDL_AMediaFormat *out = SDL_AMediaCodec_getOutputFormat(codec);
                EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "stride", &pitch_));
                EXPECT_TRUE(SDL_AMediaFormat_getInt32(out, "slice-height", &rows_));
                SDL_AMediaFormat_deleteP(&out);
            }
        }
        return -1;
    }
    // A Java Surface over a new native window of the stand-in (its natives
    // come from the library this test links; the VM is told where it is).
    jobject MakeSurface(int width, int height, int format) {
        // The library has to be loaded before the Surface constructor runs, as the constructor
        // relies on its natives. The reference is kept in surface_ for TearDown, so callers don't
        // delete it and a test makes one Surface.
        jclass libs = env_->FindClass("com/morvu/test/NativeLibraries");
        EXPECT_NE(libs, nullptr);
        jstring path = env_->NewStringUTF(MORVU_LIBANDROID);
        env_->CallStaticVoidMethod(libs, env_->GetStaticMethodID(libs, "load", "(Ljava/lang/String;)V"), path);
        EXPECT_FALSE(env_->ExceptionCheck());
        env_->DeleteLocalRef(path);
        env_->DeleteLocalRef(libs);
        jclass cls = env_->FindClass("android/view/Surface");
        env_->SetStaticBooleanField(cls, env_->GetStaticFieldID(cls, "loaded", "Z"), JNI_TRUE);
        surface_ = env_->NewObject(cls, env_->GetMethodID(cls, "<init>", "(III)V"), width, height, format);
        EXPECT_FALSE(env_->ExceptionCheck());
        env_->DeleteLocalRef(cls);
        return surface_;
    }
    // What the software overlay ("RV32") shows for a packed I420 picture:
    // rows of width x 4 bytes (R, G, B, X).
    std::vector<uint8_t> SoftwareRgb(const std::vector<uint8_t> &packed, int w, int h) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        AVFrame *yuv = av_frame_alloc();
        yuv->format = AV_PIX_FMT_YUV420P;
        yuv->width = w;
        yuv->height = h;
        // The planes point straight into the caller's vector, with no AVBuffer behind them.
        // av_frame_free therefore frees the frame and leaves the pixels alone; the vector must
        // outlive the conversion.
        yuv->data[0] = const_cast<uint8_t *>(packed.data());
        yuv->data[1] = yuv->data[0] + (size_t)w * h;
        yuv->data[2] = yuv->data[1] + (size_t)cw * ch;
        yuv->linesize[0] = w;
        yuv->linesize[1] = yuv->linesize[2] = cw;
        std::vector<uint8_t> rgb;
        SDL_VoutOverlay *soft = SDL_Vout_CreateOverlay(w, h, AV_PIX_FMT_YUV420P, vout_);
        EXPECT_NE(soft, nullptr);
        // If the overlay is missing, has another format or can't be filled, rgb stays empty.
        // SameRgb treats an empty picture as different, so such a failure can't pass unnoticed.
        if (soft && soft->format == SDL_FCC_RV32 && SDL_VoutFillFrameYUVOverlay(soft, yuv) == 0)
            rgb = Rows(soft, w, h);
        av_frame_free(&yuv);
        SDL_VoutFreeYUVOverlay(soft);
        return rgb;
    }
    // Copies w * 4 bytes of each row and steps by the overlay's pitch, which may be larger. The
    // result has no padding, so pictures from overlays and windows can be compared byte by byte.
    static std::vector<uint8_t> Rows(const SDL_VoutOverlay *o, int w, int h) {
        std::vector<uint8_t> rgb;
        for (int y = 0; y < h; y++)
            rgb.insert(rgb.end(), o->pixels[0] + (size_t)y * o->pitches[0],
                       o->pixels[0] + (size_t)y * o->pitches[0] + (size_t)w * 4);
        return rgb;
    }
    // Pixel bytes compared without the ignored fourth byte.
    static bool SameRgb(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
        // Two empty pictures count as different on purpose: both sides being empty means that both
        // conversions failed, not that the pictures match.
        if (a.size() != b.size() || a.empty())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (i % 4 != 3 && a[i] != b[i])
                return false;
        return true;
    }
    // Wraps an output index in a proxy stamped with the given serial. The rest of the buffer info
    // stays zero, since these tests depend on index, serial and the fake flag alone.
    SDL_AMediaCodecBufferProxy *Obtain(int32_t serial, ssize_t index, uint32_t flags = 0) {
        SDL_AMediaCodecBufferInfo info{0, 0, 0, flags};
        return SDL_VoutAndroid_obtainBufferProxy(vout_, serial, (int)index, &info);
    }

    // Owned by the fixture. It may hold a reference to a test's codec, so counts of "release"
    // depend on when this output is freed or its codec slot emptied.
    SDL_Vout *vout_ = nullptr;
    jobject surface_ = nullptr;
    int pitch_ = 0;
    int rows_ = 0;
};

// Runs the proxy rules once per API level, passed to Start.
class VoutProxiesAtLevel : public VoutProxies, public ::testing::WithParamInterface<int> {};

TEST_P(VoutProxiesAtLevel, OnlyTheCurrentCodecsRealBuffersGoBack) {
    Start(GetParam());
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    // The codec slot holds one reference; the same codec again changes nothing.
    EXPECT_EQ(codec->ref_count, 1);
    // Setting the codec takes a reference, from 1 to 2. Setting the same one again must neither
    // add a second reference nor drop the first.
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    EXPECT_EQ(codec->ref_count, 2);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_), codec);

    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    SDL_AMediaCodecBufferInfo info{};
    const int32_t serial = SDL_AMediaCodec_getSerial(codec);
    ssize_t idx[3];
    SDL_AMediaCodecBufferProxy *proxies[3];
    // Takes three buffers for three different ends: one released normally, two kept until after a
    // flush. A new output numbers its proxies from 0, so their ids are 0, 1 and 2.
    for (int i = 0; i < 3; i++) {
        idx[i] = NextOutput(codec, &info);
        ASSERT_GE(idx[i], 0);
        proxies[i] = Obtain(serial, idx[i]);
        ASSERT_NE(proxies[i], nullptr);
        EXPECT_EQ(proxies[i]->buffer_id, i);
        EXPECT_EQ(proxies[i]->buffer_index, idx[i]);
    }
    const int unrendered = Count("unrendered"), refused = Count("refused");
    // Keeps the address, because the release sets proxies[0] to null. The proxy isn't freed but
    // goes back to a pool, so its cleared index can still be read and its reuse recognised below.
    SDL_AMediaCodecBufferProxy *first = proxies[0];
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &proxies[0], false), 0);
    EXPECT_EQ(proxies[0], nullptr);
    EXPECT_EQ(Count("unrendered"), unrendered + 1);
    EXPECT_EQ(first->buffer_index, -1);

    // A fake frame has no buffer: the codec never sees it. The reused proxy
    // gets the next id.
    SDL_AMediaCodecBufferProxy *fake = Obtain(serial, 0, AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME);
    EXPECT_EQ(fake, first);
    EXPECT_EQ(fake->buffer_id, 3);
    // Asks for rendering, yet neither the render nor the refused count moves. The fake flag alone
    // keeps the index 0 from reaching the codec, where it could belong to a real buffer.
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &fake, true), 0);
    EXPECT_EQ(Count("unrendered"), unrendered + 1);
    EXPECT_EQ(Count("render"), 0);
    EXPECT_EQ(Count("refused"), refused);

    // After a flush the old buffers are not handed back.
    SDL_VoutAndroid_invalidateAllBuffers(vout_);
    ASSERT_EQ(SDL_AMediaCodec_flush(codec), SDL_AMEDIA_OK);
    const int32_t flushed = SDL_AMediaCodec_getSerial(codec);
    LogCapture log;
    // The proxy carries the serial from before the flush, so the output skips the codec and still
    // returns 0: the codec already has the buffer back, and nothing went wrong. The log line names
    // both serials.
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &proxies[1], false), 0);
    EXPECT_TRUE(log.contains("SDL_VoutAndroid_releaseBufferProxy_l: [1] ???????? proxy " + std::to_string(serial) +
                             ": vout: " + std::to_string(flushed) + " idx: " + std::to_string(idx[1]) +
                             " render: false fake: NO"));
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &proxies[2], true), 0);
    EXPECT_EQ(Count("unrendered"), unrendered + 1);
    EXPECT_EQ(Count("render"), 0);
    EXPECT_EQ(Count("refused"), refused);

    // A proxy without a buffer index, and one the codec refuses.
    SDL_AMediaCodecBufferProxy *none = Obtain(flushed, -1);
    EXPECT_EQ(none->buffer_id, 4);
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &none, false), 0);
    EXPECT_TRUE(log.contains("[4] invalid AMediaCodec buffer index -1"));
    // Pairs the current serial with an index from before the flush. It passes the output's serial
    // check, so the codec itself must refuse it; this is the one case here where the release
    // returns -1.
    SDL_AMediaCodecBufferProxy *stale = Obtain(flushed, idx[1]);
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &stale, false), -1);
    EXPECT_TRUE(log.contains("[5] !!!!!!!! proxy " + std::to_string(flushed)));
    EXPECT_EQ(Count("refused"), refused + 1);
    EXPECT_FALSE(env_->ExceptionCheck());

    // No codec drops the slot's reference; with the output holding the last
    // one, freeing the output stops and releases the codec once.
    SDL_VoutAndroid_setAMediaCodec(vout_, nullptr);
    EXPECT_EQ(codec->ref_count, 1);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_), nullptr);
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
    EXPECT_EQ(Count("release"), 0);
    SDL_VoutFreeP(&vout_);
    EXPECT_EQ(Count("stop"), 1);
    EXPECT_EQ(Count("release"), 1);
}

INSTANTIATE_TEST_SUITE_P(ApiLevels, VoutProxiesAtLevel, ::testing::Values(16, 20, 21, 30));

// The refresh thread may give a buffer back while another thread flushes the
// codec: once the codec has taken its buffers back inside the flush, that
// buffer is of the old generation and never goes to the codec.
TEST_F(VoutProxies, ABufferGivenBackDuringAFlushStaysAway) {
    // Takes one buffer, parks a flush on another thread at the point where the codec has already
    // taken its buffers back, and releases the proxy in that gap. The serial must have moved on by
    // then for the release to be skipped.
    Start(30);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    SDL_AMediaCodecBufferInfo info{};
    ssize_t idx = NextOutput(codec, &info);
    ASSERT_GE(idx, 0);
    SDL_AMediaCodecBufferProxy *proxy = Obtain(SDL_AMediaCodec_getSerial(codec), idx);
    ASSERT_NE(proxy, nullptr);
    // Baselines taken before the flush. Neither count may move: a rise in "refused" would mean
    // that the old index reached the codec, a rise in "unrendered" that the codec even accepted
    // it.
    const int refused = Count("refused"), unrendered = Count("unrendered");

    auto hold = [&](bool on) {
        env_->CallStaticVoidMethod(control_, env_->GetStaticMethodID(control_, "holdFlush", "(Z)V"), (jboolean)on);
        ASSERT_FALSE(env_->ExceptionCheck());
    };
    hold(true);
    std::atomic<int> flushed{1};
    std::thread flusher([&] { flushed = SDL_AMediaCodec_flush(codec); });
    jmethodID held_id = env_->GetStaticMethodID(control_, "flushHeldCount", "()I");
    auto held = [&] {
        jint n = env_->CallStaticIntMethod(control_, held_id);
        EXPECT_FALSE(env_->ExceptionCheck());
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the flush reports that it is parked, since a fixed sleep couldn't tell whether
    // the other thread had got there. Without this, the release could come before the flush and
    // test nothing.
    while (held() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(held(), 1) << "the flush did not come";
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout_, &proxy, false), 0);
    // Lets the flush finish before the join; in the other order the join would wait for a thread
    // that is still parked.
    hold(false);
    flusher.join();
    EXPECT_EQ(flushed.load(), SDL_AMEDIA_OK);
    EXPECT_EQ(Count("refused"), refused) << "a buffer of before the flush went back";
    EXPECT_EQ(Count("unrendered"), unrendered);
    EXPECT_FALSE(env_->ExceptionCheck());
    SDL_VoutAndroid_setAMediaCodec(vout_, nullptr);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

AVFrame *CodecFrame(int format, int w, int h, SDL_AMediaCodecBufferProxy *proxy)
{
    // Builds a frame as the decoder node would hand it over, with the proxy in opaque.
    // av_frame_free doesn't release the proxy, so somebody else has to: here the overlay that is
    // filled from the frame.
    AVFrame *f = av_frame_alloc();
    f->format = format;
    f->width = w;
    f->height = h;
    f->opaque = proxy;
    return f;
}

TEST_F(VoutProxies, ASurfaceOverlayRendersOnceOnDisplayAndDropsWhatItDidNotShow) {
    Start(30);
    const int w = Clip().width, h = Clip().height;
    jobject surface = MakeSurface(w, h, WINDOW_FORMAT_RGBX_8888);
    ASSERT_NE(surface, nullptr);
    SDL_AMediaCodec *codec = Started(surface);
    ASSERT_NE(codec, nullptr);
    // The output gets the same Surface that the codec was configured with, and the codec itself,
    // so that an overlay can hand its buffer back to be drawn.
    SDL_VoutAndroid_SetAndroidSurface(env_, vout_, surface);
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);

    SDL_VoutOverlay *o = SDL_Vout_CreateOverlay(w, h, PIX_FMT_AMC_SURFACE, vout_);
    ASSERT_NE(o, nullptr);
    // Moves the next decoded picture into the overlay and returns its time. The frame is freed at
    // once, but the proxy lives on in the overlay until it is displayed, replaced or freed.
    auto fill_next = [&]() {
        SDL_AMediaCodecBufferInfo info{};
        ssize_t idx = NextOutput(codec, &info);
        EXPECT_GE(idx, 0);
        AVFrame *f = CodecFrame(PIX_FMT_AMC_SURFACE, w, h, Obtain(SDL_AMediaCodec_getSerial(codec), idx));
        EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, f), 0);
        av_frame_free(&f);
        EXPECT_EQ(o->format, SDL_FCC__AMC);
        return info.presentationTimeUs;
    };
    std::vector<int64_t> shown;
    // Four pictures go through the overlay: the first is shown, the second replaced, the third
    // shown, the fourth freed with the overlay. That makes two rendered and two unrendered, and
    // shown lists the first and third.
    shown.push_back(fill_next());
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout_, o), 0);
    EXPECT_EQ(Count("render"), 1);
    // Displaying used up the buffer, so a second display succeeds without rendering again. This
    // lets a player redraw a paused picture without giving the same index back twice.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout_, o), 0);  // nothing left to show
    EXPECT_EQ(Count("render"), 1);

    // Refilling drops the unshown picture without rendering; so does free.
    fill_next();
    shown.push_back(fill_next());
    EXPECT_EQ(Count("unrendered"), 1);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout_, o), 0);
    EXPECT_EQ(Count("render"), 2);
    fill_next();
    SDL_VoutFreeYUVOverlay(o);
    EXPECT_EQ(Count("unrendered"), 2);
    EXPECT_EQ(Count("refused"), 0);

    // The codec drew exactly the shown pictures into the window, as the
    // software overlay converts them.
    ANativeWindow *window = ANativeWindow_fromSurface(env_, surface);
    ASSERT_NE(window, nullptr);
    // Ties the two sides together: the number of frames posted into the window must equal the
    // pictures displayed, so dropped ones left no trace there.
    ASSERT_EQ(morvu_native_window_frame_count(window), shown.size());
    for (size_t i = 0; i < shown.size(); i++) {
        MorvuPostedFrame info{};
        ASSERT_EQ(morvu_native_window_frame_info(window, i, &info), 0);
        EXPECT_EQ(info.producer, MORVU_PRODUCER_MEDIA);
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.height, h);
        EXPECT_EQ(info.stride, w);
        std::vector<uint8_t> posted(info.size);
        // For 320 x 240 that is 307200 bytes. The window's stride equals the width, so its pixels
        // have no padding and can be compared with the packed software picture directly.
        EXPECT_EQ(morvu_native_window_frame_pixels(window, i, posted.data(), posted.size()), (size_t)w * h * 4);
        EXPECT_TRUE(SameRgb(posted, SoftwareRgb(Clip().reference.at(shown[i]), w, h))) << "picture " << i;
    }
    EXPECT_EQ(morvu_native_window_producer(window), MORVU_PRODUCER_NONE);
    ANativeWindow_release(window);
    SDL_VoutAndroid_setAMediaCodec(vout_, nullptr);
    SDL_VoutAndroid_SetAndroidSurface(env_, vout_, nullptr);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

// "rotation-degrees" turns what the codec draws into a Surface; buffer
// output keeps the decoded orientation.
TEST_F(VoutProxies, RotationTurnsSurfaceOutputOnly) {
    Start(30);
    const int w = Clip().width, h = Clip().height;
    jobject surface = MakeSurface(w, h, WINDOW_FORMAT_RGBX_8888);
    ASSERT_NE(surface, nullptr);
    // The same rotated format is used twice, first with the Surface and then without, each time
    // with a new codec. The reference picture is turned for the first comparison and used as it is
    // for the second.
    for (bool with_surface : {true, false}) {
        SDL_AMediaCodec *codec = SDL_AMediaCodecJava_createByCodecName(env_, kAvc);
        ASSERT_NE(codec, nullptr);
        SDL_AMediaFormat *format = AvcFormat();
        SDL_AMediaFormat_setInt32(format, "rotation-degrees", 90);
        ASSERT_EQ(SDL_AMediaCodec_configure_surface(env_, codec, format, with_surface ? surface : nullptr, nullptr, 0),
                  SDL_AMEDIA_OK);
        SDL_AMediaFormat_deleteP(&format);
        ASSERT_EQ(SDL_AMediaCodec_start(codec), SDL_AMEDIA_OK);
        for (size_t i = 0; i < 10; i++)
            ASSERT_GE(Feed(codec, i), 0);
        SDL_AMediaCodecBufferInfo info{};
        ssize_t idx = NextOutput(codec, &info);
        ASSERT_GE(idx, 0);
        const std::vector<uint8_t> &ref = Clip().reference.at(info.presentationTimeUs);
        if (with_surface) {
            EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, true), SDL_AMEDIA_OK);
            ANativeWindow *window = ANativeWindow_fromSurface(env_, surface);
            ASSERT_EQ(morvu_native_window_frame_count(window), 1u);
            MorvuPostedFrame posted{};
            ASSERT_EQ(morvu_native_window_frame_info(window, 0, &posted), 0);
            // A quarter turn swaps the sides, so the 320 x 240 picture is posted as 240 wide and
            // 320 high.
            EXPECT_EQ(posted.width, h);
            EXPECT_EQ(posted.height, w);
            std::vector<uint8_t> pixels(posted.size);
            morvu_native_window_frame_pixels(window, 0, pixels.data(), pixels.size());
            ANativeWindow_release(window);
            // The reference turned a quarter clockwise, then converted.
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            // The turned picture has as many bytes but other pitches: 240 for luma and 120 for
            // chroma. Its U plane starts at 76800 and V at 96000, as in the source, since the
            // plane sizes don't change.
            std::vector<uint8_t> turned(ref.size());
            uint8_t *y = turned.data(), *u = y + (size_t)w * h, *v = u + (size_t)cw * ch;
            libyuv::I420Rotate(ref.data(), w, ref.data() + (size_t)w * h, cw, ref.data() + (size_t)w * h + (size_t)cw * ch,
                               cw, y, h, u, ch, v, ch, w, h, libyuv::kRotate90);
            EXPECT_TRUE(SameRgb(pixels, SoftwareRgb(turned, h, w)));
        } else {
            size_t size = 0;
            const uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(pitch_, w);
            // Unpacks with the pitch and rows that NextOutput noted and compares with the
            // reference unturned; the output format's stride is the unrotated width.
            EXPECT_TRUE(Unpack(bytes, size, 21, pitch_, rows_, w, h) == ref);
            EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(codec, (size_t)idx, false), SDL_AMEDIA_OK);
        }
        SDL_AMediaCodec_decreaseReferenceP(&codec);
    }
    // Two codecs ran, but just the one with the Surface released its buffer for rendering.
    EXPECT_EQ(Count("render"), 1);
}

// In surface mode the codec posts every picture of the clip into the
// Surface's window, as the software overlay converts the reference.
TEST_F(VoutProxies, SurfaceModePostsEveryPictureOfTheClip) {
    Start(30);
    const int w = Clip().width, h = Clip().height;
    jobject surface = MakeSurface(w, h, WINDOW_FORMAT_RGBX_8888);
    ASSERT_NE(surface, nullptr);
    SDL_AMediaCodec *codec = Started(surface, true);
    ASSERT_NE(codec, nullptr);
    std::vector<int64_t> rendered;
    // The colour 0 has no effect, since Surface output gives no bytes to unpack. DecodeAndCompare
    // still checks order, count and pitch, and fills rendered with the times used below.
    DecodeAndCompare(codec, Clip(), 0, w, &rendered);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
    ANativeWindow *window = ANativeWindow_fromSurface(env_, surface);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(morvu_native_window_frame_count(window), rendered.size());
    // Bounded by both counts, because the check above only reports a mismatch and goes on; with
    // fewer posted frames than rendered times, the loop would otherwise ask for frames that aren't
    // there.
    for (size_t i = 0; i < rendered.size() && i < morvu_native_window_frame_count(window); i++) {
        MorvuPostedFrame posted{};
        ASSERT_EQ(morvu_native_window_frame_info(window, i, &posted), 0);
        EXPECT_EQ(posted.producer, MORVU_PRODUCER_MEDIA);
        std::vector<uint8_t> pixels(posted.size);
        morvu_native_window_frame_pixels(window, i, pixels.data(), pixels.size());
        EXPECT_TRUE(SameRgb(pixels, SoftwareRgb(Clip().reference.at(rendered[i]), w, h))) << "picture " << i;
    }
    ANativeWindow_release(window);
}

// Pairs a codec colour with the frame format that tells the overlay how the chroma is stored:
// interleaved for 21, separate planes for 19.
struct BufferRow {
    const char *name;
    int color;
    int frame_format;
};

class VoutBufferOverlay : public VoutProxies, public ::testing::WithParamInterface<BufferRow> {};

// Fills a buffer-mode overlay from a codec buffer and compares it with a software conversion of
// the reference. The overlay must copy the pixels while filling, because the buffer goes back to
// the codec in the same call.
TEST_P(VoutBufferOverlay, ConvertsTheCodecBufferAsTheSoftwareOverlayAndGivesItBack) {
    const BufferRow row = GetParam();
    Start(30);
    SetInt("colorFormat", row.color);
    SetInt("stride", 384);
    SetInt("sliceHeight", 256);
    SDL_AMediaCodec *codec = Started();
    ASSERT_NE(codec, nullptr);
    SDL_VoutAndroid_setAMediaCodec(vout_, codec);
    for (size_t i = 0; i < 10; i++)
        ASSERT_GE(Feed(codec, i), 0);
    const int w = Clip().width, h = Clip().height;
    SDL_VoutOverlay *o = SDL_Vout_CreateOverlay(w, h, row.frame_format, vout_);
    ASSERT_NE(o, nullptr);
    // The overlay starts out with the codec format and changes to RV32 once pixels have been
    // converted into it, so code that looks at the format has to do so after the fill.
    EXPECT_EQ(o->format, SDL_FCC__AMC);

    SDL_AMediaCodecBufferInfo info{};
    ssize_t idx = NextOutput(codec, &info);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(pitch_, 384);
    ASSERT_EQ(rows_, 256);
    size_t size = 0;
    uint8_t *bytes = SDL_AMediaCodec_getOutputBuffer(codec, (size_t)idx, &size);
    ASSERT_NE(bytes, nullptr);
    SDL_AMediaCodecBufferProxy *proxy = Obtain(SDL_AMediaCodec_getSerial(codec), idx);
    AVFrame *f = CodecFrame(row.frame_format, w, h, proxy);
    f->data[0] = bytes;
    f->linesize[0] = pitch_;
    // Chroma starts after the padded luma, at 384 * 256 = 98304. In the planar layout the chroma
    // pitch is 192, so V follows 192 * 128 bytes later, at 122880; the interleaved layout has one
    // chroma plane at the full pitch.
    f->data[1] = bytes + (size_t)pitch_ * rows_;
    if (row.color == 19) {
        f->linesize[1] = f->linesize[2] = (pitch_ + 1) / 2;
        f->data[2] = f->data[1] + (size_t)f->linesize[1] * ((rows_ + 1) / 2);
    } else {
        f->linesize[1] = pitch_;
    }
    const int unrendered = Count("unrendered");
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, f), 0);
    av_frame_free(&f);
    EXPECT_EQ(o->format, SDL_FCC_RV32);
    EXPECT_EQ(o->planes, 1);
    EXPECT_EQ(o->pitches[0], w * 4);
    // The codec buffer went back at once, and the proxy with it.
    EXPECT_EQ(Count("unrendered"), unrendered + 1);
    // Getting the same proxy again proves that the fill returned it to the pool. The fake flag
    // keeps this probe away from the codec, so index 0 isn't released there and the "refused"
    // count stays 0.
    SDL_AMediaCodecBufferProxy *next = Obtain(SDL_AMediaCodec_getSerial(codec), 0, AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME);
    EXPECT_EQ(next, proxy);
    SDL_VoutAndroid_releaseBufferProxyP(vout_, &next, false);

    // The software overlay of the reference picture shows the same RGB.
    auto ref = Clip().reference.find(info.presentationTimeUs);
    ASSERT_NE(ref, Clip().reference.end());
    // Compares picture bytes after stripping the overlay's pitch and ignoring the fourth byte. An
    // overlay that used the 320 width in place of the 384 pitch would fail here.
    EXPECT_TRUE(SameRgb(Rows(o, w, h), SoftwareRgb(ref->second, w, h)));
    SDL_VoutFreeYUVOverlay(o);
    EXPECT_EQ(Count("refused"), 0);
    SDL_VoutAndroid_setAMediaCodec(vout_, nullptr);
    SDL_AMediaCodec_decreaseReferenceP(&codec);
}

INSTANTIATE_TEST_SUITE_P(Layouts, VoutBufferOverlay,
                         ::testing::Values(BufferRow{"nv12", 21, PIX_FMT_AMC_BUFFER_SEMIPLANAR},
                                           BufferRow{"i420", 19, PIX_FMT_AMC_BUFFER_PLANAR}),
                         [](const ::testing::TestParamInfo<BufferRow> &i) { return std::string(i.param.name); });

}  // namespace
