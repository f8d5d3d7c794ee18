// Stack callers against stack listeners on loopback: connect and accept,
// queueing and epoll events, close and collection, cleanup, and the lock
// faults under threads.
#include <random>
#include <set>
#include <vector>

#include "api_fixture.h"

namespace
{
using namespace apitest;
using morvu::test::eventually;

// Adds nothing to the base fixture; it only gives these tests their suite name. Each test
// therefore gets a freshly started registry and a 45-second watchdog, and may leave sockets open,
// because TearDown stops the registry and then expects no open sockets, closed sockets or
// multiplexers.
class Connect : public Registry
{
};

TEST_F(Connect, CallerAndListenerInOneRound)
{
    const int32_t l = stackListener(5);
    const uint16_t port = portOf(l);
    const int eid = reg().epoll_create();
    // The epoll calls take the event mask through a pointer, so the constant needs a variable
    // whose address can be passed.
    const int in = SRT_EPOLL_IN;
    reg().epoll_add_usock(eid, l, &in);

    // Starting at -1 keeps the check honest: a 0 can only come from stackCaller storing the code
    // of a connect that threw nothing.
    int err = -1;
    const int32_t c = stackCaller(port, &err);
    ASSERT_EQ(0, err);
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(c));
    EXPECT_GT(reg().lookup(c)->rtt(), 0);
    EXPECT_NE(100000, reg().lookup(c)->rtt());   // measured, not the 100 ms default

    // Queued on the listener: its read event is up until accept.
    std::set<int32_t> rd;
    ASSERT_EQ(1, reg().epoll_wait(eid, &rd, nullptr, 5000));
    EXPECT_EQ(1u, rd.count(l));

    sockaddr_in peer{};
    // The length works both ways: it goes in as the size of the buffer and comes back as the size
    // of the address written, which is checked after accept.
    int len = sizeof peer;
    const int32_t a = reg().accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(int(sizeof(sockaddr_in)), len);
    EXPECT_EQ(portOf(c), ntohs(peer.sin_port));
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(a));
    EXPECT_EQ(reg().muxID(l), reg().muxID(a));
    // The two references are the listener and the accepted socket, which sends and receives
    // through the listener's port. The caller was not set to share, so it does not count here.
    EXPECT_EQ(2, reg().muxRefCount(l));
    rd.clear();
    int n = -1;
    // With a zero timeout, an idle epoll id may either throw 6003 or return 0, and both count as
    // quiet. If it throws, n keeps its -1, so the two outcomes stay distinct.
    const int e = code([&] { n = reg().epoll_wait(eid, &rd, nullptr, 0); });
    EXPECT_TRUE(e == 6003 || n == 0) << e;
    EXPECT_EQ(0u, rd.count(l));

    // Addresses of both ends.
    sockaddr_in got{};
    // The previous call wrote to len, so it is set back to the full buffer size before each use.
    len = sizeof got;
    reg().getpeername(c, reinterpret_cast<sockaddr*>(&got), &len);
    EXPECT_EQ(port, ntohs(got.sin_port));
    len = sizeof got;
    reg().getsockname(a, reinterpret_cast<sockaddr*>(&got), &len);
    EXPECT_EQ(port, ntohs(got.sin_port));
    // The address field stays in network byte order, so the constant is converted rather than the
    // field. The ports above are converted the other way, with ntohs.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), got.sin_addr.s_addr);
    // Eight bytes cannot hold a sockaddr_in, which takes 16, so the call must refuse with major 5,
    // minor 3 instead of writing a cut-off address.
    len = 8;
    EXPECT_EQ(5003, code([&] { reg().getpeername(a, reinterpret_cast<sockaddr*>(&got), &len); }));

    // Connected sockets refuse a second connect.
    sockaddr_in to = v4(port);
    EXPECT_EQ(5002, code([&] { reg().connect(c, sa(to), sizeof to); }));
    reg().epoll_release(eid);
}

TEST_F(Connect, IPv6)
{
    const int32_t l = reg().newSocket(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 a = v6();
    reg().bind(l, sa(a), sizeof a);
    reg().listen(l, 2);
    const int32_t c = reg().newSocket(AF_INET6, SOCK_DGRAM);
    // portOf reads the port through a sockaddr_in6 for either family, so the same helper serves
    // this IPv6 listener.
    sockaddr_in6 to = v6(portOf(l));
    ASSERT_EQ(0, code([&] { reg().connect(c, sa(to), sizeof to); }));
    sockaddr_in6 peer{};
    int len = sizeof peer;
    const int32_t s = reg().accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(int(sizeof(sockaddr_in6)), len);
    EXPECT_EQ(portOf(c), ntohs(peer.sin6_port));
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(s));
}

TEST_F(Connect, QueueNewestFirstBacklogAndNonBlockingAccept)
{
    // The arguments are a backlog of 2, any free port and a non-blocking accept. The last one
    // makes accept on an empty queue throw 6002 at once instead of waiting.
    const int32_t l = stackListener(2, 0, false);
    const uint16_t port = portOf(l);
    EXPECT_EQ(6002, code([&] { reg().accept(l, nullptr, nullptr); }));
    sockaddr_in buf{};
    // The queue is still empty here, yet 5003 is expected and not 6002: a buffer without a length,
    // or with too short a length, must be refused before the queue is looked at.
    EXPECT_EQ(5003, code([&] { reg().accept(l, reinterpret_cast<sockaddr*>(&buf), nullptr); }));
    int shortlen = 4;
    EXPECT_EQ(5003, code([&] { reg().accept(l, reinterpret_cast<sockaddr*>(&buf), &shortlen); }));

    int e1 = -1, e2 = -1, e3 = -1;
    stackCaller(port, &e1);
    stackCaller(port, &e2);
    ASSERT_EQ(0, e1);
    ASSERT_EQ(0, e2);
    // Backlog 2 full: the third is refused until accept takes one.
    const int32_t third = stackCaller(port, &e3, 1000);
    EXPECT_EQ(1001, e3);   // refusals are retried up to the connect time-out
    EXPECT_EQ(SRTS_OPENED, reg().getStatus(third));

    const int32_t first = reg().accept(l, nullptr, nullptr);
    const int32_t second = reg().accept(l, nullptr, nullptr);
    EXPECT_LT(first, second);   // newest (smallest id) first
    EXPECT_EQ(6002, code([&] { reg().accept(l, nullptr, nullptr); }));
    int e4 = -1;
    // Both queued connections have been accepted, so the backlog has room again and this caller
    // must get in within its default 3000 ms.
    stackCaller(port, &e4);
    EXPECT_EQ(0, e4);
}

TEST_F(Connect, BlockedAcceptEndsWhenTheListenerCloses)
{
    const int32_t l = stackListener(1);
    // The value -1 means that accept is still blocked. The thread replaces it with 0 or an error
    // code once accept ends, so the main thread can poll it without joining first.
    std::atomic<int> result{-1};
    std::thread t([&] { result = code([&] { reg().accept(l, nullptr, nullptr); }); });
    // Gives the thread time to get inside accept, so that the close below meets a waiting call
    // rather than one that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, reg().close(l));
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }, std::chrono::milliseconds(5000)));
    t.join();
    EXPECT_EQ(5006, result.load());

    // Not a listener: (5, 6).
    const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
    EXPECT_EQ(5006, code([&] { reg().accept(u, nullptr, nullptr); }));
}

TEST_F(Connect, FailedHandshakeLeavesItOpenedAndReady)
{
    sockaddr_in silent{};
    // The port is bound but nobody reads from it, so a handshake sent there gets no answer and
    // connect has to run into its 300 ms limit.
    const int fd = silentPort(silent);

    const int32_t c = reg().newSocket(AF_INET, SOCK_DGRAM);
    setInt(c, SRTO_CONNTIMEO, 300);
    EXPECT_EQ(1001, code([&] { reg().connect(c, sa(silent), sizeof silent); }));
    EXPECT_EQ(SRTS_OPENED, reg().getStatus(c));
    // Noted after the failed connect and compared after the successful one: the socket must keep
    // the multiplexer it was given on the first try, so the retry goes out from the same port.
    const int mux = reg().muxID(c);

    const int32_t l = stackListener(1);
    sockaddr_in to = v4(portOf(l));
    EXPECT_EQ(0, code([&] { reg().connect(c, sa(to), sizeof to); }));
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(c));
    EXPECT_EQ(mux, reg().muxID(c));
    ::close(fd);
}

TEST_F(Connect, NewListenerOnThePortRightAfterClose)
{
    const int32_t l = stackListener(1);
    const uint16_t port = portOf(l);
    reg().close(l);
    // Binds the old port while the closed listener may still be waiting for collection. A caller
    // is then sent to that port to show that the new listener, and not the old one, gets its
    // handshake.
    const int32_t l2 = stackListener(1, port);
    EXPECT_EQ(port, portOf(l2));
    int err = -1;
    stackCaller(port, &err);
    EXPECT_EQ(0, err);
    EXPECT_GE(reg().accept(l2, nullptr, nullptr), 1);
}

TEST_F(Connect, SharingOptionOnAnUnboundCaller)
{
    const int32_t l = stackListener(4);
    const uint16_t port = portOf(l);
    sockaddr_in to = v4(port);
    const int32_t shared = reg().newSocket(AF_INET, SOCK_DGRAM);
    // Must be set before connect, since an unbound socket gets its multiplexer there. With the
    // option on, the caller ends up on the listener's own multiplexer, and so calls the port it is
    // itself using; the second socket, without it, gets another multiplexer and port.
    setInt(shared, SRTO_REUSE_MUX, 1);
    ASSERT_EQ(0, code([&] { reg().connect(shared, sa(to), sizeof to); }));
    EXPECT_EQ(reg().muxID(l), reg().muxID(shared));
    const int32_t own = reg().newSocket(AF_INET, SOCK_DGRAM);
    ASSERT_EQ(0, code([&] { reg().connect(own, sa(to), sizeof to); }));
    EXPECT_NE(reg().muxID(l), reg().muxID(own));
    EXPECT_NE(port, portOf(own));
}

TEST_F(Connect, ClosedListenerTakesItsUnacceptedConnections)
{
    const int32_t l = stackListener(3);
    int err = -1;
    const int32_t c = stackCaller(portOf(l), &err);
    ASSERT_EQ(0, err);
    // The three are the listener, the caller and the connection waiting in the queue, which is
    // counted although nobody has accepted it. Waiting for it makes sure there is something for
    // the close to take along.
    ASSERT_TRUE(eventually([&] { return reg().socketCount() == 3; }));
    reg().close(l);
    // Listener kept 3 s, then deleted one second later with its queue.
    ASSERT_TRUE(eventually([&] { return reg().getStatus(l) == SRTS_NONEXIST; }, std::chrono::milliseconds(15000)));
    EXPECT_EQ(1u, reg().socketCount());   // the caller
    // Its peer was closed with the listener: the shutdown breaks it.
    EXPECT_TRUE(eventually([&] { return reg().getStatus(c) == SRTS_BROKEN; }));
}

TEST_F(Connect, CloseOfAConnectingSocketIsPrompt)
{
    // D5: the connect's lock is not held through the handshake.
    sockaddr_in silent{};
    const int fd = silentPort(silent);

    for (bool blocking : {true, false})
    {
        const int32_t c = reg().newSocket(AF_INET, SOCK_DGRAM);
        // Ten seconds is far above each limit checked below, so a connect that ends early can only
        // have been ended by the close.
        setInt(c, SRTO_CONNTIMEO, 10000);
        setBool(c, SRTO_RCVBLOCK, blocking);
        std::atomic<int> result{-1};
        std::thread t([&] { result = code([&] { reg().connect(c, sa(silent), sizeof silent); }); });
        // Closing before the handshake has begun would prove nothing, so the test waits until the
        // socket reports that it is connecting.
        ASSERT_TRUE(eventually([&] { return reg().lookup(c)->isConnecting(); }));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, reg().close(c));
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::milliseconds(100)) << "blocking=" << blocking;
        // Only the end of connect matters, not its code: a non-blocking connect may return before
        // the close, while a blocking one is cut short by it.
        ASSERT_TRUE(eventually([&] { return result.load() != -1; }, std::chrono::milliseconds(5000)));
        t.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
        EXPECT_EQ(SRTS_CLOSED, reg().getStatus(c));
    }
    ::close(fd);
}

TEST_F(Connect, CleanupWithSocketsOpenIsPromptAndLeavesNothing)
{
    const int32_t l = stackListener(8);
    const uint16_t port = portOf(l);
    for (int i = 0; i < 4; ++i)
    {
        int err = -1;
        stackCaller(port, &err);
        ASSERT_EQ(0, err);
    }
    // Leaves a mix for cleanup: a listener, four callers, one accepted connection, three still
    // queued and, from the next line, a socket that was never bound.
    reg().accept(l, nullptr, nullptr);
    reg().newSocket(AF_INET, SOCK_DGRAM);
    const auto t0 = std::chrono::steady_clock::now();
    // SetUp started the registry once, so this one call is the last stop and has to close and
    // delete everything itself. The counts are read right after it, without waiting.
    EXPECT_EQ(0, reg().cleanup());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    RecordProperty("cleanup_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(0u, reg().socketCount());
    EXPECT_EQ(0u, reg().closedCount());
    EXPECT_EQ(0u, reg().muxCount());
    reg().startup();   // for TearDown
}

TEST_F(Connect, ManyCallersRandomAcceptsAndCloses)
{
    const int32_t l = stackListener(64);
    const uint16_t port = portOf(l);
    std::vector<std::thread> callers;
    std::atomic<int> connected{0};
    for (int i = 0; i < 32; ++i)
        callers.emplace_back([&, i] {
            int err = -1;
            const int32_t c = stackCaller(port, &err);
            if (err == 0)
                ++connected;
            // Closes callers 0, 3, 6 and so on up to 30, which is 11 of the 32, whether or not
            // they connected. The others stay open until TearDown.
            if (i % 3 == 0)
                reg().close(c);
        });
    // The fixed seed repeats the same sequence of draws in each run, though thread timing still
    // varies. Only the acceptor thread draws from it, so it needs no lock.
    std::mt19937 rng(7);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        // A failed accept becomes -1 and the loop goes round again, so the thread leaves only once
        // stop is set. The main thread must therefore both close the listener, to end a blocked
        // accept, and set stop before it joins.
        while (!stop)
        {
            const int32_t a = [&] {
                try
                {
                    return reg().accept(l, nullptr, nullptr);
                }
                catch (CUDTException&)
                {
                    return -1;
                }
            }();
            if (a > 0 && rng() % 2)
                reg().close(a);
        }
    });
    for (std::thread& t : callers)
        t.join();
    // The acceptor may close an accepted socket before its caller's connect
    // has returned: that peer's shutdown then breaks the caller first, and
    // its connect fails. Every other caller connects.
    EXPECT_GE(connected.load(), 24);
    reg().close(l);   // ends the blocked accept
    stop = true;
    acceptor.join();
}

TEST_F(Connect, EpollWaitersOverSocketsThatBreak)
{
    const int32_t l = stackListener(8);
    const uint16_t port = portOf(l);
    std::vector<int32_t> cs;
    for (int i = 0; i < 4; ++i)
    {
        int err = -1;
        cs.push_back(stackCaller(port, &err));
        ASSERT_EQ(0, err);
    }
    const int eid = reg().epoll_create();
    for (int32_t c : cs)
        reg().epoll_add_usock(eid, c);
    EXPECT_EQ(5004, code([&] { reg().epoll_add_usock(eid, 4242); }));
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            std::set<int32_t> rd, wr;
            // Fifty waits of at most 20 ms keep each waiter busy for about a second when nothing
            // happens, long enough to overlap the new connection and the closes made below.
            for (int k = 0; k < 50; ++k)
            {
                rd.clear();
                wr.clear();
                int n = 0;
                // A wait that times out throws, and code() absorbs it. n is assigned only on a
                // normal return, so it stays 0 and the round is not counted as a wake-up.
                const int e = code([&] { n = reg().epoll_wait(eid, &rd, &wr, 20); });
                (void)e;
                if (n > 0)
                    ++woke;
            }
        });
    // A new connection raises the listener's read event for every waiter.
    const int in = SRT_EPOLL_IN;
    // The listener joins the epoll id while three threads are already waiting on it, so the
    // watched set changes under running waits.
    reg().epoll_add_usock(eid, l, &in);
    int err = -1;
    cs.push_back(stackCaller(port, &err));
    EXPECT_EQ(0, err);
    // Closes the sockets while the waiters may still be inside epoll_wait on them; the waits must
    // end normally so that the joins below can finish.
    for (int32_t c : cs)
        reg().close(c);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_GT(woke.load(), 0);
    // Removing a deleted socket only edits the epoll id.
    ASSERT_TRUE(eventually([&] { return reg().getStatus(cs[0]) == SRTS_NONEXIST; }));
    EXPECT_EQ(0, reg().epoll_remove_usock(eid, cs[0]));
    reg().epoll_release(eid);
}

TEST_F(Connect, ConnectedSocketsWritableOnceWatched)
{
    // Write readiness that already holds is reported as soon as a socket is
    // watched: a connected caller and an accepted socket, with the write
    // event alone, with every event and through an update.
    const int32_t l = stackListener(2);
    int err = -1;
    const int32_t c = stackCaller(portOf(l), &err);
    ASSERT_EQ(0, err);
    const int32_t a = reg().accept(l, nullptr, nullptr);
    const int out = SRT_EPOLL_OUT;
    for (int32_t u : {c, a})
    {
        SCOPED_TRACE(u == c ? "caller" : "accepted");
        for (int how = 0; how < 3; ++how)
        {
            SCOPED_TRACE(how);
            const int eid = reg().epoll_create();
            if (how == 0)
                reg().epoll_add_usock(eid, u, &out);
            else if (how == 1)
                reg().epoll_add_usock(eid, u);
            else
            {
                // The third way subscribes with an empty mask first, so the write event can only
                // come from the update. This shows that an update also reports readiness that
                // already holds.
                const int none = 0;
                reg().epoll_add_usock(eid, u, &none);
                reg().epoll_update_usock(eid, u, &out);
            }
            std::set<int32_t> rd, wr;
            int n = -1;
            EXPECT_EQ(0, code([&] { n = reg().epoll_wait(eid, &rd, &wr, 2000); }));
            EXPECT_EQ(1, n);
            EXPECT_EQ(1u, wr.count(u));
            // Nobody has sent data, so the socket must not show up as readable, even when it is
            // watched for every event.
            EXPECT_EQ(0u, rd.count(u));
            reg().epoll_release(eid);
        }
    }

    // Callers watched before they connect, blocking and not: the write
    // event comes with the connection.
    for (bool blocking : {false, true})
    {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
        setBool(u, SRTO_RCVBLOCK, blocking);
        const int eid = reg().epoll_create();
        reg().epoll_add_usock(eid, u, &out);
        sockaddr_in to = v4(portOf(l));
        // For the non-blocking caller, 0 means only that the connect was started. The write event
        // awaited below marks its completion, and only then is the status checked.
        ASSERT_EQ(0, code([&] { reg().connect(u, sa(to), sizeof to); }));
        std::set<int32_t> wr;
        int n = -1;
        EXPECT_EQ(0, code([&] { n = reg().epoll_wait(eid, nullptr, &wr, 3000); }));
        EXPECT_EQ(1, n);
        EXPECT_EQ(1u, wr.count(u));
        EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(u));
        reg().epoll_release(eid);
        // Takes the connection off the queue so that the next pass starts with an empty backlog.
        reg().accept(l, nullptr, nullptr);
    }
}

TEST_F(Connect, SelectReportsBrokenAndQueued)
{
    const int32_t l = stackListener(2);
    int err = -1;
    const int32_t c = stackCaller(portOf(l), &err);
    ASSERT_EQ(0, err);
    std::set<int32_t> rd{l}, wr{c};
    timeval tv{1, 0};
    // The result counts ready entries over both sets: the listener is readable because a
    // connection is queued, and the caller is writable, which makes 2.
    EXPECT_EQ(2, reg().select(&rd, &wr, nullptr, &tv));
    EXPECT_EQ(1u, rd.count(l));
    EXPECT_EQ(1u, wr.count(c));

    // Marks the socket broken directly, with no network traffic, so the zero-timeout select below
    // must see it at once, as readable.
    reg().lookup(c)->setBroken();
    std::set<int32_t> rb{c};
    timeval zero{0, 0};
    EXPECT_EQ(1, reg().select(&rb, nullptr, nullptr, &zero));
    EXPECT_EQ(1u, rb.count(c));

    std::vector<int32_t> r, w, x;
    // Any count of at least 1 is folded to 1, so only the exception list is checked exactly: it
    // must hold both the broken socket and 999, an id that was never created.
    EXPECT_EQ(1, reg().selectEx({c, 999}, &r, &w, &x, 0) >= 1 ? 1 : 0);
    EXPECT_EQ(2u, x.size());
}

// One CONCLUSION request (cookie 0) as a caller would send it, on the wire.
std::vector<uint8_t> conclusion(int32_t id, int32_t isn, int version)
{
    CHandShake hs;
    hs.m_iVersion = version;
    hs.m_iType = UDT_DGRAM;
    hs.m_iISN = isn;
    hs.m_iMSS = 1500;
    hs.m_iFlightFlagSize = 8192;
    hs.m_iReqType = URQ_CONCLUSION;
    hs.m_iID = id;
    hs.m_iCookie = 0;
    std::vector<uint8_t> body(CHandShake::m_iContentSize);
    size_t len = body.size();
    hs.store_to(reinterpret_cast<char*>(body.data()), Ref(len));
    std::vector<uint8_t> out(16 + len);
    // Four header words in network order: the top bit of the first marks a control packet, the
    // third is the timestamp 1000 that an answer should echo, and the last is the destination id,
    // 0 because no peer socket is known yet.
    const uint32_t hdr[4] = {htonl(0x80000000u), 0, htonl(1000), 0};
    memcpy(out.data(), hdr, 16);
    // store_to leaves the words in host order, so each is swapped on its way into the packet. An
    // id of 777, or 0x309, goes out as the bytes 00 00 03 09.
    for (size_t k = 0; k + 4 <= len; k += 4)
    {
        uint32_t w;
        memcpy(&w, &body[k], 4);
        w = htonl(w);
        memcpy(&out[16 + k], &w, 4);
    }
    return out;
}

// The handshake record of an answer read from `fd` (request type 0 and
// timestamp/destination -1 when none came within `ms`).
struct Answer
{
    CHandShake hs;
    uint32_t timestamp = 0xFFFFFFFF;
    int32_t dest = -1;
};
Answer readAnswer(int fd, int ms)
{
    Answer a;
    a.hs.m_iReqType = URQ_WAVEAHAND;
    // Splits the milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[1500];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv gives -1 on a time-out. The cast keeps the comparison signed; against an unsigned size,
    // -1 would turn into a huge number and pass as a full packet.
    if (n < ssize_t(16 + CHandShake::m_iContentSize))
        return a;
    uint32_t w[4];
    memcpy(w, buf, 16);
    a.timestamp = ntohl(w[2]);
    a.dest = int32_t(ntohl(w[3]));
    std::vector<uint32_t> body((size_t(n) - 16) / 4);
    memcpy(body.data(), buf + 16, body.size() * 4);
    for (uint32_t& x : body)
        x = ntohl(x);
    a.hs.load_from(reinterpret_cast<const char*>(body.data()), body.size() * 4);
    return a;
}

TEST_F(Connect, FullBacklogAnswersRejectAndTheCallerRetriesUntilItsDeadline)
{
    const int32_t l = stackListener(1);
    const uint16_t port = portOf(l);
    int err = -1;
    stackCaller(port, &err);
    ASSERT_EQ(0, err);

    // The refusal on the wire: REJECT to the requester, the request's
    // timestamp echoed.
    sockaddr_in to = v4(port);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<uint8_t> req = conclusion(777, 0x4242, 4);
    sendto(fd, req.data(), req.size(), 0, sa(to), sizeof to);
    Answer a = readAnswer(fd, 3000);
    EXPECT_EQ(URQ_ERROR_REJECT, a.hs.m_iReqType);
    EXPECT_EQ(777, a.dest);
    EXPECT_EQ(1000u, a.timestamp);
    EXPECT_EQ(3u, reg().socketCount());   // listener, caller, queued: nothing more

    // A refusal is not final for a caller: it keeps asking until its
    // deadline and gets in once accept makes room...
    std::atomic<int> late{-1};
    std::thread t([&] {
        int e = -1;
        stackCaller(port, &e, 5000);
        late = e;
    });
    // By now the caller has been refused for 300 ms of its 5000. Its result must still be -1,
    // which shows that a refusal did not end the connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-1, late.load());
    reg().accept(l, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return late.load() != -1; }, std::chrono::milliseconds(10000)));
    t.join();
    EXPECT_EQ(0, late.load());

    // ...and fails with the connect time-out when none comes.
    const auto t0 = std::chrono::steady_clock::now();
    // The caller that got in late now holds the only backlog place, so this one is refused until
    // its 700 ms run out. The lower bound of 650 ms leaves some slack for timing.
    const int32_t refused = stackCaller(port, &err, 700);
    EXPECT_EQ(1001, err);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(650));
    EXPECT_EQ(SRTS_OPENED, reg().getStatus(refused));

    // Room again: the same request is now accepted.
    reg().accept(l, nullptr, nullptr);
    // Sends the same bytes as before, with the same id and sequence number. The earlier refusal
    // must not have left anything behind that would block them.
    sendto(fd, req.data(), req.size(), 0, sa(to), sizeof to);
    a = readAnswer(fd, 3000);
    EXPECT_EQ(URQ_CONCLUSION, a.hs.m_iReqType);
    EXPECT_EQ(777, a.dest);
    ::close(fd);
}

TEST_F(Connect, SilentPeerBreaksAfterItsExpirationsWithEveryEventRaised)
{
    // A caller that completes its handshake and then says nothing more.
    const int32_t l = stackListener(1);
    sockaddr_in to = v4(portOf(l));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<uint8_t> req = conclusion(555, 0x5151, 4);
    sendto(fd, req.data(), req.size(), 0, sa(to), sizeof to);
    ASSERT_EQ(URQ_CONCLUSION, readAnswer(fd, 3000).hs.m_iReqType);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t s = reg().accept(l, nullptr, nullptr);
    ASSERT_EQ(SRTS_CONNECTED, reg().getStatus(s));
    // Kept for a second after the collector moves the broken socket on.
    const CUDT* conn = reg().lookup(s);

    // One epoll id per event, so that each is seen on its own.
    const int in = SRT_EPOLL_IN, out = SRT_EPOLL_OUT, err = SRT_EPOLL_ERR;
    const int eIn = reg().epoll_create(), eOut = reg().epoll_create(), eErr = reg().epoll_create();
    reg().epoll_add_usock(eIn, s, &in);
    reg().epoll_add_usock(eOut, s, &out);
    reg().epoll_add_usock(eErr, s, &err);
    std::set<int32_t> rd, wr;
    // Only the read and error ids are checked for quiet. A connected socket is writable from the
    // start, so the write id would report at once.
    EXPECT_EQ(6003, code([&] { reg().epoll_wait(eIn, &rd, &wr, 0); })) << "nothing to read yet";
    EXPECT_EQ(6003, code([&] { reg().epoll_wait(eErr, &rd, &wr, 0); })) << "no error yet";

    int n = 0;
    // An error event is delivered through the read set, so no write set is passed and the socket
    // is looked for in rd.
    EXPECT_EQ(0, code([&] { n = reg().epoll_wait(eErr, &rd, nullptr, 20000); }));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(1, n);
    EXPECT_EQ(1u, rd.count(s));
    EXPECT_GE(took, std::chrono::milliseconds(5000)) << "at least 5 s of silence";
    EXPECT_LT(took, std::chrono::milliseconds(15000));
    EXPECT_GT(conn->expCount(), 16);
    const int st = reg().getStatus(s);
    EXPECT_TRUE(st == SRTS_BROKEN || st == SRTS_CLOSED) << st;   // closed once the collector saw it
    for (int eid : {eIn, eOut})
    {
        rd.clear();
        wr.clear();
        EXPECT_EQ(0, code([&] { n = reg().epoll_wait(eid, &rd, &wr, 1000); })) << eid;
        EXPECT_EQ(1u, (eid == eIn ? rd : wr).count(s)) << eid;
    }
    for (int eid : {eIn, eOut, eErr})
        reg().epoll_release(eid);
    ::close(fd);
}

TEST_F(Connect, CleanupDuringAConclusionFloodAndMuxReleases)
{
    // D1: the worker holds its listener lock through newConnection while
    // the collector's shutdown closes the listener. D2: multiplexers of
    // closed sockets are released while cleanup runs.
    const int32_t l = stackListener(1000);
    sockaddr_in to = v4(portOf(l));
    // Binds and closes six sockets so that multiplexers are waiting to be released when cleanup
    // starts.
    for (int i = 0; i < 6; ++i)
    {
        const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in any = v4();
        reg().bind(u, sa(any), sizeof any);
        reg().close(u);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int k = 0; k < 4; ++k)
        flood.emplace_back([&, k] {
            std::vector<int> fds;
            for (int p = 0; p < 8; ++p)
                fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
            int32_t n = 1000 * (k + 1);
            while (!stop)
                for (int fd : fds)
                {
                    ++n;
                    // Each packet carries a new id and sequence number, so it looks like a new
                    // caller, and the handshake version alternates between 4 and 5 as n goes from
                    // odd to even.
                    const std::vector<uint8_t> pkt = conclusion(n, 0x1000 + n, n % 2 ? 4 : 5);
                    sendto(fd, pkt.data(), pkt.size(), 0, sa(to), sizeof to);
                }
            for (int fd : fds)
                ::close(fd);
        });
    ASSERT_TRUE(eventually([&] { return reg().socketCount() > 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const auto t0 = std::chrono::steady_clock::now();
    // The flood threads are stopped only after this returns, so requests keep arriving while the
    // registry shuts down.
    reg().cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(0u, reg().muxCount());
    stop = true;
    for (std::thread& t : flood)
        t.join();
    reg().startup();
}

} // namespace
