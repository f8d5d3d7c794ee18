// The round-trip probe against a small reflector on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_addr.h"
#include "srtcore/channel.h"
#include "srtcore/common.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Markers carried in the last of a datagram's four 32-bit words, in network byte order. Word 1
// holds the counter, words 0 and 2 are zero. The reflector reacts to the first marker only and
// answers with the second.
const uint32_t kRequest = 0xFFFFFFFFu;
const uint32_t kReply = 0xFFFFFFFEu;

using chantest::addrLen;
using chantest::loopback;
using chantest::sa;

// Returns a UDP socket bound to `at`, or -1 with nothing left open, so callers need only test the
// sign.
int boundSocket(const sockaddr_in6& at, int family)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    // The length must be that of the family in use, not of the sockaddr_in6 that holds the
    // address.
    if (::bind(fd, sa(at), addrLen(family)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Kinds of datagram that must not count as an answer.
enum class Junk
{
    WrongPort,      // a correct reply, from another port
    WrongAddress,   // a correct reply, from 127.0.0.2 with the same port
    WrongMarker,    // word 3 is not the reply marker
    UnknownCounter, // a counter that was never sent
    Short,          // 15 bytes of an otherwise correct reply
};

const char* junkName(Junk j)
{
    switch (j)
    {
    case Junk::WrongPort: return "wrong port";
    case Junk::WrongAddress: return "wrong address";
    case Junk::WrongMarker: return "wrong marker";
    case Junk::UnknownCounter: return "unknown counter";
    case Junk::Short: return "short";
    }
    return "?";
}

// Answers probe requests as its behaviour says, from its own thread.
class Reflector
{
public:
    // Called for every request with its counter (in host order).
    using Behaviour = std::function<void(Reflector&, uint32_t counter)>;

    // Opens the sockets, then starts the thread. If the main socket cannot be bound, no thread is
    // started, the other descriptors stay -1 and ok() is false, so a test must ask ok() before it
    // probes.
    Reflector(int family, Behaviour behaviour) : m_family(family), m_behaviour(std::move(behaviour))
    {
        m_addr = loopback(family);
        m_fd = boundSocket(m_addr, family);
        if (m_fd < 0)
            return;
        // The bind asked for port 0. Reading the address back gives addr() the port the system
        // chose, which the probe needs as its target.
        socklen_t len = sizeof m_addr;
        ::getsockname(m_fd, sa(m_addr), &len);
        sockaddr_in6 other = loopback(family);
        m_otherPortFd = boundSocket(other, family);
        if (family == AF_INET)
        {
            const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&m_addr)->sin_port);
            // Same port number on a second loopback address, so its replies differ from correct
            // ones in the source address alone. A failure here leaves ok() true; tests that need
            // this socket ask haveOtherAddress().
            m_otherAddrFd = boundSocket(loopback(AF_INET, port, "127.0.0.2"), AF_INET);
        }
        // Started last, because run() uses the sockets and addresses set up above.
        m_thread = std::thread([this] { run(); });
    }

    ~Reflector()
    {
        // The order matters: raise the flag, join, then close. The thread wakes from poll() at
        // least about every millisecond and sees the flag; closing first would leave it working on
        // closed descriptors.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_fd, m_otherPortFd, m_otherAddrFd})
            if (fd >= 0)
                ::close(fd);
    }

    bool ok() const { return m_fd >= 0 && m_otherPortFd >= 0; }
    bool haveOtherAddress() const { return m_otherAddrFd >= 0; }
    const sockaddr_in6& addr() const { return m_addr; }
    int requests() const { return m_requests; }

    // Junk of every kind, `n` times, sent whenever the reflector is idle
    // for a millisecond (a steady stream while the probe waits).
    void setFlood(bool on) { m_flood = on; }

    void reply(uint32_t counter) { send(m_fd, counter, kReply, 16); }

    void junk(Junk kind, uint32_t counter)
    {
        switch (kind)
        {
        case Junk::WrongPort: send(m_otherPortFd, counter, kReply, 16); break;
        case Junk::WrongAddress: send(m_otherAddrFd, counter, kReply, 16); break;
        // One call sends two datagrams: the request marker echoed back, and a value that is
        // neither marker.
        case Junk::WrongMarker:
            send(m_fd, counter, kRequest, 16);
            send(m_fd, counter, 0x12345678u, 16);
            break;
        // The tests see at most five requests, counters 0 to 4, so adding 1000 gives a counter the
        // probe has not used.
        case Junk::UnknownCounter: send(m_fd, counter + 1000, kReply, 16); break;
        case Junk::Short: send(m_fd, counter, kReply, 15); break;
        }
    }

private:
    // Sends to whoever made the latest valid request. Without a peer or a socket it does nothing,
    // so an IPv6 reflector, which has no second address, simply skips that kind of junk.
    void send(int fd, uint32_t word1, uint32_t word3, size_t len)
    {
        if (fd < 0 || !m_havePeer)
            return;
        uint32_t h[4] = {0, htonl(word1), 0, htonl(word3)};
        ::sendto(fd, h, len, 0, sa(m_peer), addrLen(m_family));
    }

    void run()
    {
        while (!m_stop)
        {
            // The 1 ms timeout bounds how long a stop request waits and also sets the pace of the
            // flood.
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 1) == 1)
            {
                // Twice the size of a request, so a longer datagram shows up as more than 16 bytes
                // instead of being cut down to a valid length.
                uint32_t h[8];
                sockaddr_in6 from;
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(m_fd, h, sizeof h, 0, sa(from), &len);
                // The length is tested first, so a failed or short read never has its unfilled
                // words examined.
                if (n == 16 && ntohl(h[3]) == kRequest && h[0] == 0 && h[2] == 0)
                {
                    m_peer = from;
                    m_havePeer = true;
                    // Counted before the behaviour can reply, so the count already includes this
                    // request when the probe returns.
                    ++m_requests;
                    if (m_behaviour)
                        m_behaviour(*this, ntohl(h[1]));
                }
            }
            else if (m_flood && m_havePeer)
            {
                // Counter 0 belongs to the first request, so apart from the unknown counter, which
                // becomes 1000, each datagram is wrong in just one respect.
                for (Junk j : {Junk::WrongPort, Junk::WrongAddress, Junk::WrongMarker,
                               Junk::UnknownCounter, Junk::Short})
                    junk(j, 0);
            }
        }
    }

    int m_family;
    Behaviour m_behaviour;
    sockaddr_in6 m_addr;
    sockaddr_in6 m_peer;
    bool m_havePeer = false; // reflector thread only
    int m_fd = -1;
    int m_otherPortFd = -1;
    int m_otherAddrFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flood{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

long msSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Turns the exception into a return of -1 with its code in `*code`. On success the code stays 0,
// which is why tests check both.
int pingOrCode(const sockaddr_in6& addr, int family, int* code)
{
    *code = 0;
    try
    {
        return CChannel::ping(sa(addr), int(addrLen(family)));
    }
    catch (CUDTException& e)
    {
        *code = e.getErrorCode();
        return -1;
    }
}

class PingTest : public ::testing::TestWithParam<int>
{
};

TEST_P(PingTest, ImmediateEchoGivesRoundTrip)
{
    const int family = GetParam();
    Reflector r(family, [](Reflector& self, uint32_t counter) { self.reply(counter); });
    if (!r.ok())
        GTEST_SKIP() << "no loopback socket for this family";
    int code;
    const int rtt = pingOrCode(r.addr(), family, &code);
    EXPECT_EQ(0, code);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 250);
    // The reply comes well within the 250 ms interval, so no second request is due.
    EXPECT_EQ(1, r.requests());
}

INSTANTIATE_TEST_SUITE_P(Loopback, PingTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(Ping, DelayedEchoIsMeasuredFromItsRequest)
{
    Reflector r(AF_INET, [](Reflector& self, uint32_t counter) {
        // Sleeping on the reflector's thread delays the answer by 40 ms, still short of the next
        // request at 250 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        self.reply(counter);
    });
    ASSERT_TRUE(r.ok());
    int code;
    const int rtt = pingOrCode(r.addr(), AF_INET, &code);
    EXPECT_EQ(0, code);
    EXPECT_GE(rtt, 40);
    EXPECT_LT(rtt, 250);
    EXPECT_EQ(1, r.requests());
}

TEST(Ping, LateReplyToFirstRequestCountsFromThatRequest)
{
    // Requests 0 and 1 go unanswered; request 2 is answered with counter 0.
    Reflector r(AF_INET, [](Reflector& self, uint32_t counter) {
        if (counter == 2)
            self.reply(0);
    });
    ASSERT_TRUE(r.ok());
    int code;
    const int rtt = pingOrCode(r.addr(), AF_INET, &code);
    EXPECT_EQ(0, code);
    // Request 2 leaves about 500 ms after request 0. Measured from the latest request the result
    // would be near 0; measured from the one the reply names it is at least 500.
    EXPECT_GE(rtt, 500);
    EXPECT_LT(rtt, 750);
    EXPECT_EQ(3, r.requests());
}

TEST(Ping, JunkIsIgnoredAndSendsNoExtraRequest)
{
    // Request 0 draws 20 junk datagrams of one kind, request 1 a real
    // reply: the probe must wait out its first interval, send exactly one
    // more request and measure from it.
    for (Junk kind : {Junk::WrongPort, Junk::WrongAddress, Junk::WrongMarker, Junk::UnknownCounter,
                      Junk::Short})
    {
        SCOPED_TRACE(junkName(kind));
        Reflector r(AF_INET, [kind](Reflector& self, uint32_t counter) {
            if (counter == 0)
                for (int i = 0; i < 20; ++i)
                    self.junk(kind, counter);
            else
                self.reply(counter);
        });
        ASSERT_TRUE(r.ok());
        if (kind == Junk::WrongAddress && !r.haveOtherAddress())
        {
            ADD_FAILURE() << "127.0.0.2 not bindable with the reflector's port";
            continue;
        }
        const Clock::time_point start = Clock::now();
        int code;
        const int rtt = pingOrCode(r.addr(), AF_INET, &code);
        const long elapsed = msSince(start);
        EXPECT_EQ(0, code);
        EXPECT_GE(rtt, 0);
        EXPECT_LT(rtt, 250);
        // The whole call includes the 250 ms wait after request 0, while rtt covers request 1
        // alone. msSince() rounds down, so 249.9 ms reads as 249.
        EXPECT_GE(elapsed, 249);
        EXPECT_EQ(2, r.requests());
    }
}

TEST(Ping, SilentTargetTimesOut)
{
    // Without an answer the probe sends a request every 250 ms and gives
    // up once more than a second has passed; a stream of junk changes
    // neither the number of requests nor the time.
    for (bool flood : {false, true})
    {
        SCOPED_TRACE(flood ? "junk flood" : "silence");
        // With no behaviour the reflector counts requests but never replies. The flood starts only
        // after the first request has made the peer known.
        Reflector r(AF_INET, nullptr);
        ASSERT_TRUE(r.ok());
        r.setFlood(flood);
        const Clock::time_point start = Clock::now();
        int code;
        EXPECT_EQ(-1, pingOrCode(r.addr(), AF_INET, &code));
        const long elapsed = msSince(start);
        EXPECT_EQ(6003, code);
        EXPECT_GE(elapsed, 1000);
        EXPECT_LE(elapsed, 1600);
        // Requests go out at about 0, 250, 500 and 750 ms, and perhaps one more near 1000 ms
        // before the probe gives up.
        EXPECT_GE(r.requests(), 4);
        EXPECT_LE(r.requests(), 5);
    }
}

TEST(Ping, BadAddressIsRefusedAtOnce)
{
    struct Case
    {
        const char* name;
        int family;
        int len;
    };
    const Case cases[] = {
        {"IPv4 length 20", AF_INET, 20},
        {"IPv4 length 0", AF_INET, 0},
        {"negative length", AF_INET, -16},
        {"IPv6 in 16 bytes", AF_INET6, 16},
        {"unknown family", AF_UNIX, 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built as a valid address with a nonzero port, so only the family or the length can be
        // the reason for refusal.
        sockaddr_in6 a = loopback(c.family == AF_INET6 ? AF_INET6 : AF_INET, 9);
        a.sin6_family = sa_family_t(c.family);
        const Clock::time_point start = Clock::now();
        try
        {
            CChannel::ping(sa(a), c.len);
            ADD_FAILURE() << "accepted";
        }
        catch (CUDTException& e)
        {
            EXPECT_EQ(5003, e.getErrorCode());
        }
        // Less than one 250 ms interval, which shows the refusal did not come from waiting for an
        // answer.
        EXPECT_LT(msSince(start), 200);
    }
    try
    {
        CChannel::ping(nullptr, 16);
        ADD_FAILURE() << "null address accepted";
    }
    catch (CUDTException& e)
    {
        EXPECT_EQ(5003, e.getErrorCode());
    }
}

} // namespace
