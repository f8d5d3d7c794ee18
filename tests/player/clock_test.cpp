// Presentation clocks, the master clock, the external clock's speed control
// and pause/step of the clocks.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "player/ff_clock.h"
#include "player/ff_ffplay.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_aout.h"

namespace {

// Clock reads happen microseconds after the set; this bounds that slack.
constexpr double kSlack = 0.05;

struct StreamFixture {
    std::unique_ptr<StreamState> is{new StreamState{}};

    StreamFixture()
    {
        is->audio_stream = is->video_stream = is->subtitle_stream = -1;
        clock_init(&is->audclk, &is->audioq.serial);
        clock_init(&is->vidclk, &is->videoq.serial);
        clock_init(&is->extclk, &is->extclk.serial);
    }
};

TEST(ClockTest, NewClockIsInvalidAndRunsAtNormalSpeed)
{
    int queue_serial = 0;
    Clock c;
    memset(&c, 0x55, sizeof(c));
    clock_init(&c, &queue_serial);
    EXPECT_TRUE(isnan(clock_get(&c)));
    EXPECT_EQ(clock_serial(&c), -1);
    EXPECT_EQ(clock_speed(&c), 1.0);
    EXPECT_EQ(clock_paused(&c), 0);
    EXPECT_EQ(c.queue_serial, &queue_serial);
}

// A clock bound to a packet queue is valid only for the queue's current
// serial: starting the queue (flush packet, serial + 1) invalidates it until
// a frame of the new serial sets it.
TEST(ClockTest, FollowsTheSerialOfItsPacketQueue)
{
    ffp_global_init();
    PacketQueue q;
    ASSERT_EQ(ffp_packet_queue_init(&q), 0);
    Clock c;
    clock_init(&c, &q.serial);
    clock_set(&c, 5.0, q.serial);
    EXPECT_NEAR(clock_get(&c), 5.0, kSlack);

    ffp_packet_queue_start(&q);
    EXPECT_TRUE(isnan(clock_get(&c))) << "read right after the queue was started";

    clock_set(&c, 7.0, q.serial);
    EXPECT_NEAR(clock_get(&c), 7.0, kSlack);

    // A flush of the queue alone keeps the serial and the clock valid.
    ffp_packet_queue_flush(&q);
    EXPECT_NEAR(clock_get(&c), 7.0, kSlack);

    // A seek puts the flush packet again.
    ASSERT_EQ(ffp_packet_queue_put(&q, &flush_pkt), 0);
    EXPECT_TRUE(isnan(clock_get(&c)));
    ffp_packet_queue_destroy(&q);
}

TEST(ClockTest, AdvancesWithSpeedAndStopsWhenPaused)
{
    int serial = 3;
    Clock c;
    clock_init(&c, &serial);

    struct Case {
        double speed;
        int paused;
        double expected;  // 2 s after a set to 10.0
    } cases[] = {
        {1.0, 0, 12.0},
        {1.01, 0, 12.02},  // 10 ms gained per second
        {0.5, 0, 11.0},
        {1.01, 1, 10.0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << k.speed << " paused " << k.paused);
        clock_set_speed(&c, k.speed);
        clock_set_paused(&c, k.paused);
        clock_set_at(&c, 10.0, serial, clock_now() - 2.0);
        EXPECT_NEAR(clock_get(&c), k.expected, 0.005);
        EXPECT_DOUBLE_EQ(c.pts_drift, 10.0 - c.last_updated);
    }
}

// Changing the speed restarts the clock at its current time: the time run
// at the old speed is kept, only what follows runs at the new one.
TEST(ClockTest, SpeedChangeKeepsTheCurrentTime)
{
    int serial = 1;
    Clock c;
    clock_init(&c, &serial);
    clock_set_at(&c, 10.0, serial, clock_now() - 2.0);
    clock_set_speed(&c, 2.0);
    EXPECT_EQ(clock_speed(&c), 2.0);
    EXPECT_EQ(clock_serial(&c), serial);
    EXPECT_NEAR(c.pts, 12.0, kSlack);
    EXPECT_NEAR(c.last_updated, clock_now(), kSlack);
    EXPECT_NEAR(clock_get(&c), 12.0, kSlack);

    // An invalid clock stays invalid through a speed change.
    serial = 2;
    clock_set_speed(&c, 1.0);
    EXPECT_TRUE(isnan(clock_get(&c)));
    EXPECT_EQ(clock_serial(&c), 1);
}

TEST(ClockTest, SyncToSlave)
{
    struct Case {
        const char *name;
        double clock;  // NaN: the clock is invalid
        double slave;  // NaN: the slave is invalid
        bool synced;
    } cases[] = {
        {"invalid slave", 5.0, NAN, false},
        {"both invalid", NAN, NAN, false},
        {"invalid clock", NAN, 5.0, true},
        {"close", 5.0, 80.0, false},
        {"exactly 100 s", 5.0, 105.0, false},
        {"far ahead", 5.0, 105.5, true},
        {"far behind", 205.0, 5.0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int clock_queue = 4, slave_queue = 9;
        Clock c, slave;
        clock_init(&c, &clock_queue);
        clock_init(&slave, &slave_queue);
        // Paused clocks read exactly what was set, so the 100 s bound is
        // exact however much time passes between the two reads.
        clock_set_paused(&c, 1);
        clock_set_paused(&slave, 1);
        if (!isnan(k.clock))
            clock_set(&c, k.clock, clock_queue);
        if (!isnan(k.slave))
            clock_set(&slave, k.slave, slave_queue);
        clock_sync_to_slave(&c, &slave);
        if (k.synced) {
            EXPECT_EQ(clock_serial(&c), slave_queue);
            EXPECT_NEAR(c.pts, k.slave, kSlack);
        } else if (isnan(k.clock)) {
            EXPECT_EQ(clock_serial(&c), -1);
        } else {
            EXPECT_EQ(clock_serial(&c), clock_queue);
            EXPECT_NEAR(clock_get(&c), k.clock, kSlack);
        }
    }
}

TEST(ClockTest, MasterClockFollowsTheSyncTypeAndTheStreams)
{
    struct Case {
        int setting;
        bool audio, video;
        int expected;
    } cases[] = {
        {AV_SYNC_AUDIO_MASTER, true, true, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_AUDIO_MASTER, false, true, AV_SYNC_EXTERNAL_CLOCK},
        {AV_SYNC_AUDIO_MASTER, false, false, AV_SYNC_EXTERNAL_CLOCK},
        {AV_SYNC_VIDEO_MASTER, true, true, AV_SYNC_VIDEO_MASTER},
        {AV_SYNC_VIDEO_MASTER, true, false, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_VIDEO_MASTER, false, false, AV_SYNC_AUDIO_MASTER},
        {AV_SYNC_EXTERNAL_CLOCK, true, true, AV_SYNC_EXTERNAL_CLOCK},
        {7, true, true, AV_SYNC_EXTERNAL_CLOCK},
    };
    AVStream audio_st{}, video_st{};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << k.setting << " audio " << k.audio
                                        << " video " << k.video);
        StreamFixture s;
        StreamState *is = s.is.get();
        is->av_sync_type = k.setting;
        is->audio_st = k.audio ? &audio_st : nullptr;
        is->video_st = k.video ? &video_st : nullptr;
        is->audioq.serial = is->videoq.serial = 1;
        clock_set(&is->audclk, 100.0, 1);
        clock_set(&is->vidclk, 200.0, 1);
        clock_set(&is->extclk, 300.0, is->extclk.serial);
        EXPECT_EQ(ffp_get_master_sync_type(is), k.expected);
        double expected_time = k.expected == AV_SYNC_AUDIO_MASTER   ? 100.0
                               : k.expected == AV_SYNC_VIDEO_MASTER ? 200.0
                                                                    : 300.0;
        EXPECT_NEAR(ffp_get_master_clock(is), expected_time, kSlack);
    }
}

TEST(ClockTest, ExternalClockSpeedFollowsTheQueues)
{
    struct Case {
        const char *name;
        int video_packets;  // -1: no video stream
        int audio_packets;  // -1: no audio stream
        double speed;
        double expected;
    } cases[] = {
        {"video low", 2, 50, 1.0, 0.999},
        {"audio low", 50, 0, 1.0, 0.999},
        {"low at the floor", 1, 1, 0.900, 0.900},
        {"low near the floor", 1, -1, 0.9005, 0.900},
        {"both high", 11, 11, 1.0, 1.001},
        {"high at the ceiling", 11, 11, 1.010, 1.010},
        {"only audio, high", -1, 11, 1.0, 1.001},
        {"only video, high", 11, -1, 1.0, 1.001},
        {"one at the high bound", 10, 11, 1.0, 1.0},
        {"between, fast", 5, 5, 1.005, 1.004},
        {"between, slow", 3, 10, 0.95, 0.951},
        {"no streams", -1, -1, 1.0, 1.001},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StreamFixture s;
        StreamState *is = s.is.get();
        ASSERT_EQ(ffp_packet_queue_init(&is->videoq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is->audioq), 0);
        if (k.video_packets >= 0) {
            is->video_stream = 0;
            is->videoq.nb_packets = k.video_packets;
        }
        if (k.audio_packets >= 0) {
            is->audio_stream = 1;
            is->audioq.nb_packets = k.audio_packets;
        }
        clock_set(&is->extclk, 20.0, is->extclk.serial);
        clock_set_speed(&is->extclk, k.speed);
        external_clock_adjust_speed(is);
        EXPECT_NEAR(clock_speed(&is->extclk), k.expected, 1e-9);
        EXPECT_NEAR(clock_get(&is->extclk), 20.0, kSlack) << "speed changes keep the time";
        is->videoq.nb_packets = is->audioq.nb_packets = 0;
        ffp_packet_queue_destroy(&is->videoq);
        ffp_packet_queue_destroy(&is->audioq);
    }
}

// Clocks are read on other threads without a lock while one thread sets
// them; a reader sees either the old or the new time, never garbage.
TEST(ClockTest, ConcurrentReadersSeeWholeUpdates)
{
    StreamFixture s;
    Clock *c = &s.is->extclk;
    clock_set(c, 0.0, c->serial);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            double t = clock_get(c);
            if (isnan(t) || t < -kSlack || t > 1000.0 + 1.0)
                bad++;
        }
    });
    for (int i = 0; i <= 20000; i++)
        clock_set(c, i / 20.0, c->serial);
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- pause and step ----

struct PauseFixture : StreamFixture {
    std::unique_ptr<FFPlayer> ffp{new FFPlayer{}};
    SDL_Aout *aout = SDL_Aout_CreateInternal(0);
    static std::vector<int> *calls;
    std::vector<int> pause_calls;

    PauseFixture()
    {
        calls = &pause_calls;
        aout->pause_audio = [](SDL_Aout *, int on) { calls->push_back(on); };
        ffp->aout = aout;
        ffp->is = is.get();
        is->play_mutex = SDL_CreateMutex();
        is->audioq.serial = is->videoq.serial = 1;
        clock_set(&is->audclk, 10.0, 1);
        clock_set(&is->vidclk, 10.0, 1);
        clock_set(&is->extclk, 10.0, is->extclk.serial);
    }
    ~PauseFixture()
    {
        SDL_DestroyMutex(is->play_mutex);
        SDL_AoutFree(aout);
    }
    void expect_paused(int audio, int video, int ext)
    {
        EXPECT_EQ(clock_paused(&is->audclk), audio);
        EXPECT_EQ(clock_paused(&is->vidclk), video);
        EXPECT_EQ(clock_paused(&is->extclk), ext);
    }
};
std::vector<int> *PauseFixture::calls;

TEST(PauseTest, PauseRequestStopsEveryClockAndTheAudioOutput)
{
    PauseFixture f;
    f.ffp->auto_resume = 1;
    set_pause_request(f.ffp.get(), 1);
    EXPECT_EQ(f.is->pause_req, 1);
    EXPECT_EQ(f.is->paused, 1);
    EXPECT_EQ(f.ffp->auto_resume, 0);
    f.expect_paused(1, 1, 1);
    EXPECT_EQ(f.pause_calls, std::vector<int>{1});
    double frozen = clock_get(&f.is->extclk);
    EXPECT_EQ(clock_get(&f.is->extclk), frozen);

    // Clearing the request restarts the clocks where they stopped, however
    // long ago they were last set.
    clock_set_at(&f.is->vidclk, 10.0, 1, clock_now() - 3.0);
    clock_set_at(&f.is->audclk, 11.0, 1, clock_now() - 3.0);
    set_pause_request(f.ffp.get(), 0);
    EXPECT_EQ(f.is->pause_req, 0);
    EXPECT_EQ(f.is->paused, 0);
    EXPECT_EQ(f.ffp->auto_resume, 1);
    f.expect_paused(0, 0, 0);
    EXPECT_EQ(f.pause_calls, (std::vector<int>{1, 0}));
    EXPECT_NEAR(clock_get(&f.is->vidclk), 10.0, kSlack);
    EXPECT_NEAR(clock_get(&f.is->audclk), 11.0, kSlack);
    EXPECT_NEAR(clock_get(&f.is->extclk), frozen, kSlack);
}

TEST(PauseTest, BufferingPausesLikeAPauseRequest)
{
    PauseFixture f;
    f.is->buffering_on = 1;
    update_effective_pause_l(f.ffp.get());
    EXPECT_EQ(f.is->paused, 1);
    f.expect_paused(1, 1, 1);

    // Buffering ends three seconds after the last picture: the frame timer
    // moves on by that time and the clocks restart where they stopped.
    clock_set_at(&f.is->vidclk, 10.0, 1, clock_now() - 3.0);
    f.is->frame_timer = 100.0;
    f.is->buffering_on = 0;
    update_effective_pause_l(f.ffp.get());
    EXPECT_EQ(f.is->paused, 0);
    f.expect_paused(0, 0, 0);
    EXPECT_EQ(f.pause_calls, (std::vector<int>{1, 0}));
    EXPECT_NEAR(f.is->frame_timer, 103.0, kSlack);
    EXPECT_NEAR(clock_get(&f.is->vidclk), 10.0, kSlack);
    EXPECT_NEAR(clock_last_updated(&f.is->vidclk), clock_now(), kSlack);
}

// A step while paused runs the video and external clocks for one picture;
// audio stays paused. The next effective-pause update pauses them again.
TEST(PauseTest, StepRunsOnlyVideoAndExternalClocks)
{
    PauseFixture f;
    set_pause_request(f.ffp.get(), 1);
    f.pause_calls.clear();

    SDL_LockMutex(f.is->play_mutex);
    step_one_picture_l(f.ffp.get());
    SDL_UnlockMutex(f.is->play_mutex);
    EXPECT_EQ(f.is->step, 1);
    EXPECT_EQ(f.is->paused, 0);
    f.expect_paused(1, 0, 0);
    EXPECT_TRUE(f.pause_calls.empty()) << "the audio output stays paused";

    // The refresh step, after its one picture.
    f.is->step = 0;
    update_effective_pause_l(f.ffp.get());
    EXPECT_EQ(f.is->paused, 1);
    f.expect_paused(1, 1, 1);
    EXPECT_EQ(f.pause_calls, std::vector<int>{1});
}

TEST(PauseTest, StepWhilePlayingChangesNothing)
{
    PauseFixture f;
    step_one_picture_l(f.ffp.get());
    EXPECT_EQ(f.is->step, 1);
    EXPECT_EQ(f.is->paused, 0);
    f.expect_paused(0, 0, 0);
    EXPECT_TRUE(f.pause_calls.empty());

    // A pause request during the step ends the step; the pause itself takes
    // effect with the next effective-pause update, after the picture.
    set_pause_request(f.ffp.get(), 1);
    EXPECT_EQ(f.is->step, 0);
    EXPECT_EQ(f.is->pause_req, 1);
    EXPECT_EQ(f.is->paused, 0);
    update_effective_pause_l(f.ffp.get());
    EXPECT_EQ(f.is->paused, 1);
    f.expect_paused(1, 1, 1);
}

TEST(PauseTest, NoOpenStreamIsIgnored)
{
    FFPlayer ffp{};
    set_pause_request(&ffp, 1);
    update_effective_pause_l(&ffp);
    step_one_picture_l(&ffp);
    pause_clocks_l(&ffp, 1);
    EXPECT_EQ(ffp.auto_resume, 0);
}

}  // namespace
