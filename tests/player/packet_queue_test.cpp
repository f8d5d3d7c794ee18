// Packet queues: the aborted start, serials raised by the flush packet only,
// byte and duration accounting and its 32-bit guard, flushing, node
// recycling, blocking gets, the decoders' buffering get, and a concurrent
// producer, consumer and flusher.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "player/ff_clock.h"
#include "player/ff_ffplay.h"
#include "player/ff_packet_queue.h"
#include "queue_test_util.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

using morvu::test::ProbedThread;
using morvu::test::eventually;

namespace {

// The queue's byte count charges every packet for its list node as well as its payload, so the
// expected sizes below are payload plus kNode.
constexpr int kNode = static_cast<int>(sizeof(MyAVPacketList));

// A packet with a payload buffer of its own; the test keeps a second
// reference to the buffer so that it can see when the queue releases it.
struct Payload {
    AVPacket pkt;
    AVBufferRef *watch = nullptr;

    // After the constructor the buffer has two references, the packet's and the watch's. A put
    // takes over the packet's reference, whether it accepts or refuses the packet.
    explicit Payload(int size, int64_t duration = 0)
    {
        EXPECT_EQ(av_new_packet(&pkt, size), 0);
        memset(pkt.data, 0x5a, size);
        pkt.duration = duration;
        watch = av_buffer_ref(pkt.buf);
    }
    // Drops the watch reference alone. The packet's own reference is not released here, so a
    // Payload that is never put would leak its buffer.
    ~Payload() { av_buffer_unref(&watch); }
    // Whether everybody but the test let go of the buffer.
    bool released() const { return av_buffer_get_ref_count(watch) == 1; }
};

class PacketQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ffp_global_init(); }
    void SetUp() override { ASSERT_EQ(ffp_packet_queue_init(&q), 0); }
    void TearDown() override { ffp_packet_queue_destroy(&q); }

    // Takes every packet without blocking: their serials, releasing them.
    std::vector<int> drain()
    {
        // A flush packet is recorded as its negated serial, so {-1, 1, 1} reads as the flush
        // packet of serial 1 followed by two other packets of serial 1.
        std::vector<int> serials;
        AVPacket pkt;
        int serial = -1;
        // The loop ends on 0, an empty queue, and also on -1, an aborted one.
        while (ffp_packet_queue_get(&q, &pkt, 0, &serial) == 1) {
            // The flush test has to come before the unref, because av_packet_unref resets the
            // packet's data pointer, by which a flush packet is recognised.
            serials.push_back(ffp_is_flush_packet(&pkt) ? -serial : serial);
            av_packet_unref(&pkt);
        }
        return serials;
    }

    PacketQueue q;
};

TEST_F(PacketQueueTest, NewQueueIsAbortedUntilStarted)
{
    Payload p(100);
    EXPECT_EQ(ffp_packet_queue_put(&q, &p.pkt), -1);
    EXPECT_TRUE(p.released()) << "a refused packet is released by the put";
    EXPECT_EQ(packet_queue_put_empty(&q, 0), -1);
    AVPacket out;
    EXPECT_EQ(ffp_packet_queue_get(&q, &out, 0, nullptr), -1);
    EXPECT_EQ(ffp_packet_queue_get(&q, &out, 1, nullptr), -1) << "an aborted queue never blocks";
    EXPECT_EQ(q.nb_packets, 0);

    // Starting clears the abort state and queues a flush packet, which raises the serial from 0 to
    // 1. That packet has no payload, so it counts as one bare node and the minimum duration.
    ffp_packet_queue_start(&q);
    EXPECT_EQ(q.nb_packets, 1);
    EXPECT_EQ(q.serial, 1);
    EXPECT_EQ(q.size, kNode);
    EXPECT_EQ(q.duration, MIN_PKT_DURATION);
    int serial = -1;
    ASSERT_EQ(ffp_packet_queue_get(&q, &out, 0, &serial), 1);
    EXPECT_TRUE(ffp_is_flush_packet(&out));
    EXPECT_EQ(serial, 1);
}

TEST_F(PacketQueueTest, SerialRisesOnlyWithTheFlushPacket)
{
    ffp_packet_queue_start(&q);  // serial 1
    Payload a(10), b(10), c(10);
    ASSERT_EQ(ffp_packet_queue_put(&q, &a.pkt), 0);
    ASSERT_EQ(packet_queue_put_empty(&q, 3), 0);
    // The start's flush packet comes out first, then the payload packet and the empty one, both
    // carrying the serial that was current when they were put.
    EXPECT_EQ(drain(), (std::vector<int>{-1, 1, 1}));

    // Flushing and restarting the abort flag keep the serial.
    ASSERT_EQ(ffp_packet_queue_put(&q, &b.pkt), 0);
    ffp_packet_queue_flush(&q);
    EXPECT_TRUE(b.released());
    ffp_packet_queue_abort(&q);
    EXPECT_EQ(q.serial, 1);
    // The serial must rise with an accepted flush packet, not with an attempted one; otherwise it
    // would move on with no marker in the queue to tell the decoder.
    ASSERT_EQ(ffp_packet_queue_put(&q, &flush_pkt), -1) << "refused while aborted";
    EXPECT_EQ(q.serial, 1);

    ffp_packet_queue_start(&q);  // serial 2
    ASSERT_EQ(ffp_packet_queue_put(&q, &c.pkt), 0);
    ASSERT_EQ(ffp_packet_queue_put(&q, &flush_pkt), 0);  // serial 3
    ASSERT_EQ(packet_queue_put_empty(&q, 0), 0);
    EXPECT_EQ(q.serial, 3);
    // A flush packet carries the new serial, not the one it ends: 2 and its packet, then 3 and its
    // packet.
    EXPECT_EQ(drain(), (std::vector<int>{-2, 2, -3, 3}));
}

TEST_F(PacketQueueTest, EmptyAndFlushPacketsAreTold)
{
    ffp_packet_queue_start(&q);
    AVPacket pkt;
    // Taking the start's flush packet leaves the queue at zero bytes, so that the size checked
    // next belongs to the empty packet alone.
    ASSERT_EQ(ffp_packet_queue_get(&q, &pkt, 0, nullptr), 1);
    EXPECT_TRUE(ffp_is_flush_packet(&pkt));

    ASSERT_EQ(packet_queue_put_empty(&q, 7), 0);
    EXPECT_EQ(q.size, kNode);
    ASSERT_EQ(ffp_packet_queue_get(&q, &pkt, 0, nullptr), 1);
    EXPECT_FALSE(ffp_is_flush_packet(&pkt));
    EXPECT_EQ(pkt.data, nullptr);
    EXPECT_EQ(pkt.size, 0);
    EXPECT_EQ(pkt.stream_index, 7);

    EXPECT_FALSE(ffp_is_flush_packet(nullptr));
    // The copy lives at another address but has the same data pointer. Gets hand packets out by
    // value, so comparing packet addresses would not work.
    AVPacket copy = flush_pkt;
    EXPECT_TRUE(ffp_is_flush_packet(&copy)) << "told by its data pointer";
}

TEST_F(PacketQueueTest, CountsBytesAndDurationBothWays)
{
    // The field counted is what the queue should add for the given duration: the duration itself,
    // or 15 when it is smaller.
    struct Case {
        int size;
        int64_t duration;
        int64_t counted;
    };
    // The rows sit on both sides of the minimum: 14 counts as 15, 15 as 15 and 16 as 16, while
    // zero and negative durations are raised to 15. Together they add up to 90116.
    const Case cases[] = {
        {100, 0, 15}, {1, -40, 15}, {0, 14, 15}, {250, 15, 15}, {7, 16, 16}, {4096, 40, 40},
        {3, INT64_C(90000), 90000},
    };

    ffp_packet_queue_start(&q);
    AVPacket pkt;
    ASSERT_EQ(ffp_packet_queue_get(&q, &pkt, 0, nullptr), 1);

    // The payloads stay alive until the queue has been emptied, so that their watch references can
    // still be checked at the end.
    std::vector<Payload *> payloads;
    int64_t bytes = 0, duration = 0;
    for (const Case &c : cases) {
        auto *p = new Payload(c.size, c.duration);
        payloads.push_back(p);
        ASSERT_EQ(ffp_packet_queue_put(&q, &p->pkt), 0);
        bytes += c.size + kNode;
        duration += c.counted;
        EXPECT_EQ(q.size, bytes) << "size " << c.size;
        EXPECT_EQ(q.duration, duration) << "duration " << c.duration;
    }
    EXPECT_EQ(q.nb_packets, static_cast<int>(std::size(cases)));

    // Packets come out in the order they went in, so the same table predicts each step down. The
    // get must subtract the raised duration, as the put added it; subtracting the raw -40 of the
    // second row would leave the total wrong.
    for (const Case &c : cases) {
        ASSERT_EQ(ffp_packet_queue_get(&q, &pkt, 0, nullptr), 1);
        EXPECT_EQ(pkt.size, c.size);
        bytes -= c.size + kNode;
        duration -= c.counted;
        EXPECT_EQ(q.size, bytes);
        EXPECT_EQ(q.duration, duration);
        // A get hands the packet's reference to the caller, who has to release it. Without this
        // unref the released() check below would fail.
        av_packet_unref(&pkt);
    }
    EXPECT_EQ(q.nb_packets, 0);
    EXPECT_EQ(q.size, 0);
    EXPECT_EQ(q.duration, 0);
    // Both ends of the list must be cleared when the last node leaves, not just the head.
    EXPECT_EQ(q.first_pkt, nullptr);
    EXPECT_EQ(q.last_pkt, nullptr);
    for (Payload *p : payloads) {
        EXPECT_TRUE(p->released());
        delete p;
    }
}

// Payload-free packet records that claim large sizes or durations: the
// queue refuses what would overflow its counters and keeps them exact.
TEST_F(PacketQueueTest, RefusesWhatTheCountersCannotHold)
{
    // The fake packets all point at this one byte and have no reference-counted buffer. Their
    // claimed sizes are used for accounting alone, so no gigabytes are allocated and releasing
    // them frees nothing.
    static uint8_t byte;
    auto fake = [](int size, int64_t duration) {
        AVPacket pkt;
        // av_init_packet does not touch data and size, so both are set by hand afterwards.
        av_init_packet(&pkt);
        pkt.data = &byte;
        pkt.size = size;
        pkt.duration = duration;
        return pkt;
    };
    ffp_packet_queue_start(&q);
    // The start's flush packet is still queued, so base equals kNode.
    const int base = q.size;

    AVPacket whole = fake(INT_MAX, 0);
    EXPECT_EQ(ffp_packet_queue_put(&q, &whole), -1) << "payload plus node exceeds 32 bits";
    // With base at kNode the payload is INT_MAX - 5 * kNode. Its own node and the flush packet's
    // bring the total to INT_MAX - 3 * kNode, which leaves room for exactly three bare nodes.
    AVPacket big = fake(INT_MAX - base - 4 * kNode, 0);
    ASSERT_EQ(ffp_packet_queue_put(&q, &big), 0);
    const int full = q.size;
    EXPECT_EQ(full, INT_MAX - 3 * kNode);

    AVPacket fits = fake(kNode, 0);  // brings the count to INT_MAX - kNode
    EXPECT_EQ(ffp_packet_queue_put(&q, &fits), 0);
    // Room for one bare node is left, and this packet needs a node plus one byte, so it misses by
    // a single byte.
    AVPacket one_more = fake(1, 0);
    EXPECT_EQ(ffp_packet_queue_put(&q, &one_more), -1);
    EXPECT_EQ(ffp_packet_queue_put(&q, &flush_pkt), 0) << "exactly INT_MAX still fits";
    EXPECT_EQ(q.size, INT_MAX);
    // Even a packet without payload costs a node, and the counter has no room left.
    AVPacket empty = fake(0, 0);
    EXPECT_EQ(ffp_packet_queue_put(&q, &empty), -1);
    // The four are the start's flush packet, big, fits and the second flush packet. The refused
    // puts left no trace in the count, and the two accepted flush packets account for serial 2.
    EXPECT_EQ(q.nb_packets, 4);
    EXPECT_EQ(q.serial, 2);
    AVPacket negative = fake(-1, 0);
    EXPECT_EQ(ffp_packet_queue_put(&q, &negative), -1);

    ffp_packet_queue_flush(&q);
    EXPECT_EQ(q.size, 0);

    // The duration counter has a limit of its own, tested here with one-byte packets so that the
    // size limit plays no part.
    AVPacket longest = fake(1, INT64_MAX - 10);
    ASSERT_EQ(ffp_packet_queue_put(&q, &longest), 0);
    // INT64_MAX - 10 plus the minimum of 15 would pass the limit by 5. The raw duration of 0 would
    // have fitted, so the check has to use the raised value.
    AVPacket longer = fake(1, 0);  // counts 15
    EXPECT_EQ(ffp_packet_queue_put(&q, &longer), -1) << "duration would pass INT64_MAX";
    EXPECT_EQ(q.nb_packets, 1);
    EXPECT_EQ(q.duration, INT64_MAX - 10);
}

TEST_F(PacketQueueTest, FlushReleasesRecyclesAndKeepsState)
{
    ffp_packet_queue_start(&q);
    std::vector<Payload *> payloads;
    for (int i = 0; i < 5; i++) {
        payloads.push_back(new Payload(64, 40));
        ASSERT_EQ(ffp_packet_queue_put(&q, &payloads.back()->pkt), 0);
    }
    // Six nodes are in use at this point: the start's flush packet and the five payloads.
    const int allocated = q.alloc_count;
    ffp_packet_queue_flush(&q);
    EXPECT_EQ(q.nb_packets, 0);
    EXPECT_EQ(q.size, 0);
    EXPECT_EQ(q.duration, 0);
    // A flush empties the queue without marking a new serial and without aborting. A caller who
    // wants decoders to notice a break has to put the flush packet as well.
    EXPECT_EQ(q.serial, 1);
    EXPECT_EQ(q.abort_request, 0);
    for (Payload *p : payloads) {
        EXPECT_TRUE(p->released());
        delete p;
    }

    // The six nodes come back from the recycle list.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(packet_queue_put_empty(&q, 0), 0);
    EXPECT_EQ(q.alloc_count, allocated);
    // Six positive ones: the empty packets carry the unchanged serial, and the start's flush
    // packet is gone.
    EXPECT_EQ(drain(), std::vector<int>(6, 1));
}

TEST_F(PacketQueueTest, SteadyStreamAllocatesNoNodes)
{
    ffp_packet_queue_start(&q);
    drain();
    // The warm-up fills the recycle list. At most four packets are queued at a time, so four nodes
    // are enough for everything that follows.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(packet_queue_put_empty(&q, 0), 0);
        drain();
    }
    const int allocated = q.alloc_count;
    EXPECT_LE(allocated, 4);
    // The warm-up has reused nodes already, so the later check counts from here: 1000 rounds of 4
    // puts add exactly 4000.
    const int reused = q.recycle_count;
    for (int round = 0; round < 1000; round++) {
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(packet_queue_put_empty(&q, 0), 0);
        drain();
    }
    EXPECT_EQ(q.alloc_count, allocated);
    EXPECT_EQ(q.recycle_count, reused + 4000);
}

TEST_F(PacketQueueTest, BlockingGetWaitsForAPutOrAnAbort)
{
    ffp_packet_queue_start(&q);
    drain();
    AVPacket empty_get;
    // An empty but running queue answers 0 to a get that does not block, which sets it apart from
    // the -1 of an aborted queue.
    EXPECT_EQ(ffp_packet_queue_get(&q, &empty_get, 0, nullptr), 0);

    // Woken by a put.
    {
        // The get returns -1, 0 or 1, so 99 means that it has not returned yet. It is atomic
        // because the test reads it while the getter is still running.
        std::atomic<int> ret{99};
        int serial = -1;
        AVPacket got;
        // The second callable aborts the queue, which ends a blocking get when no packet arrives.
        ProbedThread getter([&] { ret = ffp_packet_queue_get(&q, &got, 1, &serial); },
                            [&] { ffp_packet_queue_abort(&q); });
        // The put must not happen before the getter waits, or the get would find a packet at once
        // and the wake-up would go untested.
        ASSERT_TRUE(getter.wait_blocked());
        EXPECT_EQ(ret.load(), 99);
        ASSERT_EQ(packet_queue_put_empty(&q, 5), 0);
        ASSERT_TRUE(getter.wait_done());
        // The packet and the serial are plain variables written by the other thread, so they may
        // be read only after the join.
        getter.join();
        EXPECT_EQ(ret.load(), 1);
        EXPECT_EQ(got.stream_index, 5);
        EXPECT_EQ(serial, 1);
    }

    // Released by an abort.
    {
        std::atomic<int> ret{99};
        AVPacket got;
        ProbedThread getter([&] { ret = ffp_packet_queue_get(&q, &got, 1, nullptr); },
                            [&] { ffp_packet_queue_abort(&q); });
        ASSERT_TRUE(getter.wait_blocked());
        // Here nothing is queued, so the wake-up has to come from the abort itself, and the getter
        // must return -1 instead of waiting again.
        ffp_packet_queue_abort(&q);
        ASSERT_TRUE(getter.wait_done());
        getter.join();
        EXPECT_EQ(ret.load(), -1);
    }
}

// The decoders' get, against a stream whose queues the test controls.
class BufferingGetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ffp_global_init(); }
    void SetUp() override
    {
        ffp = ffp_create();
        ASSERT_NE(ffp, nullptr);
        is = static_cast<StreamState *>(av_mallocz(sizeof(StreamState)));
        ASSERT_NE(is, nullptr);
        is->play_mutex = SDL_CreateMutex();
        ASSERT_EQ(ffp_packet_queue_init(&is->audioq), 0);
        ASSERT_EQ(ffp_packet_queue_init(&is->videoq), 0);
        // Both queues begin at serial 1 with a flush packet at the head. Tests that need an empty
        // queue have to flush it first.
        ffp_packet_queue_start(&is->audioq);
        ffp_packet_queue_start(&is->videoq);
        // Each clock is given the address of a serial: the audio and video clocks that of their
        // queue, the external clock its own.
        clock_init(&is->audclk, &is->audioq.serial);
        clock_init(&is->vidclk, &is->videoq.serial);
        clock_init(&is->extclk, &is->extclk.serial);
        ffp->is = is;
        ffp->packet_buffering = 1;
        ffp->play_flag = 0;
        message_queue_start(&ffp->msg_queue);
        messages();  // what starting the queue posts
    }
    void TearDown() override
    {
        // The stream is detached first, so that ffp_destroy finds none; the fixture built it by
        // hand and releases it by hand.
        ffp->is = nullptr;
        ffp_packet_queue_destroy(&is->audioq);
        ffp_packet_queue_destroy(&is->videoq);
        SDL_DestroyMutexP(&is->play_mutex);
        // The queues and the mutex live inside this block, so they have to be destroyed before it
        // is freed.
        av_free(is);
        ffp_destroy(ffp);
    }

    // The kinds of the messages posted so far.
    std::vector<int> messages()
    {
        std::vector<int> kinds;
        Message m;
        // Reading removes the messages, so a call also serves to clear the queue before a step,
        // and a caller who polls has to collect the results.
        while (message_queue_get(&ffp->msg_queue, &m, 0) == 1) {
            kinds.push_back(m.what);
            message_release_payload(&m);
        }
        return kinds;
    }

    FFPlayer *ffp = nullptr;
    StreamState *is = nullptr;
};

TEST_F(BufferingGetTest, OnlyTheIndicatorQueueTurnsBufferingOn)
{
    struct Case {
        bool audio_is_indicator;
        bool get_from_audio;
        int finished;
        bool buffering;
    };
    // The finished value 5 in the last row is nonzero, which keeps buffering off, yet differs from
    // serial 1. A value of 1 would make the get skip the test's packet and wait on.
    const Case cases[] = {
        {true, true, 0, true},    // the indicator runs dry
        {true, false, 0, false},  // another queue runs dry
        {false, true, 0, false},
        {false, false, 0, true},  // video is the indicator without audio
        {true, true, 5, false},   // the decoder has drained already
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "audio indicator " << c.audio_is_indicator << ", from "
                                        << (c.get_from_audio ? "audio" : "video") << ", finished "
                                        << c.finished);
        // The previous row may have left buffering on, and the get does not turn it off again.
        is->buffering_on = 0;
        is->audioq.is_buffer_indicator = c.audio_is_indicator;
        is->videoq.is_buffer_indicator = !c.audio_is_indicator;
        PacketQueue *q = c.get_from_audio ? &is->audioq : &is->videoq;
        // Removes the start's flush packet in the first round on a queue, so that the decoder
        // finds it empty. The serial stays 1.
        ffp_packet_queue_flush(q);
        messages();

        int finished = c.finished;
        int serial = -1;
        AVPacket got;
        std::atomic<int> ret{99};
        ProbedThread decoder(
            [&] { ret = ffp_packet_queue_get_or_buffering(ffp, q, &got, &serial, &finished); },
            [&] { ffp_packet_queue_abort(q); });
        std::vector<int> kinds;
        if (c.buffering) {
            // The message is awaited before the packet is put, because buffering has to start
            // while the queue is dry. The kinds are gathered over several polls, as each poll
            // empties the message queue.
            ASSERT_TRUE(eventually([&] {
                for (int kind : messages())
                    kinds.push_back(kind);
                return !kinds.empty();
            }));
        }
        ASSERT_TRUE(decoder.wait_blocked()) << "an empty queue blocks the decoder";

        Payload p(32);
        ASSERT_EQ(ffp_packet_queue_put(q, &p.pkt), 0);
        ASSERT_TRUE(decoder.wait_done());
        decoder.join();
        // A second collection after the join catches late or repeated messages, so the comparison
        // below demands exactly one start message, or none.
        for (int kind : messages())
            kinds.push_back(kind);
        if (c.buffering)
            EXPECT_EQ(kinds, std::vector<int>{FFP_MSG_BUFFERING_START});
        else
            EXPECT_TRUE(kinds.empty());
        // Delivering the packet does not end buffering: the flag is still set after the get has
        // returned.
        EXPECT_EQ(is->buffering_on, c.buffering ? 1 : 0);
        EXPECT_EQ(ret.load(), 1);
        EXPECT_EQ(got.size, 32);
        EXPECT_EQ(serial, 1);
        av_packet_unref(&got);
    }
}

TEST_F(BufferingGetTest, PacketsOfAFinishedSerialAreSkipped)
{
    PacketQueue *q = &is->videoq;  // serial 1, its flush packet queued
    Payload a(10), b(20), c(30);
    ASSERT_EQ(ffp_packet_queue_put(q, &a.pkt), 0);
    ASSERT_EQ(ffp_packet_queue_put(q, &b.pkt), 0);
    ASSERT_EQ(ffp_packet_queue_put(q, &flush_pkt), 0);  // serial 2
    ASSERT_EQ(ffp_packet_queue_put(q, &c.pkt), 0);

    // Serial 1 is marked as finished, so the get drops the start's flush packet, a and b, and
    // returns the flush packet of serial 2 as its first result.
    int finished = 1;
    int serial = -1;
    AVPacket got;
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(ffp, q, &got, &serial, &finished), 1);
    EXPECT_TRUE(ffp_is_flush_packet(&got));
    EXPECT_EQ(serial, 2);
    // The skipped packets never reach the caller, so the get has to release them itself.
    EXPECT_TRUE(a.released());
    EXPECT_TRUE(b.released());
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(ffp, q, &got, &serial, &finished), 1);
    EXPECT_EQ(got.size, 30);
    av_packet_unref(&got);

    // Without packet buffering it is a plain blocking get: nothing skipped.
    ffp->packet_buffering = 0;
    ASSERT_EQ(packet_queue_put_empty(q, 0), 0);
    // The queued packet has serial 2 as well, so with packet buffering on it would be skipped.
    finished = 2;
    ASSERT_EQ(ffp_packet_queue_get_or_buffering(ffp, q, &got, &serial, &finished), 1);
    EXPECT_EQ(serial, 2);
    EXPECT_EQ(messages(), std::vector<int>{}) << "no buffering without packet buffering";
}

TEST_F(BufferingGetTest, AbortEndsTheGet)
{
    for (int buffering : {0, 1}) {
        SCOPED_TRACE(buffering);
        ffp->packet_buffering = buffering;
        // The start clears the abort left by the round before, but it also queues a flush packet.
        // The flush has to follow it, or the get would return that packet instead of blocking.
        ffp_packet_queue_start(&is->videoq);
        ffp_packet_queue_flush(&is->videoq);
        int finished = 0, serial = 0;
        AVPacket got;
        std::atomic<int> ret{99};
        ProbedThread decoder([&] {
            ret = ffp_packet_queue_get_or_buffering(ffp, &is->videoq, &got, &serial, &finished);
        }, [&] { ffp_packet_queue_abort(&is->videoq); });
        ASSERT_TRUE(decoder.wait_blocked());
        ffp_packet_queue_abort(&is->videoq);
        ASSERT_TRUE(decoder.wait_done());
        decoder.join();
        EXPECT_EQ(ret.load(), -1);
    }
}

// A read thread, a decoder and a seeking thread on one queue: the decoder
// sees every packet it gets in order, with serials that never fall, and
// every payload is released exactly once.
TEST_F(PacketQueueTest, ProducerConsumerAndFlusherStayConsistent)
{
    constexpr int kPackets = 20000;
    // The stream index that marks the last packet. The producer's packets keep index 0 from
    // av_new_packet, so they cannot be mistaken for it.
    constexpr int kEnd = 99;
    ffp_packet_queue_start(&q);

    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (int i = 0; i < kPackets; i++) {
            AVPacket pkt;
            if (av_new_packet(&pkt, sizeof(int)) < 0)
                break;
            // The payload is the sequence number itself, which lets the decoder check the order
            // from the contents.
            memcpy(pkt.data, &i, sizeof(int));
            // Durations run from 0 to 49, on both sides of the minimum, so the total returns to 0
            // only if puts, gets and flushes all count the raised value.
            pkt.duration = i % 50;
            EXPECT_EQ(ffp_packet_queue_put(&q, &pkt), 0);
            // True for 999, 1999 and so on up to 19999, which makes 20 flush packets.
            if (i % 1000 == 999) {
                EXPECT_EQ(ffp_packet_queue_put(&q, &flush_pkt), 0);
            }
        }
        producing = false;
    });
    std::thread seeker([&] {
        while (producing) {
            // Flushes hit at arbitrary moments and drop whatever is queued, flush packets
            // included. The decoder therefore sees gaps, and the checks ask for rising numbers,
            // not for a complete run.
            ffp_packet_queue_flush(&q);
            std::this_thread::yield();
        }
    });

    // These belong to the decoder thread while it runs; the test reads them after its join.
    int last_seq = -1, last_serial = 0, got_packets = 0;
    bool ordered = true;
    std::thread decoder([&] {
        for (;;) {
            AVPacket pkt;
            int serial = 0;
            if (ffp_packet_queue_get(&q, &pkt, 1, &serial) != 1)
                return;
            // Equal serials are normal within one stretch, and jumps are possible where a flush
            // dropped a marker. Only a step back is an error.
            if (serial < last_serial)
                ordered = false;
            last_serial = serial;
            if (pkt.stream_index == kEnd)
                return;
            if (!ffp_is_flush_packet(&pkt)) {
                int seq;
                memcpy(&seq, pkt.data, sizeof(int));
                if (seq <= last_seq)
                    ordered = false;
                last_seq = seq;
                got_packets++;
            }
            av_packet_unref(&pkt);
        }
    });

    producer.join();
    seeker.join();
    // The end packet is put after the seeker has stopped, because a flush could otherwise drop it
    // and leave the decoder blocked for good.
    ASSERT_EQ(packet_queue_put_empty(&q, kEnd), 0);
    decoder.join();

    EXPECT_TRUE(ordered);
    EXPECT_GT(got_packets, 0);
    // The start gives 1 and the 20 flush packets the rest, so 21. Those dropped by the seeker
    // count too, since the serial rises at the put.
    EXPECT_EQ(q.serial, 1 + kPackets / 1000);
    EXPECT_EQ(last_serial, q.serial);
    EXPECT_EQ(q.nb_packets, 0);
    EXPECT_EQ(q.size, 0);
    EXPECT_EQ(q.duration, 0);
}

}  // namespace
