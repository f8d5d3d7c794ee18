// Timestamp-based delivery on its "SRT:TsbPd" thread with blocked readers,
// too-late drop of a gap, closing and breaking while threads wait. The test
// thread plays the receive worker (data packets and ACKs).
#include <atomic>
#include <thread>

#include "transfer_fixture.h"

using namespace transfertest;

namespace
{
// Sender timestamps as the caller's clock would give them: the handshake
// went out at 4242 us of its clock, at about the time the test connected.
struct Clock
{
    uint64_t t0 = CTimer::getTime();
    int32_t now() const { return int32_t(4242 + (CTimer::getTime() - t0)); }
};

// Waits for `done` with a generous deadline; false when it never came.
bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    const uint64_t end = CTimer::getTime() + uint64_t(ms) * 1000u;
    while (!done())
    {
        if (CTimer::getTime() > end)
            return false;
        usleep(1000);
    }
    return true;
}
}  // namespace

TEST(SrtTransferDelivery, AcknowledgedDataReachesABlockedReaderAtOnce)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    ASSERT_TRUE(c.u->tsbPdMode());
    Clock clk;
    std::atomic<int> got{0};
    std::atomic<uint64_t> at{0};
    std::thread reader([&] {
        char buf[1500];
        uint64_t src = 0;
        got = c.u->recvmsg(buf, sizeof buf, src);
        at = CTimer::getTime();
    });
    usleep(20000);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, c.data(ISN + i, clk.now(), 200));
    const uint64_t acked = CTimer::getTime();
    c.u->sendCtrl(UMSG_ACK);
    reader.join();
    EXPECT_EQ(200, got.load());
    EXPECT_LT(at - acked, 100000u) << "delivery does not wait for the 120 ms latency";
    c.u->close();
}

TEST(SrtTransferDelivery, GapIsGivenUpAtItsDeliveryTimeAndDeliveryResumes)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    Clock clk;
    char buf[1500];
    uint64_t src = 0;
    ASSERT_EQ(0, c.data(ISN, clk.now(), 300));
    const int32_t ts = clk.now();
    ASSERT_EQ(0, c.data(ISN + 2, ts, 400));   // ISN + 1 never comes
    const uint64_t due = c.u->rcvBuffer()->getPktTsbPdTime(uint32_t(ts));
    EXPECT_GT(due, CTimer::getTime() + 50000) << "the 120 ms latency";
    c.u->sendCtrl(UMSG_ACK);
    EXPECT_EQ(300, c.u->recvmsg(buf, sizeof buf, src));

    std::atomic<int> got{0};
    std::atomic<uint64_t> at{0};
    std::thread reader([&] {
        char b[1500];
        uint64_t s = 0;
        got = c.u->recvmsg(b, sizeof b, s);
        at = CTimer::getTime();
    });
    // The worker's ACK timer: an ACK every 5 ms.
    ASSERT_TRUE(waitFor([&] {
        c.u->sendCtrl(UMSG_ACK);
        usleep(4000);
        return got.load() != 0;
    }));
    reader.join();
    EXPECT_EQ(400, got.load());
    EXPECT_GE(at.load(), due) << "held back until the packet after the gap was due";
    EXPECT_LT(at.load(), due + 50000) << "then given up within an ACK period (and scheduling slack)";
    CBytePerfMon perf;
    c.u->bstats(&perf, false);
    EXPECT_EQ(1, perf.pktRcvDropTotal);
    EXPECT_GT(perf.byteRcvDropTotal, 0u);
    c.u->close();
}

TEST(SrtTransferDelivery, CloseEndsABlockedReaderAndTheDeliveryThread)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    Clock clk;
    char buf[1500];
    uint64_t src = 0;
    ASSERT_EQ(0, c.data(ISN, clk.now(), 100));   // starts the delivery thread
    c.u->sendCtrl(UMSG_ACK);
    EXPECT_EQ(100, c.u->recvmsg(buf, sizeof buf, src));

    std::atomic<int> code{-1};
    std::thread reader([&] { code = errorCode([&] { char b[1500]; uint64_t s; c.u->recvmsg(b, sizeof b, s); }); });
    usleep(50000);
    const uint64_t t = CTimer::getTime();
    c.u->close();
    reader.join();
    EXPECT_LT(CTimer::getTime() - t, 500000u);
    EXPECT_EQ(2001, code.load());
}

TEST(SrtTransferDelivery, ShutdownKeepsUnreadDataReadable)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    Clock clk;
    ASSERT_EQ(0, c.data(ISN, clk.now(), 100));
    c.u->sendCtrl(UMSG_ACK);
    EXPECT_TRUE(c.ctrl(UMSG_SHUTDOWN, 0, 0, {}));
    char buf[1500];
    uint64_t src = 0;
    EXPECT_EQ(100, c.u->recvmsg(buf, sizeof buf, src));
    EXPECT_EQ(2001, errorCode([&] { c.u->recvmsg(buf, sizeof buf, src); }));
    c.u->close();
}

TEST(SrtTransferDelivery, DiscrepancyWithAnEmptyBufferBreaksTheConnection)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    Clock clk;
    EXPECT_EQ(-1, c.data(ISN + 9000, clk.now()));
    EXPECT_TRUE(c.u->isBroken());
    EXPECT_FALSE(c.collect(UMSG_SHUTDOWN).empty());
    c.u->close();
}

TEST(SrtTransferDelivery, ReorderToleranceHoldsTheLossReportBack)
{
    auto opts = [](CUDT& u) {
        int ttl = 3;
        u.setOpt(SRTO_LOSSMAXTTL, &ttl, sizeof ttl);
    };
    for (bool fillIn : {false, true})
    {
        SCOPED_TRACE(fillIn ? "the missing packet arrives in time" : "it never comes");
        Connected c(opts);
        ASSERT_NE(nullptr, c.u);
        ASSERT_TRUE(c.u->peerRexmitFlag());
        Clock clk;
        // A first transmission 3 behind raises the tolerance to 3.
        for (int32_t s : {0, 2, 3, 4, 1})
            c.data(ISN + s, clk.now());
        c.collect(UMSG_LOSSREPORT, 30);
        ASSERT_EQ(3, c.u->reorderTolerance());

        c.data(ISN + 6, clk.now());   // 5 missing: held back
        c.data(ISN + 7, clk.now());
        if (fillIn)
            c.data(ISN + 5, clk.now());
        c.data(ISN + 8, clk.now());
        EXPECT_TRUE(c.collect(UMSG_LOSSREPORT, 30).empty());
        c.data(ISN + 9, clk.now());   // the third stored packet after the loss
        auto naks = c.collect(UMSG_LOSSREPORT, 50);
        if (fillIn)
            EXPECT_TRUE(naks.empty());
        else
        {
            ASSERT_EQ(1u, naks.size());
            EXPECT_EQ(std::vector<uint32_t>{uint32_t(ISN + 5)}, naks[0].words);
        }
        c.u->close();
    }
}
