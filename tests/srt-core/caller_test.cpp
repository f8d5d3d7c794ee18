// The caller's quick handshake on loopback against a scripted responder:
// round-trip time, re-send schedule, refusals, ISN checks, connect-wait off
// and a close from another thread.
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace
{
using namespace coretest;

// What the responder does with the n-th request (0-based).
struct Script
{
    // Runs on the responder's thread. The request is already recorded and counted when this is
    // asked, so dropped requests still appear in received().
    std::function<bool(int n)> answer = [](int) { return true; };   // false: drop
    // The sleep blocks the receive loop, so requests that arrive meanwhile wait in the socket.
    int delay_ms = 0;
    int32_t mss = 1500;
    int32_t reqtype = URQ_CONCLUSION;
    int32_t isn_delta = 0;
    int32_t flw = 8192;
    int32_t id = 400;
};

// Answers handshake requests from its own thread while the test drives the connection. The thread
// starts in the constructor's initialiser list, so it must stay the last member: everything run()
// touches has to be constructed before it.
class Responder
{
public:
    explicit Responder(const Script& s) : script(s), th([this] { run(); }) {}
    ~Responder()
    {
        // The loop sees the flag after at most one 20 ms receive wait plus any scripted delay.
        // Joining here keeps the members alive until run() has returned.
        stop = true;
        th.join();
    }

    void run()
    {
        int n = 0;
        while (!stop)
        {
            Datagram d;
            if (!peer.recv(d, 20))
                continue;
            // The answer copies words 2, 6 and 8, so anything shorter than the 12-word handshake
            // record is skipped and does not advance n.
            if (d.words.size() < 12)
                continue;
            {
                std::lock_guard<std::mutex> g(lock);
                requests.push_back(d);
            }
            if (!script.answer(n++))
                continue;
            if (script.delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
            // Echoing the request's timestamp lets the caller measure the round trip of that very
            // request. Word 6 carries the caller's socket ID, which becomes the destination.
            const uint32_t hdr[4] = {0x80000000u, 0, d.hdr[2], d.words[6]};
            // Twelve words of handshake record, then one extension block: a word with the command
            // in the upper half and the length 3 in the lower, followed by three words. The last
            // holds 120 in both halves, which the first test reads back as the peer latency.
            std::vector<uint32_t> w = {5,
                                       uint32_t(HS_EXT_HSREQ),
                                       uint32_t(int32_t(d.words[2]) + script.isn_delta),
                                       uint32_t(script.mss),
                                       uint32_t(script.flw),
                                       uint32_t(script.reqtype),
                                       uint32_t(script.id),
                                       0,
                                       d.words[8],
                                       0,
                                       0,
                                       0,
                                       uint32_t(SRT_CMD_HSRSP) << 16 | 3,
                                       0x010301,
                                       0x3F,
                                       120u << 16 | 120u};
            peer.send(d.from, hdr, w);
        }
    }

    std::vector<Datagram> received()
    {
        // Returns a copy, so a test can inspect it while the thread may still be appending.
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }

    Script script;
    RawPeer peer;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<Datagram> requests;
    std::thread th;
};

// The registry double comes first, so it is installed before the connection is constructed and
// removed only after it is destroyed.
struct Caller
{
    // The options in `opts` are applied before open(). The socket ID is set first because the
    // registry files the connection under it.
    explicit Caller(int timeout_ms = 3000, const std::function<void(CUDT&)>& opts = nullptr)
    {
        u.setSocketID(1234);
        u.setOpt(SRTO_CONNTIMEO, &timeout_ms, 4);
        if (opts)
            opts(u);
        u.setQueues(&mux.sq, &mux.rq);
        u.open();
        reg.add(&u);
    }

    // Turns the outcome into one number: 0 when the call returns normally, otherwise major * 1000
    // + minor, so major 1 with minor 4 gives 1004.
    int connect(const Responder& r, int32_t isn = 0)
    {
        try
        {
            u.startConnectByQuickHandShake(reinterpret_cast<const sockaddr*>(&r.peer.addr), isn);
        }
        catch (CUDTException& e)
        {
            return e.getMajor() * 1000 + e.getMinor();
        }
        return 0;
    }

    FakeRegistry reg;
    CUDT u;
    Mux mux{true};   // destroyed first: the worker stops before the connection goes
};

// CTimer counts microseconds; the division truncates, so 380.9 ms reads as 380.
uint64_t msSince(uint64_t t0)
{
    return (CTimer::getTime() - t0) / 1000;
}

TEST(SrtCoreCaller, RoundTripGivesFirstRtt)
{
    Script s;
    s.delay_ms = 30;
    Responder r(s);
    Caller c;
    ASSERT_EQ(0, c.connect(r));
    EXPECT_TRUE(c.u.isConnected());
    EXPECT_FALSE(c.u.isConnecting());
    EXPECT_EQ(400, c.u.peerID());
    // The scripted 30 ms delay is the floor in microseconds; the upper bound leaves a second for a
    // busy machine.
    EXPECT_GE(c.u.rtt(), 30000);
    EXPECT_LT(c.u.rtt(), 30000 + 1000000);
    EXPECT_EQ(c.u.rtt() / 2, c.u.rttVar());
    EXPECT_EQ(std::vector<int32_t>({1234}), c.reg.completed);
    EXPECT_EQ(120, c.u.peerLatency());
    // One request is expected because the 30 ms answer comes before the first re-send, due after
    // 50 ms.
    ASSERT_EQ(1u, r.received().size());
    const Datagram req = r.received()[0];
    EXPECT_EQ(0u, req.hdr[3]);                         // to socket 0
    EXPECT_EQ(uint32_t(URQ_CONCLUSION), req.words[5]);
    EXPECT_EQ(0u, req.words[7]);                       // cookie 0
    EXPECT_EQ(uint32_t(SRT_CMD_HSREQ) << 16 | 3, req.words[12]);
}

TEST(SrtCoreCaller, ResendScheduleAndRttOfTheAnsweredRequest)
{
    Script s;
    // Requests 0, 1 and 2 are dropped and the fourth is answered, after 50 + 70 + 90 = 210 ms.
    s.answer = [](int n) { return n >= 3; };
    Responder r(s);
    Caller c;
    ASSERT_EQ(0, c.connect(r));
    const std::vector<Datagram> req = r.received();
    ASSERT_GE(req.size(), 4u);
    const double gaps[] = {50, 70, 90};
    for (int i = 1; i <= 3; ++i)
    {
        // Measured from arrival times, hence the 5 ms of tolerance below and 250 ms above for
        // scheduling.
        const double g = double(req[i].at - req[i - 1].at) / 1000.0;
        EXPECT_GE(g, gaps[i - 1] - 5) << i;
        EXPECT_LT(g, gaps[i - 1] + 250) << i;
        EXPECT_NE(req[i].hdr[2], req[i - 1].hdr[2]);   // each re-send is stamped anew
    }
    // The answer echoes the fourth request's stamp: the RTT is that round
    // trip, not the time since the first send (at least 210 ms).
    EXPECT_LT(c.u.rtt(), 200000);
}

TEST(SrtCoreCaller, RefusalsEndAtTheDeadline)
{
    // Each case spoils one field of an otherwise acceptable answer.
    struct
    {
        const char* name;
        int32_t reqtype, mss, flw, id;
    } cases[] = {{"REJECT", URQ_ERROR_REJECT, 1500, 8192, 400},
                 {"MSS 1501", URQ_CONCLUSION, 1501, 8192, 400},
                 {"MSS 60", URQ_CONCLUSION, 60, 8192, 400},
                 {"flow window 0", URQ_CONCLUSION, 1500, 0, 400},
                 {"peer id 0", URQ_CONCLUSION, 1500, 8192, 0}};
    for (auto& k : cases)
    {
        SCOPED_TRACE(k.name);
        Script s;
        s.reqtype = k.reqtype;
        s.mss = k.mss;
        s.flw = k.flw;
        s.id = k.id;
        Responder r(s);
        Caller c(400);
        const uint64_t t0 = CTimer::getTime();
        // A refused answer does not end the attempt: the caller goes on until its 400 ms timeout
        // and reports 1001, as if nobody had answered.
        EXPECT_EQ(1001, c.connect(r));
        EXPECT_GE(msSince(t0), 380u);
        EXPECT_FALSE(c.u.isConnected());
        EXPECT_GE(r.received().size(), 2u);   // it kept asking
    }
}

TEST(SrtCoreCaller, LargerAnswerMssKeepsTheOwn)
{
    Responder r(Script{});
    Caller c(3000, [](CUDT& u) {
        int mss = 1400;
        u.setOpt(SRTO_MMS, &mss, 4);
    });
    ASSERT_EQ(0, c.connect(r));
    EXPECT_EQ(1400, c.u.mss());
    // 1400 less 44 bytes of headers: 20 for IPv4, 8 for UDP and 16 for SRT.
    EXPECT_EQ(1356, c.u.maxPayloadSize());
}

TEST(SrtCoreCaller, IsnChecks)
{
    {
        Script s;
        s.isn_delta = 1;
        Responder r(s);
        Caller c;
        // An answer whose ISN is one off has its own code, distinct from the 1001 of a timeout.
        EXPECT_EQ(1004, c.connect(r));
    }
    {
        Responder r(Script{});
        Caller c;
        ASSERT_EQ(0, c.connect(r, 12345));
        EXPECT_EQ(12345u, r.received()[0].words[2]);
        EXPECT_EQ(12345, c.u.isn());
    }
    {
        // A chosen ISN never has bit 31 set.
        Responder r(Script{});
        Caller c;
        ASSERT_EQ(0, c.connect(r));
        EXPECT_EQ(0u, r.received()[0].words[2] & 0x80000000u);
    }
}

TEST(SrtCoreCaller, ConnectWaitOff)
{
    Script s;
    s.answer = [](int) { return false; };
    Responder r(s);
    Caller c(300);
    const uint8_t off = 0;
    // Must precede connect(), which would otherwise block until the 300 ms deadline.
    c.u.setOpt(SRTO_CONNWAIT, &off, 1);
    const uint64_t t0 = CTimer::getTime();
    // Here 0 means only that the attempt has started; no request is ever answered.
    EXPECT_EQ(0, c.connect(r));
    EXPECT_LT(msSince(t0), 100u);
    EXPECT_TRUE(c.u.isConnecting());
    // The receive queue expires the connector at the deadline.
    const uint64_t end = CTimer::getTime() + 5000000;
    while (c.u.isConnecting() && CTimer::getTime() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(c.u.isConnecting());
    EXPECT_FALSE(c.u.isConnected());
}

TEST(SrtCoreCaller, CloseFromAnotherThreadEndsTheWait)
{
    Script s;
    s.answer = [](int) { return false; };
    Responder r(s);
    Caller c(20000);
    std::atomic<uint64_t> closed_at{0};
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Stamped before setClosing(), so the measured time includes that call and is nonzero once
        // the wait ends.
        closed_at = CTimer::getTime();
        c.u.setClosing();
    });
    EXPECT_EQ(1000, c.connect(r));
    // Read before the join, so that waiting for the thread is not counted.
    const uint64_t now = CTimer::getTime();
    // Joined ahead of the ASSERT, which returns on failure; destroying a joinable thread would
    // terminate the program.
    closer.join();
    ASSERT_NE(0u, closed_at.load());
    EXPECT_LT((now - closed_at.load()) / 1000, 1000u);   // within a pass, not the 20 s deadline
}

}  // namespace
