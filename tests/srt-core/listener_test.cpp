// Listener answers against a registry double on loopback, and what the
// accepted connection then has: statistics record, congestion control.
#include <string.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace
{
using namespace coretest;

// Sends altered connection requests straight into a listening connection and reads its answers
// from a peer socket on loopback. A registry double stands between them: it counts the calls for
// new connections and can refuse them, and a successful request leaves an accepted connection. The
// later tests take that connection as their starting point to check statistics, send intervals and
// the congestion controllers. Both ends need the same controller, so tests that do not use the
// default one set it on the listener and on the caller.
const sockaddr* sa(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

// The extension block commands of a received handshake, in order.
std::vector<int> blockCommands(const Datagram& d)
{
    std::vector<int> out;
    size_t i = 12;
    while (i < d.words.size())
    {
        out.push_back(int(d.words[i] >> 16));
        // Skips the header and its data words. The walk starts at word 12, behind the fixed
        // record, and relies on correct lengths in the answer.
        i += 1 + (d.words[i] & 0xFFFF);
    }
    return out;
}

TEST(SrtCoreListener, RefusalsWithoutAnswer)
{
    FakeRegistry reg;
    Listening L(reg);
    CPacket req;
    Listening::request(req, 1000, 4242);

    // 47 bytes: INVALID, nothing sent.
    const size_t full = req.getLength();
    // One byte less than the fixed 48-byte record. The full length is kept and put back for the
    // next steps.
    req.setLength(47);
    EXPECT_EQ(URQ_ERROR_INVALID, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    req.setLength(full);

    // A cookie of an earlier minute: dropped silently.
    CHandShake hs;
    hs.load_from(req.m_pcData, req.getLength());
    // The third argument moves the minute used for the cookie, so this one does not match the
    // current minute.
    hs.m_iCookie = L.listener.bake(sa(L.peer.addr), 0, 1);
    size_t sz = req.getLength();
    hs.store_to(req.m_pcData, Ref(sz));
    // The value -1 stands for a silent drop and is different from a REJECT. The registry is not
    // asked, as the next line checks.
    EXPECT_EQ(UDTRequestType(-1), L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    EXPECT_EQ(0, reg.newCalls);

    // Closing listener: REJECT, nothing sent.
    L.listener.setClosing();
    // The request still carries the wrong cookie, yet the result is REJECT and not -1, so closing
    // is checked before the cookie.
    EXPECT_EQ(URQ_ERROR_REJECT, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));

    Datagram d;
    // One wait at the end covers the three requests, because an answer to any of them would still
    // be in the socket's queue.
    EXPECT_FALSE(L.peer.recv(d, 100));
}

TEST(SrtCoreListener, InductionAnswers)
{
    for (int keylen : {0, 16})
    {
        FakeRegistry reg;
        Listening L(reg, [keylen](CUDT& u) { u.setOpt(SRTO_PBKEYLEN, &keylen, 4); });
        CPacket req;
        // 16 bytes more than the record needs, which makes visible that the answer keeps the
        // request's length.
        makeHsPacket(req, 64);
        CHandShake hs;
        hs.m_iVersion = 4;
        hs.m_iType = 2;
        hs.m_iReqType = URQ_INDUCTION;
        hs.m_iID = 555;
        hs.m_iMSS = 1500;
        hs.m_iFlightFlagSize = 8192;
        size_t sz = 64;
        hs.store_to(req.m_pcData, Ref(sz));
        req.setLength(64);
        EXPECT_EQ(URQ_INDUCTION, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
        Datagram d;
        ASSERT_TRUE(L.peer.recv(d, 2000));
        EXPECT_EQ(555u, d.hdr[3]);
        EXPECT_EQ(64u, d.raw.size());   // the request's length is kept
        // The request said version 4, and the answer offers 5.
        EXPECT_EQ(5u, d.words[0]);
        // The upper half carries the key length divided by 8: 16 gives code 2 and so 0x2xxxx, and
        // with no key length set it is 0. The lower half is the same in both cases.
        EXPECT_EQ(keylen ? 0x24A17u : 0x4A17u, d.words[1]);
        // The cookie is the one bake() gives for the peer's address, so the listener can compute
        // it again later and need not store it.
        EXPECT_EQ(uint32_t(L.listener.bake(sa(L.peer.addr))), d.words[7]);
    }
}

TEST(SrtCoreListener, WrongVersionIsRejectedWithFreshTimestamp)
{
    FakeRegistry reg;
    Listening L(reg);
    CPacket req;
    // A timestamp far ahead of the listener's own clock. If it were echoed, the answer would show
    // it; a fresh one stays under 0x10000000 microseconds, about 268 seconds.
    Listening::request(req, 1000, 0x70000000);
    req.m_pcData[0] = 6;   // version word 6 (host order, little end first)
    EXPECT_EQ(URQ_ERROR_REJECT, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    Datagram d;
    ASSERT_TRUE(L.peer.recv(d, 2000));
    EXPECT_EQ(uint32_t(URQ_ERROR_REJECT), d.words[5]);
    EXPECT_NE(0x70000000u, d.hdr[2]);
    EXPECT_LT(d.hdr[2], 0x10000000u);
    EXPECT_EQ(0, reg.newCalls);
}

TEST(SrtCoreListener, RegistryRefusalKeepsRequestTimestamp)
{
    FakeRegistry reg;
    Listening L(reg);
    // A negative result from the registry is a refusal, and the listener turns it into a REJECT
    // answer.
    reg.onNew = [](int32_t, const sockaddr*, CHandShake*, CPacket&) { return -1; };
    CPacket req;
    Listening::request(req, 1000, 4242);
    EXPECT_EQ(URQ_ERROR_REJECT, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    Datagram d;
    ASSERT_TRUE(L.peer.recv(d, 2000));
    EXPECT_EQ(uint32_t(URQ_ERROR_REJECT), d.words[5]);
    // Here the request's timestamp comes back, unlike the refusal for a wrong version, which is
    // stamped anew. The destination is the caller's socket ID.
    EXPECT_EQ(4242u, d.hdr[2]);
    EXPECT_EQ(300u, d.hdr[3]);
}

TEST(SrtCoreListener, CookieZeroAcceptedAndRepeatGetsRealHsrsp)
{
    FakeRegistry reg;
    Listening L(reg);
    CPacket req;
    Listening::request(req, 123456, 4242);
    EXPECT_EQ(URQ_CONCLUSION, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    ASSERT_TRUE(L.accepted);
    EXPECT_TRUE(L.accepted->isConnected());
    EXPECT_EQ(300, L.accepted->peerID());
    EXPECT_EQ(123456, L.accepted->isn());
    EXPECT_EQ(120, L.accepted->rcvLatency());

    Datagram d;
    ASSERT_TRUE(L.peer.recv(d, 2000));
    EXPECT_EQ(4242u, d.hdr[2]);   // the caller finds its send time by it
    EXPECT_EQ(300u, d.hdr[3]);
    EXPECT_EQ(5u, d.words[0]);
    EXPECT_EQ(123456u, d.words[2]);                 // ISN = the caller's
    EXPECT_EQ(uint32_t(URQ_CONCLUSION), d.words[5]);
    // The accepted connection's own socket ID; the statistics report the same 200.
    EXPECT_EQ(200u, d.words[6]);
    EXPECT_EQ(std::vector<int>({SRT_CMD_HSRSP, SRT_CMD_SMOOTHER}), blockCommands(d));

    // The same request again: the existing connection answers with its own
    // HSRSP, not with the caller's blocks under a rewritten record.
    Listening::request(req, 123456, 5555);
    EXPECT_EQ(URQ_CONCLUSION, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req));
    ASSERT_TRUE(L.peer.recv(d, 2000));
    EXPECT_EQ(5555u, d.hdr[2]);
    EXPECT_EQ(123456u, d.words[2]);
    EXPECT_EQ(200u, d.words[6]);
    EXPECT_EQ(std::vector<int>({SRT_CMD_HSRSP, SRT_CMD_SMOOTHER}), blockCommands(d));
    // The repeated request goes through the registry as well, and there the existing connection is
    // found.
    EXPECT_EQ(2, reg.newCalls);
}

TEST(SrtCoreListener, BadWireValuesAreRejected)
{
    struct
    {
        int32_t mss, flw, isn, id;
    } cases[] = {{75, 8192, 1000, 300}, {1500, 0, 1000, 300}, {1500, 8192, int32_t(0x80000001u), 300},
                 {1500, 8192, 1000, 0}, {1500, 8192, 1000, -5}};
    for (auto& c : cases)
    {
        FakeRegistry reg;
        Listening L(reg);
        CPacket req;
        Listening::request(req, 1000, 4242);
        CHandShake hs;
        // Loading the good request first keeps the remaining fields and the extension blocks
        // behind the record as they were.
        hs.load_from(req.m_pcData, req.getLength());
        hs.m_iMSS = c.mss;
        hs.m_iFlightFlagSize = c.flw;
        hs.m_iISN = c.isn;
        hs.m_iID = c.id;
        size_t sz = req.getLength();
        hs.store_to(req.m_pcData, Ref(sz));
        EXPECT_EQ(URQ_ERROR_REJECT, L.listener.processConnectRequestByQuickHandShake(sa(L.peer.addr), req))
            << c.mss << " " << c.flw << " " << c.isn << " " << c.id;
        EXPECT_FALSE(L.accepted);
    }
}

TEST(SrtCoreListener, SmallerMssIsUsed)
{
    FakeRegistry reg;
    Listening L(reg, [](CUDT& u) {
        int m = 1400;
        u.setOpt(SRTO_MMS, &m, 4);
    });
    ASSERT_EQ(URQ_CONCLUSION, L.answer());
    ASSERT_TRUE(L.accepted);
    EXPECT_EQ(1400, L.accepted->mss());
    // The payload is the MSS less 44 bytes of IP, UDP and SRT headers: 1400 - 44 = 1356. The
    // answer carries the agreed 1400 too, so that the caller can follow it.
    EXPECT_EQ(1356, L.accepted->maxPayloadSize());
    Datagram d;
    ASSERT_TRUE(L.peer.recv(d, 2000));
    EXPECT_EQ(1400u, d.words[3]);
}

// ---------------------------------------------------------------- statistics

TEST(SrtCoreStats, StatesCountersAndClearing)
{
    CUDT idle;
    CBytePerfMon rec;
    try
    {
        idle.bstats(&rec);
        // Reached only if no exception came. A connection that was never made gives 2002, and one
        // that broke gives 2001 at the end of this test.
        FAIL();
    }
    catch (CUDTException& e)
    {
        EXPECT_EQ(2002, e.getErrorCode());
    }

    FakeRegistry reg;
    Listening L(reg);
    ASSERT_EQ(URQ_CONCLUSION, L.answer());
    CUDT& u = *L.accepted;

    u.m_stats.recvTotal = 1000;
    u.m_stats.recv = 1000;
    u.m_stats.rcvLossTotal = 20;
    u.m_stats.sent = 10;
    u.m_stats.bytesSent = 1000;
    // The flag true clears the interval counters after they have been copied, so this record still
    // shows them and the next one starts from 0. Totals go on.
    u.bstats(&rec, true);
    // The ratio comes from the totals: 20 lost to 1000 received.
    EXPECT_DOUBLE_EQ(0.02, rec.pktRcvLossRatio);
    EXPECT_EQ(1000, rec.pktRecv);
    EXPECT_EQ(200, rec.socketId);
    EXPECT_EQ(1500, rec.byteMSS);
    // The byte count includes 44 bytes of headers for each of the 10 packets.
    EXPECT_EQ(1000u + 44u * 10u, rec.byteSent);
    EXPECT_DOUBLE_EQ(100.0, rec.msRTT);
    EXPECT_EQ(120, rec.msRcvTsbPdDelay);
    EXPECT_GT(rec.byteAvailRcvBuf, 0);

    u.bstats(&rec, false);
    EXPECT_EQ(0, rec.pktRecv);
    EXPECT_EQ(1000, rec.pktRecvTotal);
    EXPECT_EQ(0u, rec.byteSent);

    // Nothing received at all: ratio 0, not a division by zero.
    u.m_stats.recvTotal = 0;
    u.bstats(&rec, false);
    EXPECT_EQ(0.0, rec.pktRcvLossRatio);

    u.setBroken();
    try
    {
        u.bstats(&rec);
        FAIL();
    }
    catch (CUDTException& e)
    {
        EXPECT_EQ(2001, e.getErrorCode());
    }
}

TEST(SrtCoreStats, BusyConnectionLockLeavesBufferFieldsZero)
{
    FakeRegistry reg;
    Listening L(reg);
    ASSERT_EQ(URQ_CONCLUSION, L.answer());
    CUDT& u = *L.accepted;

    std::atomic<bool> held{false}, done{false};
    // The thread holds the connection lock until done is set, and that happens after bstats() has
    // returned. If bstats() waited for the lock, the test would never end, so it has to try the
    // lock and go on without it.
    std::thread t([&] {
        CGuard g(u.connectionLock());
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Waits until the lock is really held; otherwise bstats() might get it first.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CBytePerfMon rec;
    u.bstats(&rec, false, true);
    done = true;
    t.join();
    EXPECT_EQ(0, rec.byteAvailRcvBuf);
    EXPECT_EQ(0, rec.byteAvailSndBuf);
    EXPECT_EQ(0, rec.pktSndBuf);
    // The MSS does not depend on the lock and is filled in either way.
    EXPECT_EQ(1500, rec.byteMSS);

    u.bstats(&rec, false, true);
    EXPECT_GT(rec.byteAvailRcvBuf, 0);
    // An empty send buffer offers the whole flow window: 8192 packets of 1500 bytes.
    EXPECT_EQ(64 * 0 + (8192 - 0) * 1500, rec.byteAvailSndBuf);
}

// ---------------------------------------------------------------- congestion control

TEST(SrtCoreCC, SetupWithBbrAndLive)
{
    {
        FakeRegistry reg;
        Listening L(reg);
        ASSERT_EQ(URQ_CONCLUSION, L.answer());
        CUDT& u = *L.accepted;
        EXPECT_EQ(2, u.arqLevel());
        EXPECT_EQ(20000u, u.minNakInterval());
        EXPECT_EQ(0u, u.sndInterval());
        EXPECT_DOUBLE_EQ(30.0, u.congestionWindow());
        EXPECT_EQ(u.rtt(), u.smoother().get()->getCurrentRtt());
        EXPECT_EQ(5000, u.smoother().get()->MinSACKPeriod());
    }
    {
        FakeRegistry reg;
        auto live = [](CUDT& u) { u.setOpt(SRTO_SMOOTHER, "live", 4); };
        Listening L(reg, live);
        // The caller gets the same option, because the listener refuses a peer with another
        // controller.
        ASSERT_EQ(URQ_CONCLUSION, L.answer(live));
        CUDT& u = *L.accepted;
        auto* cc = static_cast<LiveSmoother*>(u.smoother().get());
        EXPECT_EQ(LiveSmoother::BW_INFINITE, cc->sndMaxBW());   // init: updateBandwidth(-1, -1)
        // One packet of 1316 + 44 = 1360 bytes at 3,750,000 bytes per second takes 362.67
        // microseconds. The connection stores whole microseconds, hence 362.
        EXPECT_NEAR(362.67, cc->pktSndPeriod_us(), 0.01);
        EXPECT_EQ(362u, u.sndInterval());
        EXPECT_EQ(20000u, u.minNakInterval());

        // Events 2 and 6 leave the interval; 4 takes the controller's.
        cc->updateBandwidth(0, 1250000);
        // At 1,250,000 bytes per second, 1360 bytes take 1088 microseconds. This changes the
        // controller alone; the connection goes on with 362 until an event makes it take the new
        // value.
        EXPECT_NEAR(1088.0, cc->pktSndPeriod_us(), 0.01);
        u.updateCC(TEV_ACKACK, EventVariant::Seq(1));
        u.updateCC(TEV_RECEIVE, EventVariant());
        EXPECT_EQ(362u, u.sndInterval());
        u.updateCC(TEV_CHECKTIMER, EventVariant::Stage(0));
        EXPECT_EQ(1088u, u.sndInterval());

        // Input bandwidth on a connected socket with maximum bandwidth 0.
        int64_t zero = 0, in = 1000000;
        u.setOpt(SRTO_MAXBW, &zero, 8);
        u.setOpt(SRTO_INPUTBW, &in, 8);
        // 1,000,000 plus an overhead of 25 percent is 1,250,000, the same rate as set by hand
        // above, so the interval stays at 1088.
        EXPECT_EQ(1250000, cc->sndMaxBW());
        EXPECT_EQ(1088u, u.sndInterval());

        // One send of 1316 bytes with an average of 1316.
        CPacket p;
        p.setLength(1316);
        u.EmitSignal(TEV_SEND, EventVariant(&p));
        EXPECT_EQ(1316u, cc->avgPayloadSize());

        // A receiving buffer has to hold a full payload: 1000 bytes are too few for 1316, and 1500
        // are enough. The live controller does not take the buffer interface at all, whatever the
        // size.
        EXPECT_FALSE(cc->checkTransArgs(SmootherBase::STA_MESSAGE, SmootherBase::STAD_RECV, nullptr, 1000, -1, false));
        EXPECT_TRUE(cc->checkTransArgs(SmootherBase::STA_MESSAGE, SmootherBase::STAD_RECV, nullptr, 1500, -1, false));
        EXPECT_FALSE(cc->checkTransArgs(SmootherBase::STA_BUFFER, SmootherBase::STAD_RECV, nullptr, 1500, -1, false));
    }
}

TEST(SrtCoreCC, LivePeriodFromMaximumPayloadAndAverage)
{
    FakeRegistry reg;
    auto opts = [](CUDT& u) {
        u.setOpt(SRTO_SMOOTHER, "live", 4);
        // With 0 there is no payload size of its own, so the period is based on the largest
        // possible payload: 1456 + 44 = 1500 bytes at 3,750,000 bytes per second take 400
        // microseconds.
        int p = 0;
        u.setOpt(SRTO_PAYLOADSIZE, &p, 4);
    };
    Listening L(reg, opts);
    ASSERT_EQ(URQ_CONCLUSION, L.answer([](CUDT& u) { u.setOpt(SRTO_SMOOTHER, "live", 4); }));
    auto* cc = static_cast<LiveSmoother*>(L.accepted->smoother().get());
    EXPECT_NEAR(400.0, cc->pktSndPeriod_us(), 0.001);
    CPacket p;
    p.setLength(1316);
    L.accepted->EmitSignal(TEV_SEND, EventVariant(&p));
    // The average starts at 1456, and one packet of 1316 moves it by less than two bytes of the
    // 140 between them, so a single small packet hardly changes the pace.
    EXPECT_EQ(1454u, cc->avgPayloadSize());
}

TEST(SrtCoreCC, HolderAndUpdateBeforeBuffers)
{
    Smoother s;
    EXPECT_FALSE(s.select("vod"));
    // An unknown name leaves the selection as it was.
    EXPECT_EQ(Smoother::NONE, s.selector());
    EXPECT_TRUE(s.select("bbr"));
    EXPECT_EQ(2u, s.selector());
    // Selecting a name does not create a controller; configure() does, as used below. Until then
    // Check() throws.
    EXPECT_THROW(s.Check(), CUDTException);

    CUDT u;
    EXPECT_TRUE(u.smoother().configure(&u));
    const uint64_t before = u.sndInterval();
    // CHECKTIMER is the event that makes a connection take over the controller's interval, so an
    // unchanged interval shows that the call stopped before that.
    u.updateCC(TEV_CHECKTIMER, EventVariant::Stage(1));   // no send buffer: logged, nothing else
    EXPECT_EQ(before, u.sndInterval());
}

TEST(SrtCoreCC, FileProfileSlowStartAndEmptyLossReport)
{
    FakeRegistry reg;
    auto file = [](CUDT& u) {
        int t = SRTT_FILE;
        u.setOpt(SRTO_TRANSTYPE, &t, 4);
    };
    Listening L(reg, file);
    ASSERT_EQ(URQ_CONCLUSION, L.answer(file));
    ASSERT_TRUE(L.accepted);
    CUDT& u = *L.accepted;
    auto* cc = static_cast<FileSmoother*>(u.smoother().get());
    ASSERT_EQ("file", u.smoother().selected_name());
    EXPECT_TRUE(cc->slowStart());
    EXPECT_DOUBLE_EQ(16.0, cc->cgWindowSize());
    EXPECT_DOUBLE_EQ(8192.0, cc->cgWindowMaxSize());   // the flow window at creation

    // 16 + 100 acknowledged stays below the maximum window.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    u.updateCC(TEV_ACK, EventVariant::Seq(CSeqArith::add(u.currSndSeq(), 100)));
    EXPECT_TRUE(cc->slowStart());
    // Past it: slow start ends at the next rate-control step.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    // The window grows by the packets acknowledged: 16 + 9000 = 9016 is above the maximum of 8192,
    // where 16 + 100 = 116 was not.
    u.updateCC(TEV_ACK, EventVariant::Seq(CSeqArith::add(u.currSndSeq(), 9000)));
    EXPECT_FALSE(cc->slowStart());

    // An empty loss report is logged and ignored.
    const int32_t empty[2] = {5, 0};
    const double period = cc->pktSndPeriod_us();
    u.EmitSignal(TEV_LOSSREPORT, EventVariant(empty, 2));
    EXPECT_DOUBLE_EQ(period, cc->pktSndPeriod_us());
    // A real one slows the sender down and picks a threshold of at least 1.
    const int32_t loss[2] = {CSeqArith::add(u.currSndSeq(), 10), 3};
    u.EmitSignal(TEV_LOSSREPORT, EventVariant(loss, 2));
    EXPECT_GE(cc->pktSndPeriod_us(), period);
    EXPECT_GE(cc->decRandom(), 1);
}

TEST(SrtCoreCC, DestroyedConnectionLeavesTheSendList)
{
    // Declared outside the inner block, so that the queues outlive the connection and the list can
    // still be read after it is gone.
    Mux mux(false);
    {
        CUDT u;
        u.setQueues(&mux.sq, &mux.rq);
        u.open();
        // The list refers to the connection by address. Its destructor must take it out, or the
        // sending side would later follow a pointer to a destroyed object.
        mux.sq.sndUList()->update(&u, CSndUList::DO_RESCHEDULE);
        ASSERT_EQ(1, mux.sq.sndUList()->size());
    }
    EXPECT_EQ(0, mux.sq.sndUList()->size());
}

}  // namespace
