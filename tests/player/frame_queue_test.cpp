// Frame queues: the capacity clamp, a full picture queue blocking its
// decoder, keep-last advancing, waits ended by aborting the bound packet
// queue, what advancing and destroying release, and a concurrent producer
// and consumer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "player/ff_ffplay.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_vout.h"
#include "queue_test_util.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

using morvu::test::ProbedThread;
using morvu::test::eventually;

namespace {

// Overlays that count how often the queue drops their frame reference and
// frees them.
std::atomic<int> g_overlay_unrefs{0};
std::atomic<int> g_overlay_frees{0};

// The overlay itself is left intact here, so one overlay can be counted as unreferenced while it
// still belongs to its slot; giving the memory back is left to counting_free.
void counting_unref(SDL_VoutOverlay *)
{
    g_overlay_unrefs++;
}

void counting_free(SDL_VoutOverlay *overlay)
{
    g_overlay_frees++;
    free(overlay);
}

// calloc leaves the other members zero, so these two callbacks are the ones the queue can call.
// The slot whose bmp receives the overlay owns it from then on, and the queue has to end its life
// through free_l.
SDL_VoutOverlay *counting_overlay()
{
    auto *overlay = static_cast<SDL_VoutOverlay *>(calloc(1, sizeof(SDL_VoutOverlay)));
    overlay->unref = counting_unref;
    overlay->free_l = counting_free;
    return overlay;
}

// Gives the slot's frame a picture buffer; returns a second reference to
// it, through which the test sees when the queue lets go.
AVBufferRef *give_picture(Frame *vp)
{
    // av_frame_get_buffer works out the plane sizes from format, width and height, so all three
    // must be set before it.
    vp->frame->format = AV_PIX_FMT_YUV420P;
    vp->frame->width = 16;
    vp->frame->height = 16;
    EXPECT_EQ(av_frame_get_buffer(vp->frame, 0), 0);
    // The slot's frame holds one reference and this one makes two. The caller has to unref it
    // after the checks, or the buffer leaks.
    return av_buffer_ref(vp->frame->buf[0]);
}

// A count of 1 means that the test's own reference is the last one, so the queue has dropped its
// share.
bool released(AVBufferRef *watch)
{
    return av_buffer_get_ref_count(watch) == 1;
}

class FrameQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ffp_global_init(); }
    void SetUp() override
    {
        ASSERT_EQ(ffp_packet_queue_init(&pq), 0);
        ffp_packet_queue_start(&pq);
        // The counters are globals shared by all tests in the process, so each test starts them
        // from zero.
        g_overlay_unrefs = 0;
        g_overlay_frees = 0;
    }
    void TearDown() override
    {
        // A test that destroys the queue itself clears made, which keeps this from destroying it
        // twice. The frame queue goes first because it is bound to pq.
        if (made)
            frame_queue_destroy(&fq);
        ffp_packet_queue_destroy(&pq);
    }
    void make(int capacity, int keep_last)
    {
        // A failed ASSERT returns from make alone. made is then still false, so TearDown leaves
        // the half-made queue untouched.
        ASSERT_EQ(frame_queue_init(&fq, &pq, capacity, keep_last), 0);
        made = true;
    }
    // Queues an item with that pts without waiting (the ring has room).
    void push(double pts)
    {
        // The slot is filled in place and counts as queued once ffp_frame_queue_push runs. On a
        // full ring this call would block the test thread for good, as nothing else is consuming.
        Frame *vp = ffp_frame_queue_peek_writable(&fq);
        ASSERT_NE(vp, nullptr);
        vp->pts = pts;
        ffp_frame_queue_push(&fq);
    }

    PacketQueue pq;
    FrameQueue fq;
    bool made = false;
};

TEST_F(FrameQueueTest, CapacityIsClampedAndFramesMadePerSlot)
{
    const struct {
        int requested;
        int capacity;
    } cases[] = {{3, 3}, {9, 9}, {16, 16}, {17, 16}, {1000, 16}, {1, 1}, {0, 1}, {-3, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        // The struct is left uninitialised, so the null frames expected past the capacity must
        // come from frame_queue_init itself.
        FrameQueue f;
        // keep_last is passed as 7 to show that a nonzero value is stored as 1. The capacity is
        // clamped to 1..16: 17 becomes 16 and -3 becomes 1.
        ASSERT_EQ(frame_queue_init(&f, &pq, c.requested, 7), 0);
        EXPECT_EQ(f.max_size, c.capacity);
        EXPECT_EQ(f.keep_last, 1);
        EXPECT_EQ(f.pktq, &pq);
        for (int i = 0; i < FRAME_QUEUE_SIZE; i++)
            EXPECT_EQ(f.queue[i].frame != nullptr, i < c.capacity) << "slot " << i;
        frame_queue_destroy(&f);
    }
}

TEST_F(FrameQueueTest, FullPictureQueueBlocksTheDecoder)
{
    make(VIDEO_PICTURE_QUEUE_SIZE_MIN, 1);
    constexpr int kPictures = 6;
    std::atomic<int> pushed{0};
    // The second callback ends a blocked wait: abort comes before the wake, so that the woken
    // thread finds the abort when it looks again.
    ProbedThread decoder([&] {
        for (int i = 0; i < kPictures; i++) {
            Frame *vp = ffp_frame_queue_peek_writable(&fq);
            if (!vp)
                return;
            vp->pts = i;
            ffp_frame_queue_push(&fq);
            // Counted after the push, so a count of 3 guarantees that three pictures are already
            // in the ring.
            pushed++;
        }
    }, [&] {
        ffp_packet_queue_abort(&pq);
        frame_queue_wake(&fq);
    });

    ASSERT_TRUE(eventually([&] { return pushed == 3; }));
    // The decoder is now waiting for a slot for picture 3, the fourth one. Checking for the block,
    // and not just the count, rules out a decoder that is merely slow.
    ASSERT_TRUE(decoder.wait_blocked());
    EXPECT_EQ(frame_queue_remaining(&fq), 3);

    Frame *vp = frame_queue_wait_readable(&fq);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(vp->pts, 0);
    frame_queue_advance(&fq);  // picture 0 stays as the last shown one
    EXPECT_EQ(frame_queue_remaining(&fq), 2);
    ASSERT_TRUE(decoder.wait_blocked());
    EXPECT_EQ(pushed, 3) << "a kept picture still takes its slot";

    frame_queue_advance(&fq);  // picture 0 goes, picture 1 is kept
    ASSERT_TRUE(eventually([&] { return pushed == 4; }));
    // Pictures 1, 2 and 3 now fill the ring: 1 is kept as last shown, 2 is current and 3 follows
    // it.
    ASSERT_TRUE(decoder.wait_blocked());
    EXPECT_EQ(frame_queue_last_shown(&fq)->pts, 1);
    EXPECT_EQ(frame_queue_current(&fq)->pts, 2);
    EXPECT_EQ(frame_queue_following(&fq)->pts, 3);

    // Each advance frees one slot, which lets the decoder add pictures 4 and 5 while this loop
    // reads.
    for (int expect = 2; expect < kPictures; expect++) {
        vp = frame_queue_wait_readable(&fq);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->pts, expect);
        frame_queue_advance(&fq);
    }
    ASSERT_TRUE(decoder.wait_done());
    EXPECT_EQ(pushed, kPictures);
    EXPECT_EQ(frame_queue_remaining(&fq), 0);
    EXPECT_EQ(fq.size, 1) << "the last picture stays shown";
}

TEST_F(FrameQueueTest, AdvanceKeepsTheLastShownItemOnce)
{
    for (int keep_last : {0, 1}) {
        SCOPED_TRACE(keep_last);
        if (made)
            frame_queue_destroy(&fq);
        make(4, keep_last);
        // This has to follow the destroy above, which frees the overlay of the previous round and
        // would otherwise leave the count at 1.
        g_overlay_unrefs = 0;
        g_overlay_frees = 0;
        push(1);
        push(2);
        push(3);
        Frame *first = frame_queue_current(&fq);
        AVBufferRef *watch = give_picture(first);
        first->bmp = counting_overlay();
        EXPECT_EQ(first->pts, 1);

        frame_queue_advance(&fq);
        // With keep_last the first advance merely marks the item as shown, so size stays 3 while
        // remaining drops to 2. The second advance releases it, leaving item 2 kept and item 3
        // current.
        if (keep_last) {
            EXPECT_EQ(fq.rindex_shown, 1);
            EXPECT_EQ(fq.size, 3);
            EXPECT_EQ(frame_queue_remaining(&fq), 2);
            EXPECT_EQ(frame_queue_last_shown(&fq), first);
            EXPECT_FALSE(released(watch)) << "the kept picture can be shown again";
            EXPECT_EQ(g_overlay_unrefs, 0);
            frame_queue_advance(&fq);
        }
        EXPECT_EQ(fq.size, 2);
        EXPECT_EQ(frame_queue_remaining(&fq), keep_last ? 1 : 2);
        EXPECT_TRUE(released(watch));
        EXPECT_EQ(g_overlay_unrefs, 1);
        EXPECT_EQ(g_overlay_frees, 0) << "the overlay stays with its slot";
        EXPECT_EQ(frame_queue_current(&fq)->pts, keep_last ? 3 : 2);
        // Both modes give 2: with keep_last it is the kept item, without it nothing is kept and
        // the last shown slot is the current one.
        EXPECT_EQ(frame_queue_last_shown(&fq)->pts, 2);
        av_buffer_unref(&watch);
    }
    // Destroying here, not in TearDown, lets the test see that the overlay is freed exactly once,
    // with its slot.
    frame_queue_destroy(&fq);
    made = false;
    EXPECT_EQ(g_overlay_frees, 1);
}

TEST_F(FrameQueueTest, IndicesWrapAroundTheRing)
{
    make(3, 0);
    for (int i = 0; i < 10; i++) {
        push(i);
        Frame *vp = frame_queue_wait_readable(&fq);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->pts, i);
        // Item 3 lands in slot 0 again and item 9 too, so ten items pass the end of the ring three
        // times.
        EXPECT_EQ(vp, &fq.queue[i % 3]);
        frame_queue_advance(&fq);
    }
    EXPECT_EQ(fq.size, 0);
}

TEST_F(FrameQueueTest, AbortedPacketQueueEndsWaitsAtOnce)
{
    enum State { kEmpty, kPartly, kFull };
    for (State state : {kEmpty, kPartly, kFull}) {
        SCOPED_TRACE(state);
        if (made)
            frame_queue_destroy(&fq);
        make(3, 1);
        // The previous round left pq aborted; without a restart the pushes below would get no
        // slot.
        ffp_packet_queue_start(&pq);
        for (int i = 0; i < (state == kEmpty ? 0 : state == kPartly ? 1 : 3); i++)
            push(i);
        ffp_packet_queue_abort(&pq);
        // Null is expected even where a wait was not needed: the empty ring has room to write and
        // the partly filled one has an item to read, yet the abort wins.
        EXPECT_EQ(ffp_frame_queue_peek_writable(&fq), nullptr);
        EXPECT_EQ(frame_queue_wait_readable(&fq), nullptr);
    }
}

TEST_F(FrameQueueTest, AbortReleasesBlockedWaiters)
{
    for (bool writer : {true, false}) {
        SCOPED_TRACE(writer ? "producer on a full ring" : "consumer on an empty ring");
        if (made)
            frame_queue_destroy(&fq);
        make(3, 1);
        ffp_packet_queue_start(&pq);
        if (writer)
            for (int i = 0; i < 3; i++)
                push(i);

        // Preset to a real slot, so that the null checked at the end can come from nothing but the
        // released wait.
        std::atomic<Frame *> got{&fq.queue[0]};
        ProbedThread waiter([&] {
            got = writer ? ffp_frame_queue_peek_writable(&fq) : frame_queue_wait_readable(&fq);
        }, [&] {
            ffp_packet_queue_abort(&pq);
            frame_queue_wake(&fq);
        });
        // The thread must already be asleep before the abort, otherwise this would test the check
        // made on entry, as the previous test does.
        ASSERT_TRUE(waiter.wait_blocked());
        ffp_packet_queue_abort(&pq);
        frame_queue_wake(&fq);
        ASSERT_TRUE(waiter.wait_done());
        waiter.join();
        EXPECT_EQ(got.load(), nullptr);
    }
}

TEST_F(FrameQueueTest, DestroyReleasesFramesSubtitlesAndOverlays)
{
    make(4, 1);
    push(0);
    push(1);
    AVBufferRef *watch0 = give_picture(&fq.queue[0]);
    AVBufferRef *watch1 = give_picture(&fq.queue[1]);
    // Slot 2 was never pushed but gets an overlay too, so destroy has to go through the slots and
    // not just the queued items.
    for (int i = 0; i < 3; i++)
        fq.queue[i].bmp = counting_overlay();
    // A subtitle with one rectangle: left behind it would show as a leak.
    AVSubtitle *sub = &fq.queue[1].sub;
    // The rectangles come from FFmpeg's allocator because avsubtitle_free releases them with
    // av_free.
    sub->rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
    sub->rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
    sub->rects[0]->text = av_strdup("subtitle");
    sub->num_rects = 1;

    frame_queue_destroy(&fq);
    made = false;
    EXPECT_TRUE(released(watch0));
    EXPECT_TRUE(released(watch1));
    EXPECT_EQ(g_overlay_frees, 3);
    EXPECT_EQ(g_overlay_unrefs, 3);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fq.queue[i].frame, nullptr);
        EXPECT_EQ(fq.queue[i].bmp, nullptr);
    }
    av_buffer_unref(&watch0);
    av_buffer_unref(&watch1);
}

// A decoder and a refresh thread through a small keep-last ring, with a
// statistics reader asking for the remaining count: every item arrives once
// and in order.
TEST_F(FrameQueueTest, ProducerAndConsumerStayInStep)
{
    constexpr int kItems = 5000;
    make(3, 1);
    std::thread producer([&] {
        for (int i = 0; i < kItems; i++) {
            Frame *vp = ffp_frame_queue_peek_writable(&fq);
            if (!vp)
                return;
            vp->pts = i;
            // The serial changes every 100 items, so item 250 carries serial 2; a slot read with a
            // stale serial or pts shows up as out of order.
            vp->serial = i / 100;
            ffp_frame_queue_push(&fq);
        }
    });
    std::atomic<bool> consuming{true};
    std::thread stats([&] {
        while (consuming) {
            int remaining = frame_queue_remaining(&fq);
            EXPECT_GE(remaining, 0);
            EXPECT_LE(remaining, 3);
            std::this_thread::yield();
        }
    });

    int expect = 0;
    // A mismatch is noted and the loop goes on, because stopping to read would leave the producer
    // blocked on a full ring.
    bool in_order = true;
    while (expect < kItems) {
        Frame *vp = frame_queue_wait_readable(&fq);
        ASSERT_NE(vp, nullptr);
        if (vp->pts != expect || vp->serial != expect / 100)
            in_order = false;
        expect++;
        frame_queue_advance(&fq);
    }
    // The stats loop ends on this flag, so it must be cleared before stats.join. The producer has
    // pushed its last item by now and can be joined.
    consuming = false;
    producer.join();
    stats.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(frame_queue_remaining(&fq), 0);

    // The consumer's side of stream close: abort, wake, nothing more comes.
    ffp_packet_queue_abort(&pq);
    frame_queue_wake(&fq);
    EXPECT_EQ(frame_queue_wait_readable(&fq), nullptr);
}

}  // namespace
