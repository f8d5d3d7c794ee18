// The OpenSL ES output over the device-like OpenSL ES stand-in, without a
// Java VM (no native rate, API level unknown): buffer sizes and the
// obtained spec, refused formats, volume levels, latency in 10 ms steps,
// flush, pause, Enqueue failures, the ring never rewritten while queued,
// and close after failures.
#include <gtest/gtest.h>

#include <SLES/OpenSLES_Android.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android/audio/android_audiotrack.h"
#include "android/audio/android_opensles.h"
#include "log_capture.hpp"
#include "morvu_opensles_host.h"
#include "wait.hpp"

using morvu::test::eventually;
using morvu::test::LogCapture;

namespace {

// The engine's side: each chunk carries its fill number (from 1) in every
// sample, so the played record tells which chunks reached the device.
struct Feed {
    // Counts finished fills, because `fill` raises it as its last step. It runs on across closes
    // and reopens within a test, so tests that reopen compare against a saved value.
    std::atomic<long> fills{0};
    std::atomic<SDL_Aout *> aout{nullptr};  // when set, latency is read at each fill, as the engine does
    // Arms a single flush from inside the callback. It takes effect only in a fill that also finds
    // `aout` set, and stays armed until then.
    std::atomic<bool> flush_in_fill{false};
    // Guards `latencies`, which the filling side appends to while a test may be copying it.
    std::mutex mutex;
    std::vector<double> latencies;

    static void fill(void *opaque, uint8_t *stream, int len) {
        auto *f = static_cast<Feed *>(opaque);
        // Adding 1 keeps every mark apart from silence, which reads as 0, and the modulo keeps it
        // within int16_t: 0 fills gives 1, 29999 gives 30000, and 30000 starts again at 1.
        const int16_t v = (int16_t)(f->fills.load() % 30000 + 1);
        // Stops before an odd last byte, so a sample is never written half outside the stream.
        for (int i = 0; i + 1 < len; i += 2)
            memcpy(stream + i, &v, 2);
        SDL_Aout *aout = f->aout.load();
        if (aout) {
            double l = SDL_AoutGetLatencySeconds(aout);
            std::lock_guard<std::mutex> lock(f->mutex);
            f->latencies.push_back(l);
        }
        // The exchange disarms the flag as it reads it, so one request causes one flush. The flush
        // comes before `fills` is raised, while this chunk is still being filled.
        if (aout && f->flush_in_fill.exchange(false))
            SDL_AoutFlushAudio(aout);
        // Raised only after the samples are written and the latency is recorded, so a test that
        // sees n fills can rely on both for all n chunks.
        f->fills++;
    }
};

// Takes a fresh snapshot on each call, so polling lambdas must call it again rather than keep the
// result. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
morvu_sles_player_info Last()
{
    morvu_sles_player_info info{};
    EXPECT_EQ(morvu_sles_get_player(-1, &info), 0);
    return info;
}

morvu_sles_counts Counts()
{
    morvu_sles_counts c{};
    morvu_sles_get_counts(&c);
    return c;
}

// The fill numbers of the played buffers, in order (0 for silence).
std::vector<int> PlayedChunks(int bytes_per_buffer)
{
    morvu_sles_player_info info = Last();
    // Playback may go on between the two queries. The buffer is sized from the first answer and
    // then cut to what the second one really copied.
    std::vector<uint8_t> pcm((size_t)info.played_bytes);
    pcm.resize((size_t)morvu_sles_player_pcm(-1, pcm.data(), (long)pcm.size()));
    std::vector<int> out;
    // Steps over whole buffers and drops an incomplete tail: 4000 bytes at 1764 per buffer give
    // entries at 0 and 1764, and the last 472 bytes are ignored. The first sample is enough, as
    // `Feed::fill` writes the same value into the whole chunk.
    for (size_t at = 0; at + (size_t)bytes_per_buffer <= pcm.size(); at += (size_t)bytes_per_buffer) {
        int16_t v;
        memcpy(&v, pcm.data() + at, 2);
        out.push_back(v);
    }
    return out;
}

// Gives each test a newly created, still closed output and checks after freeing it that no engine,
// mix or player is left. Tests may therefore end with the output open, closed or failed; the
// release check in `TearDown` covers all three.
class OpenSLESOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the output is created, so that the counts cover this test's objects
        // only and no fault armed earlier can hit the creation.
        morvu_sles_reset();
        aout_ = SDL_AoutAndroid_CreateForOpenSLES();
        ASSERT_NE(aout_, nullptr);
    }
    void TearDown() override {
        // The output has to be freed before the counts are read, since the engine and the mix live
        // as long as it does.
        SDL_AoutFreeP(&aout_);
        morvu_sles_counts c = Counts();
        EXPECT_EQ(c.engines, 0);
        EXPECT_EQ(c.mixes, 0);
        EXPECT_EQ(c.players, 0);
    }

    // `samples` is only a value to be handed back: the expected buffer sizes follow from the rate
    // and the channels. The spec points at `feed_`, so an output opened with it must be gone
    // before the fixture is.
    SDL_AudioSpec Spec(int freq, int channels = 2, uint16_t format = AUDIO_S16SYS) {
        SDL_AudioSpec s{};
        s.freq = freq;
        s.channels = (uint8_t)channels;
        s.format = format;
        s.samples = 1024;
        s.callback = Feed::fill;
        s.userdata = &feed_;
        return s;
    }

    // Opens 44100 Hz stereo and starts playing.
    void Play() {
        SDL_AudioSpec want = Spec(44100);
        // The result is the capacity of the whole queue in bytes: 441 frames * 4 bytes = 1764 per
        // buffer, times 255 buffers = 449820.
        ASSERT_EQ(SDL_AoutOpenAudio(aout_, &want, nullptr), 449820);
        SDL_AoutPauseAudio(aout_, 0);
        ASSERT_TRUE(eventually([] { return Last().play_state == SL_PLAYSTATE_PLAYING; }));
    }

    LogCapture log_;
    // Used by the output's callback through `userdata`. `TearDown` frees the output before the
    // members are destroyed, so no fill can reach a dead Feed.
    Feed feed_;
    SDL_Aout *aout_ = nullptr;
};

TEST_F(OpenSLESOutput, BufferSizesAndObtainedSpec)
{
    struct Case {
        int freq, channels;
        int bytes_per_frame, frames_per_buffer, bytes_per_buffer, capacity;
    };
    // Each buffer holds 10 ms of frames, rounded down, and the capacity is 255 buffers. At 11025
    // Hz mono, 110.25 becomes 110 frames, which makes 220 bytes per buffer and 56100 in all.
    const Case cases[] = {
        {44100, 2, 4, 441, 1764, 449820},
        {48000, 1, 2, 480, 960, 244800},
        {11025, 1, 2, 110, 220, 56100},
        {8000, 2, 4, 80, 320, 81600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz, " + std::to_string(c.channels) + " channels");
        // Cleared for each case, or a line logged for an earlier format could satisfy the checks
        // below.
        log_.clear();
        SDL_AudioSpec want = Spec(c.freq, c.channels);
        SDL_AudioSpec got{};
        ASSERT_EQ(SDL_AoutOpenAudio(aout_, &want, &got), c.capacity);
        EXPECT_EQ(got.freq, c.freq);
        // The obtained size is that of the whole queue, not of one buffer, while `samples` below
        // comes back as it was asked.
        EXPECT_EQ(got.size, (uint32_t)c.capacity);
        EXPECT_EQ(got.channels, c.channels);
        EXPECT_EQ(got.format, AUDIO_S16SYS);
        EXPECT_EQ(got.samples, 1024);
        EXPECT_EQ(got.callback, want.callback);
        EXPECT_EQ(got.userdata, want.userdata);

        morvu_sles_player_info info = Last();
        EXPECT_EQ(info.num_buffers, 255u);
        EXPECT_EQ(info.channels, (SLuint32)c.channels);
        // OpenSL ES states rates in millihertz, so 44100 Hz is expected as 44100000.
        EXPECT_EQ(info.rate_mhz, (SLuint32)c.freq * 1000);
        EXPECT_EQ(info.bits, 16u);
        EXPECT_EQ(info.channel_mask, c.channels == 1 ? SL_SPEAKER_FRONT_CENTER
                                                     : (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT));
        EXPECT_EQ(info.endianness, SL_BYTEORDER_LITTLEENDIAN);
        // Opening fills the queue to the last buffer. Latency counts buffers at 10 ms each, not
        // frames, so it is 2.55 s even at 11025 Hz, where 110 frames last slightly less than 10
        // ms.
        EXPECT_EQ(info.enqueued, 255);
        EXPECT_TRUE(log_.contains("OpenSL-ES: native sample rate -1 Hz"));
        EXPECT_TRUE(log_.contains("OpenSL-ES: bytes_per_frame  = " + std::to_string(c.bytes_per_frame) + " bytes"));
        EXPECT_TRUE(log_.contains("OpenSL-ES: milli_per_buffer = 10 ms"));
        EXPECT_TRUE(log_.contains("OpenSL-ES: frame_per_buffer = " + std::to_string(c.frames_per_buffer) + " frames"));
        EXPECT_TRUE(log_.contains("OpenSL-ES: bytes_per_buffer = " + std::to_string(c.bytes_per_buffer) + " bytes"));
        EXPECT_TRUE(log_.contains("OpenSL-ES: buffer_capacity  = " + std::to_string(c.capacity) + " bytes"));
        // Opened paused: nothing is filled, the queue holds 2.55 s of silence.
        EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);
        EXPECT_EQ(feed_.fills.load(), 0);
        // Closing must destroy the player but leave the output usable, as the next case opens the
        // same one.
        SDL_AoutCloseAudio(aout_);
        EXPECT_EQ(Counts().players, 0);
    }
    EXPECT_TRUE(SDL_AoutAndroid_IsObjectOfOpenSLES(aout_));
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfOpenSLES(nullptr));
    SDL_Aout *track = SDL_AoutAndroid_CreateForAudioTrack();
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfOpenSLES(track));
    SDL_AoutFree(track);
}

TEST_F(OpenSLESOutput, RefusesFormatsBeforeMakingAnything)
{
    struct Case {
        int freq, channels;
        uint16_t format;
        const char *line;
    };
    const Case cases[] = {
        {96000, 2, AUDIO_S16SYS, "aout_open_audio: unsupport freq 96000 Hz"},
        {7999, 2, AUDIO_S16SYS, "aout_open_audio: unsupport freq 7999 Hz"},
        {44100, 6, AUDIO_S16SYS, "aout_open_audio: not 1,2 channel"},
        {44100, 0, AUDIO_S16SYS, "aout_open_audio: not 1,2 channel"},
        {44100, 2, 0x8120, "aout_open_audio: not AUDIO_S16SYS"},
        {44100, 2, AUDIO_U8, "aout_open_audio: not AUDIO_S16SYS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        log_.clear();
        SDL_AudioSpec want = Spec(c.freq, c.channels, c.format);
        SDL_AudioSpec got{};
        // A marker no open would produce: if it survives, the refused open has not touched the
        // caller's spec.
        got.freq = -5;
        EXPECT_EQ(SDL_AoutOpenAudio(aout_, &want, &got), -1);
        EXPECT_EQ(got.freq, -5);
        EXPECT_TRUE(log_.contains(c.line));
        // `players_made` also counts players already destroyed, so 0 shows that none was made even
        // for a moment, which `players` could not.
        EXPECT_EQ(Counts().players_made, 0);
    }
    // Close must also cope with an output whose every open was refused.
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(feed_.fills.load(), 0);
}

TEST(OpenSLESVolume, MillibelTable)
{
    struct Case {
        float volume;
        SLmillibel level;
    };
    // The level is 2000 * log10(volume): 0.5 gives -602 and 0.001 gives -6000. Zero and negative
    // volumes have no logarithm and get the minimum, and so does 1e-9, where the formula alone
    // would give -18000. Volumes above 1 are capped at 0, so nothing is amplified.
    const Case cases[] = {{1.0f, 0}, {0.5f, -602}, {0.0f, -32768}, {1e-9f, -32768}, {-1.0f, -32768},
                          {0.1f, -2000}, {0.001f, -6000}, {2.0f, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(aout_volume_to_millibel(c.volume), c.level) << c.volume;
}

TEST_F(OpenSLESOutput, VolumeReachesThePlayer)
{
    Play();
    const struct {
        float v;
        SLmillibel level;
        const char *line;
    } steps[] = {{1.0f, 0, "slVolumeItf->SetVolumeLevel((1.000000, 1.000000) -> 0)"},
                 {0.5f, -602, "slVolumeItf->SetVolumeLevel((0.500000, 0.500000) -> -602)"},
                 {0.0f, -32768, "slVolumeItf->SetVolumeLevel((0.000000, 0.000000) -> -32768)"}};
    // Follows the player's own count of level changes. Starting from 0 also demands that opening
    // and starting set no level by themselves.
    long n = 0;
    for (const auto &s : steps) {
        SDL_AoutSetStereoVolume(aout_, s.v, s.v);
        n++;
        // The level is applied some time after the call returns, so the count must arrive before
        // `volume` is read; otherwise the previous level could be compared.
        ASSERT_TRUE(eventually([&] { return Last().volume_sets == n; }));
        EXPECT_EQ(Last().volume, s.level);
        EXPECT_TRUE(log_.contains(s.line)) << s.line;
    }
    EXPECT_TRUE(log_.contains("aout_set_volume(0.500000, 0.500000)"));
    // Left and right are averaged: the player has one level.
    SDL_AoutSetStereoVolume(aout_, 1.0f, 0.0f);
    // (1.0 + 0.0) / 2 = 0.5, hence the same -602 as for 0.5 on both sides.
    ASSERT_TRUE(eventually([&] { return Last().volume_sets == n + 1; }));
    EXPECT_EQ(Last().volume, -602);
    // A refused level is logged, and the thread plays on.
    morvu_sles_fail("SetVolumeLevel", 0, SL_RESULT_PARAMETER_INVALID, 1);
    SDL_AoutSetStereoVolume(aout_, 0.25f, 0.25f);
    ASSERT_TRUE(eventually([&] { return log_.contains("slVolumeItf->SetVolumeLevel failed 2"); }));
    // Counted only after the failure is in the log, so the further fills prove that the thread
    // outlived it.
    const long fills = feed_.fills.load();
    EXPECT_TRUE(eventually([&] { return feed_.fills.load() > fills + 5; }));
}

TEST_F(OpenSLESOutput, LatencyIsWhatIsQueuedInTenMillisecondSteps)
{
    // Set before playback starts, so that every fill records a latency. This also requires the
    // latency call to work from inside the fill callback.
    feed_.aout = aout_;
    SDL_AudioSpec want = Spec(44100);
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &want, nullptr), 449820);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 3; }));
    // Emptied by a flush, the queue fills again one buffer at a time.
    SDL_AoutFlushAudio(aout_);
    ASSERT_TRUE(eventually([&] { return Last().clears >= 1; }));
    const long after_flush = feed_.fills.load();
    // More fills than the queue has buffers, so the recorded latencies cover the climb from an
    // empty queue.
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() > after_flush + 300; }));
    std::vector<double> seen;
    {
        // Fills are still running and appending, so the values are copied under the lock and
        // checked afterwards.
        std::lock_guard<std::mutex> lock(feed_.mutex);
        seen = feed_.latencies;
    }
    int below_a_second = 0;
    for (double l : seen) {
        // Each latency is a number of buffers times 0.01 s, so 37 queued buffers read 0.37 and l *
        // 100 is a whole number but for floating-point rounding.
        EXPECT_NEAR(l * 100, std::round(l * 100), 1e-6) << l;
        EXPECT_GE(l, 0.0);
        EXPECT_LE(l, 2.55 + 1e-9);
        if (l < 1.0)
            below_a_second++;
    }
    // Without the flush the queue would stay near 2.55 s. Refilling from empty passes through up
    // to 100 steps below one second, and 50 leaves room for timing.
    EXPECT_GT(below_a_second, 50);

    // A queue state that cannot be read answers the whole queue.
    morvu_sles_fail("GetState", 0, SL_RESULT_INTERNAL_ERROR, 0);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);
    EXPECT_TRUE(log_.contains("aout_get_latency_seconds failed"));
    // The fault has to reach the output's thread as well as the call above, so it stays armed
    // until this line is logged and is then cleared by hand.
    EXPECT_TRUE(eventually([&] { return log_.contains("aout_thread_n: slBufferQueueItf->GetState() failed"); }));
    morvu_sles_fail("GetState", 0, SL_RESULT_SUCCESS, 0);
}

TEST_F(OpenSLESOutput, FlushDropsWhatWasQueued)
{
    Play();
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 20; }));
    // These chunks are still waiting behind the silence queued at open when the flush comes, so
    // none of them should be in the played record.
    const long before = feed_.fills.load();
    SDL_AoutFlushAudio(aout_);
    ASSERT_TRUE(eventually([] { return Last().clears >= 1; }));
    // Chunks filled before the flush never play; what plays next is newer.
    ASSERT_TRUE(eventually([&] {
        for (int v : PlayedChunks(1764))
            if (v > 0)
                return true;
        return false;
    }));
    std::vector<int> played = PlayedChunks(1764);
    int first = 0;
    for (int v : played)
        if (v > 0) {
            first = v;
            break;
        }
    // Equality is allowed because `fills` is raised inside the callback, before the chunk can be
    // queued. With `before` at 20, chunk 20 may miss the flush and still play, but chunks 1 to 19
    // may not.
    EXPECT_GE(first, before) << "fills before the flush: " << before;
    // From the first audible chunk on, each number must be one above the last, so a lost, repeated
    // or silent buffer shows up. The leading silence is skipped.
    for (size_t i = 1; i < played.size(); i++) {
        if (played[i - 1] > 0) {
            EXPECT_EQ(played[i], played[i - 1] + 1) << "at " << i;
        }
    }

    // A flush asked while a chunk is being filled drops the queue, and the
    // fresh chunk still plays.
    const long clears = Last().clears;
    feed_.aout = aout_;
    feed_.flush_in_fill = true;
    ASSERT_TRUE(eventually([&] { return Last().clears > clears; }));
}

TEST_F(OpenSLESOutput, PauseStopsTheDeviceAndTheFills)
{
    Play();
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 5; }));
    SDL_AoutPauseAudio(aout_, 1);
    ASSERT_TRUE(eventually([] { return Last().play_state == SL_PLAYSTATE_PAUSED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the buffer in play ends
    const long played = Last().played_bytes, fills = feed_.fills.load();
    const double latency = SDL_AoutGetLatencySeconds(aout_);
    // Long enough for about 30 buffers of 10 ms, had the device or the fills kept going.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Last().played_bytes, played);
    EXPECT_EQ(feed_.fills.load(), fills);
    // Exact comparison is right here: the same number of queued buffers yields the same double.
    EXPECT_EQ(SDL_AoutGetLatencySeconds(aout_), latency);  // what is queued stays queued
    EXPECT_GT(latency, 2.0);

    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(eventually([] { return Last().play_state == SL_PLAYSTATE_PLAYING; }));
    EXPECT_TRUE(eventually([&] { return Last().played_bytes > played + 10 * 1764; }));
    EXPECT_TRUE(eventually([&] { return feed_.fills.load() > fills + 10; }));
}

TEST_F(OpenSLESOutput, EnqueueInsufficientIsToleratedOtherErrorsEndTheThread)
{
    // Opening uses up 255 Enqueue calls for the silence and five chunks go through, so the sixth
    // chunk is the first to be refused. The fault is armed before `Play` so that the opening calls
    // are counted.
    morvu_sles_fail("Enqueue", 255 + 5, SL_RESULT_BUFFER_INSUFFICIENT, 2);
    Play();
    ASSERT_TRUE(eventually([&] { return log_.contains("SL_RESULT_BUFFER_INSUFFICIENT"); }));
    const long fills = feed_.fills.load();
    EXPECT_TRUE(eventually([&] { return feed_.fills.load() > fills + 20; }));
    SDL_AoutCloseAudio(aout_);

    morvu_sles_reset();
    // The feed is not reset by the reopen, so the second half counts from here.
    const long base = feed_.fills.load();
    morvu_sles_fail("Enqueue", 255 + 5, SL_RESULT_IO_ERROR, 0);
    Play();
    ASSERT_TRUE(eventually([&] { return log_.contains("slBufferQueueItf->Enqueue() = 6"); }));
    const long ended_at = feed_.fills.load();
    // Five chunks were queued, and the sixth was filled before its Enqueue failed: 5 + 1 = 6. A
    // larger number would mean the thread went on after the error.
    EXPECT_EQ(ended_at - base, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(feed_.fills.load(), ended_at);
    // What was queued plays out; the thread is gone, close still joins it once.
    SDL_AoutCloseAudio(aout_);
    SDL_AoutCloseAudio(aout_);
    morvu_sles_fail("Enqueue", 0, SL_RESULT_SUCCESS, 0);
}

// The queue keeps the output's memory: a chunk rewritten while still queued
// would play changed. Through two ring wraps, flushes and a pause.
TEST_F(OpenSLESOutput, NoQueuedBufferChangesBeforeItIsPlayed)
{
    Play();
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 50; }));
    SDL_AoutFlushAudio(aout_);
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 400; }));
    SDL_AoutPauseAudio(aout_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SDL_AoutPauseAudio(aout_, 0);
    feed_.aout = aout_;
    feed_.flush_in_fill = true;
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 800; }));
    ASSERT_TRUE(eventually([] { return Last().played >= 100; }));
    // Closing first makes the figures final. The player's record can still be read after the
    // player is destroyed.
    SDL_AoutCloseAudio(aout_);
    morvu_sles_player_info info = Last();
    EXPECT_EQ(info.changed, 0);
    // The output must keep track of free buffers itself, and not learn from a refusal that the
    // queue is full.
    EXPECT_EQ(info.refused_full, 0);
    EXPECT_EQ(info.callbacks, info.played);
    EXPECT_EQ(info.play_state, SL_PLAYSTATE_STOPPED);
    EXPECT_TRUE(info.destroyed);
}

TEST_F(OpenSLESOutput, CloseTwiceAndReopen)
{
    Play();
    ASSERT_TRUE(eventually([&] { return feed_.fills.load() >= 3; }));
    SDL_AoutCloseAudio(aout_);
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(Counts().players, 0);
    EXPECT_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);  // nothing open: the whole queue
    // A closed output opens again like a new one.
    const long fills = feed_.fills.load();
    Play();
    EXPECT_TRUE(eventually([&] { return feed_.fills.load() > fills + 3; }));
    // Each open makes its own player, so two opens account for exactly two.
    EXPECT_EQ(Counts().players_made, 2);
    // Free closes once more.
}

TEST_F(OpenSLESOutput, FailedOpenLeavesNothingAndClosesSafely)
{
    struct Case {
        const char *call;
        unsigned after;
        const char *line;
    };
    // The cases follow the order of the steps in an open, so each one leaves more to undo. The
    // last fails with 100 of the 255 silent buffers already queued.
    const Case cases[] = {
        {"CreateAudioPlayer", 0, "aout_open_audio: slEngine->CreateAudioPlayer() failed"},
        {"Player.Realize", 0, "aout_open_audio: slPlayerObject->Realize() failed"},
        {"Player.GetInterface(PLAY)", 0, "aout_open_audio: slPlayerObject->GetInterface(SL_IID_PLAY) failed"},
        {"Player.GetInterface(VOLUME)", 0, "aout_open_audio: slPlayerObject->GetInterface(SL_IID_VOLUME) failed"},
        {"Player.GetInterface(ANDROIDSIMPLEBUFFERQUEUE)", 0,
         "aout_open_audio: slPlayerObject->GetInterface(SL_IID_ANDROIDSIMPLEBUFFERQUEUE) failed"},
        {"RegisterCallback", 0, "aout_open_audio: slBufferQueueItf->RegisterCallback() failed"},
        {"Enqueue", 0, "aout_open_audio: slBufferQueueItf->Enqueue(000...) failed"},
        {"Enqueue", 100, "aout_open_audio: slBufferQueueItf->Enqueue(000...) failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.after));
        morvu_sles_reset();
        log_.clear();
        morvu_sles_fail(c.call, c.after, SL_RESULT_INTERNAL_ERROR, 1);
        SDL_AudioSpec want = Spec(44100);
        EXPECT_EQ(SDL_AoutOpenAudio(aout_, &want, nullptr), -1);
        EXPECT_TRUE(log_.contains(c.line));
        // Checked before any close: the failed open itself has to destroy the player it made.
        EXPECT_EQ(Counts().players, 0);
        SDL_AoutCloseAudio(aout_);
        SDL_AoutCloseAudio(aout_);
        // The count covers all cases so far, so no failed open may have started filling.
        EXPECT_EQ(feed_.fills.load(), 0);
    }
    // The fault spent, the same output opens and plays.
    Play();
    EXPECT_TRUE(eventually([&] { return feed_.fills.load() >= 3; }));
}

// Does not use the fixture, whose `SetUp` needs a creation that succeeds. Since a failed creation
// returns null, the caller has nothing to free, and the counts must already be 0 by then.
TEST(OpenSLESCreate, FailedCreationFreesWhatWasMade)
{
    LogCapture log;
    const struct {
        const char *call;
        const char *line;
    } cases[] = {
        {"slCreateEngine", "SDL_AoutAndroid_CreateForOpenSLES: slCreateEngine() failed"},
        {"Engine.Realize", "SDL_AoutAndroid_CreateForOpenSLES: slObject->Realize() failed"},
        {"Engine.GetInterface", "SDL_AoutAndroid_CreateForOpenSLES: slObject->GetInterface() failed"},
        {"CreateOutputMix", "SDL_AoutAndroid_CreateForOpenSLES: slEngine->CreateOutputMix() failed"},
        {"OutputMix.Realize", "SDL_AoutAndroid_CreateForOpenSLES: slOutputMixObject->Realize() failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        morvu_sles_reset();
        log.clear();
        morvu_sles_fail(c.call, 0, SL_RESULT_RESOURCE_ERROR, 1);
        EXPECT_EQ(SDL_AoutAndroid_CreateForOpenSLES(), nullptr);
        EXPECT_TRUE(log.contains(c.line));
        morvu_sles_counts n = Counts();
        EXPECT_EQ(n.engines, 0);
        EXPECT_EQ(n.mixes, 0);
    }
    // Leaves no armed fault or leftover count for tests that run later in the same process.
    morvu_sles_reset();
}

}  // namespace
