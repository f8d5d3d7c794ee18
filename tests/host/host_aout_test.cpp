// Host audio output: pacing against the monotonic clock, pause, flush,
// refusals, the slots the engine reads, and what is kept of the PCM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_aout.h"
#include "player/sdl/sdl_aout.h"

namespace {

#ifdef MORVU_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kWaitMs = 10000;

// The engine's side of the output: a fill callback that plays a sine for
// a given number of sample frames and silence afterwards, noting when each
// pull began. An optional hook runs inside a pull (to act from the output's
// own thread as the engine does).
struct Source {
    int rate = 48000;
    int channels = 2;
    int64_t sine_frames = 0;
    int64_t frames_given = 0;

    std::mutex mutex;
    std::vector<int64_t> pull_us;
    int64_t pcm_bytes = 0;
    std::vector<uint8_t> pcm_data;  // what the hand-over callback was given
    int pcm_channels = 0;
    int pcm_rate = 0;
    std::function<void(int pull)> hook;

    static int16_t sample(int64_t frame, int rate)
    {
        return int16_t(std::lrint(12000.0 * std::sin(2.0 * M_PI * 1000.0 * double(frame) / rate)));
    }

    static void fill(void *opaque, uint8_t *stream, int len)
    {
        Source *s = static_cast<Source *>(opaque);
        int pull;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->pull_us.push_back(host_monotonic_us());
            pull = int(s->pull_us.size()) - 1;
        }
        int16_t *out = reinterpret_cast<int16_t *>(stream);
        int frames = len / (2 * s->channels);
        for (int i = 0; i < frames; i++, s->frames_given++) {
            int16_t v = s->frames_given < s->sine_frames ? sample(s->frames_given, s->rate) : 0;
            for (int c = 0; c < s->channels; c++)
                out[i * s->channels + c] = v;
        }
        if (s->hook)
            s->hook(pull);
    }

    static void pcm(void *opaque, int channels, int sample_rate, const uint8_t *data, int size)
    {
        Source *s = static_cast<Source *>(opaque);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->pcm_data.insert(s->pcm_data.end(), data, data + size);
        s->pcm_bytes += size;
        s->pcm_channels = channels;
        s->pcm_rate = sample_rate;
    }

    SDL_AudioSpec spec(int samples, bool with_pcm = true)
    {
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_S16SYS;
        want.channels = uint8_t(channels);
        want.samples = uint16_t(samples);
        want.callback = fill;
        want.pcm_callback = with_pcm ? pcm : nullptr;
        want.userdata = this;
        return want;
    }

    std::vector<int64_t> pulls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pull_us;
    }
};

// The outputs these tests make keep what they play.
HostAoutConfig config()
{
    HostAoutConfig cfg;
    SDL_AoutHost_DefaultConfig(&cfg);
    cfg.keep_pcm = 1;
    return cfg;
}

HostAoutStats stats_of(SDL_Aout *aout)
{
    HostAoutStats st;
    EXPECT_EQ(SDL_AoutHost_GetStats(aout, &st), 0);
    return st;
}

std::vector<uint8_t> kept_pcm(SDL_Aout *aout)
{
    std::vector<uint8_t> out(size_t(stats_of(aout).bytes_kept));
    out.resize(SDL_AoutHost_CopyPcm(aout, 0, out.data(), out.size()));
    return out;
}

std::vector<uint8_t> expected_pcm(int64_t frames, int64_t sine_frames, int rate, int channels)
{
    std::vector<int16_t> s(size_t(frames * channels));
    for (int64_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++)
            s[size_t(f * channels + c)] = f < sine_frames ? Source::sample(f, rate) : 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    return std::vector<uint8_t>(p, p + s.size() * 2);
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// A 2 s sine in 20 ms chunks is pulled over 2 s of the monotonic clock: the
// pull that asks for the first byte after the sine starts 2 s after the
// first pull. Everything pulled is kept, handed over and written to the WAV
// file unchanged.
TEST(HostAout, PlaysTwoSecondsInTwoSeconds)
{
    std::string wav = ::testing::TempDir() + "host_aout_pacing_" + std::to_string(getpid()) + ".wav";
    HostAoutConfig cfg = config();
    cfg.wav_path = wav.c_str();
    SDL_Aout *aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);

    Source src;
    src.sine_frames = 2 * src.rate;
    SDL_AudioSpec want = src.spec(960), got{};
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, &got), 0);
    EXPECT_EQ(got.freq, 48000);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.format, AUDIO_S16SYS);
    EXPECT_EQ(got.size, 960u * 4);
    EXPECT_EQ(got.silence, 0);

    SDL_AoutPauseAudio(aout, 0);
    const int sine_chunks = 100;  // 2 s / 20 ms
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, sine_chunks + 1, kWaitMs), 1);
    SDL_AoutCloseAudio(aout);

    std::vector<int64_t> pulls = src.pulls();
    ASSERT_GE(pulls.size(), size_t(sine_chunks + 1));
    double elapsed = double(pulls[sine_chunks] - pulls[0]) / 1e6;
    EXPECT_GE(elapsed, 2.0 * 0.95);
    EXPECT_LE(elapsed, 2.0 * (kSanitized ? 1.5 : 1.05));
    EXPECT_EQ(stats_of(aout).underruns, 0) << "the pull loop fell behind its deadlines";

    HostAoutStats st = stats_of(aout);
    EXPECT_EQ(st.chunks, int64_t(pulls.size()));
    EXPECT_EQ(st.bytes_played, st.chunks * 960 * 4);
    std::vector<uint8_t> pcm = kept_pcm(aout);
    ASSERT_EQ(int64_t(pcm.size()), st.bytes_played);
    EXPECT_TRUE(pcm == expected_pcm(st.chunks * 960, src.sine_frames, src.rate, 2));
    {
        std::lock_guard<std::mutex> lock(src.mutex);
        EXPECT_EQ(src.pcm_bytes, st.bytes_played);
        EXPECT_EQ(src.pcm_channels, 2);
        EXPECT_EQ(src.pcm_rate, 48000);
    }

    std::ifstream in(wav, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le16(&file[20]), 1);  // PCM
    EXPECT_EQ(le16(&file[22]), 2);
    EXPECT_EQ(le32(&file[24]), 48000u);
    EXPECT_EQ(le32(&file[28]), 48000u * 4);
    EXPECT_EQ(le16(&file[32]), 4);
    EXPECT_EQ(le16(&file[34]), 16);
    EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 40), "data");
    EXPECT_EQ(le32(&file[40]), uint32_t(pcm.size()));
    EXPECT_EQ(le32(&file[4]), uint32_t(36 + pcm.size()));
    EXPECT_TRUE(std::vector<uint8_t>(file.begin() + 44, file.end()) == pcm);

    SDL_AoutFree(aout);
    std::remove(wav.c_str());
}

// Like a device the output starts paused after open; while paused nothing
// is pulled (at most the pull already running ends); a resume after a long
// pause does not catch up on the missed time in a burst.
TEST(HostAout, PauseStopsPullsAndResumeRestartsThePace)
{
    SDL_Aout *aout = SDL_AoutHost_Create(nullptr);
    ASSERT_NE(aout, nullptr);
    Source src;
    SDL_AudioSpec want = src.spec(480);  // 10 ms chunks
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    const int64_t period_us = 10000;

    EXPECT_EQ(SDL_AoutHost_WaitChunks(aout, 1, 100), 0) << "pulled before the first resume";
    EXPECT_TRUE(stats_of(aout).paused);

    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, 5, kWaitMs), 1);
    SDL_AoutPauseAudio(aout, 1);
    int64_t at_pause = stats_of(aout).chunks;
    // Twenty periods paused: not one new pull may begin.
    EXPECT_EQ(SDL_AoutHost_WaitChunks(aout, at_pause + 2, int(20 * period_us / 1000)), 0);
    int64_t after_pause = stats_of(aout).chunks;
    EXPECT_LE(after_pause, at_pause + 1);
    EXPECT_EQ(src.pulls().size(), size_t(after_pause));

    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, after_pause + 6, kWaitMs), 1);
    std::vector<int64_t> pulls = src.pulls();
    // Five periods between the first pull after the resume and the sixth.
    size_t first = size_t(after_pause);
    EXPECT_GE(pulls[first + 5] - pulls[first], 5 * period_us * 95 / 100);

    SDL_AoutCloseAudio(aout);
    int64_t closed = stats_of(aout).chunks;
    EXPECT_FALSE(stats_of(aout).opened);
    EXPECT_EQ(SDL_AoutHost_WaitChunks(aout, closed + 1, 50), 0) << "pulled after close";
    SDL_AoutFree(aout);
}

// The engine flushes from inside its fill callback. A flush drops nothing
// the output already has, and it restarts the pace: a pull that overran
// its period is not followed by catch-up pulls.
TEST(HostAout, FlushKeepsDataAndRestartsThePace)
{
    HostAoutConfig keep = config();
    SDL_Aout *aout = SDL_AoutHost_Create(&keep);
    ASSERT_NE(aout, nullptr);
    Source src;
    src.sine_frames = 1 << 30;
    const int64_t period_us = 10000;
    src.hook = [&](int pull) {
        if (pull == 3) {
            usleep(useconds_t(4 * period_us));  // a slow write, then a flush
            SDL_AoutFlushAudio(aout);
        }
    };
    SDL_AudioSpec want = src.spec(480);
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, 8, kWaitMs), 1);
    SDL_AoutCloseAudio(aout);

    std::vector<int64_t> pulls = src.pulls();
    HostAoutStats st = stats_of(aout);
    EXPECT_EQ(st.flushes, 1);
    for (int i = 4; i < 7; i++)
        EXPECT_GE(pulls[size_t(i)] - pulls[3], (i - 3) * period_us * 95 / 100 + 4 * period_us)
            << "pull " << i << " caught up after the flush";

    std::vector<uint8_t> pcm = kept_pcm(aout);
    EXPECT_EQ(int64_t(pcm.size()), st.bytes_played);
    EXPECT_TRUE(pcm == expected_pcm(st.bytes_played / 4, src.sine_frames, src.rate, 2));

    // A flush while paused is taken at the resume: no pull, one flush.
    SDL_Aout *second = SDL_AoutHost_Create(&keep);
    Source quiet;
    SDL_AudioSpec want2 = quiet.spec(480);
    ASSERT_EQ(SDL_AoutOpenAudio(second, &want2, nullptr), 0);
    SDL_AoutFlushAudio(second);
    SDL_AoutPauseAudio(second, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(second, 1, kWaitMs), 1);
    EXPECT_EQ(stats_of(second).flushes, 1);
    SDL_AoutFree(second);
    SDL_AoutFree(aout);
}

// Open refuses the configured channel counts and rates, any format but
// signed 16-bit, and nonsense specs; every attempt is recorded in order.
TEST(HostAout, OpenRefusals)
{
    struct Case {
        const char *what;
        int channels;
        int rate;
        uint16_t format;
        int expected;
    } cases[] = {
        {"refused channel count", 6, 44100, AUDIO_S16SYS, -1},
        {"refused rate", 2, 48000, AUDIO_S16SYS, -1},
        {"both refused", 6, 48000, AUDIO_S16SYS, -1},
        {"unsigned 8-bit", 2, 44100, AUDIO_U8, -1},
        {"no channels", 0, 44100, AUDIO_S16SYS, -1},
        {"no rate", 2, 0, AUDIO_S16SYS, -1},
        {"accepted", 2, 44100, AUDIO_S16SYS, 0},
        {"already open", 1, 22050, AUDIO_S16SYS, -1},
    };
    HostAoutConfig cfg = config();
    cfg.refused_channels[0] = 6;
    cfg.refused_channels[1] = 4;
    cfg.nb_refused_channels = 2;
    cfg.refused_rates[0] = 48000;
    cfg.nb_refused_rates = 1;
    SDL_Aout *aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);
    Source src;
    for (const Case &c : cases) {
        src.channels = c.channels;
        src.rate = c.rate;
        SDL_AudioSpec want = src.spec(1024);
        want.format = c.format;
        SDL_AudioSpec got{};
        EXPECT_EQ(SDL_AoutOpenAudio(aout, &want, &got), c.expected) << c.what;
    }
    HostAoutOpenAttempt attempts[16];
    int n = SDL_AoutHost_GetOpenAttempts(aout, attempts, 16);
    ASSERT_EQ(n, int(std::size(cases)));
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(attempts[i].channels, cases[i].channels) << cases[i].what;
        EXPECT_EQ(attempts[i].freq, cases[i].rate) << cases[i].what;
        EXPECT_EQ(attempts[i].format, cases[i].format) << cases[i].what;
        EXPECT_EQ(attempts[i].result, cases[i].expected) << cases[i].what;
    }
    HostAoutStats st = stats_of(aout);
    EXPECT_TRUE(st.opened);
    EXPECT_EQ(st.spec.channels, 2);
    EXPECT_EQ(st.spec.freq, 44100);

    // Closed, it opens again with another format.
    SDL_AoutCloseAudio(aout);
    src.channels = 1;
    src.rate = 22050;
    SDL_AudioSpec want = src.spec(512);
    EXPECT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    SDL_AoutFree(aout);  // frees an open output
}

// The engine's fallback over channel counts and rates, walked by hand: with
// stereo and 48 kHz refused, a stereo 48 kHz stream ends on mono 44.1 kHz.
TEST(HostAout, RefusalsDriveTheFallbackWalk)
{
    HostAoutConfig cfg = config();
    cfg.refused_channels[0] = 2;
    cfg.refused_channels[1] = 6;
    cfg.nb_refused_channels = 2;
    cfg.refused_rates[0] = 48000;
    cfg.nb_refused_rates = 1;
    SDL_Aout *aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);

    static const int next_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
    static const int rates[] = {0, 44100, 48000};
    const int wanted_channels = 2;
    int channels = wanted_channels, rate = 48000, rate_index = 2;
    Source src;
    for (;;) {
        src.channels = channels;
        src.rate = rate;
        SDL_AudioSpec want = src.spec(1024);
        if (SDL_AoutOpenAudio(aout, &want, nullptr) == 0)
            break;
        channels = next_channels[std::min(channels, 7)];
        if (!channels) {
            rate = rates[--rate_index];
            channels = wanted_channels;
            ASSERT_NE(rate, 0) << "no combination accepted";
        }
    }
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 44100);
    HostAoutOpenAttempt a[8];
    ASSERT_EQ(SDL_AoutHost_GetOpenAttempts(aout, a, 8), 4);
    const int walk[4][3] = {{2, 48000, -1}, {1, 48000, -1}, {2, 44100, -1}, {1, 44100, 0}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a[i].channels, walk[i][0]) << i;
        EXPECT_EQ(a[i].freq, walk[i][1]) << i;
        EXPECT_EQ(a[i].result, walk[i][2]) << i;
    }
    SDL_AoutFree(aout);
}

// The slots the engine reads through its wrappers.
TEST(HostAout, LatencyCallbacksSessionVolumeAndRate)
{
    HostAoutConfig cfg = config();
    cfg.latency_seconds = 0.3;
    cfg.callbacks_per_second = 50;
    cfg.audio_session_id = 7;
    SDL_Aout *aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);
    EXPECT_TRUE(SDL_AoutHost_IsObject(aout));
    SDL_AoutSetDefaultLatencySeconds(aout, 0.09);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout), 0.3);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(aout), 50);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(aout), 7);
    SDL_AoutSetStereoVolume(aout, 0.25f, 0.75f);
    SDL_AoutSetPlaybackRate(aout, 1.5f);
    SDL_AoutSetPlaybackVolume(aout, 0.5f);
    HostAoutStats st = stats_of(aout);
    EXPECT_FLOAT_EQ(st.volume_left, 0.25f);
    EXPECT_FLOAT_EQ(st.volume_right, 0.75f);
    EXPECT_FLOAT_EQ(st.playback_rate, 1.5f);
    EXPECT_FLOAT_EQ(st.playback_volume, 0.5f);
    EXPECT_DOUBLE_EQ(st.default_latency_seconds, 0.09);
    SDL_AoutCloseAudio(aout);  // close without open
    SDL_AoutFree(aout);

    // Without a configured latency the engine's default latency applies.
    cfg = config();
    cfg.latency_seconds = -1;
    aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);
    SDL_AoutSetDefaultLatencySeconds(aout, 0.09);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout), 0.09);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(aout), 30);
    SDL_AoutFree(aout);
}

// The output plays at its volume: the playback volume times the stereo
// volume (left on the first channel, right on the second, their mean on a
// mono stream), clipped to the sample range. The hand-over callback sees the
// chunk as pulled.
struct VolumeCase {
    const char *name;
    int channels;
    float left, right, playback;
    double gain[2];  // expected per channel
};

class HostAoutVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(HostAoutVolume, ScalesWhatItPlays)
{
    const VolumeCase &c = GetParam();
    HostAoutConfig keep = config();
    SDL_Aout *aout = SDL_AoutHost_Create(&keep);
    ASSERT_NE(aout, nullptr);
    Source src;
    src.channels = c.channels;
    src.sine_frames = 1 << 30;
    SDL_AudioSpec want = src.spec(256);
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    SDL_AoutSetStereoVolume(aout, c.left, c.right);
    SDL_AoutSetPlaybackVolume(aout, c.playback);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, 3, kWaitMs), 1);
    SDL_AoutCloseAudio(aout);

    std::vector<uint8_t> pcm = kept_pcm(aout);
    const int64_t frames = int64_t(pcm.size()) / (2 * c.channels);
    ASSERT_GE(frames, 3 * 256);
    std::vector<uint8_t> pulled = expected_pcm(frames, src.sine_frames, src.rate, c.channels);
    {
        std::lock_guard<std::mutex> lock(src.mutex);
        EXPECT_TRUE(src.pcm_data == pulled) << "the hand-over sees the chunks unscaled";
    }
    const int16_t *got = reinterpret_cast<const int16_t *>(pcm.data());
    const int16_t *in = reinterpret_cast<const int16_t *>(pulled.data());
    int wrong = 0;
    for (int64_t i = 0; i < frames * c.channels; i++) {
        // 0 times an infinite gain is 0: silence stays silent.
        double x = in[i] ? in[i] * c.gain[i % c.channels] : 0.0;
        long want_v = std::lround(std::clamp(x, -32768.0, 32767.0));
        if (got[i] != want_v && wrong++ < 3)
            ADD_FAILURE() << "value " << i << ": " << got[i] << ", expected " << want_v;
    }
    EXPECT_EQ(wrong, 0);
    SDL_AoutFree(aout);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, HostAoutVolume,
    ::testing::Values(VolumeCase{"unity", 2, 1.0f, 1.0f, 1.0f, {1.0, 1.0}},
                      VolumeCase{"stereo", 2, 0.5f, 0.25f, 1.0f, {0.5, 0.25}},
                      VolumeCase{"playback", 2, 1.0f, 1.0f, 0.5f, {0.5, 0.5}},
                      VolumeCase{"both", 2, 0.5f, 1.0f, 0.5f, {0.25, 0.5}},
                      VolumeCase{"mono_mean", 1, 1.0f, 0.0f, 0.5f, {0.25, 0.25}},
                      VolumeCase{"silent", 2, 1.0f, 1.0f, 0.0f, {0.0, 0.0}},
                      VolumeCase{"boost_clips", 2, 1.0f, 1.0f, 3.0f, {3.0, 3.0}},
                      // Gains far beyond the range of the samples clip too,
                      // keeping each sample's sign; what is no number is no gain.
                      VolumeCase{"huge_gain_clips", 2, 1.0f, 1.0f, 1e30f, {1e30, 1e30}},
                      VolumeCase{"infinite_gain_clips", 2, INFINITY, 1.0f, 1.0f, {INFINITY, 1.0}},
                      VolumeCase{"nan_is_silent", 2, NAN, 1.0f, NAN, {0.0, 0.0}}),
    [](const ::testing::TestParamInfo<VolumeCase> &i) { return std::string(i.param.name); });

// Chunk size from the configuration, rounded to whole frames; the memory
// limit keeps the first bytes and stops there.
TEST(HostAout, ChunkSizeAndKeepLimit)
{
    HostAoutConfig cfg = config();
    cfg.chunk_bytes = 1001;  // 250 stereo frames after rounding
    cfg.keep_pcm_limit = 2500;
    SDL_Aout *aout = SDL_AoutHost_Create(&cfg);
    ASSERT_NE(aout, nullptr);
    Source src;
    src.sine_frames = 1 << 30;
    SDL_AudioSpec want = src.spec(1024, false);
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, 4, kWaitMs), 1);
    SDL_AoutCloseAudio(aout);
    HostAoutStats st = stats_of(aout);
    EXPECT_EQ(st.chunk_bytes, 1000);
    EXPECT_EQ(st.bytes_played, st.chunks * 1000);
    EXPECT_EQ(st.bytes_kept, 2500);
    std::vector<uint8_t> pcm = kept_pcm(aout);
    EXPECT_TRUE(pcm == expected_pcm(625, src.sine_frames, src.rate, 2));
    // Reading past the end gives nothing; a partial read gives the tail.
    uint8_t tail[16];
    EXPECT_EQ(SDL_AoutHost_CopyPcm(aout, 2500, tail, sizeof(tail)), 0u);
    EXPECT_EQ(SDL_AoutHost_CopyPcm(aout, 2490, tail, sizeof(tail)), 10u);
    SDL_AoutFree(aout);

    // By default nothing is kept, so that a long play does not grow; asked
    // for (above), the PCM is kept up to a bound.
    HostAoutConfig def;
    SDL_AoutHost_DefaultConfig(&def);
    EXPECT_EQ(def.keep_pcm, 0);
    EXPECT_EQ(def.keep_pcm_limit, HOST_AOUT_KEEP_PCM_DEFAULT_LIMIT);
    aout = SDL_AoutHost_Create(&def);
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &want, nullptr), 0);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_EQ(SDL_AoutHost_WaitChunks(aout, 2, kWaitMs), 1);
    SDL_AoutCloseAudio(aout);
    EXPECT_EQ(stats_of(aout).bytes_kept, 0);
    EXPECT_GT(stats_of(aout).bytes_played, 0);
    SDL_AoutFree(aout);
}
