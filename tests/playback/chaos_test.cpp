// Many threads on one player (run under TSan in CI): mixed API calls while
// it plays, and options and stream selections while it prepares and plays.
// Each call must stay safe whatever the others do; the player still ends
// and joins its threads afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "player/ff_ffplay_props.h"
#include "session.hpp"

namespace {

using morvu::test::Session;
using Clock = std::chrono::steady_clock;

constexpr int kPrepareMs = 20000;

// Runs body(rng) on `threads` threads until `run_for` has passed.
template <typename Body>
void run_threads(int threads, std::chrono::milliseconds run_for, Body body)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::mt19937 rng(1234u + unsigned(t));
            while (!stop.load())
                body(rng);
        });
    std::this_thread::sleep_for(run_for);
    stop = true;
    for (auto &th : pool)
        th.join();
}

TEST(Chaos, FourThreadsOfMixedCallsOnOnePlayer)
{
    Session s(morvu::test::fixture("av.mp4"));
    s.set_player_option("loop", 0);  // plays until stopped
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kPrepareMs));
    VezArazaPlayer *mp = s.mp;

    std::atomic<long> seeks{0};
    run_threads(4, std::chrono::milliseconds(3000), [&](std::mt19937 &rng) {
        switch (rng() % 16) {
        case 0: vyxmp_start(mp); break;
        case 1: vyxmp_pause(mp); break;
        case 2:
            if (vyxmp_seek_to(mp, long(rng() % 3000)) == 0)
                seeks++;
            break;
        case 3: vyxmp_set_mute(mp, int(rng() % 2)); break;
        case 4: vyxmp_set_loop(mp, int(rng() % 3)); break;
        case 5: vyxmp_set_playback_volume(mp, float(rng() % 100) / 100.0f); break;
        case 6: vyxmp_set_play_cache(mp, 1000 + int(rng() % 3000)); break;
        case 7: vyxmp_force_display(mp); break;
        case 8: (void)vyxmp_get_current_position(mp); break;
        case 9: (void)vyxmp_get_duration(mp); break;
        case 10: (void)vyxmp_get_property_int64(mp, FFP_PROP_INT64_VIDEO_CACHED_DURATION, 0); break;
        case 11: (void)vyxmp_get_property_float(mp, FFP_PROP_FLOAT_AVDIFF, 0); break;
        case 12: vyxmp_set_option_int(mp, 1, "probesize", 32768 + rng() % 1000); break;
        case 13: vyxmp_set_stream_selected(mp, int(rng() % 2), 1); break;
        case 14: {
            (void)vyxmp_get_current_time(mp);
            char *info = nullptr;
            vyxmp_get_video_codec_info(mp, &info);
            av_free(info);
            break;
        }
        default: std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5)); break;
        }
    });
    // The player is still alive: a start and a seek are carried out.
    vyxmp_set_loop(mp, 0);
    vyxmp_start(mp);
    size_t from = s.records().size();
    ASSERT_EQ(vyxmp_seek_to(mp, 500), 0);
    EXPECT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, kPrepareMs, nullptr, from));
    auto t0 = Clock::now();
    s.finish();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << "stop joined every thread";
    EXPECT_GT(seeks.load(), 0);
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
}

TEST(Chaos, OptionsAndStreamSelectionWhilePreparingAndPlaying)
{
    Session s(morvu::test::fixture("av.mp4"));
    // Looping, so that reopened decoders get packets again after the end
    // of the input (a reopened decoder starts with an empty queue).
    s.set_player_option("loop", 0);
    VezArazaPlayer *mp = s.mp;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    // Options of every category, all the time.
    pool.emplace_back([&] {
        unsigned n = 0;
        while (!stop.load()) {
            vyxmp_set_option(mp, 1, "user_agent", (n++ % 2) ? "a" : "b");
            vyxmp_set_option_int(mp, 2, "skip_loop_filter", n % 2);
            vyxmp_set_option_int(mp, 5, "dither_scale", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Stream selection: the audio stream closed and reopened, the video
    // stream selected again.
    pool.emplace_back([&] {
        unsigned n = 0;
        while (!stop.load()) {
            vyxmp_set_stream_selected(mp, int(n++ % 2), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Through the prepare and a little of the play, then the threads stop
    // (before any check, so that none is left running).
    int prepared = vyxmp_prepare_async(mp);
    bool got_prepared = s.wait_for(FFP_MSG_PREPARED, kPrepareMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
    for (auto &th : pool)
        th.join();
    ASSERT_EQ(prepared, 0);
    ASSERT_TRUE(got_prepared);

    // Reselected streams play on: pictures follow.
    ASSERT_EQ(vyxmp_set_stream_selected(mp, 0, 1), 0);
    int64_t shown = s.display_count();
    EXPECT_TRUE(SDL_VoutHost_WaitDisplayed(s.vout, shown + 5, kPrepareMs));
    EXPECT_EQ(vyxmp_set_stream_selected(mp, 1, 1), 0) << "the audio stream reopens";
    EXPECT_EQ(vyxmp_set_stream_selected(mp, 7, 1), -1) << "no such stream";
    EXPECT_EQ(vyxmp_set_stream_selected(mp, 1, 0), 0) << "deselected";
    EXPECT_EQ(vyxmp_get_property_int64(mp, FFP_PROP_INT64_SELECTED_AUDIO_STREAM, -7), -1);
    s.finish();
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
}

}  // namespace
