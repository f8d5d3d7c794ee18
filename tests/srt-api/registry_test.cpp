// Registry tables: ids, status, binding and listening rules, multiplexer
// sharing, the peer cache, start counting, addresses and the last error.
#include <dirent.h>

#include <set>
#include <vector>

#include "api_fixture.h"

namespace
{
using namespace apitest;
using morvu::test::eventually;

class RegistryTable : public Registry
{
};

// Open socket descriptors of this process.
int socketFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
    {
        char path[300], link[64] = {0};
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        if (readlink(path, link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

TEST_F(RegistryTable, IdsDecreaseSkipReservedAndInUseAndWrap)
{
    const int32_t a = reg().newSocket(AF_INET, SOCK_DGRAM);
    const int32_t b = reg().newSocket(AF_INET, SOCK_DGRAM);
    EXPECT_EQ(a - 1, b);
    EXPECT_GT(b, 0);

    // Across the bottom: 1, then back to 2^30 (never 0 or -1).
    reg().setIdGenerator(2);
    const int32_t one = reg().newSocket(AF_INET, SOCK_DGRAM);
    const int32_t top = reg().newSocket(AF_INET, SOCK_DGRAM);
    EXPECT_EQ(1, one);
    EXPECT_EQ(CUDTUnited::MAX_SOCKET_ID, top);

    // An id still in use is skipped.
    reg().setIdGenerator(b + 1);
    const int32_t next = reg().newSocket(AF_INET, SOCK_DGRAM);
    EXPECT_EQ(b - 1, next);
    for (int32_t u : {a, b, one, top, next})
        EXPECT_EQ(0, reg().close(u));
}

TEST_F(RegistryTable, StatusThroughTheLifecycle)
{
    const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
    EXPECT_EQ(SRTS_INIT, reg().getStatus(u));
    sockaddr_in a = v4();
    reg().bind(u, sa(a), sizeof a);
    EXPECT_EQ(SRTS_OPENED, reg().getStatus(u));
    reg().listen(u, 5);
    EXPECT_EQ(SRTS_LISTENING, reg().getStatus(u));

    // A closed listener is broken for three seconds, then gone.
    EXPECT_EQ(0, reg().close(u));
    EXPECT_EQ(SRTS_BROKEN, reg().getStatus(u));
    EXPECT_EQ(0, reg().close(u));   // second close: nothing changes

    const int32_t v = reg().newSocket(AF_INET, SOCK_DGRAM);
    // Bound but never listening, so this one goes to SRTS_CLOSED at once and locate and lookup no
    // longer find it. A repeated close then throws 5004, while the broken listener above still
    // answers 0.
    reg().bind(v, sa(a), sizeof a);
    // Taken before the close, so the measured time can't fall short of the real wait.
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(0, reg().close(v));
    EXPECT_EQ(SRTS_CLOSED, reg().getStatus(v));
    EXPECT_EQ(5004, code([&] { reg().close(v); }));
    EXPECT_EQ(nullptr, reg().locate(v));
    EXPECT_EQ(5004, code([&] { reg().lookup(v); }));
    ASSERT_TRUE(eventually([&] { return reg().getStatus(v) == SRTS_NONEXIST; }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(1000));
    EXPECT_EQ(SRTS_NONEXIST, reg().getStatus(12345));

    // A stored "connected" socket whose connection broke answers broken.
    const int32_t w = reg().newSocket(AF_INET, SOCK_DGRAM);
    // Writes the stored state directly, so no peer is needed. getStatus weighs it against the
    // connection's own condition, which is why the answer changes below although the test doesn't
    // touch m_Status again.
    reg().locate(w)->m_Status = SRTS_CONNECTED;
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(w));
    reg().lookup(w)->setBroken();
    EXPECT_EQ(SRTS_BROKEN, reg().getStatus(w));
}

TEST_F(RegistryTable, BindAndListenRefusals)
{
    const sockaddr_in a4 = v4();
    const sockaddr_in6 a6 = v6();
    struct Case
    {
        const char* what;
        int af;
        std::function<void(int32_t)> call;
        int code;
    };
    // The codes also show the order of the checks. A backlog of 0 on an unbound socket gives 5003,
    // not the 5005 of the row above it, so the backlog is tested first. The rows with length 28
    // pass a 16-byte object, so the length has to be refused before that many bytes are read.
    const Case cases[] = {
        {"v6 socket, 16-byte address", AF_INET6, [&](int32_t u) { reg().bind(u, sa(a4), sizeof a4); }, 5003},
        {"v4 socket, 28-byte length", AF_INET, [&](int32_t u) { reg().bind(u, sa(a4), sizeof a6); }, 5003},
        {"no address", AF_INET, [&](int32_t u) { reg().bind(u, nullptr, sizeof a4); }, 5003},
        {"listen unbound", AF_INET, [&](int32_t u) { reg().listen(u, 1); }, 5005},
        {"listen backlog 0", AF_INET, [&](int32_t u) { reg().listen(u, 0); }, 5003},
        {"listen backlog -1", AF_INET, [&](int32_t u) { reg().listen(u, -1); }, 5003},
        {"bind twice", AF_INET,
         [&](int32_t u) {
             reg().bind(u, sa(a4), sizeof a4);
             reg().bind(u, sa(a4), sizeof a4);
         },
         5000},
        {"listen rendezvous", AF_INET,
         [&](int32_t u) {
             setBool(u, SRTO_RENDEZVOUS, true);
             reg().bind(u, sa(a4), sizeof a4);
             reg().listen(u, 1);
         },
         5007},
        {"connect v4 with length 28", AF_INET, [&](int32_t u) { reg().connect(u, sa(a4), sizeof a6); }, 5003},
        {"connect unbound rendezvous", AF_INET,
         [&](int32_t u) {
             setBool(u, SRTO_RENDEZVOUS, true);
             reg().connect(u, sa(a4), sizeof a4);
         },
         5008},
    };
    for (const Case& c : cases)
    {
        const int32_t u = reg().newSocket(c.af, SOCK_DGRAM);
        EXPECT_EQ(c.code, code([&] { c.call(u); })) << c.what;
        reg().close(u);
    }
    EXPECT_EQ(5004, code([] { reg().listen(-1, 1); }));
    EXPECT_EQ(5004, code([] { reg().listen(777, 1); }));
    EXPECT_EQ(5004, code([&] { reg().bind(777, sa(a4), sizeof a4); }));

    // v6 binds with 28 bytes; listening twice keeps the first backlog.
    const int32_t l6 = reg().newSocket(AF_INET6, SOCK_DGRAM);
    EXPECT_EQ(0, reg().bind(l6, sa(a6), sizeof a6));
    EXPECT_EQ(0, reg().listen(l6, 3));
    EXPECT_EQ(0, reg().listen(l6, 9));
    EXPECT_EQ(3u, reg().locate(l6)->m_uiBackLog);
    EXPECT_NE(0, portOf(l6));
}

TEST_F(RegistryTable, MultiplexerSharing)
{
    // Two sockets on one port with reuse on and equal settings share.
    const int32_t a = boundSocket();
    const uint16_t port = portOf(a);
    const int32_t b = boundSocket(port);
    const sockaddr_in any = v4(), same = v4(port);
    EXPECT_EQ(reg().muxID(a), reg().muxID(b));
    EXPECT_EQ(2, reg().muxRefCount(a));
    EXPECT_EQ(port, portOf(b));

    struct Case
    {
        const char* what;
        std::function<void(int32_t)> opts;
        bool shares;
    };
    const Case cases[] = {
        {"equal settings", [](int32_t) {}, true},
        {"reuse-address off", [](int32_t u) { setBool(u, SRTO_REUSEADDR, false); }, false},
        {"other TTL", [](int32_t u) { setInt(u, SRTO_UPTTL, 9); }, false},
        {"other ToS", [](int32_t u) { setInt(u, SRTO_IPTOS, 0x10); }, false},
        {"other MSS", [](int32_t u) { setInt(u, SRTO_MMS, 1400); }, false},
    };
    for (const Case& c : cases)
    {
        const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
        // The options go in before the bind, because that is where a multiplexer is chosen and its
        // settings are compared.
        c.opts(u);
        const int e = code([&] { reg().bind(u, sa(same), sizeof same); });
        if (c.shares)
        {
            EXPECT_EQ(0, e) << c.what;
            EXPECT_EQ(reg().muxID(a), reg().muxID(u)) << c.what;
        }
        else if (e == 0)
        {
            // Either outcome will do for these rows: the system may refuse a second UDP socket on
            // the port, but if the bind succeeds it must be on a multiplexer of its own.
            EXPECT_NE(reg().muxID(a), reg().muxID(u)) << c.what;
        }
        reg().close(u);
    }

    // A socket made with reuse off is never shared.
    const int32_t p = reg().newSocket(AF_INET, SOCK_DGRAM);
    setBool(p, SRTO_REUSEADDR, false);
    reg().bind(p, sa(any), sizeof any);
    sockaddr_in pport = v4(portOf(p));
    // q keeps its own reuse setting and asks for p's port; that isn't enough, because p's
    // multiplexer was made with reuse off. Its count has to stay at 1 even if q's bind goes
    // through.
    const int32_t q = reg().newSocket(AF_INET, SOCK_DGRAM);
    if (code([&] { reg().bind(q, sa(pport), sizeof pport); }) == 0)
    {
        EXPECT_NE(reg().muxID(p), reg().muxID(q));
    }
    EXPECT_EQ(1, reg().muxRefCount(p));

    // Bound with reuse on and no multiplexer on its port: a new one, even
    // with the sharing option set and a match on another port.
    const int32_t r = reg().newSocket(AF_INET, SOCK_DGRAM);
    setInt(r, SRTO_REUSE_MUX, 1);
    reg().bind(r, sa(any), sizeof any);
    EXPECT_NE(reg().muxID(a), reg().muxID(r));
    EXPECT_NE(port, portOf(r));
}

TEST_F(RegistryTable, LastReleaseClosesThePortAndStopsTheWorker)
{
    const int32_t a = boundSocket();
    const uint16_t port = portOf(a);
    const int32_t b = boundSocket(port);
    ASSERT_EQ(1u, reg().muxCount());

    reg().close(a);
    // Its reference is dropped right after it leaves the closed table.
    ASSERT_TRUE(eventually([&] { return reg().closedCount() == 0 && reg().muxRefCount(b) == 1; }));
    EXPECT_EQ(1u, reg().muxCount());

    // Counted while the port's UDP socket is still open. Any other socket opened or closed in the
    // process before the last check would upset the difference of one.
    const int before = socketFds();
    reg().close(b);
    ASSERT_TRUE(eventually([&] { return reg().muxCount() == 0; }));
    // The UDP socket of the port is closed (the worker was joined first).
    EXPECT_TRUE(eventually([&] { return socketFds() == before - 1; }));
}

// Key and value of the cache in one: family and address select the entry, m_iRTT is the payload.
// In the lookups below a query starts with 0 and gets the stored number written into it.
struct Entry : CInfoBlock
{
    Entry(uint32_t ip, int rtt)
    {
        m_iIPversion = AF_INET;
        m_piIP[0] = ip;
        m_iRTT = rtt;
    }
};

TEST(SrtApiCache, BoundedAndNewestKept)
{
    CInfoCache cache;
    for (uint32_t i = 1; i <= 1023; ++i)
    {
        Entry b(i, int(i));
        cache.update(&b);
    }
    EXPECT_EQ(1023, cache.size());
    // Entry 1 updated: it becomes the newest; the next new one evicts 2.
    Entry b1(1, 5000);
    cache.update(&b1);
    Entry nb(5000, 7);
    cache.update(&nb);
    EXPECT_EQ(1023, cache.size());
    Entry q1(1, 0), q2(2, 0), q3(3, 0), q5(5000, 0);
    EXPECT_EQ(0, cache.lookup(&q1));
    EXPECT_EQ(5000, q1.m_iRTT);
    EXPECT_EQ(-1, cache.lookup(&q2));
    // A lookup doesn't make an entry newer: 3 is found here, yet as the oldest it is the one
    // evicted by the next insert.
    EXPECT_EQ(0, cache.lookup(&q3));
    EXPECT_EQ(0, cache.lookup(&q5));
    EXPECT_EQ(7, q5.m_iRTT);
    // Keys in one bucket (k and k + 3072) stay apart; the insert evicts
    // the oldest (3).
    Entry c1(3072 + 4, 33);
    cache.update(&c1);
    Entry q33(3072 + 4, 0), q4(4, 0);
    EXPECT_EQ(0, cache.lookup(&q33));
    EXPECT_EQ(33, q33.m_iRTT);
    EXPECT_EQ(0, cache.lookup(&q4));
    EXPECT_EQ(4, q4.m_iRTT);
    EXPECT_EQ(-1, cache.lookup(&q3));
    EXPECT_EQ(1023, cache.size());
    // A negative key is never stored.
    Entry neg(0x80000001u, 1);
    cache.update(&neg);
    EXPECT_EQ(-1, cache.lookup(&neg));
}

TEST(SrtApiStart, CountsAndLastError)
{
    const int base = reg().startCount();
    EXPECT_EQ(0, reg().startup());
    EXPECT_EQ(0, reg().startup());
    EXPECT_EQ(base + 2, reg().startCount());
    EXPECT_EQ(0, reg().cleanup());
    EXPECT_EQ(0, reg().cleanup());
    // The count isn't held at zero. From a base of 0 it goes 2, 1, 0, -1, and the startup that
    // follows only brings it back to 0, so an extra cleanup uses up the next start.
    EXPECT_EQ(0, reg().cleanup());   // one more than startup
    EXPECT_EQ(base - 1, reg().startCount());
    EXPECT_EQ(0, reg().startup());   // back to the base: no collector runs
    EXPECT_EQ(base, reg().startCount());

    // A new thread begins with no error, whatever ran before on the main thread. The code is built
    // as major * 1000 + minor: 5 and 3 give 5003.
    std::thread t([] {
        EXPECT_EQ(0, reg().getError()->getErrorCode());
        reg().setError(new CUDTException(MJ_NOTSUP, MN_INVAL, 0));
        EXPECT_EQ(5003, reg().getError()->getErrorCode());
    });
    t.join();
    EXPECT_EQ("", CUDTUnited::CONID(0));
    EXPECT_EQ("%42:", CUDTUnited::CONID(42));
}

TEST_F(RegistryTable, AddressCallsRefuseShortBuffers)
{
    const int32_t u = reg().newSocket(AF_INET6, SOCK_DGRAM);
    sockaddr_in6 a = v6();
    sockaddr_in6 out{};
    int len = sizeof out;
    EXPECT_EQ(2002, code([&] { reg().getsockname(u, reinterpret_cast<sockaddr*>(&out), &len); }));
    reg().bind(u, sa(a), sizeof a);
    // len works both ways: it gives the room and, on success, receives the size. 16 bytes can't
    // take an IPv6 address of 28, and the refusal leaves len as it was.
    len = sizeof(sockaddr_in);
    EXPECT_EQ(5003, code([&] { reg().getsockname(u, reinterpret_cast<sockaddr*>(&out), &len); }));
    EXPECT_EQ(int(sizeof(sockaddr_in)), len);
    len = sizeof out;
    EXPECT_EQ(0, reg().getsockname(u, reinterpret_cast<sockaddr*>(&out), &len));
    EXPECT_EQ(int(sizeof(sockaddr_in6)), len);
    EXPECT_NE(0, out.sin6_port);
    EXPECT_EQ(2002, code([&] { reg().getpeername(u, reinterpret_cast<sockaddr*>(&out), &len); }));
    EXPECT_EQ(5004, code([&] { reg().getsockname(999, reinterpret_cast<sockaddr*>(&out), &len); }));
}

} // namespace
