// The player handle: the state machine (state x call -> result, state),
// request coalescing on the message queue, restart after completion, the
// hook-context format option, and the lifecycle across stop, prepare and
// the last reference, alone and from several threads.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "player_test_fakes.hpp"

extern "C" {
#include <libavutil/time.h>
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define MORVU_HAVE_LSAN 1
#endif

using morvu::test::eventually;
using morvu::test::FakeLayer;
using morvu::test::HostRecorder;
using morvu::test::LayerEvent;

namespace {

auto *const g_env = ::testing::AddGlobalTestEnvironment(new morvu::test::EngineEnvironment);

constexpr int kSentinel = 29999;  // a message kind nothing else posts

// One handle as the host bridge holds it: its own reference, a recorder
// behind the weak reference, and a pipeline that opens an audio output.
struct Handle {
    HostRecorder rec;
    VezArazaPlayer *mp = nullptr;
    int sentinels = 0;

    Handle()
    {
        mp = vyxmp_create(morvu::test::host_msg_loop);
        if (!mp)
            return;
        vyxmp_set_weak_thiz(mp, &rec);
        mp->ffplayer->pipeline = morvu::test::make_test_pipeline();
    }
    ~Handle() { release(); }

    int state() { return vyxmp_get_state(mp); }
    FFPlayer *ffp() { return mp->ffplayer; }

    // Posts a marker behind everything queued and waits until the host
    // loop has taken it: every request posted before has been carried out.
    ::testing::AssertionResult settle()
    {
        int n = ++sentinels;
        if (message_queue_put_ints(&ffp()->msg_queue, kSentinel, n, 0) != 0)
            return ::testing::AssertionFailure() << "message queue is aborted";
        bool ok = eventually([&] {
            for (const auto &m : rec.messages())
                if (m.what == kSentinel && m.arg1 == n)
                    return true;
            return false;
        });
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "sentinel not taken";
    }

    // Ends the session like the bridge's release: stop (or, where stop is
    // refused while the message thread runs, shut down), let the message
    // thread drop its reference, then drop ours.
    void release()
    {
        if (!mp)
            return;
        rec.open_gate(&HostRecorder::hold_start);
        rec.open_gate(&HostRecorder::hold_after_prepared);
        rec.open_gate(&HostRecorder::hold_exit);
        int s = state();
        if (s >= MP_STATE_ASYNC_PREPARING && s <= MP_STATE_STOPPED)
            vyxmp_stop(mp);
        else if (mp->msg_thread)
            vyxmp_shutdown(mp);
        EXPECT_TRUE(eventually([&] { return __atomic_load_n(&mp->ref_count, __ATOMIC_SEQ_CST) == 1; }))
            << "the message thread kept its reference";
        vyxmp_dec_ref_p(&mp);
    }
};

class PlayerHandleTest : public ::testing::Test {
protected:
    void SetUp() override { FakeLayer::get().reset(); }
    FakeLayer &layer = FakeLayer::get();
};

// Drives h into state by real calls (the fake layer posts FFP_MSG_PREPARED
// and stream messages are posted as the read thread would).
void drive_to(Handle &h, int state)
{
    FakeLayer &layer = FakeLayer::get();
    if (state == MP_STATE_IDLE)
        return;
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
    if (state == MP_STATE_INITIALIZED)
        return;
    if (state == MP_STATE_ERROR) {
        layer.open_fails = true;
        EXPECT_EQ(vyxmp_prepare_async(h.mp), -2);
        layer.open_fails = false;
        ASSERT_EQ(h.state(), MP_STATE_ERROR);
        return;
    }
    if (state == MP_STATE_ASYNC_PREPARING) {
        layer.post_prepared = false;
        ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
        layer.post_prepared = true;
        ASSERT_EQ(h.state(), MP_STATE_ASYNC_PREPARING);
        return;
    }
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    ASSERT_TRUE(eventually([&] { return h.state() == MP_STATE_PREPARED; }));
    switch (state) {
    case MP_STATE_PREPARED:
        break;
    case MP_STATE_STARTED:
        ASSERT_EQ(vyxmp_start(h.mp), 0);
        ASSERT_TRUE(h.settle());
        break;
    case MP_STATE_PAUSED:
        ASSERT_EQ(vyxmp_pause(h.mp), 0);
        ASSERT_TRUE(h.settle());
        break;
    case MP_STATE_COMPLETED:
        ASSERT_EQ(message_queue_put_ints(&h.ffp()->msg_queue, FFP_MSG_COMPLETED, 0, 0), 0);
        ASSERT_TRUE(h.settle());
        break;
    case MP_STATE_STOPPED:
        ASSERT_EQ(vyxmp_stop(h.mp), 0);
        break;
    }
    ASSERT_EQ(h.state(), state);
}

enum Call { kSetDataSource, kPrepare, kStart, kPause, kSeek, kStop };
const char *const kCallNames[] = {"set_data_source", "prepare_async", "start", "pause", "seek_to", "stop"};

bool running_queue(int state)
{
    return state == MP_STATE_ASYNC_PREPARING || (state >= MP_STATE_PREPARED && state <= MP_STATE_COMPLETED) ||
           state == MP_STATE_ERROR;
}

TEST_F(PlayerHandleTest, StateByCallGivesResultAndNextState)
{
    constexpr int W = EVYXWRONGSTATE;
    // expected[state][call] = {result, state afterwards}
    struct Outcome { int result, state; };
    const Outcome expected[9][6] = {
        /* IDLE        */ {{0, 1}, {W, 0}, {W, 0}, {W, 0}, {W, 0}, {W, 0}},
        /* INITIALIZED */ {{W, 1}, {0, 2}, {W, 1}, {W, 1}, {W, 1}, {W, 1}},
        /* PREPARING   */ {{W, 2}, {W, 2}, {W, 2}, {W, 2}, {W, 2}, {0, 7}},
        /* PREPARED    */ {{W, 3}, {W, 3}, {0, 4}, {0, 5}, {0, 3}, {0, 7}},
        /* STARTED     */ {{W, 4}, {W, 4}, {0, 4}, {0, 5}, {0, 4}, {0, 7}},
        /* PAUSED      */ {{W, 5}, {W, 5}, {0, 4}, {0, 5}, {0, 5}, {0, 7}},
        /* COMPLETED   */ {{W, 6}, {W, 6}, {0, 4}, {0, 5}, {0, 6}, {0, 7}},
        /* STOPPED     */ {{W, 7}, {0, 2}, {W, 7}, {W, 7}, {W, 7}, {0, 7}},
        /* ERROR       */ {{W, 8}, {W, 8}, {W, 8}, {W, 8}, {W, 8}, {W, 8}},
    };
    for (int state = 0; state <= MP_STATE_ERROR; state++) {
        for (int call = kSetDataSource; call <= kStop; call++) {
            SCOPED_TRACE(::testing::Message() << "state " << state << ", " << kCallNames[call]);
            layer.reset();
            Handle h;
            ASSERT_NE(h.mp, nullptr);
            drive_to(h, state);
            if (::testing::Test::HasFatalFailure())
                return;
            size_t before = layer.snapshot().size();
            int result = 0;
            layer.post_prepared = false;  // a new session stays preparing
            switch (call) {
            case kSetDataSource: result = vyxmp_set_data_source(h.mp, "fake://other"); break;
            case kPrepare: result = vyxmp_prepare_async(h.mp); break;
            case kStart: result = vyxmp_start(h.mp); break;
            case kPause: result = vyxmp_pause(h.mp); break;
            case kSeek: result = vyxmp_seek_to(h.mp, 4000); break;
            case kStop: result = vyxmp_stop(h.mp); break;
            }
            EXPECT_EQ(result, expected[state][call].result);
            if (running_queue(h.state())) {
                ASSERT_TRUE(h.settle());
            }
            EXPECT_EQ(h.state(), expected[state][call].state);

            // What the message thread asked of the stream for the call.
            std::vector<LayerEvent> all = layer.snapshot();
            std::vector<std::string> asked;
            for (size_t i = before; i < all.size(); i++)
                if (all[i].what != "loop-end" && all[i].what != "close" && all[i].what != "open")
                    asked.push_back(all[i].what + " " + std::to_string(all[i].value));
            std::vector<std::string> want;
            if (result == 0 && call == kStart)
                want = state == MP_STATE_COMPLETED ? std::vector<std::string>{"buffering 1", "seek 0"}
                                                   : std::vector<std::string>{"pause 0"};
            if (result == 0 && call == kPause)
                want = {"pause 1"};
            if (result == 0 && call == kSeek)
                want = {"seek 4000000"};
            if (result == 0 && call == kStop)
                want = {"pause 1"};  // stop pauses the open stream
            if (result == 0 && call == kPrepare && state == MP_STATE_STOPPED)
                want = {"pause 1"};  // the stopped stream is stopped again, then closed
            EXPECT_EQ(asked, want);

            if (result == 0 && call == kPrepare && state == MP_STATE_STOPPED) {
                // The stopped stream was closed before the new one opened.
                EXPECT_LT(layer.index_of("close", 1), layer.index_of("open", 2));
            }
            if (result == 0 && call == kSetDataSource) {
                EXPECT_STREQ(h.mp->data_source, "fake://other");
            }
        }
    }
}

TEST_F(PlayerHandleTest, DataSourceInInitializedIsRefusedButTheStreamUrlIsReplaced)
{
    Handle h;
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://first"), 0);
    EXPECT_EQ(vyxmp_set_data_source(h.mp, "fake://second"), EVYXWRONGSTATE);
    EXPECT_STREQ(h.mp->data_source, "fake://first");
    EXPECT_STREQ(h.ffp()->stream_url, "fake://second");
}

TEST_F(PlayerHandleTest, StartBeforePreparedIsRefusedThenCarriedOutAfterPrepared)
{
    Handle h;
    h.rec.hold_start = true;  // FFP_MSG_PREPARED stays queued
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    ASSERT_TRUE(h.rec.wait_held());
    EXPECT_EQ(vyxmp_start(h.mp), EVYXWRONGSTATE);
    EXPECT_EQ(vyxmp_is_playing(h.mp), 0);
    h.rec.open_gate(&HostRecorder::hold_start);
    ASSERT_TRUE(eventually([&] { return h.state() == MP_STATE_PREPARED; }));
    EXPECT_EQ(vyxmp_is_playing(h.mp), 1);
    EXPECT_EQ(vyxmp_start(h.mp), 0);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.state(), MP_STATE_STARTED);
    EXPECT_EQ(vyxmp_is_playing(h.mp), 1);
}

// Holds the message thread right after it took FFP_MSG_PREPARED, so that
// the handle is PREPARED while requests pile up on the queue.
void prepare_and_hold(Handle &h)
{
    h.rec.hold_after_prepared = true;
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    ASSERT_TRUE(h.rec.wait_held());
    ASSERT_EQ(h.state(), MP_STATE_PREPARED);
}

std::vector<std::pair<int, int>> queued_requests(Handle &h)
{
    std::vector<std::pair<int, int>> out;
    for (const Message &m : morvu::test::queued(&h.ffp()->msg_queue))
        if (m.what >= FFP_REQ_START && m.what <= FFP_REQ_SEEK)
            out.push_back({m.what, m.arg1});
    return out;
}

TEST_F(PlayerHandleTest, StartPauseStartPauseLeavesOnePause)
{
    Handle h;
    prepare_and_hold(h);
    size_t before = layer.snapshot().size();
    EXPECT_EQ(vyxmp_start(h.mp), 0);
    EXPECT_EQ(vyxmp_pause(h.mp), 0);
    EXPECT_EQ(vyxmp_start(h.mp), 0);
    EXPECT_EQ(vyxmp_pause(h.mp), 0);
    EXPECT_EQ(queued_requests(h), (std::vector<std::pair<int, int>>{{FFP_REQ_PAUSE, 0}}));

    h.rec.open_gate(&HostRecorder::hold_after_prepared);
    ASSERT_TRUE(h.settle());
    std::vector<LayerEvent> all = layer.snapshot();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all[before].what, "pause");
    EXPECT_EQ(all[before].value, 1);
    EXPECT_EQ(h.state(), MP_STATE_PAUSED);
}

TEST_F(PlayerHandleTest, TwoSeeksKeepTheLaterTargetAndThePositionReportsIt)
{
    layer.start_time = 0;
    layer.duration = 60 * AV_TIME_BASE;
    layer.clock = 3.5;
    layer.seek_posts_complete = false;  // the test says when the seek ends
    Handle h;
    prepare_and_hold(h);
    EXPECT_EQ(vyxmp_get_current_position(h.mp), 3500);
    EXPECT_EQ(vyxmp_seek_to(h.mp, 1000), 0);
    EXPECT_EQ(vyxmp_seek_to(h.mp, 2000), 0);
    EXPECT_EQ(queued_requests(h), (std::vector<std::pair<int, int>>{{FFP_REQ_SEEK, 2000}}));
    EXPECT_EQ(vyxmp_get_current_position(h.mp), 2000);

    h.rec.open_gate(&HostRecorder::hold_after_prepared);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(layer.count("seek"), 1u);
    EXPECT_EQ(layer.count("seek", 2000000), 1u);
    // Carried out but not complete: still the pending target.
    EXPECT_EQ(vyxmp_get_current_position(h.mp), 2000);

    ASSERT_EQ(message_queue_put_ints(&h.ffp()->msg_queue, FFP_MSG_SEEK_COMPLETE, 2000, 0), 0);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.rec.saw(FFP_MSG_SEEK_COMPLETE));
    EXPECT_EQ(vyxmp_get_current_position(h.mp), 3500);
}

TEST_F(PlayerHandleTest, StartOnPreparedOffEndsPaused)
{
    Handle h;
    vyxmp_set_option_int(h.mp, FFP_OPT_CATEGORY_PLAYER, "start-on-prepared", 0);
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    ASSERT_TRUE(eventually([&] { return h.rec.saw(FFP_MSG_PREPARED); }));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.state(), MP_STATE_PAUSED);
    EXPECT_EQ(vyxmp_is_playing(h.mp), 0);
}

TEST_F(PlayerHandleTest, StartAfterCompletedRestartsFromBeginningUnlessASeekCameBetween)
{
    for (bool seek_between : {false, true}) {
        SCOPED_TRACE(seek_between ? "seek, then start" : "start");
        layer.reset();
        Handle h;
        drive_to(h, MP_STATE_COMPLETED);
        if (HasFatalFailure())
            return;
        size_t before = layer.snapshot().size();
        if (seek_between) {
            ASSERT_EQ(vyxmp_seek_to(h.mp, 5000), 0);
            ASSERT_TRUE(h.settle());
        }
        ASSERT_EQ(vyxmp_start(h.mp), 0);
        ASSERT_TRUE(h.settle());
        std::vector<LayerEvent> all = layer.snapshot();
        std::vector<std::string> asked;
        for (size_t i = before; i < all.size(); i++)
            asked.push_back(all[i].what + " " + std::to_string(all[i].value));
        if (seek_between)
            EXPECT_EQ(asked, (std::vector<std::string>{"seek 5000000", "pause 0"}));
        else
            EXPECT_EQ(asked, (std::vector<std::string>{"buffering 1", "seek 0"}));
        EXPECT_EQ(h.state(), MP_STATE_STARTED);
        EXPECT_EQ(h.mp->restart, 0);
        EXPECT_EQ(h.mp->restart_from_beginning, 0);

        // A second start plays on: no restart any more.
        before = all.size();
        ASSERT_EQ(vyxmp_start(h.mp), 0);
        ASSERT_TRUE(h.settle());
        all = layer.snapshot();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all[before].what + " " + std::to_string(all[before].value), "pause 0");
    }
}

TEST_F(PlayerHandleTest, PrepareWithoutAudioOutputFailsWithMinusOne)
{
    Handle h;
    ffpipeline_free_p(&h.ffp()->pipeline);
    ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
    EXPECT_EQ(vyxmp_prepare_async(h.mp), -1);
    EXPECT_EQ(h.state(), MP_STATE_ERROR);
    EXPECT_EQ(layer.count("open"), 0u);
}

TEST_F(PlayerHandleTest, HookContextOptionIsTheEnginesOwnAtOpen)
{
    int host_opaque = 0;
    for (bool with_opaque : {true, false}) {
        SCOPED_TRACE(with_opaque ? "inject opaque set" : "no inject opaque");
        layer.reset();
        Handle h;
        if (with_opaque)
            vyxmp_set_inject_opaque(h.mp, &host_opaque);
        vyxmp_set_option(h.mp, FFP_OPT_CATEGORY_FORMAT, "vyxapplication", "12345");
        ASSERT_EQ(vyxmp_set_data_source(h.mp, "fake://clip"), 0);
        ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
        ASSERT_EQ(layer.open_format_opts.size(), 1u);
        auto &opts = layer.open_format_opts[0];
        if (with_opaque) {
            ASSERT_NE(h.ffp()->app_ctx, nullptr);
            ASSERT_EQ(opts.count("vyxapplication"), 1u);
            EXPECT_EQ(opts["vyxapplication"], std::to_string((intptr_t)h.ffp()->app_ctx));
        } else {
            // The host's value never reaches the input.
            EXPECT_EQ(opts.count("vyxapplication"), 0u);
        }
    }
}

TEST_F(PlayerHandleTest, DelayTargetAndWallClockOffset)
{
    Handle h;
    auto wall_ms = [] { return av_gettime() / 1000; };
    auto mono_ms = [] { return av_gettime_relative() / 1000; };
    struct Case { int ms; int want; };
    for (Case c : {Case{1000, 0}, Case{1001, 1001}, Case{0, 0}, Case{-5, 0}, Case{5000, 5000}}) {
        vyxmp_set_delay_ms(h.mp, c.ms, wall_ms());
        EXPECT_EQ(h.ffp()->delay_ms, c.want) << c.ms;
    }
    // A host clock close to ours: our own offset. One far off: the host's.
    int64_t local = wall_ms() - mono_ms();
    vyxmp_set_delay_ms(h.mp, 2000, wall_ms() + 150);
    EXPECT_NEAR((double)h.ffp()->utc_offset_ms, (double)local, 50);
    vyxmp_set_delay_ms(h.mp, 2000, wall_ms() + 60000);
    EXPECT_NEAR((double)h.ffp()->utc_offset_ms, (double)(local + 60000), 50);
    vyxmp_set_delay_ms(h.mp, 2000, wall_ms() - 60000);
    EXPECT_NEAR((double)h.ffp()->utc_offset_ms, (double)(local - 60000), 50);
}

TEST_F(PlayerHandleTest, WeakReferenceIsStoredAndReturned)
{
    Handle h;
    int a = 0;
    EXPECT_EQ(vyxmp_set_weak_thiz(h.mp, &a), &h.rec);
    EXPECT_EQ(vyxmp_get_weak_thiz(h.mp), &a);
    EXPECT_EQ(vyxmp_set_weak_thiz(h.mp, &h.rec), &a);
}

// ---------------------------------------------------------------------
// Lifecycle

TEST_F(PlayerHandleTest, PrepareAfterStopClosesTheOldStreamAndJoinsTheOldThreadFirst)
{
    Handle h;
    drive_to(h, MP_STATE_PREPARED);
    ASSERT_EQ(vyxmp_stop(h.mp), 0);
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    int close1 = layer.index_of("close", 1);
    int open2 = layer.index_of("open", 2);
    int end1 = -1;
    std::vector<LayerEvent> all = layer.snapshot();
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].what == "loop-end" && all[i].value == 1)
            end1 = (int)i;
    ASSERT_GE(close1, 0);
    ASSERT_GE(end1, 0);
    EXPECT_LT(close1, open2);
    EXPECT_LT(end1, open2);
    ASSERT_TRUE(eventually([&] { return h.state() == MP_STATE_PREPARED; }));
    std::lock_guard<std::mutex> lock(h.rec.mutex);
    EXPECT_EQ(h.rec.sessions, 2);
}

// Two prepares after a stop: the first joins the old message thread with
// the mutex released; the second must not join the same thread (nor the
// new one started into the same record) and finds the handle taken.
TEST_F(PlayerHandleTest, SecondPrepareWhileTheFirstJoinsTheOldThreadIsRefused)
{
    Handle h;
    h.rec.hold_exit = true;
    drive_to(h, MP_STATE_PREPARED);
    ASSERT_EQ(vyxmp_stop(h.mp), 0);
    ASSERT_TRUE(h.rec.wait_held());  // the old loop ended but its thread lives on
    int first = 1;
    std::thread a([&] { first = vyxmp_prepare_async(h.mp); });
    ASSERT_TRUE(eventually([&] {
        pthread_mutex_lock(&h.mp->mutex);
        int joining = h.mp->msg_thread_joining;
        pthread_mutex_unlock(&h.mp->mutex);
        return joining != 0;
    }));
    EXPECT_EQ(vyxmp_prepare_async(h.mp), EVYXWRONGSTATE);
    h.rec.open_gate(&HostRecorder::hold_exit);
    a.join();
    EXPECT_EQ(first, 0);
    ASSERT_TRUE(eventually([&] { return h.state() == MP_STATE_PREPARED; }));
}

TEST_F(PlayerHandleTest, MessagesOfAStoppedSessionDoNotDriveTheNext)
{
    Handle h;
    prepare_and_hold(h);
    // The read thread reports the end, but the message thread is busy.
    ASSERT_EQ(message_queue_put_ints(&h.ffp()->msg_queue, FFP_MSG_COMPLETED, 0, 0), 0);
    ASSERT_EQ(vyxmp_start(h.mp), 0);
    ASSERT_EQ(vyxmp_seek_to(h.mp, 7000), 0);
    ASSERT_EQ(vyxmp_stop(h.mp), 0);
    h.rec.open_gate(&HostRecorder::hold_after_prepared);
    ASSERT_TRUE(eventually([&] { return h.rec.ended() == 1; }));

    size_t before = layer.snapshot().size();
    ASSERT_EQ(vyxmp_prepare_async(h.mp), 0);
    ASSERT_TRUE(eventually([&] { return h.rec.saw(FFP_MSG_PREPARED, 2); }));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.state(), MP_STATE_PREPARED);
    EXPECT_FALSE(h.rec.saw(FFP_MSG_COMPLETED));
    for (const auto &m : h.rec.messages())
        EXPECT_NE(m.what, FFP_MSG_COMPLETED) << "session " << m.session;
    // Neither the old seek nor the old start reached the new stream.
    std::vector<LayerEvent> all = layer.snapshot();
    for (size_t i = before; i < all.size(); i++)
        EXPECT_TRUE(all[i].what != "seek" && !(all[i].what == "pause" && all[i].value == 0))
            << all[i].what << " " << all[i].value;
}

TEST_F(PlayerHandleTest, LastReferenceDroppedOnTheMessageThread)
{
    int threads_before = morvu::test::thread_count();
    auto rec = std::make_unique<HostRecorder>();
    VezArazaPlayer *mp = vyxmp_create(morvu::test::host_msg_loop);
    ASSERT_NE(mp, nullptr);
    vyxmp_set_weak_thiz(mp, rec.get());
    mp->ffplayer->pipeline = morvu::test::make_test_pipeline();
    rec->hold_exit = true;
    ASSERT_EQ(vyxmp_set_data_source(mp, "fake://clip"), 0);
    ASSERT_EQ(vyxmp_prepare_async(mp), 0);
    ASSERT_TRUE(eventually([&] { return vyxmp_get_state(mp) == MP_STATE_PREPARED; }));
    ASSERT_EQ(vyxmp_stop(mp), 0);
    ASSERT_TRUE(rec->wait_held());  // the loop ended and waits to drop its reference
    vyxmp_dec_ref(mp);              // ours: the message thread's is the last
    EXPECT_EQ(layer.count("close"), 0u);
    rec->open_gate(&HostRecorder::hold_exit);

    // The engine shut down on the message thread (the stream was closed
    // there) and every thread it made has gone.
    ASSERT_TRUE(eventually([&] { return layer.count("close") == 1; }));
    std::vector<LayerEvent> all = layer.snapshot();
    for (const auto &e : all) {
        if (e.what == "close") {
            EXPECT_EQ(e.thread, rec->loop_thread);
        }
    }
    EXPECT_TRUE(eventually([&] { return morvu::test::thread_count() <= threads_before; }))
        << morvu::test::thread_count() << " threads, " << threads_before << " before";
#ifdef MORVU_HAVE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Several threads share a few handle slots and drive them in random
// orders; each call is made with a reference of its own, as the host
// bridge does. A slot's handle is released by the last of its users.
TEST_F(PlayerHandleTest, ConcurrentLifecycleFromSeveralThreads)
{
    int threads_before = morvu::test::thread_count();
    struct Owned {
        VezArazaPlayer *mp;
        explicit Owned(VezArazaPlayer *p) : mp(p) {}
        Owned(const Owned &) = delete;
        ~Owned()
        {
            if (vyxmp_stop(mp) == EVYXWRONGSTATE && vyxmp_get_state(mp) == MP_STATE_ERROR)
                vyxmp_shutdown(mp);
            vyxmp_dec_ref(mp);
        }
    };
    std::mutex slots_mutex;
    std::array<std::shared_ptr<Owned>, 3> slots;
    constexpr int kThreads = 4;
    constexpr int kIterations = 300;

    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kIterations; i++) {
            size_t slot = rng() % slots.size();
            int op = (int)(rng() % 9);
            std::shared_ptr<Owned> h;
            {
                std::lock_guard<std::mutex> lock(slots_mutex);
                if (op == 0 || !slots[slot]) {
                    if (!slots[slot]) {
                        VezArazaPlayer *mp = vyxmp_create(morvu::test::host_msg_loop);
                        ASSERT_NE(mp, nullptr);
                        mp->ffplayer->pipeline = morvu::test::make_test_pipeline();
                        slots[slot] = std::make_shared<Owned>(mp);
                    }
                    continue;
                }
                if (op == 8) {  // release: the last user ends it
                    slots[slot].reset();
                    continue;
                }
                h = slots[slot];
            }
            VezArazaPlayer *mp = vyxmp_inc_ref(h->mp);
            switch (op) {
            case 1: vyxmp_set_data_source(mp, "fake://stress"); break;
            case 2: vyxmp_prepare_async(mp); break;
            case 3: vyxmp_start(mp); break;
            case 4: vyxmp_pause(mp); break;
            case 5: vyxmp_seek_to(mp, (long)(rng() % 10000)); break;
            case 6: vyxmp_stop(mp); break;
            case 7: (void)vyxmp_get_current_position(mp); (void)vyxmp_is_playing(mp); break;
            }
            vyxmp_dec_ref(mp);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, 1234u + t);
    for (auto &t : threads)
        t.join();
    for (auto &s : slots)
        s.reset();

    // Every stream opened was closed, and the engine's threads are gone.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(layer.mutex);
        return layer.opens == layer.closes;
    }));
    EXPECT_GT(layer.opens, 0);
    EXPECT_TRUE(eventually([&] { return morvu::test::thread_count() <= threads_before; }))
        << morvu::test::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
