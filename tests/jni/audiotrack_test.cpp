// The AudioTrack output over a real VM and the device-like AudioTrack
// stand-in: track parameters, the output thread's pause, flush, volume and
// speed handling, failing writes and a throwing release().
#include <atomic>
#include <string>
#include <vector>

#include "android/audio/android_audiotrack.h"
#include "android/bindings/z2b_classes.h"
#include "android/jni/sdl_jni.h"
#include "android/jni/vyxplayer_jni.h"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"
#include "wait.hpp"

using morvu::test::CallStaticVoid;
using morvu::test::eventually;
using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;
using morvu::test::Threw;

namespace {

// The engine's side: counts fills and writes a steady tone into each chunk.
struct Feed {
    // Atomic because the output fills chunks on its own thread while the test thread reads the
    // counts. The two are separate updates, so a reader may briefly see a fill counted whose bytes
    // are not yet added.
    std::atomic<long> fills{0};
    std::atomic<long> bytes{0};
    // Writes the constant 16-bit little-endian sample 0x4000 = 16384, so a played sample shows the
    // volume directly: 8192 at volume 0.5, 4096 at 0.25.
    static void fill(void *opaque, uint8_t *stream, int len) {
        auto *f = static_cast<Feed *>(opaque);
        for (int i = 0; i + 1 < len; i += 2) {
            stream[i] = 0x00;
            stream[i + 1] = 0x40;  // 16384
        }
        f->fills++;
        f->bytes += len;
    }
};

class AudioTrackOutput : public JvmTest {
protected:
    void Start(int level) {
        env_ = StartJvm(level);
        ASSERT_NE(env_, nullptr);
        // Needs the VM that StartJvm has just brought up, so the two cannot be swapped.
        ASSERT_EQ(JNI_OnLoad(SDL_JNI_GetJvm(), nullptr), JNI_VERSION_1_4);
        CallStaticVoid(env_, "android/media/AudioTrack", "resetForHost", "()V");
        track_class_ = env_->FindClass("android/media/AudioTrack");
    }
    void TearDown() override {
        // The output goes first, while the VM and feed_ still exist, since its thread uses both.
        // This also runs after tests that freed aout_ themselves, and with aout_ still null where
        // no output was made.
        SDL_AoutFreeP(&aout_);
        if (env_ && track_class_)
            env_->DeleteLocalRef(track_class_);
        JvmTest::TearDown();
    }

    SDL_AudioSpec Spec(int freq, int channels = 2, uint16_t format = AUDIO_S16SYS) {
        SDL_AudioSpec s{};
        s.freq = freq;
        s.channels = (uint8_t)channels;
        s.format = format;
        s.samples = 1024;
        s.callback = Feed::fill;
        // The output keeps a pointer into the fixture, so it must be closed before the fixture is
        // destroyed.
        s.userdata = &feed_;
        return s;
    }

    // The last track the stand-in made (a local reference), or null.
    jobject LastTrack() {
        jmethodID all = env_->GetStaticMethodID(track_class_, "tracksForHost", "()Ljava/util/List;");
        jobject list = env_->CallStaticObjectMethod(track_class_, all);
        EXPECT_FALSE(Threw(env_));
        jclass list_class = env_->FindClass("java/util/List");
        jint n = env_->CallIntMethod(list, env_->GetMethodID(list_class, "size", "()I"));
        EXPECT_FALSE(Threw(env_));
        // The newest track is the last in the list. Tracks stay listed after release, which is
        // what lets tests ask about one once its output is closed or freed. The caller deletes the
        // returned reference.
        jobject t = n > 0 ? env_->CallObjectMethod(list, env_->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;"), n - 1)
                          : nullptr;
        EXPECT_FALSE(Threw(env_));
        // The helpers are polled inside eventually(), and native code that does not return to Java
        // keeps its local references until it deletes them.
        env_->DeleteLocalRef(list_class);
        env_->DeleteLocalRef(list);
        return t;
    }

    // Calls an int getter of the newest track; -1000 stands for no track and matches no value the
    // tests expect.
    int TrackInt(const char *method) {
        jobject t = LastTrack();
        if (!t)
            return -1000;
        jint v = env_->CallIntMethod(t, env_->GetMethodID(track_class_, method, "()I"));
        EXPECT_FALSE(Threw(env_));
        env_->DeleteLocalRef(t);
        return v;
    }

    // Without a track the answer is false, so an expected isReleased fails rather than passing by
    // accident.
    bool TrackBool(const char *method) {
        jobject t = LastTrack();
        if (!t)
            return false;
        bool v = env_->CallBooleanMethod(t, env_->GetMethodID(track_class_, method, "()Z")) == JNI_TRUE;
        EXPECT_FALSE(Threw(env_));
        env_->DeleteLocalRef(t);
        return v;
    }

    // The -1 for no track keeps conditions such as "played more than 0" false, so polling simply
    // goes on until a track appears.
    long PlayedBytes() {
        jobject t = LastTrack();
        if (!t)
            return -1;
        auto arr = static_cast<jbyteArray>(env_->CallObjectMethod(t, env_->GetMethodID(track_class_, "played", "()[B")));
        EXPECT_FALSE(Threw(env_));
        long n = env_->GetArrayLength(arr);
        env_->DeleteLocalRef(arr);
        env_->DeleteLocalRef(t);
        return n;
    }

    // A sample from the middle of what was played (left channel).
    int PlayedSample() {
        // Call only once a track exists, as after waiting on PlayedBytes.
        jobject t = LastTrack();
        auto arr = static_cast<jbyteArray>(env_->CallObjectMethod(t, env_->GetMethodID(track_class_, "played", "()[B")));
        EXPECT_FALSE(Threw(env_));
        jsize n = env_->GetArrayLength(arr);
        int v = 0;
        if (n >= 8) {
            jbyte b[2];
            // Rounds the middle down to a 4-byte stereo frame, so the two bytes read are a left
            // sample: 20002 bytes give 10001, then offset 10000. With the minimum of 8 bytes the
            // offset is 4, still inside the array.
            env_->GetByteArrayRegion(arr, (n / 2) & ~3, 2, b);
            // Going through uint8_t stops a low byte of 0x80 or more from sign-extending over the
            // high byte.
            v = (int16_t)((uint8_t)b[0] | ((uint8_t)b[1] << 8));
        }
        env_->DeleteLocalRef(arr);
        env_->DeleteLocalRef(t);
        return v;
    }

    // The newest track's record of the calls made on it, in order; empty without a track, so that
    // IndexOf answers -1 and a poll continues.
    std::vector<std::string> Calls() {
        jobject t = LastTrack();
        std::vector<std::string> out;
        if (!t)
            return out;
        jobject list = env_->CallObjectMethod(t, env_->GetMethodID(track_class_, "calls", "()Ljava/util/List;"));
        EXPECT_FALSE(Threw(env_));
        jclass list_class = env_->FindClass("java/util/List");
        jint n = env_->CallIntMethod(list, env_->GetMethodID(list_class, "size", "()I"));
        EXPECT_FALSE(Threw(env_));
        jmethodID get = env_->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;");
        for (jint i = 0; i < n; i++) {
            auto s = static_cast<jstring>(env_->CallObjectMethod(list, get, i));
            EXPECT_FALSE(Threw(env_));
            const char *c = env_->GetStringUTFChars(s, nullptr);
            out.emplace_back(c);
            env_->ReleaseStringUTFChars(s, c);
            // Dropped per entry, or each poll would pile up one reference for every recorded call.
            env_->DeleteLocalRef(s);
        }
        env_->DeleteLocalRef(list_class);
        env_->DeleteLocalRef(list);
        env_->DeleteLocalRef(t);
        return out;
    }

    static long IndexOf(const std::vector<std::string> &calls, const std::string &call, long from = 0) {
        for (size_t i = (size_t)from; i < calls.size(); i++)
            if (calls[i] == call)
                return (long)i;
        return -1;
    }

    // Valid only on the thread that ran Start, so the helpers are not for use from other threads.
    JNIEnv *env_ = nullptr;
    jclass track_class_ = nullptr;
    SDL_Aout *aout_ = nullptr;
    Feed feed_;
};

// The expected rates follow from doubling or halving until the rate fits: 3000 becomes 6000, and
// 200000 goes through 100000 and 50000 to 25000, so 50000 is still too high while 48000 is
// accepted. The buffer is 2 * 3000 = 6000 bytes in each row.
TEST_F(AudioTrackOutput, RatesAreBroughtIntoTheTrackRangeAndTheBufferIsTwiceTheMinimum) {
    Start(28);
    CallStaticVoid(env_, "android/media/AudioTrack", "setMinBufferSizeForHost", "(I)V", 3000);
    const struct {
        int wanted, opened;
    } rows[] = {{3000, 6000}, {96000, 48000}, {200000, 25000}, {44100, 44100}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.wanted);
        aout_ = SDL_AoutAndroid_CreateForAudioTrack();
        ASSERT_NE(aout_, nullptr);
        EXPECT_TRUE(SDL_AoutAndroid_IsObjectOfAudioTrack(aout_));
        SDL_AudioSpec wanted = Spec(row.wanted), obtained{};
        ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
        EXPECT_EQ(obtained.freq, row.opened);
        EXPECT_EQ(obtained.channels, 2);
        EXPECT_EQ(obtained.format, AUDIO_S16SYS);
        EXPECT_EQ(obtained.size, 6000u);
        EXPECT_EQ(TrackInt("getSampleRate"), row.opened);
        EXPECT_GT(SDL_AoutGetAudioSessionId(aout_), 0);
        SDL_AoutFreeP(&aout_);
        EXPECT_TRUE(TrackBool("isReleased"));
    }
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfAudioTrack(nullptr));
}

// The logged number is the converted value, not the one passed in: 6 channels and format 0x9999
// have no counterpart and show as 0, while 0x8120 converts to 4 and is refused all the same.
TEST_F(AudioTrackOutput, ChannelCountsAndFormatsTheTrackCannotTakeAreRefusedWithTheirLines) {
    Start(28);
    LogCapture log;
    const struct {
        int channels;
        uint16_t format;
        const char *line;
    } rows[] = {{6, AUDIO_S16SYS, "SDL_Android_AudioTrack_new_from_spec: invalid channel 0"},
                {2, 0x8120, "SDL_Android_AudioTrack_new_from_spec: invalid format 4"},
                {2, 0x9999, "SDL_Android_AudioTrack_new_from_spec: invalid format 0"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        aout_ = SDL_AoutAndroid_CreateForAudioTrack();
        SDL_AudioSpec wanted = Spec(48000, row.channels, row.format), obtained{};
        EXPECT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), -1);
        EXPECT_TRUE(log.contains(row.line));
        EXPECT_TRUE(log.contains("aout_open_audio_n: failed to new AudioTrcak()"));
        SDL_AoutFreeP(&aout_);  // closing a failed open is safe
    }
    EXPECT_FALSE(Threw(env_));
}

TEST_F(AudioTrackOutput, PlaysInRealTimeFromATinyMinimumBuffer) {
    Start(28);
    CallStaticVoid(env_, "android/media/AudioTrack", "setMinBufferSizeForHost", "(I)V", 16);
    aout_ = SDL_AoutAndroid_CreateForAudioTrack();
    SDL_AudioSpec wanted = Spec(48000), obtained{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
    EXPECT_EQ(obtained.size, 32u);
    SDL_AoutPauseAudio(aout_, 0);
    // A second of sound at 48 kHz stereo is 192000 bytes; the writer is paced by the device.
    ASSERT_TRUE(eventually([&] { return PlayedBytes() >= 16000; }));
    const long filled = feed_.bytes.load();
    // Allows half a second of sound (96000 bytes) beyond the 16000 waited for, 112000 in all. A
    // writer not held back by the device would pass that quickly.
    EXPECT_LT(filled, 16000 + 192000 / 2) << "the output ran ahead of the device";
}

TEST_F(AudioTrackOutput, AFlushAskedWhilePausedRunsBeforePlayAndVolumeAppliesBeforeAndInPlay) {
    Start(28);
    aout_ = SDL_AoutAndroid_CreateForAudioTrack();
    SDL_AudioSpec wanted = Spec(48000), obtained{};
    // Set before a track exists, so the output has to remember it and apply it after opening.
    SDL_AoutSetStereoVolume(aout_, 0.5f, 0.5f);
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
    // Waits until the output thread has really paused the track; otherwise the flush might be
    // asked before the pause.
    ASSERT_TRUE(eventually([&] { return IndexOf(Calls(), "pause") >= 0; }));
    SDL_AoutFlushAudio(aout_);
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(eventually([&] { return PlayedBytes() > 20000; }));
    std::vector<std::string> calls = Calls();
    long pause = IndexOf(calls, "pause");
    // Starts two entries after the pause, so a flush recorded directly behind it is not taken for
    // the one asked for here.
    long flush_after_pause = IndexOf(calls, "flush", pause + 2);
    long play = IndexOf(calls, "play", pause);
    EXPECT_GE(flush_after_pause, 0);
    EXPECT_LT(flush_after_pause, play) << "the asked flush runs before the resumed play";
    EXPECT_GE(IndexOf(calls, "setStereoVolume(0.5,0.5)"), 0);
    EXPECT_NEAR(PlayedSample(), 8192, 2);

    SDL_AoutSetStereoVolume(aout_, 0.25f, 0.25f);
    ASSERT_TRUE(eventually([&] { return IndexOf(Calls(), "setStereoVolume(0.25,0.25)") >= 0; }));
    const long at = PlayedBytes();
    // The sample is read from the middle, so enough must play after the change to move the middle
    // past it: with at = 24000, over 64000 bytes are played and the middle lies beyond 32000. This
    // holds while at is below 40000.
    ASSERT_TRUE(eventually([&] { return PlayedBytes() > at + 40000; }));
    EXPECT_NEAR(PlayedSample(), 4096, 2);
}

// Speed 1.5: whole chunks when the track plays the speed itself; chunks cut
// to whole frames when it cannot (API 2, or API 22 without a native rate).
struct SpeedRow {
    int level;
    int native_rate;
    bool whole;
};

class AudioTrackSpeed : public AudioTrackOutput, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(AudioTrackSpeed, ChunksAreWholeWhenTheTrackTookTheSpeed) {
    const SpeedRow row = GetParam();
    Start(row.level);
    CallStaticVoid(env_, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", row.native_rate);
    aout_ = SDL_AoutAndroid_CreateForAudioTrack();
    SDL_AudioSpec wanted = Spec(48000), obtained{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
    // Set while still paused, since the bounds below assume one chunk size for the whole run.
    SDL_AoutSetPlaybackRate(aout_, 1.5f);
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(eventually([&] { return PlayedBytes() > 100000; }));
    SDL_AoutPauseAudio(aout_, 1);
    // Closing stops both counters, so the fills and the played bytes can be compared.
    SDL_AoutCloseAudio(aout_);
    const long played = PlayedBytes();
    const long fills = feed_.fills.load();
    // 2048 / 1.5 is 1365, cut down to 1364 to keep whole 4-byte frames.
    const long chunk = row.whole ? 2048 : 1364;
    // What the device played is what was written, less what was still buffered at close.
    EXPECT_LE(played, fills * chunk);
    // Allows eight chunks lost in the buffer. The ranges for 2048 and 1364 overlap only below 24
    // fills, and over 100000 played bytes need at least 49, so the wrong chunk size cannot pass.
    EXPECT_GT(played, (fills - 8) * chunk);
    EXPECT_EQ(played % 4, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, AudioTrackSpeed,
                         ::testing::Values(SpeedRow{23, 48000, true}, SpeedRow{22, 48000, true},
                                           SpeedRow{22, -1, false}, SpeedRow{2, 48000, false}),
                         [](const auto &info) {
                             // Test names must be unique; the suffix tells the two API 22 rows
                             // apart.
                             return "api" + std::to_string(info.param.level) +
                                    (info.param.native_rate > 0 ? "" : "_no_native_rate");
                         });

TEST_F(AudioTrackOutput, AFailingWriteWaitsAChunkTimeAndLogsRarely) {
    Start(28);
    LogCapture log;
    CallStaticVoid(env_, "android/media/AudioTrack", "setWriteErrorForHost", "(I)V", -3);
    aout_ = SDL_AoutAndroid_CreateForAudioTrack();
    SDL_AudioSpec wanted = Spec(48000), obtained{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
    SDL_AoutPauseAudio(aout_, 0);
    // Progress is counted in fills, because with every write failing no played bytes can be waited
    // for.
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 20; }));
    const auto t0 = std::chrono::steady_clock::now();
    const long f0 = feed_.fills.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Uses the time measured, as the sleep may last longer than 300 ms.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long per_second = (long)((feed_.fills.load() - f0) / secs);
    // A chunk is 2048 bytes, 10.7 ms at 48 kHz stereo: about 94 a second.
    EXPECT_LT(per_second, 200) << "the loop pulls audio at CPU speed";
    SDL_AoutCloseAudio(aout_);
    int lines = 0;
    for (const auto &l : log.lines())
        if (l.text.find("AudioTrack: not all data copied -3/2048") != std::string::npos)
            lines++;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3);
}

TEST_F(AudioTrackOutput, AThrowingReleaseLeavesNoExceptionBehind) {
    Start(28);
    LogCapture log;
    CallStaticVoid(env_, "android/media/AudioTrack", "setThrowingForHost", "(Ljava/lang/String;Z)V",
                   env_->NewStringUTF("release"), JNI_TRUE);
    ASSERT_FALSE(Threw(env_));
    aout_ = SDL_AoutAndroid_CreateForAudioTrack();
    SDL_AudioSpec wanted = Spec(48000), obtained{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &wanted, &obtained), 0);
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(eventually([&] { return PlayedBytes() > 0; }));
    SDL_AoutFreeP(&aout_);
    EXPECT_TRUE(TrackBool("isReleased"));
    // Directly on this thread too: the record's free clears it.
    SDL_Android_AudioTrack_Settings s{3, 48000, 12, 2, 0, 1};
    // A pending exception belongs to one thread, so Threw(env_) can only notice a throwing
    // release() that was called on this thread.
    SDL_Android_AudioTrack *t = SDL_Android_AudioTrack_new_from_spec(env_, &s);
    ASSERT_NE(t, nullptr);
    SDL_Android_AudioTrack_free(env_, t);
    EXPECT_FALSE(Threw(env_));
}

TEST_F(AudioTrackOutput, NativeOutputRateIsMinusOneWhenJavaThrowsOrAnswersZero) {
    Start(28);
    CallStaticVoid(env_, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", 44100);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env_), 44100);
    // A null environment must give the same answer, so the function has to find one for the
    // calling thread itself.
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(nullptr), 44100);
    CallStaticVoid(env_, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", 0);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env_), -1);
    CallStaticVoid(env_, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", -1);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env_), -1);
    EXPECT_FALSE(Threw(env_));
}

}  // namespace
