// Host message loop: logs what the player posts, with text payloads, in
// order; ends when the queue is aborted and drops the loop's reference.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffmsg_queue.h"
#include "player/vyxplayer.h"

namespace {

constexpr int kWaitMs = 10000;

struct Listener {
    std::atomic<int> calls{0};
    static void on_message(void *opaque, const HostMsgRecord *rec)
    {
        static_cast<Listener *>(opaque)->calls++;
    }
};

// A player whose message loop runs on its own thread, as prepare starts it,
// without the rest of playback.
struct LoopedPlayer {
    VezArazaPlayer *mp = nullptr;
    std::thread loop;

    explicit LoopedPlayer(HostMsgLog *log)
    {
        vyxmp_global_init();
        mp = vyxmp_create(host_msg_loop);
        if (!mp)
            return;
        if (log)
            vyxmp_set_weak_thiz(mp, log);
        message_queue_start(&mp->ffplayer->msg_queue);
        vyxmp_inc_ref(mp);  // the loop's reference
        loop = std::thread(host_msg_loop, mp);
    }
    // Starting the queue posts a flush message; it is logged first.
    bool started(HostMsgLog *log)
    {
        return host_msg_log_wait_for(log, FFP_MSG_FLUSH, 0, kWaitMs, nullptr) == 0;
    }
    MessageQueue *queue() { return &mp->ffplayer->msg_queue; }
    void end()
    {
        message_queue_abort(queue());
        if (loop.joinable())
            loop.join();
    }
    ~LoopedPlayer()
    {
        if (loop.joinable())
            end();
    }
};

}  // namespace

TEST(HostMsgLoop, LogsMessagesInOrderAndEndsOnAbort)
{
    HostMsgLog *log = host_msg_log_create();
    ASSERT_NE(log, nullptr);
    Listener listener;
    host_msg_log_set_listener(log, Listener::on_message, &listener);
    LoopedPlayer p(log);
    ASSERT_NE(p.mp, nullptr);
    ASSERT_TRUE(p.started(log));

    int64_t before = host_monotonic_us();
    ASSERT_EQ(message_queue_put_ints(p.queue(), FFP_MSG_BUFFERING_START, 1, 0), 0);
    const char text[] = "first line\nsecond line";
    ASSERT_EQ(message_queue_put_payload(p.queue(), FFP_MSG_SUBTITLE_TEXT, 0, 0, text, sizeof(text)), 0);
    // A payload that is not text is released but not copied.
    const int32_t blob[4] = {1, 2, 3, 4};
    ASSERT_EQ(message_queue_put_payload(p.queue(), FFP_MSG_BUFFERING_PROGRESS, -5, 0, blob, sizeof(blob)), 0);
    ASSERT_EQ(message_queue_put_ints(p.queue(), FFP_MSG_VIDEO_SIZE_CHANGED, 320, 240), 0);

    HostMsgRecord last;
    ASSERT_EQ(host_msg_log_wait_for(log, FFP_MSG_VIDEO_SIZE_CHANGED, 0, kWaitMs, &last), 4);
    EXPECT_EQ(last.arg1, 320);
    EXPECT_EQ(last.arg2, 240);
    EXPECT_EQ(host_msg_log_wait_for(log, FFP_MSG_VIDEO_SIZE_CHANGED, 5, 0, nullptr), -1);
    EXPECT_EQ(host_msg_log_wait_for(log, FFP_MSG_COMPLETED, 0, 20, nullptr), -1);

    HostMsgRecord recs[8];
    ASSERT_EQ(host_msg_log_copy(log, 1, recs, 8), 4u);
    EXPECT_EQ(recs[0].what, FFP_MSG_BUFFERING_START);
    EXPECT_EQ(recs[0].arg1, 1);
    EXPECT_EQ(recs[0].has_payload, 0);
    EXPECT_EQ(recs[1].what, FFP_MSG_SUBTITLE_TEXT);
    EXPECT_EQ(recs[1].has_payload, 1);
    EXPECT_STREQ(recs[1].text, text);
    EXPECT_EQ(recs[2].what, FFP_MSG_BUFFERING_PROGRESS);
    EXPECT_EQ(recs[2].arg1, -5);
    EXPECT_EQ(recs[2].has_payload, 1);
    EXPECT_STREQ(recs[2].text, "");
    EXPECT_GE(recs[0].time_us, before);
    for (int i = 1; i < 4; i++)
        EXPECT_GE(recs[i].time_us, recs[i - 1].time_us);
    EXPECT_EQ(listener.calls.load(), 5);
    EXPECT_EQ(host_msg_log_copy(log, 4, recs, 8), 1u);
    EXPECT_EQ(host_msg_log_copy(log, 5, recs, 8), 0u);

    EXPECT_EQ(host_msg_log_loops_ended(log), 0);
    p.end();
    EXPECT_EQ(host_msg_log_wait_loops_ended(log, 1, kWaitMs), 1);
    EXPECT_EQ(__atomic_load_n(&p.mp->ref_count, __ATOMIC_SEQ_CST), 1) << "the loop keeps its reference";
    vyxmp_dec_ref(p.mp);
    host_msg_log_free(log);
}

// Long texts are cut to the record's bound; without a log of its own the
// player logs into the process-wide one.
TEST(HostMsgLoop, LongTextsAndTheDefaultLog)
{
    HostMsgLog *def = host_msg_log_default();
    host_msg_log_clear(def);
    LoopedPlayer p(nullptr);
    ASSERT_NE(p.mp, nullptr);
    ASSERT_TRUE(p.started(def));
    char name[1000];
    memset(name, 'a', sizeof(name) - 1);
    name[sizeof(name) - 1] = 0;
    ASSERT_EQ(message_queue_put_payload(p.queue(), FFP_MSG_FRAME_IMAGE, 40, 1, name, sizeof(name)), 0);
    HostMsgRecord rec;
    ASSERT_EQ(host_msg_log_wait_for(def, FFP_MSG_FRAME_IMAGE, 0, kWaitMs, &rec), 1);
    EXPECT_EQ(strlen(rec.text), size_t(HOST_MSG_TEXT_BOUND - 1));
    EXPECT_EQ(rec.arg1, 40);
    EXPECT_EQ(rec.arg2, 1);
    p.end();
    EXPECT_EQ(host_msg_log_wait_loops_ended(def, 1, kWaitMs), 1);
    vyxmp_dec_ref(p.mp);
}
