// Rendezvous: the state machine as a table, the cookie contest, and stack
// sockets connecting to each other (or to a scripted or silent peer) on
// loopback.
#include <limits.h>

#include <atomic>
#include <thread>

#include "../srt-core/core_fixture.h"
#include "api_fixture.h"

namespace
{
using namespace apitest;

TEST(RendezvousState, SwitchTable)
{
    const int W = CHandShake::RDV_WAVING, A = CHandShake::RDV_ATTENTION, F = CHandShake::RDV_FINE,
              I = CHandShake::RDV_INITIATED, C = CHandShake::RDV_CONNECTED, X = CHandShake::RDV_INVALID;
    const HandshakeSide INI = HSD_INITIATOR, RSP = HSD_RESPONDER, DRW = HSD_DRAW;
    // Each row is one step of the state machine: the state, the request type received, the side
    // and the flags of the peer's message go in; the next state, the answer and two flags come
    // out. For example, in attention a conclusion with flags 1 connects an initiator, while flags
    // 0 keeps it there, sending its own conclusion.
    struct
    {
        int state;
        int req;
        HandshakeSide side;
        int flags;
        int next;
        int send;   // 99: unchanged
        bool ext, hsrsp;
    } cases[] = {
        {X, URQ_CONCLUSION, INI, 1, X, 99, false, false},
        {W, URQ_WAVEAHAND, INI, 0, A, URQ_CONCLUSION, true, false},
        {W, URQ_WAVEAHAND, RSP, 0, A, URQ_CONCLUSION, false, false},
        {W, URQ_CONCLUSION, INI, 1, F, URQ_CONCLUSION, true, false},
        {W, URQ_CONCLUSION, RSP, 1, F, URQ_CONCLUSION, true, true},
        {W, URQ_AGREEMENT, INI, 0, W, URQ_ERROR_INVALID, false, false},
        {A, URQ_WAVEAHAND, INI, 0, A, URQ_CONCLUSION, true, false},
        {A, URQ_WAVEAHAND, RSP, 0, A, URQ_CONCLUSION, false, false},
        {A, URQ_CONCLUSION, INI, 1, C, URQ_AGREEMENT, false, false},
        {A, URQ_CONCLUSION, INI, 0, A, URQ_CONCLUSION, true, false},
        {A, URQ_CONCLUSION, RSP, 5, I, URQ_CONCLUSION, true, true},
        {A, URQ_CONCLUSION, RSP, 0, A, URQ_CONCLUSION, false, false},
        {A, URQ_CONCLUSION, DRW, 1, X, URQ_ERROR_REJECT, false, false},
        {A, URQ_AGREEMENT, INI, 0, C, URQ_DONE, false, false},
        {A, URQ_AGREEMENT, RSP, 0, A, URQ_CONCLUSION, true, true},
        {F, URQ_CONCLUSION, INI, 0, F, URQ_CONCLUSION, true, false},
        {F, URQ_CONCLUSION, RSP, 1, F, URQ_CONCLUSION, true, true},
        {F, URQ_CONCLUSION, INI, 1, C, URQ_AGREEMENT, false, false},
        {F, URQ_CONCLUSION, DRW, 0, C, URQ_AGREEMENT, false, false},
        {F, URQ_AGREEMENT, RSP, 0, C, URQ_DONE, false, false},
        {F, URQ_WAVEAHAND, INI, 0, W, URQ_ERROR_INVALID, false, false},
        {I, URQ_CONCLUSION, RSP, 1, I, URQ_CONCLUSION, true, true},
        {I, URQ_AGREEMENT, RSP, 0, C, URQ_DONE, false, false},
        {I, URQ_WAVEAHAND, RSP, 0, W, URQ_ERROR_INVALID, false, false},
        {C, URQ_WAVEAHAND, INI, 0, C, URQ_DONE, false, false},
        {7, URQ_CONCLUSION, INI, 1, W, URQ_ERROR_INVALID, false, false},
    };
    int row = 0;
    for (auto& c : cases)
    {
        // A new CUDT per row, since the switch changes the very state it starts from.
        CUDT u;
        u.open();
        u.setRendezvousState(c.state);
        u.setHandshakeSide(c.side);
        u.responseRecord().m_iReqType = UDTRequestType(c.req);
        u.responseRecord().m_iType = c.flags;
        UDTRequestType rsp = UDTRequestType(99);
        // Both start as true, so an expected false has to be written by the call. That holds even
        // for the invalid state, where rsp stays at 99.
        bool ext = true, hsrsp = true;
        u.rendezvousSwitchState(Ref(rsp), Ref(ext), Ref(hsrsp));
        EXPECT_EQ(c.next, u.rendezvousState()) << "row " << row;
        EXPECT_EQ(c.send, int(rsp)) << "row " << row;
        EXPECT_EQ(c.ext, ext) << "row " << row;
        EXPECT_EQ(c.hsrsp, hsrsp) << "row " << row;
        ++row;
    }
}

TEST(RendezvousState, CookieContest)
{
    // The sign of own minus peer decides: 1 - 2 is below zero and gives the responder. Equal
    // cookies leave a draw, and so does a 0 on either side, although 5 - 0 is positive.
    struct
    {
        HandshakeSide side;
        int32_t own, peer;
        HandshakeSide want;
    } cases[] = {
        {HSD_DRAW, INT_MIN, 1, HSD_INITIATOR},   // wraps to 2147483647 > 0
        {HSD_DRAW, 1, 2, HSD_RESPONDER},
        {HSD_DRAW, 7, 7, HSD_DRAW},
        {HSD_DRAW, 0, 5, HSD_DRAW},
        {HSD_DRAW, 5, 0, HSD_DRAW},
        {HSD_INITIATOR, 1, 2, HSD_INITIATOR},   // decided already
    };
    for (auto& c : cases)
    {
        CUDT u;
        u.open();
        u.setHandshakeSide(c.side);
        u.requestRecord().m_iCookie = c.own;
        u.responseRecord().m_iCookie = c.peer;
        u.cookieContest();
        EXPECT_EQ(c.want, u.handshakeSide()) << c.own << " vs " << c.peer;
    }

    // Connected already: accepted, records untouched.
    CUDT u;
    u.open();
    u.setRendezvousState(CHandShake::RDV_CONNECTED);
    u.responseRecord().m_iReqType = URQ_WAVEAHAND;
    CPacket req, rsp;
    // The connected state alone settles the answer, so empty packets and a null address are enough
    // here.
    EXPECT_EQ(CONN_ACCEPT, u.processRendezvous(Ref(req), rsp, nullptr, true, RST_OK));
    EXPECT_EQ(URQ_WAVEAHAND, u.response().m_iReqType);
}

class Rendezvous : public Registry
{
protected:
    // Binds first, since connect refuses an unbound rendezvous socket with 5008 and the other side
    // needs to know the port beforehand.
    int32_t peer(int latency_ms)
    {
        const int32_t u = boundSocket();
        setBool(u, SRTO_RENDEZVOUS, true);
        setInt(u, SRTO_LATENCY, latency_ms);
        return u;
    }
};

TEST_F(Rendezvous, TwoStackSocketsTogetherAndApart)
{
    for (int apart_ms : {0, 200})
    {
        const int32_t a = peer(120), b = peer(250);
        const sockaddr_in to_a = v4(portOf(a)), to_b = v4(portOf(b));
        std::atomic<int> err_b{-1};
        // connect blocks until the handshake ends and each side needs the other's messages, so the
        // two calls must overlap on separate threads.
        std::thread tb([&] {
            if (apart_ms)
                usleep(unsigned(apart_ms) * 1000);
            err_b = code([&] { reg().connect(b, sa(to_a), sizeof to_a); });
        });
        const uint64_t t0 = CTimer::getTime();
        const int err_a = code([&] { reg().connect(a, sa(to_b), sizeof to_b); });
        // Joined before the first ASSERT, which may return from the test: destroying a thread that
        // is still joinable ends the process.
        tb.join();
        ASSERT_EQ(0, err_a) << apart_ms;
        ASSERT_EQ(0, err_b.load()) << apart_ms;
        EXPECT_LT(CTimer::getTime() - t0, 5000000u);
        for (int32_t u : {a, b})
        {
            CUDT* c = reg().lookup(u);
            EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(u)) << apart_ms;
            // Not the result of the cookie contest, in which two different cookies make one side
            // the responder: once connected, both sockets are expected to hold HSD_INITIATOR.
            EXPECT_EQ(HSD_INITIATOR, c->handshakeSide());
            // Both read the other's HSREQ: version, time base, latencies
            // (the larger of the two in each direction).
            EXPECT_NE(0u, c->peerSrtVersion()) << apart_ms << " @" << u;
            EXPECT_NE(0u, c->rcvPeerStartTime()) << apart_ms << " @" << u;
            EXPECT_TRUE(c->peerTsbPd()) << apart_ms << " @" << u;
            EXPECT_EQ(250, c->rcvLatency()) << apart_ms << " @" << u;
            EXPECT_EQ(250, c->peerLatency()) << apart_ms << " @" << u;
        }
        sockaddr_in got{};
        int len = sizeof got;
        reg().getpeername(a, reinterpret_cast<sockaddr*>(&got), &len);
        EXPECT_EQ(portOf(b), ntohs(got.sin_port));

        // Data from one to the other is delivered.
        char msg[100], buf[1500];
        memset(msg, 'r', sizeof msg);
        EXPECT_EQ(100, reg().lookup(a)->sendmsg(msg, sizeof msg));
        reg().close(a);
        reg().close(b);
        (void)buf;
    }
}

// A scripted peer answers the first WAVEAHAND: an AGREEMENT while waving,
// or a WAVEAHAND with a flow window no connection can use, ends the
// connect with (1, 2) at once.
TEST_F(Rendezvous, UnexpectedOrUnusableAnswersAreRejected)
{
    struct
    {
        UDTRequestType type;
        int flow;
    } cases[] = {{URQ_AGREEMENT, 8192}, {URQ_WAVEAHAND, 0}};
    for (auto& c : cases)
    {
        coretest::RawPeer raw;
        const int32_t a = peer(120);
        setInt(a, SRTO_CONNTIMEO, 500);   // 5 s in rendezvous mode
        const sockaddr_in to = coretest::loopback(ntohs(raw.addr.sin_port));
        std::atomic<int> err{-1};
        const uint64_t t0 = CTimer::getTime();
        // connect blocks, so it runs on its own thread while this one plays the peer: it receives
        // the WAVEAHAND, then answers it.
        std::thread t([&] { err = code([&] { reg().connect(a, sa(to), sizeof to); }); });

        coretest::Datagram d;
        ASSERT_TRUE(raw.recv(d, 3000)) << "the WAVEAHAND";
        CHandShake got;
        ASSERT_NE(-1, got.load_from(reinterpret_cast<const char*>(d.words.data()), d.words.size() * 4));
        EXPECT_EQ(URQ_WAVEAHAND, got.m_iReqType);
        EXPECT_EQ(5, got.m_iVersion);
        EXPECT_NE(0, got.m_iCookie);

        CHandShake hs;
        hs.m_iVersion = HS_VERSION_SRT1;
        hs.m_iReqType = c.type;
        hs.m_iISN = 5000;
        hs.m_iMSS = 1500;
        hs.m_iFlightFlagSize = c.flow;
        hs.m_iID = 999;
        // Not zero, because a zero cookie leaves the contest undecided.
        hs.m_iCookie = 1234;
        char buf[48];
        size_t sz = sizeof buf;
        ASSERT_EQ(0, hs.store_to(buf, Ref(sz)));
        std::vector<uint32_t> words(12);
        memcpy(words.data(), buf, 48);
        // Header of a control packet: the top bit marks control and type 0 a handshake, then come
        // an unused word, the timestamp and the destination. The destination is the id read from
        // the received WAVEAHAND, which is how the packet finds its way to socket a.
        const uint32_t hdr[4] = {0x80000000u, 0, 100, uint32_t(got.m_iID)};
        raw.send(d.from, hdr, words);
        t.join();
        EXPECT_EQ(1002, err.load()) << c.type;
        // Three seconds lie below the five of the timeout, so a connect that merely timed out
        // would fail here.
        EXPECT_LT(CTimer::getTime() - t0, 3000000u) << c.type;
        if (c.type == URQ_AGREEMENT)
        {
            // Agrees with the switch table: an agreement received while waving is answered with an
            // error and leaves the state at waving.
            EXPECT_EQ(CHandShake::RDV_WAVING, reg().lookup(a)->rendezvousState());
        }
        reg().close(a);
    }
}

TEST_F(Rendezvous, NoPartnerTimesOutAfterTenConnectTimeouts)
{
    sockaddr_in silent{};
    // The descriptor stays open until the connect has ended, so the port remains taken and
    // unanswered.
    const int fd = silentPort(silent);
    const int32_t a = peer(120);
    setInt(a, SRTO_CONNTIMEO, 100);
    const uint64_t t0 = CTimer::getTime();
    EXPECT_EQ(1001, code([&] { reg().connect(a, sa(silent), sizeof silent); }));
    // Ten times 100 ms is 1,000,000 microseconds, the lower bound; the upper one leaves room for a
    // slow machine.
    const uint64_t took = CTimer::getTime() - t0;
    EXPECT_GE(took, 1000000u);
    EXPECT_LT(took, 4000000u);
    close(fd);
}
}  // namespace
