// Receive buffer with timestamp-based delivery: readiness, the delivery
// clock across the 32-bit timestamp wrap, drift correction.
#include <pthread.h>

#include <mutex>
#include <thread>

#include "rcvbuffer_fixture.hpp"
#include "srtcore/common.h"
#include "srtcore/logging.h"

using namespace rcvtest;

namespace
{

const uint64_t kWrap = uint64_t(1) << 32;
const uint64_t kSec = 1000000;

// Collects the SRT log lines while it lives.
class LogLines
{
public:
    LogLines() { srt_logger_config.setHandler(&LogLines::handler, this); }
    ~LogLines() { srt_logger_config.setHandler(nullptr, nullptr); }

    int count(const std::string& text)
    {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const std::string& l : lines_)
            n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static void handler(void* opaque, int, const char*, int, const char*, const char* message)
    {
        LogLines* self = static_cast<LogLines*>(opaque);
        std::lock_guard<std::mutex> g(self->m_);
        self->lines_.emplace_back(message);
    }

    std::mutex m_;
    std::vector<std::string> lines_;
};

// A 16-slot buffer on `pool` in timestamp-based delivery.
class TsbPdBuffer : public CRcvBuffer
{
public:
    TsbPdBuffer(CUnitQueue& pool, uint64_t timebase, uint32_t delay = 0) : CRcvBuffer(&pool, 16)
    {
        setRcvTsbPdMode(timebase, delay);
    }
};

// One slot of a readiness table.
struct Slot
{
    enum Kind { GOOD, DROPPED, ENCRYPTED } kind;
    int offset;
    uint32_t ts;
};

class RcvClockTest : public RcvBufferTest
{
protected:
    // Base ten seconds in the past: timestamp 1 s is long due, 20 s is ten
    // seconds ahead.
    void SetUp() override
    {
        RcvBufferTest::SetUp();
        base = CTimer::getTime() - 10 * kSec;
    }

    // Makes b (a buffer on q) a TSBPD buffer filled from slots (sequence =
    // 100 + offset) with `ack` slots acknowledged. q is a pool of its own,
    // initialised here, so that the counts of each table row start from
    // zero.
    void build(CUnitQueue& q, CRcvBuffer& b, const std::vector<Slot>& slots, int ack)
    {
        ASSERT_EQ(0, q.init(32, kMss, AF_INET));
        b.setRcvTsbPdMode(base, 0);
        for (const Slot& s : slots)
        {
            Pkt p = solo(100 + s.offset, 100, s.ts);
            p.msgno = 100 + s.offset;
            if (s.kind == Slot::ENCRYPTED)
                p.crypto = EK_EVEN;
            ASSERT_EQ(0, b.addData(fillUnit(q, p), s.offset));
            if (s.kind == Slot::DROPPED)
                b.dropMsg(p.msgno, true);
        }
        b.ackData(ack);
    }

    static const uint32_t kPast = 1 * kSec;
    static const uint32_t kFuture = 20 * kSec;
    uint64_t base = 0;
};

// ---- readiness ---------------------------------------------------------------

// Head of the acknowledged data is ready at once whatever its delivery time;
// a packet after a gap (empty or unusable slots) only at its time.
TEST_F(RcvClockTest, ReadinessTable)
{
    struct Row
    {
        const char* name;
        std::vector<Slot> slots;
        int ack;
        int32_t readyPacket;   // getRcvReadyPacket / isRcvDataReady: seq, -1 none
        int32_t readyMsg;      // getRcvReadyMsg: seq, -1 none
    };
    const Row rows[] = {
        {"head due later", {{Slot::GOOD, 0, kFuture}}, 1, 100, 100},
        {"head due", {{Slot::GOOD, 0, kPast}}, 1, 100, 100},
        {"gap, then due later", {{Slot::GOOD, 1, kFuture}}, 2, -1, 101},
        {"gap, then due", {{Slot::GOOD, 1, kPast}}, 2, 101, 101},
        {"dropped head, then due later", {{Slot::DROPPED, 0, kFuture}, {Slot::GOOD, 1, kFuture}}, 2, -1, 101},
        {"dropped head, then due", {{Slot::DROPPED, 0, kFuture}, {Slot::GOOD, 1, kPast}}, 2, 101, 101},
        {"undecryptable head only", {{Slot::ENCRYPTED, 0, kPast}}, 1, 100, -1},
        {"undecryptable head, then due later", {{Slot::ENCRYPTED, 0, kPast}, {Slot::GOOD, 1, kFuture}}, 2, 100, 101},
        {"not acknowledged", {{Slot::GOOD, 0, kPast}}, 0, -1, -1},
        {"empty", {}, 0, -1, -1},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        CUnitQueue q;
        CRcvBuffer b(&q, 16);
        ASSERT_NO_FATAL_FAILURE(build(q, b, r.slots, r.ack));

        CPacket* p = b.getRcvReadyPacket();
        EXPECT_EQ(r.readyPacket, p ? p->m_iSeqNo : -1);

        uint64_t when = 1;
        int32_t seq = -1;
        EXPECT_EQ(r.readyPacket != -1, b.isRcvDataReady(when, seq));
        if (r.readyPacket != -1)
        {
            EXPECT_EQ(r.readyPacket, seq);
            EXPECT_EQ(b.getPktTsbPdTime(uint32_t(p->m_iTimeStamp)), when);
        }
        else
            EXPECT_EQ(0u, when);
        EXPECT_EQ(r.readyPacket != -1, b.isRcvDataReady());

        seq = -1;
        EXPECT_EQ(r.readyMsg != -1, b.getRcvReadyMsg(when, seq));
        if (r.readyMsg != -1)
        {
            EXPECT_EQ(r.readyMsg, seq);
            EXPECT_NE(0u, when);
        }
        // What was passed over went back to the pool and out of the counts.
        int bytes = 0, span = 0;
        EXPECT_EQ(r.readyMsg != -1 ? 1 : 0, b.getRcvDataSize(bytes, span));
    }
}

// Decision of the delivery thread: the acknowledged head, else the first
// received packet beyond the acknowledged position once it is due (with the
// sequence to skip to when packets before it are missing).
TEST_F(RcvClockTest, FirstMessageTable)
{
    struct Row
    {
        const char* name;
        std::vector<Slot> slots;
        int ack;
        bool ready;
        bool passedAck;
        int32_t skipTo;
        bool timeSet;
    };
    const Row rows[] = {
        {"acknowledged head due later", {{Slot::GOOD, 0, kFuture}}, 1, true, false, -1, true},
        {"unacknowledged next due", {{Slot::GOOD, 0, kPast}}, 0, true, true, -1, true},
        {"unacknowledged after a gap, due", {{Slot::GOOD, 2, kPast}}, 0, true, true, 102, true},
        {"unacknowledged after a gap, due later", {{Slot::GOOD, 2, kFuture}}, 0, false, true, -1, true},
        {"dropped, then due", {{Slot::DROPPED, 0, kPast}, {Slot::GOOD, 1, kPast}}, 0, true, true, 101, true},
        {"nothing", {}, 0, false, true, -1, false},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        CUnitQueue q;
        CRcvBuffer b(&q, 16);
        ASSERT_NO_FATAL_FAILURE(build(q, b, r.slots, r.ack));

        uint64_t when = 0;
        bool passed = false;
        int32_t skipTo = 0, seq = -1;
        EXPECT_EQ(r.ready, b.getRcvFirstMsg(when, passed, skipTo, seq));
        EXPECT_EQ(r.passedAck, passed);
        EXPECT_EQ(r.skipTo, skipTo);
        EXPECT_EQ(r.timeSet, when != 0);
        if (r.skipTo != -1)
        {
            EXPECT_EQ(r.skipTo, seq);
        }
    }
}

// The delivery thread's drop: skipping up to the first packet after a gap
// lets it be acknowledged and read.
TEST_F(RcvClockTest, GapGivenUpThenDelivered)
{
    TsbPdBuffer b(queue, base);
    ASSERT_EQ(0, place(b, 0, solo(100, 100, kPast)));
    ASSERT_EQ(0, place(b, 2, solo(102, 100, kPast)));
    b.ackData(1);
    char buf[200];
    ASSERT_EQ(100, b.readMsg(buf, sizeof buf));

    uint64_t when = 0;
    bool passed = false;
    int32_t skipTo = 0, seq = 0;
    ASSERT_TRUE(b.getRcvFirstMsg(when, passed, skipTo, seq));
    ASSERT_EQ(102, skipTo);
    b.skipData(CSeqArith::offset(101, skipTo));
    b.ackData(1);
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    ASSERT_EQ(100, b.readMsg(buf, sizeof buf, ctrl));
    EXPECT_EQ(102, ctrl.pktseq);
    EXPECT_EQ(b.getPktTsbPdTime(kPast), ctrl.srctime);
    EXPECT_EQ(0, queue.count());
}

// In TSBPD mode the message read hands out the acknowledged head at once,
// with its delivery time as source time, one packet per call.
TEST_F(RcvClockTest, MessageReadDeliversHeadAtOnce)
{
    TsbPdBuffer b(queue, base, 250000);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, place(b, i, solo(100 + i, 100 + i, kFuture + uint32_t(i) * 1000)));
    b.ackData(3);
    for (int i = 0; i < 3; ++i)
    {
        char buf[50];
        SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
        ASSERT_EQ(50, b.readMsg(buf, sizeof buf, ctrl)) << "cut to the buffer";
        EXPECT_EQ(100 + i, ctrl.pktseq);
        EXPECT_EQ(base + kFuture + uint64_t(i) * 1000 + 250000, ctrl.srctime);
        int bytes = 0, span = 0;
        EXPECT_EQ(2 - i, b.getRcvDataSize(bytes, span));
    }
    char buf[50];
    EXPECT_EQ(0, b.readMsg(buf, sizeof buf));
}

// The stream read in TSBPD mode stops before a packet that is not yet due.
TEST_F(RcvClockTest, StreamReadStopsAtUndueUnit)
{
    TsbPdBuffer b(queue, base);
    ASSERT_EQ(0, place(b, 0, solo(100, 100, kPast)));
    ASSERT_EQ(0, place(b, 1, solo(101, 100, kFuture)));
    b.ackData(2);
    char buf[500];
    EXPECT_EQ(100, b.readBuffer(buf, sizeof buf));
    EXPECT_EQ(0, b.readBuffer(buf, sizeof buf));
    EXPECT_EQ(1, b.getRcvDataSize());
}

TEST_F(RcvClockTest, DataSpanAndSampling)
{
    // Span from the first to the last acknowledged unit (plus one); the
    // empty slot at the acknowledged position does not extend it.
    TsbPdBuffer b(queue, base);
    ASSERT_EQ(0, place(b, 0, solo(100, 100, kPast)));
    ASSERT_EQ(0, place(b, 1, solo(101, 200, kPast + 40000)));
    ASSERT_EQ(0, place(b, 3, solo(103, 300, kPast + 90000)));
    b.ackData(2);
    int bytes = 0, span = 0;
    EXPECT_EQ(2, b.getRcvDataSize(bytes, span));
    EXPECT_EQ(300, bytes);
    EXPECT_EQ(40 + 1, span);

    // A good unit right at the acknowledged position ends the span.
    TsbPdBuffer c(queue, base);
    ASSERT_EQ(0, place(c, 0, solo(200, 100, kPast)));
    ASSERT_EQ(0, place(c, 1, solo(201, 100, kPast + 70000)));
    c.ackData(1);
    EXPECT_EQ(1, c.getRcvDataSize(bytes, span));
    EXPECT_EQ(70 + 1, span);

    // Without TSBPD there is no span.
    CRcvBuffer d(&queue, 16);
    placeAcked(d, 300, 2);
    EXPECT_EQ(2, d.getRcvDataSize(bytes, span));
    EXPECT_EQ(0, span);

    // Samples are kept at least 25 ms apart.
    const uint64_t t0 = CTimer::getTime();
    b.updRcvAvgDataSize(t0);
    EXPECT_EQ(2, b.getRcvAvgDataSize(bytes, span));
    EXPECT_EQ(300, bytes);
    EXPECT_EQ(41, span);
    char buf[1000];
    ASSERT_EQ(300, b.readBuffer(buf, sizeof buf));
    b.updRcvAvgDataSize(t0 + 24999);
    EXPECT_EQ(2, b.getRcvAvgDataSize(bytes, span));
    b.updRcvAvgDataSize(t0 + 25000);
    EXPECT_EQ(0, b.getRcvAvgDataSize(bytes, span));
    EXPECT_EQ(0, bytes);
    EXPECT_EQ(0, span);
}

// ---- timestamp wrap ------------------------------------------------------------

TEST_F(RcvClockTest, TimestampWrapPeriod)
{
    LogLines log;
    TsbPdBuffer b(queue, base, 1000);
    const char* kBegins = "tsppd wrap period begins";
    const char* kEnds = "tsppd wrap period ends";

    EXPECT_EQ(base + 1000 + 1000, b.getPktTsbPdTime(1000));
    EXPECT_EQ(base, b.getTsbPdTimeBase(4264967295u));
    EXPECT_EQ(0, log.count(kBegins)) << "the last 30 s before the wrap start one step later";

    EXPECT_EQ(base, b.getTsbPdTimeBase(4264967296u));
    EXPECT_EQ(1, log.count(kBegins));
    EXPECT_EQ(base, b.getTsbPdTimeBase(0xFFFFFFFFu));
    EXPECT_EQ(1, log.count(kBegins)) << "written once per period";

    struct Probe { uint32_t ts; uint64_t base; };
    const Probe during[] = {
        {1000, base + kWrap}, {0, base + kWrap}, {29999999, base + kWrap},
        {60000001, base}, {4264967296u, base},
    };
    for (const Probe& p : during)
        EXPECT_EQ(p.base, b.getTsbPdTimeBase(p.ts)) << p.ts;
    EXPECT_EQ(base + kWrap + 1000 + 1000, b.getPktTsbPdTime(1000)) << "2^32 us later than before the wrap";
    EXPECT_EQ(0, log.count(kEnds));

    EXPECT_EQ(base + kWrap, b.getTsbPdTimeBase(40000000));
    EXPECT_EQ(1, log.count(kEnds));
    EXPECT_EQ(base + kWrap, b.getTsbPdTimeBase(1000)) << "the base itself was raised, the check is off";
    EXPECT_EQ(base + kWrap, b.getTsbPdTimeBase(40000000));
    EXPECT_EQ(1, log.count(kEnds));

    // An ordinary debug line of the same logger is not written at the
    // default level; the wrap lines were.
    tslog.Debug() << "ordinary tsbpd debug line";
    EXPECT_EQ(0, log.count("ordinary tsbpd debug line"));
}

TEST_F(RcvClockTest, WrapEndWindowBounds)
{
    LogLines log;
    struct Row { uint32_t ts; bool ends; };
    const Row rows[] = {{29999999, false}, {30000000, true}, {60000000, true}, {60000001, false}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.ts);
        TsbPdBuffer b(queue, base);
        b.getTsbPdTimeBase(0xFFFFFFF0u);
        b.getTsbPdTimeBase(r.ts);
        EXPECT_EQ(r.ends ? base + kWrap : base, b.getTsbPdTimeBase(70000000));
    }
}

// Several threads computing delivery times across the end of the wrap
// period raise the base exactly once.
TEST_F(RcvClockTest, ConcurrentWrapEndRaisesBaseOnce)
{
    LogLines log;
    for (int round = 0; round < 20; ++round)
    {
        TsbPdBuffer b(queue, base);
        b.getTsbPdTimeBase(0xFFFFFFF0u);
        std::atomic<int> go{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&b, &go, t] {
                while (go.load() == 0)
                {
                }
                for (int i = 0; i < 200; ++i)
                    b.getPktTsbPdTime(uint32_t(i % 2 ? 40000000 + t : 1000 + t));
            });
        go = 1;
        for (std::thread& th : threads)
            th.join();
        ASSERT_EQ(base + kWrap, b.getTsbPdTimeBase(70000000)) << "round " << round;
    }
    EXPECT_EQ(20, log.count("tsppd wrap period ends"));
}

// A timestamp just after the wrap has the same base whether it is looked at
// before or after the end of the wrap period: readers racing the thread that
// ends it must never see the flag and the base out of step.
TEST_F(RcvClockTest, WrapEndSeenWholeByConcurrentReaders)
{
    LogLines log;
    for (int round = 0; round < 300; ++round)
    {
        TsbPdBuffer b(queue, base);
        b.getTsbPdTimeBase(0xFFFFFFF0u);
        std::atomic<int> reading{0};
        std::atomic<bool> ended{false};
        std::atomic<int> wrong{0};
        std::atomic<uint64_t> sample{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                ++reading;
                // Reads across the end of the period, and a few after it.
                for (int after = 0; after < 50; after += ended.load() ? 1 : 0)
                {
                    const uint64_t got = b.getTsbPdTimeBase(1000);
                    if (got != base + kWrap)
                    {
                        sample = got;
                        ++wrong;
                    }
                }
            });
        while (reading.load() < 3)
        {
        }
        EXPECT_EQ(base + kWrap, b.getTsbPdTimeBase(40000000));
        ended = true;
        for (std::thread& th : readers)
            th.join();
        ASSERT_EQ(0, wrong.load()) << "round " << round << ": base off by "
                                   << int64_t(sample.load() - base - kWrap);
    }
}

// ---- drift -----------------------------------------------------------------------

class RcvDriftTest : public RcvClockTest
{
protected:
    // One sample of about `sample` us: the timestamp is chosen so that
    // now - timestamp - base comes out at `sample` plus the few us between
    // here and the buffer's clock read.
    void addSample(CRcvBuffer& b, int64_t sample)
    {
        const uint64_t now = CTimer::getTime();
        b.addRcvTsbPdDriftSample(uint32_t(int64_t(now - base) - sample), lock);
    }

    void SetUp() override
    {
        RcvClockTest::SetUp();
        CGuard::createMutex(lock);
    }
    void TearDown() override { CGuard::releaseMutex(lock); }

    pthread_mutex_t lock;
    // Slack for the time between the sample's timestamp and the buffer's
    // own clock read (sanitizer builds are slow).
    static const int64_t kSlack = 2000;
};

TEST_F(RcvDriftTest, ThousandSamplesMoveBase)
{
    struct Row { int64_t sample; int64_t drift; int64_t baseMove; };
    const Row rows[] = {{7000, 2000, 5000}, {-3000, -3000, 0}, {-9000, -4000, -5000}, {1000, 1000, 0}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.sample);
        TsbPdBuffer b(queue, base);
        for (int i = 0; i < 999; ++i)
            addSample(b, r.sample);
        EXPECT_EQ(0, b.getDrift()) << "999 samples change nothing";
        EXPECT_EQ(base, b.getTsbPdTimeBase(1000));
        EXPECT_EQ(base + 1000, b.getPktTsbPdTime(1000));

        addSample(b, r.sample);
        EXPECT_GE(b.getDrift(), r.drift);
        EXPECT_LT(b.getDrift(), r.drift + kSlack);
        EXPECT_EQ(r.baseMove, b.getOverdrift());
        EXPECT_EQ(base + uint64_t(r.baseMove), b.getTsbPdTimeBase(1000));
        EXPECT_EQ(base + uint64_t(r.baseMove) + 1000 + uint64_t(b.getDrift()), b.getPktTsbPdTime(1000));
    }
}

TEST_F(RcvDriftTest, SamplesStartOverAfterEachAverage)
{
    TsbPdBuffer b(queue, base);
    for (int i = 0; i < 1000; ++i)
        addSample(b, 7000);
    ASSERT_EQ(5000, b.getOverdrift());
    // The base moved by 5000, so the same timestamps now sample 5000 less.
    for (int i = 0; i < 999; ++i)
        addSample(b, 7000);
    const int64_t first = b.getDrift();
    EXPECT_GE(first, 2000);
    addSample(b, 7000);
    EXPECT_GE(b.getDrift(), 2000);
    EXPECT_LT(b.getDrift(), 2000 + kSlack);
    EXPECT_EQ(0, b.getOverdrift()) << "the second average is within bounds";
    EXPECT_EQ(base + 5000, b.getTsbPdTimeBase(1000));
}

TEST_F(RcvDriftTest, IgnoredWithoutTsbPd)
{
    CRcvBuffer b(&queue, 16);
    for (int i = 0; i < 1000; ++i)
        addSample(b, 9000);
    EXPECT_EQ(0, b.getDrift());
    EXPECT_EQ(0, b.getOverdrift());
}

// Drift samples under the caller's lock while another thread reads delivery
// times (the receive worker against the delivery thread).
TEST_F(RcvDriftTest, SamplesWhileDeliveryTimesAreRead)
{
    TsbPdBuffer b(queue, base);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!stop.load())
        {
            const uint64_t t = b.getPktTsbPdTime(1000);
            EXPECT_GE(t + 10000, last);
            last = t;
        }
    });
    for (int i = 0; i < 3000; ++i)
        addSample(b, 7000);
    stop = true;
    reader.join();
    EXPECT_EQ(base + 5000, b.getTsbPdTimeBase(1000));
}

}  // namespace
