// The player's message queue: abort and start, FIFO order, removal by kind,
// payload ownership, node recycling and concurrent use.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "player/ff_ffmsg.h"
#include "player/ff_ffmsg_queue.h"
#include "player/ff_ffplay.h"

// This test links with --wrap=malloc: a thread that sets t_count_mallocs
// has every malloc made on it (by the queue or anyone else) counted.
namespace {
thread_local bool t_count_mallocs = false;
thread_local long t_mallocs = 0;
}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__wrap_malloc(size_t size)
{
    if (t_count_mallocs)
        ++t_mallocs;
    return __real_malloc(size);
}
}

namespace {

class MallocCounter {
public:
    MallocCounter() { t_mallocs = 0, t_count_mallocs = true; }
    ~MallocCounter() { t_count_mallocs = false; }
    long count() const { return t_mallocs; }
};

// A queue initialised and destroyed around each test.
class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(message_queue_init(&q), 0); }
    void TearDown() override { message_queue_destroy(&q); }

    // Takes every message without blocking; the kinds in order.
    std::vector<int> drain()
    {
        std::vector<int> kinds;
        Message m;
        while (message_queue_get(&q, &m, 0) == 1) {
            kinds.push_back(m.what);
            message_release_payload(&m);
        }
        return kinds;
    }

    MessageQueue q;
};

// Payloads that count their releases.
struct Tracked {
    std::atomic<int> releases{0};
};
void release_tracked(void *p)
{
    static_cast<Tracked *>(p)->releases++;
}

Message tracked_message(int what, Tracked *t)
{
    Message m;
    memset(&m, 0, sizeof(m));
    m.what = what;
    m.payload = t;
    m.release = release_tracked;
    return m;
}

TEST_F(MessageQueueTest, StartsAbortedAndStartPostsAFlush)
{
    Message m;
    memset(&m, 0, sizeof(m));
    EXPECT_EQ(q.abort_request, 1);
    EXPECT_EQ(message_queue_put_ints(&q, FFP_MSG_PREPARED, 1, 2), -1);
    char text[] = "refused";
    EXPECT_EQ(message_queue_put_payload(&q, FFP_MSG_SUBTITLE_TEXT, 0, 0, text, sizeof(text)), -1);
    EXPECT_EQ(message_queue_get(&q, &m, 0), -1);
    EXPECT_EQ(message_queue_get(&q, &m, 1), -1);  // aborted: does not block
    EXPECT_EQ(q.nb_messages, 0);

    message_queue_start(&q);
    EXPECT_EQ(message_queue_put_ints(&q, FFP_MSG_PREPARED, 1, 2), 0);
    ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
    EXPECT_EQ(m.what, FFP_MSG_FLUSH);
    EXPECT_EQ(m.arg1, 0);
    EXPECT_EQ(m.arg2, 0);
    EXPECT_EQ(m.payload, nullptr);
    ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
    EXPECT_EQ(m.what, FFP_MSG_PREPARED);
    EXPECT_EQ(m.arg1, 1);
    EXPECT_EQ(m.arg2, 2);
    EXPECT_EQ(message_queue_get(&q, &m, 0), 0);
    EXPECT_EQ(q.nb_messages, 0);
    EXPECT_EQ(q.first_msg, nullptr);
    EXPECT_EQ(q.last_msg, nullptr);
}

TEST_F(MessageQueueTest, AbortKeepsQueuedMessagesUntilTheNextStart)
{
    message_queue_start(&q);
    drain();
    message_queue_put_ints(&q, FFP_MSG_VIDEO_SIZE_CHANGED, 640, 360);
    message_queue_put_ints(&q, FFP_MSG_SAR_CHANGED, 1, 1);
    message_queue_abort(&q);

    Message m;
    EXPECT_EQ(message_queue_get(&q, &m, 0), -1);
    message_queue_remove(&q, FFP_MSG_SAR_CHANGED);  // aborted: nothing removed
    EXPECT_EQ(q.nb_messages, 2);

    // A new start delivers them ahead of its own flush.
    message_queue_start(&q);
    EXPECT_EQ(drain(),
              (std::vector<int>{FFP_MSG_VIDEO_SIZE_CHANGED, FFP_MSG_SAR_CHANGED, FFP_MSG_FLUSH}));

    // A flush drops everything; posting goes on afterwards.
    message_queue_put_ints(&q, FFP_MSG_COMPLETED, 0, 0);
    message_queue_put_ints(&q, FFP_MSG_ERROR, -5, 0);
    message_queue_flush(&q);
    EXPECT_EQ(q.nb_messages, 0);
    EXPECT_EQ(drain(), std::vector<int>{});
    message_queue_put_ints(&q, FFP_MSG_ERROR, -5, 0);
    EXPECT_EQ(drain(), std::vector<int>{FFP_MSG_ERROR});
}

TEST_F(MessageQueueTest, RemoveDropsOneKindWhereverItIsQueued)
{
    // Each letter is a kind; every case removes the kinds in `removed`,
    // then posts 'Z', which must land after the last message kept.
    struct Case {
        const char *queued;
        const char *removed;
        const char *left;
    };
    const Case cases[] = {
        {"ABC", "A", "BCZ"},        // head
        {"ABC", "B", "ACZ"},        // middle
        {"ABC", "C", "ABZ"},        // tail
        {"ABACA", "A", "BCZ"},      // head, middle and tail at once
        {"AAAA", "A", "Z"},         // everything
        {"ABC", "D", "ABCZ"},       // a kind that is not queued
        {"", "A", "Z"},             // an empty queue
        {"CBBC", "B", "CCZ"},
        // Start and pause requests, however often called, then a start.
        {"SPSPSSP", "SP", "Z"},
    };
    for (const Case &k : cases) {
        message_queue_flush(&q);
        message_queue_start(&q);
        drain();
        int seq = 0;
        for (const char *c = k.queued; *c; ++c)
            message_queue_put_ints(&q, *c, seq++, 0);
        for (const char *c = k.removed; *c; ++c)
            message_queue_remove(&q, *c);
        EXPECT_EQ(q.nb_messages, static_cast<int>(strlen(k.left)) - 1) << k.queued;
        message_queue_put_ints(&q, 'Z', seq++, 0);

        std::string left;
        int last_seq = -1;
        Message m;
        while (message_queue_get(&q, &m, 0) == 1) {
            left.push_back(static_cast<char>(m.what));
            EXPECT_GT(m.arg1, last_seq) << k.queued;  // order kept
            last_seq = m.arg1;
        }
        EXPECT_EQ(left, k.left) << k.queued << " minus " << k.removed;
    }

    // The request case of the player: stray starts and pauses are removed,
    // and exactly one start request is left queued.
    message_queue_flush(&q);
    for (int i = 0; i < 5; ++i) {
        message_queue_put_ints(&q, FFP_REQ_START, 0, 0);
        message_queue_put_ints(&q, FFP_REQ_PAUSE, 0, 0);
    }
    message_queue_put_ints(&q, FFP_MSG_BUFFERING_START, 0, 0);
    message_queue_remove(&q, FFP_REQ_START);
    message_queue_remove(&q, FFP_REQ_PAUSE);
    message_queue_put_ints(&q, FFP_REQ_START, 0, 0);
    EXPECT_EQ(drain(), (std::vector<int>{FFP_MSG_BUFFERING_START, FFP_REQ_START}));
}

TEST_F(MessageQueueTest, BlockingGetIsReleasedByAPostOrByAbort)
{
    message_queue_start(&q);
    drain();

    struct Outcome {
        int rc = -2;
        int what = -1;
    };
    auto blocking_get = [this](Outcome *out, std::atomic<bool> *entered) {
        return std::thread([this, out, entered] {
            *entered = true;
            Message m;
            memset(&m, 0, sizeof(m));
            out->rc = message_queue_get(&q, &m, 1);
            out->what = m.what;
        });
    };

    Outcome posted;
    std::atomic<bool> entered{false};
    std::thread t = blocking_get(&posted, &entered);
    while (!entered.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block
    message_queue_put_ints(&q, FFP_MSG_SEEK_COMPLETE, 1000, 0);
    t.join();
    EXPECT_EQ(posted.rc, 1);
    EXPECT_EQ(posted.what, FFP_MSG_SEEK_COMPLETE);

    Outcome aborted;
    entered = false;
    t = blocking_get(&aborted, &entered);
    while (!entered.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    message_queue_abort(&q);
    t.join();
    EXPECT_EQ(aborted.rc, -1);
}

TEST_F(MessageQueueTest, PayloadsAreReleasedExactlyOnce)
{
    message_queue_start(&q);
    drain();

    // taken (released by the taker), removed, flushed, left for destroy.
    Tracked taken, removed, flushed, destroyed, refused;
    Message m = tracked_message(FFP_MSG_SUBTITLE_TEXT, &taken);
    ASSERT_EQ(message_queue_put(&q, &m), 0);
    m = tracked_message(FFP_MSG_FRAME_IMAGE, &removed);
    ASSERT_EQ(message_queue_put(&q, &m), 0);

    Message out;
    ASSERT_EQ(message_queue_get(&q, &out, 0), 1);
    EXPECT_EQ(out.payload, &taken);
    EXPECT_EQ(taken.releases.load(), 0);  // the taker owns it now
    message_release_payload(&out);
    EXPECT_EQ(out.payload, nullptr);
    message_release_payload(&out);  // a second call finds nothing to release
    message_release_payload(nullptr);
    EXPECT_EQ(taken.releases.load(), 1);

    message_queue_remove(&q, FFP_MSG_FRAME_IMAGE);
    EXPECT_EQ(removed.releases.load(), 1);

    m = tracked_message(FFP_MSG_SUBTITLE_TEXT, &flushed);
    ASSERT_EQ(message_queue_put(&q, &m), 0);
    message_queue_flush(&q);
    EXPECT_EQ(flushed.releases.load(), 1);

    // The nodes that carried payloads are reused without releasing again.
    for (int i = 0; i < 4; ++i)
        message_queue_put_ints(&q, FFP_MSG_STATE_CHANGED, 0, 0);
    drain();

    // A refused post leaves the payload with the poster.
    message_queue_abort(&q);
    m = tracked_message(FFP_MSG_SUBTITLE_TEXT, &refused);
    EXPECT_EQ(message_queue_put(&q, &m), -1);
    EXPECT_EQ(refused.releases.load(), 0);
    message_queue_start(&q);

    m = tracked_message(FFP_MSG_SUBTITLE_TEXT, &destroyed);
    ASSERT_EQ(message_queue_put(&q, &m), 0);
    message_queue_destroy(&q);
    EXPECT_EQ(destroyed.releases.load(), 1);
    ASSERT_EQ(message_queue_init(&q), 0);  // for TearDown

    for (Tracked *t : {&taken, &removed, &flushed, &destroyed})
        EXPECT_EQ(t->releases.load(), 1);
    EXPECT_EQ(refused.releases.load(), 0);
}

TEST_F(MessageQueueTest, PayloadIsAnIndependentCopy)
{
    message_queue_start(&q);
    drain();

    std::vector<char> text(4096);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const std::vector<char> original = text;
    ASSERT_EQ(message_queue_put_payload(&q, FFP_MSG_SUBTITLE_TEXT, 3, 4, text.data(), text.size()),
              0);
    std::fill(text.begin(), text.end(), 'X');  // the poster reuses its buffer at once

    Message m;
    ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
    EXPECT_EQ(m.what, FFP_MSG_SUBTITLE_TEXT);
    EXPECT_EQ(m.arg1, 3);
    EXPECT_EQ(m.arg2, 4);
    ASSERT_NE(m.payload, nullptr);
    EXPECT_NE(m.payload, text.data());
    EXPECT_EQ(memcmp(m.payload, original.data(), original.size()), 0);
    message_release_payload(&m);  // ASan reports a wrong or double release

    // A one-byte empty text is still a payload; no data is no payload.
    ASSERT_EQ(message_queue_put_payload(&q, FFP_MSG_SUBTITLE_TEXT, 0, 0, "", 1), 0);
    ASSERT_EQ(message_queue_put_payload(&q, FFP_MSG_FRAME_IMAGE, 0, -1, nullptr, 0), 0);
    ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
    ASSERT_NE(m.payload, nullptr);
    EXPECT_EQ(static_cast<char *>(m.payload)[0], '\0');
    message_release_payload(&m);
    ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
    EXPECT_EQ(m.what, FFP_MSG_FRAME_IMAGE);
    EXPECT_EQ(m.arg2, -1);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_EQ(m.release, nullptr);

    // Payload copies left queued are freed by remove, flush and destroy.
    for (int kind : {FFP_MSG_SUBTITLE_TEXT, FFP_MSG_FRAME_IMAGE, FFP_MSG_ERROR})
        message_queue_put_payload(&q, kind, 0, 0, original.data(), 64);
    message_queue_remove(&q, FFP_MSG_FRAME_IMAGE);
    message_queue_flush(&q);
    message_queue_put_payload(&q, FFP_MSG_SUBTITLE_TEXT, 0, 0, original.data(), 64);
}

TEST_F(MessageQueueTest, SteadyStatePostingAllocatesNoNodes)
{
    message_queue_start(&q);
    constexpr int kBurst = 8;
    auto round = [this] {
        for (int i = 0; i < kBurst; ++i)
            message_queue_put_ints(&q, FFP_MSG_BUFFERING_PROGRESS, i, 0);
        message_queue_put_ints(&q, FFP_REQ_SEEK, 0, 0);
        message_queue_remove(&q, FFP_REQ_SEEK);
        Message m;
        while (message_queue_get(&q, &m, 0) == 1) {
        }
    };
    round();  // warm-up: the queue grows its nodes here
    const int32_t allocated = q.alloc_count;
    EXPECT_EQ(allocated, kBurst + 2);  // the burst, the seek request and the start's flush

    {
        MallocCounter mallocs;
        for (int r = 0; r < 1000; ++r)
            round();
        EXPECT_EQ(mallocs.count(), 0);
    }
    EXPECT_EQ(q.alloc_count, allocated);

    // With payloads, the copies are the only allocations.
    {
        MallocCounter mallocs;
        const char text[] = "subtitle";
        for (int r = 0; r < 100; ++r) {
            message_queue_put_payload(&q, FFP_MSG_SUBTITLE_TEXT, r, 0, text, sizeof(text));
            Message m;
            ASSERT_EQ(message_queue_get(&q, &m, 0), 1);
            message_release_payload(&m);
        }
        EXPECT_EQ(mallocs.count(), 100);
    }
    EXPECT_EQ(q.alloc_count, allocated);
}

TEST_F(MessageQueueTest, ConcurrentProducersConsumerRemoverAndAbort)
{
    message_queue_start(&q);
    drain();

    // Producers post until the abort has refused a few of their posts, so
    // that the abort always lands while they run.
    constexpr int kProducers = 4;
    constexpr int kRefusalsToStop = 20;
    constexpr int kConsumedBeforeAbort = 3000;
    constexpr int kData = 1, kPayload = 2, kDrop = 3;

    struct Producer {
        int accepted_data = 0;
        int accepted_payload = 0;
        int posted_payload = 0;
    };
    std::vector<Producer> producers(kProducers);
    std::atomic<int> payload_releases{0};
    struct Counted {
        std::atomic<int> *releases;
    };
    static void (*const release_counted)(void *) = [](void *p) {
        auto *c = static_cast<Counted *>(p);
        (*c->releases)++;
        delete c;
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            Producer &me = producers[p];
            int refusals = 0;
            for (int i = 0; refusals < kRefusalsToStop; ++i) {
                int rc = 0;
                switch (i % 4) {
                case 0:
                case 1:
                    rc = message_queue_put_ints(&q, kData, p, i);
                    if (rc == 0)
                        me.accepted_data++;
                    break;
                case 2: {
                    Message m;
                    memset(&m, 0, sizeof(m));
                    m.what = kPayload;
                    m.arg1 = p;
                    m.arg2 = i;
                    m.payload = new Counted{&payload_releases};
                    m.release = release_counted;
                    me.posted_payload++;
                    rc = message_queue_put(&q, &m);
                    if (rc == 0)
                        me.accepted_payload++;
                    else
                        message_release_payload(&m);  // refused: still ours
                    break;
                }
                default:
                    rc = message_queue_put_ints(&q, kDrop, p, i);
                }
                if (rc != 0)
                    refusals++;
            }
        });
    std::atomic<bool> producers_done{false};
    std::thread remover([&] {
        while (!producers_done.load()) {
            message_queue_remove(&q, kDrop);
            std::this_thread::yield();
        }
    });

    // The consumer checks each producer's order; the main thread aborts it
    // once it has taken a share of the messages.
    std::vector<int> last_seen(kProducers, -1);
    int consumed_data = 0, consumed_payload = 0, order_errors = 0;
    std::atomic<int> consumed_total{0};
    std::thread consumer([&] {
        Message m;
        while (message_queue_get(&q, &m, 1) == 1) {
            if (m.arg2 <= last_seen[m.arg1])
                order_errors++;
            last_seen[m.arg1] = m.arg2;
            if (m.what == kData)
                consumed_data++;
            if (m.what == kPayload)
                consumed_payload++;
            message_release_payload(&m);
            consumed_total++;
        }
    });
    while (consumed_total.load() < kConsumedBeforeAbort)
        std::this_thread::yield();
    message_queue_abort(&q);
    consumer.join();
    for (auto &t : threads)
        t.join();
    producers_done = true;
    remover.join();

    // What the consumer did not take is still queued ahead of a new flush.
    message_queue_start(&q);
    int left_data = 0, left_payload = 0;
    Message m;
    while (message_queue_get(&q, &m, 0) == 1 && m.what != FFP_MSG_FLUSH) {
        if (m.what == kData)
            left_data++;
        if (m.what == kPayload)
            left_payload++;
        message_release_payload(&m);
    }
    EXPECT_EQ(m.what, FFP_MSG_FLUSH);

    int accepted_data = 0, accepted_payload = 0, posted_payload = 0;
    for (const Producer &p : producers) {
        accepted_data += p.accepted_data;
        accepted_payload += p.accepted_payload;
        posted_payload += p.posted_payload;
    }
    EXPECT_EQ(order_errors, 0);
    EXPECT_EQ(consumed_data + left_data, accepted_data);
    EXPECT_EQ(consumed_payload + left_payload, accepted_payload);
    EXPECT_EQ(payload_releases.load(), posted_payload);  // every one, once
}

// The player's posting operations: the arguments each one gives, payload
// copies, removal by kind, and posts before the queue starts dropped.
TEST(PlayerMessages, PostOperationsFillTheArgumentsAndCopyPayloads)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    ffp_post_msg1(ffp, FFP_MSG_PREPARED);  // aborted: dropped
    message_queue_start(&ffp->msg_queue);

    char text[4096];
    memset(text, 'x', sizeof(text));
    text[sizeof(text) - 1] = '\0';
    ffp_post_msg1(ffp, FFP_MSG_PREPARED);
    ffp_post_msg2(ffp, FFP_REQ_SEEK, 1500);
    ffp_post_msg3(ffp, FFP_MSG_VIDEO_SIZE_CHANGED, 320, 240);
    ffp_post_msg2(ffp, FFP_REQ_SEEK, 2500);
    ffp_post_msg_payload(ffp, FFP_MSG_SUBTITLE_TEXT, 7, 8, text, sizeof(text));
    text[0] = 'y';  // the queued copy is the poster's no more
    ffp_remove_msg(ffp, FFP_REQ_SEEK);
    ffp_post_msg1(nullptr, FFP_MSG_PREPARED);  // no player: nothing
    ffp_remove_msg(nullptr, FFP_REQ_SEEK);

    struct Want {
        int what, arg1, arg2;
        bool payload;
    };
    const Want want[] = {{FFP_MSG_FLUSH, 0, 0, false},
                         {FFP_MSG_PREPARED, 0, 0, false},
                         {FFP_MSG_VIDEO_SIZE_CHANGED, 320, 240, false},
                         {FFP_MSG_SUBTITLE_TEXT, 7, 8, true}};
    for (const Want &w : want) {
        Message m;
        ASSERT_EQ(message_queue_get(&ffp->msg_queue, &m, 0), 1);
        EXPECT_EQ(m.what, w.what);
        EXPECT_EQ(m.arg1, w.arg1);
        EXPECT_EQ(m.arg2, w.arg2);
        ASSERT_EQ(m.payload != nullptr, w.payload) << m.what;
        if (w.payload) {
            const char *got = static_cast<const char *>(m.payload);
            EXPECT_EQ(got[0], 'x');
            EXPECT_EQ(strlen(got), sizeof(text) - 1);
        }
        message_release_payload(&m);
    }
    Message m;
    EXPECT_EQ(message_queue_get(&ffp->msg_queue, &m, 0), 0);
    ffp_destroy(ffp);
}

}  // namespace
