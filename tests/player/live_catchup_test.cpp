// Live catch-up by audio packet dropping, over synthetic packet sequences.
#include <gtest/gtest.h>

#include <vector>

#include "player/ff_live_catchup.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

// An audio stream in a 1/1000 time base with 20 ms packets that arrive in
// real time while the audio cache stays at a given level.
struct Stream {
    FFLiveCatchup c{};
    int64_t now_us = 1000000000;
    int64_t pts_ms = 0;
    int dropped = 0;
    int64_t first_kept_after_drop = -1;

    explicit Stream(int chase_ms = 4000) { ffp_live_catchup_init(&c, chase_ms, now_us); }

    // Feeds `ms` worth of packets; returns how many were dropped.
    int feed(int ms, int64_t cached_ms, int buffering = 0, int gap_ms = 20) {
        int n = 0;
        for (int t = 0; t < ms; t += 20) {
            now_us += gap_ms * 1000;
            if (ffp_live_catchup_audio_packet(&c, pts_ms, pts_ms, 20, 1, 1000, cached_ms, buffering, now_us))
                n++;
            pts_ms += 20;
        }
        dropped += n;
        return n;
    }
};

TEST(LiveCatchup, KeptSecondsTable) {
    struct { int m, us, over, k; } table[] = {
        {8, 8, 6001, 6}, {8, 8, 6000, 0},     // held at the upper bound
        {6, 8, 9001, 5}, {6, 8, 9000, 0},
        {5, 8, 12001, 4}, {5, 8, 12000, 0},
        {4, 8, 30001, 3}, {4, 8, 30000, 0},
        {2, 8, 60001, 2}, {2, 8, 60000, 0},
        {1, 8, 180001, 1}, {1, 8, 180000, 0},
        {2, 2, 6001, 0},                       // first row decides even with 0
        {0, 8, 1000000, 0},
    };
    for (auto &row : table)
        EXPECT_EQ(ffp_live_catchup_kept_seconds(row.m, row.us, row.over), row.k)
            << row.m << " " << row.us << " " << row.over;
}

TEST(LiveCatchup, NineSecondsHeldAtTheDefaultBoundsDropsThreeSeconds) {
    Stream s;  // bounds 4000 and 8000 ms
    EXPECT_EQ(s.feed(6000, 9000), 0);
    // Once the level has held just over 6 s, the next 3 s of audio go.
    s.feed(5000, 9000);
    EXPECT_NEAR(s.dropped, 3000 / 20, 2);
    EXPECT_LT(s.c.over_time_ms, 6001);  // restarted
}

TEST(LiveCatchup, LevelsAndHoldTimes) {
    struct { int64_t cached; int hold_ms; int expect_drop_ms; } table[] = {
        {6000, 9100, 1000},   // k = 5
        {5000, 12100, 1000},  // k = 4
        {5000, 10400, 0},     // 11900 ms by the end: not yet
    };
    for (auto &row : table) {
        Stream s;
        s.feed(row.hold_ms, row.cached);
        s.feed(1500, row.cached);
        // Only what was held long enough is dropped: level - kept seconds.
        EXPECT_NEAR(s.dropped * 20, row.expect_drop_ms, 40) << row.cached << " " << row.hold_ms;
    }
}

TEST(LiveCatchup, StallResetsTheHoldTime) {
    Stream s;
    s.feed(5900, 9000);
    EXPECT_GT(s.c.over_time_ms, 5000);
    s.feed(20, 9000, 0, 400);  // arrives 20 durations late
    EXPECT_EQ(s.c.over_time_ms, 0);
    EXPECT_EQ(s.feed(3000, 9000), 0);
}

TEST(LiveCatchup, NothingDropsWhileBufferingAndTheTargetFollows) {
    Stream s;
    s.feed(7000, 9000);  // a drop target has been set
    EXPECT_EQ(s.feed(2000, 9000, 1), 0);
    EXPECT_EQ(s.c.drop_target_us, (s.pts_ms - 20) * 1000);
}

TEST(LiveCatchup, SmallUpperBoundsNeverDropBeyondTheCache) {
    struct { int request_ms; int64_t cached; bool drops; } table[] = {
        {2500, 2500, false},  // us = 2: the first row gives 0
        {1500, 3000, true},   // us = 1: keeps about 0.9 s
        {500, 3000, false},   // us = 0: nothing
        {-1000, 3000, false},
    };
    for (auto &row : table) {
        Stream s;
        int flag = 1;
        ffp_live_catchup_take_request(&s.c, &flag, row.request_ms);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(s.c.upper_ms, row.request_ms);
        EXPECT_EQ(s.c.lower_ms, row.request_ms / 2);
        s.feed(6100, row.cached);
        int dropped_ms = s.feed(5000, row.cached) * 20;
        if (row.drops) {
            EXPECT_GT(dropped_ms, 0) << row.request_ms;
            EXPECT_LE(dropped_ms, row.cached - 900 + 20) << row.request_ms;
        } else {
            EXPECT_EQ(dropped_ms, 0) << row.request_ms;
        }
    }
}

TEST(LiveCatchup, PacketsWithoutTimeStampsAreNeverDropped) {
    Stream s;
    s.feed(7000, 9000);
    ASSERT_GT(s.c.drop_target_us, s.pts_ms * 1000);  // dropping is under way
    FFLiveCatchup before = s.c;
    EXPECT_EQ(ffp_live_catchup_audio_packet(&s.c, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 20, 1, 1000, 9000, 0,
                                            s.now_us + 20000),
              0);
    EXPECT_EQ(s.c.drop_target_us, before.drop_target_us);
    EXPECT_EQ(s.c.over_time_ms, before.over_time_ms);
    // dts alone is used when there is no pts.
    EXPECT_EQ(ffp_live_catchup_audio_packet(&s.c, AV_NOPTS_VALUE, s.pts_ms, 20, 1, 1000, 9000, 0,
                                            s.now_us + 20000),
              1);
}

TEST(LiveCatchup, ShortCacheResetsToTheNewestPacket) {
    Stream s;
    s.feed(7000, 9000);
    EXPECT_EQ(s.feed(100, 3000), 0);  // below the lower bound: reset, no drops
    EXPECT_EQ(s.c.over_time_ms, 0);
    EXPECT_EQ(s.c.prev_level_s, 3);  // min(upper 8 s, cached 3 s)
}

}  // namespace
