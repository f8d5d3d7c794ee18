// Control packets out and in, data arrival and the timers of one accepted
// connection without a worker: the connection sends through the real
// channel to a raw UDP peer on loopback. Timestamp-based delivery is off
// here (no delivery thread); the threaded tests are in delivery_test.
#include "transfer_fixture.h"

using namespace transfertest;

namespace
{
// Handed to Connected as its option step. The tests then read data after an ACK without any
// delivery time coming into play.
void noTsbPd(CUDT& c)
{
    bool f = false;
    c.setOpt(SRTO_TSBPD, &f, sizeof f);
}

// gtest builds a new fixture object for each test, so every test has its own connection and can
// number its data from ISN again. u() dereferences c.u unchecked, which is why each test first
// asserts that the pointer is not null.
struct Ctl : ::testing::Test
{
    Connected c{noTsbPd};
    CUDT& u() { return *c.u; }
};
}  // namespace

TEST_F(Ctl, AckSizesByPeerVersionAndRepeatRules)
{
    ASSERT_NE(nullptr, c.u);
    struct Row { uint32_t version; size_t bytes; };
    // The sizes count the payload without the 16-byte header: 28 bytes are seven words, 32 bytes
    // are eight. Only the last row therefore has a words[7] to look at.
    const Row rows[] = {{0x010300, 28}, {0x010001, 24}, {0x010002, 32}};
    int32_t seq = ISN;
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.version);
        u().setPeerSrtVersion(r.version);
        ASSERT_EQ(0, c.data(seq, 1000 + seq));
        ++seq;
        // A last full ACK at time 0 looks long past, so the next ACK takes the full form. Setting
        // it to the current time further down forces the short form instead. New data comes before
        // each ACK because an unchanged sequence would be held back.
        u().setLastFullAckTime(0);
        u().sendCtrl(UMSG_ACK);
        auto acks = c.collect(UMSG_ACK);
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ(r.bytes, acks[0].raw.size());
        EXPECT_EQ(uint32_t(seq), acks[0].words[0]) << "first sequence not yet received";
        if (r.bytes == 32)
        {
            // The eighth word is the sixth multiplied by the payload size, so it can be checked
            // against a value in the same packet.
            EXPECT_EQ(acks[0].words[7], uint32_t(u().maxPayloadSize()) * acks[0].words[5]);
        }

        // New data within 10 ms of the ACK with rates: 16 bytes.
        ASSERT_EQ(0, c.data(seq, 1000 + seq));
        ++seq;
        u().setLastFullAckTime(CTimer::getTime());
        u().sendCtrl(UMSG_ACK);
        acks = c.collect(UMSG_ACK);
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ(16u, acks[0].raw.size());
        EXPECT_GE(acks[0].words[3], 2u);
    }

    // The same sequence again: not before RTT + 4 x variance.
    u().sendCtrl(UMSG_ACK);
    EXPECT_TRUE(c.collect(UMSG_ACK, 50).empty());
    // With RTT and variance at 0 the wait is 0 + 4 x 0 = 0, so the same sequence may be
    // acknowledged again at once.
    u().setRtt(0, 0);
    u().setLastFullAckTime(0);
    u().sendCtrl(UMSG_ACK);
    EXPECT_EQ(1u, c.collect(UMSG_ACK).size());
}

TEST_F(Ctl, NakIntervalFollowsRtt)
{
    ASSERT_NE(nullptr, c.u);
    // The expected values fit rtt + 2 x var, then the limits. 100000 + 100000 gives 200000 and
    // 20000 + 4000 gives 24000; 150000 + 200000 = 350000 is cut to 300000, and 1000 + 200 = 1200
    // is raised to 20000.
    struct Row { int rtt, var; uint64_t interval; };
    // Live profile: 20 ms minimum once connected; the 300 ms maximum.
    const Row rows[] = {{100000, 50000, 200000}, {20000, 2000, 24000}, {150000, 100000, 300000}, {1000, 100, 20000}};
    for (const Row& r : rows)
    {
        u().setRtt(r.rtt, r.var);
        u().sendCtrl(UMSG_LOSSREPORT);
        EXPECT_EQ(r.interval, u().nakInterval()) << r.rtt << "/" << r.var;
    }
    // Before the controller exists the minimum is 100 ms.
    CUDT fresh;
    // Opened but not connected. The same 20000/2000 that gave 24000 above now ends at the higher
    // minimum.
    fresh.open();
    fresh.setRtt(20000, 2000);
    fresh.sendCtrl(UMSG_LOSSREPORT);
    EXPECT_EQ(100000u, fresh.nakInterval());
}

TEST_F(Ctl, LossReportWords)
{
    ASSERT_NE(nullptr, c.u);
    // A single loss takes one word. A range takes two: the first sequence with bit 31 set, then
    // the last sequence, inclusive. So {7, 9} becomes 0x80000007, 9.
    u().sendLossReport({{5, 5}, {7, 9}});
    auto naks = c.collect(UMSG_LOSSREPORT);
    ASSERT_EQ(1u, naks.size());
    EXPECT_EQ((std::vector<uint32_t>{5, 0x80000007u, 9}), naks[0].words);
}

TEST_F(Ctl, AckAckMeasuresRttAndPrunesTheTimingMap)
{
    ASSERT_NE(nullptr, c.u);
    int32_t seq = ISN;
    // One more packet and its full ACK: (ACK number, timestamp).
    auto ackOnce = [&]() {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // lambda returns a pair. If no ACK came, the result is (0, 0) and the failure is already
        // recorded.
        EXPECT_EQ(0, c.data(seq, seq));
        ++seq;
        u().sendCtrl(UMSG_ACK);
        auto acks = c.collect(UMSG_ACK, 50);
        EXPECT_EQ(1u, acks.size());
        return acks.empty() ? std::make_pair(0, 0) : std::make_pair(int32_t(acks[0].hdr[1]), int32_t(acks[0].hdr[2]));
    };
    auto& map = u().ackTimingMap();

    auto a = ackOnce();
    // The map is keyed by the timestamp in the ACK's header, not by its ACK number. An echo must
    // therefore carry both values back unchanged.
    ASSERT_EQ(1u, map.count(a.second));
    EXPECT_FALSE(c.ctrl(UMSG_ACKACK, a.first + 5, a.second, {})) << "unknown ACK number: not acted on";

    // A timestamp not in the map: RTT and map unchanged.
    u().setRtt(100000, 50000);
    const size_t before = map.size();
    EXPECT_TRUE(c.ctrl(UMSG_ACKACK, a.first, a.second + 7, {}));
    EXPECT_EQ(100000, u().rtt());
    EXPECT_EQ(50000, u().rttVar());
    EXPECT_EQ(before, map.size());

    // Two smaller and two larger keys; the echo of the third erases three.
    map.clear();
    a = ackOnce();
    const int32_t ts = a.second;
    // These four keys stand for ACKs sent around the echoed one. They need no packets of their
    // own, since only the key order decides what gets erased.
    map[ts - 2] = map[ts - 1] = map[ts + 1] = map[ts + 2] = CTimer::getTime();
    // The stored value is the send time, so setting it back by 20000 us makes the echo measure an
    // RTT of about 20 ms. The 150 us tolerance below covers the time until the echo is handled.
    map[ts] = CTimer::getTime() - 20000;
    EXPECT_TRUE(c.ctrl(UMSG_ACKACK, a.first, ts, {}));
    EXPECT_NEAR(90000, u().rtt(), 150);      // trunc((700000 + 20000) / 8)
    // The 70000 is the distance of the 20000 sample from the new RTT of 90000. Taking it from the
    // old 100000 would give (350000 + 80000) / 8 = 53750 and fail, so the RTT has to be updated
    // before the variance.
    EXPECT_NEAR(52500, u().rttVar(), 150);   // trunc((350000 + 70000) / 8)
    ASSERT_EQ(2u, map.size());
    // The keys ts - 2, ts - 1 and ts are gone. ACKs sent later than the echoed one keep their
    // entries, because their own echoes may still arrive.
    EXPECT_EQ(ts + 1, map.begin()->first);
}

TEST_F(Ctl, AckTimingMapIsBoundedWithoutEchoes)
{
    ASSERT_NE(nullptr, c.u);
    ASSERT_EQ(0, c.data(ISN, 10));
    // Zero RTT and variance let one sequence be acknowledged 3000 times in a row without new data.
    u().setRtt(0, 0);
    int32_t newest = 0;
    for (int i = 0; i < 3000; ++i)
    {
        u().sendCtrl(UMSG_ACK);
        newest = u().ackTimingMap().rbegin()->first;
    }
    EXPECT_LE(u().ackTimingMap().size(), CUDT::MAX_ACK_TIMING);
    // Only a loose lower bound: ACKs sent with the same timestamp share one key, so the number of
    // entries depends on the speed of the machine.
    EXPECT_GT(u().ackTimingMap().size(), 500u);
    EXPECT_EQ(1u, u().ackTimingMap().count(newest)) << "the newest stays, the oldest go";
}

TEST_F(Ctl, ShortAndOutOfRangePacketsAreIgnored)
{
    ASSERT_NE(nullptr, c.u);
    // ACKs shorter than four words.
    EXPECT_FALSE(c.ctrl(UMSG_ACK, 1, 0, {}));
    EXPECT_FALSE(c.ctrl(UMSG_ACK, 1, 0, {int32_t(u().currSndSeq()), 1, 2}));
    // A range head in the last NAK word is not read past.
    EXPECT_TRUE(c.ctrl(UMSG_LOSSREPORT, 1, 0, {int32_t(0x80000000u | uint32_t(u().currSndSeq()))}));
    EXPECT_FALSE(u().isBroken());

    // Drop requests: short, bit 31, reversed, past the receive window.
    u().setRcvCurrSeq(99);
    struct Row { std::vector<int32_t> words; };
    // 0x80000064 is 100 with bit 31 set. Each row must be refused without moving the receive
    // position, which is checked after every one.
    const Row bad[] = {{{100}}, {{int32_t(0x80000064u), 105}}, {{105, 100}}, {{0, 0x7FFFFFFE}}};
    for (const Row& r : bad)
    {
        EXPECT_FALSE(c.ctrl(UMSG_DROPREQ, 1, 0, r.words));
        EXPECT_EQ(99, u().rcvCurrSeq());
    }
    EXPECT_TRUE(c.ctrl(UMSG_DROPREQ, 1, 0, {100, 105}));
    EXPECT_EQ(105, u().rcvCurrSeq());
    u().setRcvCurrSeq(110);
    EXPECT_TRUE(c.ctrl(UMSG_DROPREQ, 1, 0, {100, 105}));
    // A drop request that ends behind the current position is accepted but must not move it back
    // from 110 to 105.
    EXPECT_EQ(110, u().rcvCurrSeq());

    // A NAK of sequences never sent breaks the connection.
    EXPECT_FALSE(c.ctrl(UMSG_LOSSREPORT, 0, 0, {u().currSndSeq() + 5}));
    EXPECT_TRUE(u().isBroken());
}

TEST_F(Ctl, ShutdownAndPeerError)
{
    ASSERT_NE(nullptr, c.u);
    EXPECT_TRUE(c.ctrl(UMSG_PEERERROR, 4000, 0, {}));
    EXPECT_FALSE(u().peerHealthy());
    // The second pass shows that a repeated shutdown is accepted and leaves the same flags and the
    // same counter.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(c.ctrl(UMSG_SHUTDOWN, 0, 0, {}));
        EXPECT_TRUE(u().isBroken());
        EXPECT_TRUE(u().isClosing());
        EXPECT_TRUE(u().isShutdown());
        EXPECT_EQ(60, u().brokenCounter());
    }
}

TEST_F(Ctl, ArrivalMapKeepsArrivalOrderAcrossTimestampWraps)
{
    ASSERT_NE(nullptr, c.u);
    struct Row { const char* what; uint32_t first; };
    const Row rows[] = {{"plain", 1000}, {"2^31", 0x7FFFF000u}, {"2^32", 0xFFFFF000u}};
    int32_t seq = ISN;
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < 151; ++i)
        {
            c.data(seq++, int32_t(r.first + uint32_t(i) * 20u));
            // The ACK makes the packet readable and the read takes it out, so the 453 packets of
            // the three rows do not pile up in the receive buffer.
            u().sendCtrl(UMSG_ACK);
            char buf[200];
            c.u->rcvBuffer()->readMsg(buf, sizeof buf);
        }
        const auto& a = u().arrivals();
        ASSERT_EQ(CUDT::MAX_ARRIVALS, a.size());
        // 151 arrivals per row are one more than the map holds, so nothing of the previous row
        // remains and the front is this row's second packet.
        EXPECT_EQ(int32_t(r.first + 20u), a.front().ts) << "the 151st key evicts the oldest";
        EXPECT_EQ(int32_t(r.first + 150u * 20u), a.back().ts);
        for (size_t i = 1; i < a.size(); ++i)
        {
            // The addition is done unsigned, since adding 20 to a signed timestamp near its
            // maximum would be undefined.
            EXPECT_EQ(int32_t(uint32_t(a[i - 1].ts) + 20u), a[i].ts);
            // The gap is stored with the earlier packet of a pair and tells how long after it the
            // next one arrived. The newest entry has no successor yet, hence the 0 checked after
            // the loop.
            EXPECT_EQ(int32_t(a[i].arrival - a[i - 1].arrival), a[i - 1].gap);
        }
        EXPECT_EQ(0, a.back().gap);
    }
}

TEST_F(Ctl, SackCadenceAndPairs)
{
    ASSERT_NE(nullptr, c.u);
    for (int i = 0; i < 40; ++i)
        c.data(ISN + i, 100 * (i + 1));
    auto sacks = c.collect(UMSG_SACK);
    ASSERT_GE(sacks.size(), 2u) << "every 20th packet at least";
    for (const auto& s : sacks)
    {
        ASSERT_EQ(0u, s.words.size() % 2);
        // A pair is two words, 8 bytes, so this bound keeps the report within one payload.
        EXPECT_LE(s.words.size() / 2, size_t(u().maxPayloadSize() / 8));
        for (size_t i = 1; i < s.words.size(); i += 2)
            EXPECT_LT(int32_t(s.words[i]), 1 << 30) << "no negative gap";
    }
}

TEST_F(Ctl, LossDetectionBelatedDuplicateAndFilterPackets)
{
    ASSERT_NE(nullptr, c.u);
    ASSERT_EQ(0, c.data(ISN, 10));
    // Jumping from ISN to ISN + 3 leaves two sequences missing, which are reported at once as one
    // range.
    ASSERT_EQ(0, c.data(ISN + 3, 20));
    auto naks = c.collect(UMSG_LOSSREPORT);
    ASSERT_EQ(1u, naks.size());
    EXPECT_EQ((std::vector<uint32_t>{0x80000000u | uint32_t(ISN + 1), uint32_t(ISN + 2)}), naks[0].words);
    EXPECT_EQ(2, u().rcvLossList()->getLossLength());

    // A filter packet (message number 0) with no filter in use never
    // takes the lost packet's slot.
    EXPECT_EQ(-1, c.data(ISN + 1, 15, 100, 0));
    EXPECT_EQ(2, u().rcvLossList()->getLossLength());
    CBytePerfMon perf;
    u().bstats(&perf, false);
    EXPECT_EQ(1, perf.pktRcvFilterExtraTotal);
    EXPECT_EQ(0, c.data(ISN + 1, 15, 100, -1, true)) << "the retransmission is stored";
    EXPECT_EQ(1, u().rcvLossList()->getLossLength());

    // Duplicate: -1, its sequence out of the loss list all the same.
    EXPECT_EQ(-1, c.data(ISN + 1, 15, 100, -1, true));

    // Belated: before the acknowledged point.
    u().sendCtrl(UMSG_ACK);
    // ISN + 1 has been filled in but ISN + 2 is still missing, so the acknowledged point stops
    // there. That puts ISN behind it for the belated case.
    EXPECT_EQ(ISN + 2, u().rcvLastSkipAck());
    EXPECT_EQ(-1, c.data(ISN, 10));
    u().bstats(&perf, false);
    EXPECT_EQ(1, perf.pktRcvBelated);
    // Still the two packets first found missing: neither the duplicate nor the belated packet adds
    // to the loss count.
    EXPECT_EQ(2, perf.pktRcvLossTotal);
}

TEST_F(Ctl, TimersExpiryAndKeepAlive)
{
    ASSERT_NE(nullptr, c.u);
    u().setRtt(100000, 50000);
    const uint64_t t0 = CTimer::getTime();
    // The time is passed to the check as an argument, so seconds of silence are tested without
    // waiting. 310 ms is 100000 + 4 x 50000 for the RTT plus 10000 us.
    u().setLastRspTime(t0);
    EXPECT_FALSE(u().checkExpTimer(t0 + 309000));
    EXPECT_EQ(1, u().expCount());
    EXPECT_FALSE(u().checkExpTimer(t0 + 311000)) << "first expiry at 310 ms";
    EXPECT_EQ(2, u().expCount());
    int passes = 0;
    // Each call that returns false raises the count by one, from 2 to 17 in 15 passes. The next
    // call finds 17 and breaks the connection without counting further. The limit of 100 only
    // keeps a failing test from looping forever.
    while (!u().checkExpTimer(t0 + 6000000) && passes < 100)
        ++passes;
    EXPECT_EQ(15, passes);
    EXPECT_EQ(17, u().expCount());
    EXPECT_TRUE(u().isBroken());
    EXPECT_TRUE(u().isClosing());
    EXPECT_EQ(30, u().brokenCounter());
}

TEST_F(Ctl, KeepAliveAfterOneSecondOfSilence)
{
    ASSERT_NE(nullptr, c.u);
    // A fresh response time keeps the expiry timer out of the way, so only the 1.1 s since the
    // last send matters.
    u().setLastRspTime(CTimer::getTime());
    u().setLastSndTime(CTimer::getTime() - 1100000);
    u().checkTimers();
    EXPECT_FALSE(c.collect(UMSG_KEEPALIVE).empty());
    u().checkTimers();
    EXPECT_TRUE(c.collect(UMSG_KEEPALIVE, 50).empty()) << "a packet sent restarts the second";
}

TEST_F(Ctl, CloseDoesNotLingerForDataNoThreadSends)
{
    ASSERT_NE(nullptr, c.u);
    char msg[500] = {0};
    // The message is accepted into the send buffer and stays there, as no worker sends it. close()
    // must give up on it within a second and still tell the peer.
    EXPECT_EQ(500, u().sendmsg(msg, sizeof msg));
    const uint64_t t = CTimer::getTime();
    u().close();
    EXPECT_LT(CTimer::getTime() - t, 1000000u);
    EXPECT_FALSE(u().isOpened());
    EXPECT_FALSE(c.collect(UMSG_SHUTDOWN).empty());
    u().close();   // a second close does nothing
}

TEST_F(Ctl, SendingCalls)
{
    ASSERT_NE(nullptr, c.u);
    // Sending zero bytes returns 0 without an error, whereas recv with a zero length throws 5003.
    EXPECT_EQ(0, u().sendmsg("x", 0));
    std::vector<char> big(size_t(u().maxPayloadSize()) * 9000);
    EXPECT_EQ(5012, errorCode([&] { u().sendmsg(big.data(), int(big.size())); }));
    // Comes last, because a broken connection refuses every later send with 2001.
    u().setBroken();
    EXPECT_EQ(2001, errorCode([&] { u().sendmsg("x", 1); }));
}

TEST_F(Ctl, ReceivingCallErrors)
{
    ASSERT_NE(nullptr, c.u);
    char buf[1500];
    EXPECT_EQ(5003, errorCode([&] { u().recv(buf, 0); }));
    bool no = false;
    // With blocking off an empty buffer fails at once with 6002. With blocking on and a timeout
    // set, the same call waits and then fails with 6003.
    u().setOpt(SRTO_RCVBLOCK, &no, sizeof no);
    EXPECT_EQ(6002, errorCode([&] { u().recv(buf, sizeof buf); }));
    bool yes = true;
    u().setOpt(SRTO_RCVBLOCK, &yes, sizeof yes);
    int timeout = 200;
    u().setOpt(SRTO_RCVTIMEOUT, &timeout, sizeof timeout);
    const uint64_t t = CTimer::getTime();
    EXPECT_EQ(6003, errorCode([&] { u().recv(buf, sizeof buf); }));
    // 10 ms below the 200 ms timeout, as slack for the clock and the wait.
    EXPECT_GE(CTimer::getTime() - t, 190000u);

    // Acknowledged data is read at once.
    ASSERT_EQ(0, c.data(ISN, 10, 300));
    u().sendCtrl(UMSG_ACK);
    EXPECT_EQ(300, u().recv(buf, sizeof buf));
}

namespace
{
// The callbacks get no context argument, so they record what they see in these globals. A test has
// to clear them before its transfer.
std::vector<int> g_percent;
std::vector<std::pair<int, long>> g_pieces;
void onProgress(int, int percent) { g_percent.push_back(percent); }
int onPiece(char*, int len, long pos)
{
    g_pieces.push_back({len, pos});
    // Returning the full length reports the whole piece as taken.
    return len;
}
void fileMode(CUDT& c)
{
    int tt = SRTT_FILE;
    c.setOpt(SRTO_TRANSTYPE, &tt, sizeof tt);
}
}  // namespace

TEST(SrtTransferFile, RecvFileOutPassesPiecesWithProgress)
{
    // File mode is given for both option steps of Connected; the assertion below confirms that it
    // leaves timestamp-based delivery off.
    Connected c(fileMode, fileMode);
    ASSERT_NE(nullptr, c.u);
    ASSERT_FALSE(c.u->tsbPdMode());
    ASSERT_EQ(0, c.data(ISN, 10, 1316));
    ASSERT_EQ(0, c.data(ISN + 1, 20, 1316));
    c.u->sendCtrl(UMSG_ACK);
    int64_t offset = 0;
    g_percent.clear();
    g_pieces.clear();
    // 2632 bytes are two pieces of 1316, so progress is reported as 50 and then 100 percent, and
    // the offset moves on by the full size.
    EXPECT_EQ(2632, c.u->recvfileout(offset, 2632, onProgress, onPiece, 1316));
    EXPECT_EQ(2632, offset);
    EXPECT_EQ((std::vector<int>{50, 100}), g_percent);
    ASSERT_EQ(2u, g_pieces.size());
    EXPECT_EQ(1316, g_pieces[0].first);
}

TEST(SrtTransferFile, RecvFileRefusedInTsbPdMode)
{
    Connected c;
    ASSERT_NE(nullptr, c.u);
    ASSERT_TRUE(c.u->tsbPdMode());
    // Never opened: the call is expected to be refused because of the delivery mode, with no data
    // sent and no file needed.
    std::fstream f;
    int64_t offset = 0;
    EXPECT_EQ(5010, errorCode([&] { c.u->recvfile(f, offset, 100); }));
}
