// The OpenSL ES output's rate over a real VM: at API level 20 and below a
// rate under the device's native one is raised to it; above, it stays.
#include <string>

#include "android/audio/android_opensles.h"
#include "android/jni/sdl_jni.h"
#include "android/jni/vyxplayer_jni.h"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"
#include "morvu_opensles_host.h"

using morvu::test::CallStaticVoid;
using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;

namespace {

// Fills each requested buffer with zeros, so whatever the output pulls during the test is defined
// sound data.
void Silence(void *, uint8_t *stream, int len) { memset(stream, 0, (size_t)len); }

class OpenSLESRate : public JvmTest {
protected:
    void Start(int level) {
        env_ = StartJvm(level);
        ASSERT_NE(env_, nullptr);
        ASSERT_EQ(JNI_OnLoad(SDL_JNI_GetJvm(), nullptr), JNI_VERSION_1_4);
        ASSERT_EQ(SDL_Android_GetApiLevel(), level);
        CallStaticVoid(env_, "android/media/AudioTrack", "resetForHost", "()V");
        morvu_sles_reset();
    }

    struct Case {
        int native_rate;  // what the platform answers; negative: it throws
        int freq;
        int opened;       // the rate the player is built for
        bool forced;
    };

    void Check(const Case &c) {
        SCOPED_TRACE("native " + std::to_string(c.native_rate) + ", wanted " + std::to_string(c.freq));
        // The answer has to be in place before the output is created and opened. A negative value
        // makes the platform call throw.
        CallStaticVoid(env_, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", c.native_rate);
        LogCapture log;
        SDL_Aout *aout = SDL_AoutAndroid_CreateForOpenSLES();
        ASSERT_NE(aout, nullptr);
        SDL_AudioSpec want{};
        want.freq = c.freq;
        want.channels = 2;
        want.format = AUDIO_S16SYS;
        want.callback = Silence;
        SDL_AudioSpec got{};
        // A hundredth of a second of frames, 4 bytes each for two 16-bit channels, times 255. At
        // 48000 that is 480 * 4 * 255 = 489600 bytes; at 22050 the integer division gives 220
        // frames, so 224400 bytes.
        const int capacity = 255 * (c.opened / 100) * 4;
        EXPECT_EQ(SDL_AoutOpenAudio(aout, &want, &got), capacity);
        EXPECT_EQ(got.freq, c.opened);
        EXPECT_EQ(got.size, (uint32_t)capacity);
        morvu_sles_player_info info{};
        ASSERT_EQ(morvu_sles_get_player(-1, &info), 0);
        EXPECT_EQ(info.rate_mhz, (SLuint32)c.opened * 1000);
        // A rate that could not be read is logged as -1.
        const int native = c.native_rate > 0 ? c.native_rate : -1;
        EXPECT_TRUE(log.contains("OpenSL-ES: native sample rate " + std::to_string(native) + " Hz"));
        // Compared with the flag instead of just expected, so the cases without resampling also
        // prove that the message is absent.
        EXPECT_EQ(log.contains("OpenSL-ES: force resample " + std::to_string(c.freq) + " to native sample rate " +
                               std::to_string(c.opened)),
                  c.forced);
        SDL_AoutFreeP(&aout);
        EXPECT_FALSE(env_->ExceptionCheck());
    }

    JNIEnv *env_ = nullptr;
};

TEST_F(OpenSLESRate, AtLevel19RaisedToTheNativeRate)
{
    Start(19);
    Check({48000, 22050, 48000, true});
    Check({48000, 48000, 48000, false});
    Check({44100, 8000, 44100, true});
    // The platform call throws, so there is no native rate to raise to and 22050 stays. The
    // exception check at the end of Check then shows that nothing was left pending.
    Check({-1, 22050, 22050, false});
}

TEST_F(OpenSLESRate, AtLevel21Kept)
{
    Start(21);
    Check({48000, 22050, 22050, false});
}

}  // namespace
