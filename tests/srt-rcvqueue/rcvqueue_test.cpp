// The receive queue and its worker: dispatch of real loopback datagrams to
// test doubles of connections and listener, stored answers and early data
// of connecting sockets, timer passes, read errors and teardown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "conn_double.h"
#include "srtcore/channel.h"
#include "srtcore/rcvqueue.h"

using namespace rqtest;

// ----------------------------------------------------- read error injection

namespace
{
// Shared between the test thread, which arms the injection, and the worker, which reads through
// the wrapper. A descriptor of -1 matches no socket and so switches the injection off.
std::atomic<int> g_failFd{-1};
std::atomic<int> g_failCount{0};
std::atomic<int> g_failErrno{0};
} // namespace

extern "C" ssize_t __real_recvmsg(int fd, struct msghdr* msg, int flags);

// The channel's receive call, linked through -Wl,--wrap=recvmsg.
extern "C" ssize_t __wrap_recvmsg(int fd, struct msghdr* msg, int flags)
{
    // The descriptor is compared first, so reads on other sockets do not use up the count.
    // fetch_sub returns the old value: a count of 20 fails the reads that see 20 down to 1, and
    // the next one sees 0 and goes through. The count then keeps falling below zero, which is why
    // the tests wait for "<= 0".
    if (fd == g_failFd.load() && g_failCount.fetch_sub(1) > 0)
    {
        errno = g_failErrno.load();
        return -1;
    }
    return __real_recvmsg(fd, msg, flags);
}

namespace
{

// A bound UDP socket on loopback. Its address is what the queue sees as the packet's source, so
// two senders stand for two different peers.
class Sender
{
public:
    Sender()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr;
        // The bind used port 0, so the port really assigned has to be read back before addr can
        // serve as a peer address.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Sender() { close(m_fd); }

    void raw(const sockaddr_in& to, const void* buf, size_t len)
    {
        sendto(m_fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Header words and control payload words go out in network order.
    void packet(const sockaddr_in& to, const uint32_t h[4], const void* payload = nullptr, size_t len = 0)
    {
        // One contiguous datagram: the header words first, then the payload.
        std::vector<char> buf(CPacket::HDR_SIZE + len);
        for (int i = 0; i < 4; ++i)
        {
            const uint32_t w = htonl(h[i]);
            memcpy(&buf[size_t(i) * 4], &w, 4);
        }
        if (len > 0)
            memcpy(&buf[CPacket::HDR_SIZE], payload, len);
        // Bit 31 of word 0 marks a control packet, whose payload is a row of 32-bit words and is
        // swapped like the header. A data payload is plain bytes and goes out untouched. Up to
        // three trailing bytes of a control payload would stay as they are.
        if (h[0] & 0x80000000u)
        {
            for (size_t off = 0; off + 4 <= len; off += 4)
            {
                uint32_t w;
                memcpy(&w, &buf[CPacket::HDR_SIZE + off], 4);
                w = htonl(w);
                memcpy(&buf[CPacket::HDR_SIZE + off], &w, 4);
            }
        }
        raw(to, buf.data(), buf.size());
    }

    // Filled by getsockname, so the port is in network order. The tests compare it with other
    // sin_port values without converting.
    sockaddr_in addr;

private:
    int m_fd;
};

// The ids are distinct so that each double gets just what is addressed to it, and A_ID is small
// enough to be combined with bit 31 by a plain OR.
const int32_t A_ID = 1;       // connected
const int32_t M_ID = 9;       // connected, takes the sync markers
const int32_t B_ID = 200;     // connected but broken
const int32_t C_ID = 300;     // connected but closing
const int32_t K_ID = 400;     // connecting, peer at s1

// Sent with sizeof, so the terminating zero travels too: 16 characters make 17 bytes.
const char kPayload[] = "0123456789abcdef";
// Twelve words are 48 bytes, a multiple of four, so Sender::packet swaps the whole payload and a
// stored copy can be compared with this array byte for byte.
const uint32_t kHandshake[12] = {5, 0x4A17, 77, 1500, 8192, uint32_t(-1), 1234, 0, 0x0100007F, 0, 0, 0};

// A receive queue with its worker on a loopback channel, the doubles and
// two senders.
struct Rig
{
    // The doubles, the channel and the timer are declared before the queue that holds pointers to
    // them, so they are also destroyed after it.
    FakeConn a{A_ID}, m{M_ID}, b{B_ID}, c{C_ID}, k{K_ID};
    FakeListener listener{77};
    CChannel chan{AF_INET};
    CTimer timer;
    std::unique_ptr<CRcvQueue> q;
    sockaddr_in chanAddr;
    Sender s1, s2;
    // Starts far above the sequence numbers the tests use themselves, so a marker is not mistaken
    // for test data.
    int32_t marker = 1000000;

    explicit Rig(bool withListener = false)
    {
        sockaddr_in bindAddr = loopback(0);
        chan.open(reinterpret_cast<sockaddr*>(&bindAddr));
        // The channel was opened on port 0, so its real address must be fetched before anything
        // can be sent to it.
        chan.getSockAddr(reinterpret_cast<sockaddr*>(&chanAddr));
        q.reset(new CRcvQueue);
        // With a channel given, the worker runs from here on, so every later step of this
        // constructor happens next to a live worker.
        q->init(32, 1456, AF_INET, 1024, &chan, &timer);

        // The peers are set before the connections are handed over. Otherwise a packet from s1
        // would count as a peer move.
        a.setPeer(s1.addr);
        m.setPeer(s1.addr);
        connectTo(*q, a);
        connectTo(*q, m);
        // The flag goes up before the hand-over, so the worker never sees this connection in a
        // healthy state. The closing one below is handled the same way.
        b.broken = true;
        connectTo(*q, b);
        c.closing = true;
        connectTo(*q, c);
        k.connecting = true;
        // A fresh request time and a deadline 60 seconds ahead keep the connector from expiring
        // while a test runs.
        k.lastReq = CTimer::getTime();
        q->registerConnector(K_ID, &k, AF_INET, reinterpret_cast<const sockaddr*>(&s1.addr),
                             CTimer::getTime() + 60000000);
        if (withListener)
        {
            EXPECT_EQ(0, q->setListener(&listener));
        }
    }
    ~Rig()
    {
        // The queue goes first, because its worker reads from the channel until it has been
        // joined. A test may have reset the queue already, in which case this does nothing.
        q.reset();
        chan.close();
    }

    // Once this returns, everything sent before has been handled.
    void sync()
    {
        // The marker goes to the same socket as the packets before it, and one worker reads that
        // socket in order, so its delivery to M proves that the earlier ones are done. It needs M
        // connected and the channel working.
        const int32_t seq = marker++;
        uint32_t h[4];
        dataHeader(h, M_ID, seq);
        s1.packet(chanAddr, h, "m", 1);
        // A failed ASSERT leaves this function and not the calling test, which then carries on
        // with its own checks.
        ASSERT_TRUE(waitFor([&] { return m.hasData(seq); })) << "marker " << seq << " not delivered";
    }

    void sendData(Sender& s, int32_t id, int32_t seq)
    {
        uint32_t h[4];
        dataHeader(h, id, seq);
        s.packet(chanAddr, h, kPayload, sizeof kPayload);
    }
    void sendKeepalive(Sender& s, int32_t id, uint32_t word1 = 0)
    {
        uint32_t h[4];
        ctrlHeader(h, id, UMSG_KEEPALIVE, word1);
        // A keep-alive needs no content, so a single zero word serves as its payload.
        const uint32_t pad = 0;
        s.packet(chanAddr, h, &pad, 4);
    }
    void sendHandshake(Sender& s, int32_t id, uint32_t word1 = 0)
    {
        uint32_t h[4];
        ctrlHeader(h, id, UMSG_HANDSHAKE, word1);
        s.packet(chanAddr, h, kHandshake, sizeof kHandshake);
    }

    // Connects K as a caller does (new entry, then connector removed) and
    // has it receive one keep-alive; returns what K received.
    std::vector<Event> connectKAndPoke()
    {
        // The new entry is queued before the connector is removed. In the opposite order the early
        // data would go with the connector instead of waiting for the connected socket.
        connectTo(*q, k);
        q->removeConnector(K_ID);
        // Word 1 carries a value the other packets do not use, so the wait below recognises this
        // keep-alive among whatever else K received.
        sendKeepalive(s1, K_ID, 0xABCD);
        EXPECT_TRUE(waitFor([&] {
            for (const Event& e : k.events())
                if (e.kind == 'C' && e.w1 == 0xABCD)
                    return true;
            return false;
        }));
        return k.events();
    }
};

size_t count(const std::vector<Event>& ev, char kind)
{
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of matching events.
    for (const Event& e : ev)
        n += e.kind == kind;
    return n;
}

std::string threadName(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", int(tid));
    FILE* f = fopen(path, "r");
    // A thread can end between listing and reading, so a missing file gives an empty name rather
    // than a failure.
    if (!f)
        return std::string();
    char buf[64] = {0};
    if (!fgets(buf, sizeof buf, f))
        buf[0] = 0;
    fclose(f);
    std::string s(buf);
    // The kernel ends the name with a newline, which would spoil the comparison with a plain
    // string.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

std::vector<std::string> allThreadNames()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return names;
    // Each entry is named after a thread id, apart from "." and "..", which the first-character
    // test skips.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(threadName(pid_t(atoi(e->d_name))));
    closedir(d);
    return names;
}

} // namespace

// ------------------------------------------------------------ dispatch table

TEST(RcvQueueWorker, DispatchTable)
{
    enum Kind { DATA, KEEPALIVE, HANDSHAKE, SHORT };
    struct Case
    {
        const char* name;
        bool listener;
        int from;          // 1: the connector's peer address, 2: elsewhere
        Kind kind;
        // Unsigned, so that ids with bit 31 set can be written directly. The cast to int32_t at
        // the call keeps the bits.
        uint32_t dest;
        // What should come of it:
        size_t aData, aCtrl, listenerReq, kStoredCtrl, kEarlyData;
    };
    const Case cases[] = {
        {"data to a connected socket", false, 1, DATA, A_ID, 1, 0, 0, 0, 0},
        {"control to a connected socket", false, 1, KEEPALIVE, A_ID, 0, 1, 0, 0, 0},
        {"connection request to the listener", true, 2, HANDSHAKE, 0, 0, 0, 1, 0, 0},
        {"connection request from a connector's peer goes to the listener", true, 1, HANDSHAKE, 0, 0, 0, 1, 0, 0},
        {"id 0 without listener from a connector's peer is stored", false, 1, HANDSHAKE, 0, 0, 0, 0, 1, 0},
        {"id 0 without listener from elsewhere is dropped", false, 2, HANDSHAKE, 0, 0, 0, 0, 0, 0},
        {"control for a connector is stored", false, 1, HANDSHAKE, K_ID, 0, 0, 0, 1, 0},
        {"control for a connector from elsewhere is dropped", false, 2, HANDSHAKE, K_ID, 0, 0, 0, 0, 0},
        {"data for a connector is kept for later", false, 1, DATA, K_ID, 0, 0, 0, 0, 1},
        {"data for a connector from elsewhere is dropped", false, 2, DATA, K_ID, 0, 0, 0, 0, 0},
        {"unknown id", false, 1, DATA, 12345, 0, 0, 0, 0, 0},
        {"bit 31 set on a connected socket's id", false, 1, DATA, 0x80000000u | A_ID, 0, 0, 0, 0, 0},
        {"bit 31 set on a connector's id", false, 1, HANDSHAKE, 0x80000000u | K_ID, 0, 0, 0, 0, 0},
        {"bit 31 set on id 0 with a listener", true, 1, HANDSHAKE, 0x80000000u, 0, 0, 0, 0, 0},
        {"broken connection", false, 1, DATA, B_ID, 0, 0, 0, 0, 0},
        {"closing connection", false, 1, KEEPALIVE, C_ID, 0, 0, 0, 0, 0},
        {"datagram shorter than a header", false, 1, SHORT, A_ID, 0, 0, 0, 0, 0},
    };

    for (const Case& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        // Every case gets its own queue and doubles, so the counts below start at zero and nothing
        // stored leaks from one case to the next.
        Rig r(tc.listener);
        Sender& s = tc.from == 1 ? r.s1 : r.s2;
        switch (tc.kind)
        {
        case DATA:
            r.sendData(s, int32_t(tc.dest), 42);
            break;
        case KEEPALIVE:
            r.sendKeepalive(s, int32_t(tc.dest));
            break;
        case HANDSHAKE:
            r.sendHandshake(s, int32_t(tc.dest));
            break;
        case SHORT:
        {
            uint32_t h[4];
            dataHeader(h, int32_t(tc.dest), 42);
            // Holds a full 16-byte header, of which 15 bytes are sent, one byte short of the
            // minimum. The words are swapped here by hand because Sender::packet cannot send less
            // than a whole header.
            char buf[16];
            for (int i = 0; i < 4; ++i)
            {
                const uint32_t w = htonl(h[i]);
                memcpy(buf + i * 4, &w, 4);
            }
            s.raw(r.chanAddr, buf, 15);
            break;
        }
        }
        // Most cases expect that nothing arrives somewhere, which can be checked only after the
        // packet has surely been handled.
        r.sync();

        const std::vector<Event> ev = r.a.events();
        // The marker of sync went to M, so it does not disturb the counts of A.
        EXPECT_EQ(tc.aData, count(ev, 'D'));
        EXPECT_EQ(tc.aCtrl, count(ev, 'C'));
        if (tc.aData == 1)
        {
            EXPECT_EQ(42, ev[0].seq());
            EXPECT_EQ(std::string(kPayload, sizeof kPayload), ev[0].payload);
        }
        if (tc.aCtrl == 1)
        {
            EXPECT_EQ(uint32_t(UMSG_KEEPALIVE), ev[0].type());
        }
        EXPECT_EQ(tc.listenerReq, r.listener.requestCount());
        if (tc.listenerReq == 1)
        {
            // The port is enough to tell the senders apart, since both use the same loopback
            // address.
            EXPECT_EQ(s.addr.sin_port, r.listener.lastFrom().sin_port);
        }
        // Neither the broken nor the closing connection may see a packet in any case, including
        // the two cases addressed to them.
        EXPECT_EQ(0u, r.b.eventCount());
        EXPECT_EQ(0u, r.c.eventCount());
        // Must be read before connectKAndPoke, which removes the connector and its stored control
        // packets with it.
        EXPECT_EQ(tc.kStoredCtrl, r.q->storedCtrlCount(K_ID));

        // Early data reaches the connector once it is connected, before the
        // first packet it processes as a connected socket.
        const std::vector<Event> kev = r.connectKAndPoke();
        // The one extra event is the keep-alive itself. A stored handshake is not replayed: that
        // case has kEarlyData 0 and so expects exactly one event. ASSERT is used because back()
        // below needs a non-empty list.
        ASSERT_EQ(tc.kEarlyData + 1, kev.size());
        if (tc.kEarlyData == 1)
        {
            EXPECT_EQ('D', kev[0].kind);
            EXPECT_EQ(42, kev[0].seq());
        }
        EXPECT_EQ('C', kev.back().kind);
    }
}

// Results of the dispatch step itself, on a queue driven without worker.
TEST(RcvQueueWorker, DispatchResults)
{
    // The expected values tell three outcomes apart: CONN_CONTINUE when somebody took or stored
    // the packet, CONN_REJECT when the listener refused it or the target is broken, and CONN_AGAIN
    // when nobody was found for it.
    struct Case
    {
        const char* name;
        bool listener;
        UDTRequestType listenerResult;
        uint32_t dest;
        bool fromConnectorPeer;
        EConnectStatus expected;
    };
    const Case cases[] = {
        {"request handled by the listener", true, URQ_CONCLUSION, 0, false, CONN_CONTINUE},
        {"request refused by the listener", true, URQ_ERROR_REJECT, 0, false, CONN_REJECT},
        {"request with no listener and no connector", false, URQ_CONCLUSION, 0, false, CONN_AGAIN},
        {"request with no listener, stored for a connector", false, URQ_CONCLUSION, 0, true, CONN_CONTINUE},
        {"bit 31 set", true, URQ_CONCLUSION, 0x80000001u, true, CONN_AGAIN},
        {"unknown id", false, URQ_CONCLUSION, 4242, true, CONN_AGAIN},
        {"connected socket", false, URQ_CONCLUSION, A_ID, false, CONN_CONTINUE},
        {"broken socket", false, URQ_CONCLUSION, B_ID, false, CONN_REJECT},
    };
    const sockaddr_in peer = loopback(40000);
    const sockaddr_in other = loopback(40001);

    for (const Case& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        FakeConn a(A_ID), b(B_ID), k(K_ID);
        FakeListener l(77);
        l.result = tc.listenerResult;
        CRcvQueue q;
        // Without channel and timer no worker runs, so this thread alone drives the queue and gets
        // the result of each step back from feed.
        q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
        connectTo(q, a);
        b.broken = true;
        connectTo(q, b);
        // K is a connector in every case. Whether it gets the packet depends on the source
        // address, which fromConnectorPeer picks.
        q.registerConnector(K_ID, &k, AF_INET, reinterpret_cast<const sockaddr*>(&peer), CTimer::getTime() + 60000000);
        if (tc.listener)
            q.setListener(&l);

        uint32_t h[4];
        ctrlHeader(h, int32_t(tc.dest), UMSG_HANDSHAKE);
        // No idle pass runs before this call, so the cases for A and B also rely on the dispatch
        // step taking over newly handed connections itself.
        EXPECT_EQ(tc.expected, feed(q, tc.fromConnectorPeer ? peer : other, h, kHandshake, sizeof kHandshake));
    }
}

// ------------------------------------------------- stored answers of connectors

TEST(RcvQueueWorker, StoredControlPacketsOfAConnector)
{
    Rig r;
    // Word 1 numbers the handshakes from 0 to 19, which later shows which ones were kept.
    for (uint32_t i = 0; i < 20; ++i)
        r.sendHandshake(r.s1, K_ID, i);
    r.sync();
    // The limit is checked in a way that lets one packet more in, so numbers 0 to 16 are stored
    // and 17 to 19 are dropped.
    EXPECT_EQ(CRcvQueue::MAX_STORED_CTRL + 1, r.q->storedCtrlCount(K_ID));

    // The first 17 in arrival order, header and payload intact.
    char buf[1456];
    CPacket pkt;
    for (uint32_t i = 0; i <= CRcvQueue::MAX_STORED_CTRL; ++i)
    {
        // recvfrom takes the packet's length as the room in the buffer and then overwrites it with
        // the received size, so both fields are set anew in each round.
        pkt.m_pcData = buf;
        pkt.setLength(sizeof buf);
        ASSERT_EQ(int(sizeof kHandshake), r.q->recvfrom(K_ID, pkt)) << i;
        EXPECT_EQ(i, pkt.m_nHeader[1]);
        EXPECT_EQ(uint32_t(K_ID), pkt.m_nHeader[3]);
        EXPECT_EQ(0, memcmp(buf, kHandshake, sizeof kHandshake));
    }

    // Nothing left: -1 after the wait.
    pkt.setLength(sizeof buf);
    // The lower bound leaves one millisecond for timer inaccuracy. The upper bound of a full
    // second is loose so that a loaded machine does not fail the test.
    const uint64_t t0 = CTimer::getTime();
    EXPECT_EQ(-1, r.q->recvfrom(K_ID, pkt));
    const uint64_t waited = CTimer::getTime() - t0;
    EXPECT_EQ(CPacket::NO_LENGTH, pkt.getLength());
    EXPECT_GE(waited, CRcvQueue::RECVFROM_WAIT_US - 1000);
    EXPECT_LT(waited, 1000000u);
}

TEST(RcvQueueWorker, RecvfromWokenByAnArrivingAnswer)
{
    // The queue is used from a second thread here, so the result and the return time are passed
    // back through atomics.
    Rig r;
    std::atomic<int> result{0};
    std::atomic<uint64_t> returnedAt{0};
    std::thread waiter([&] {
        char buf[1456];
        CPacket pkt;
        pkt.m_pcData = buf;
        pkt.setLength(sizeof buf);
        result = r.q->recvfrom(K_ID, pkt);
        returnedAt = CTimer::getTime();
    });
    // Gives the waiter time to block. If it has not blocked yet, it finds the answer already
    // stored and the checks below hold as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t sentAt = CTimer::getTime();
    r.sendHandshake(r.s1, K_ID, 7);
    waiter.join();
    // The return value is the payload size without the header, 48 bytes here.
    EXPECT_EQ(int(sizeof kHandshake), result.load());
    // Woken by the arrival, not found after the 30 ms time-out.
    EXPECT_LT(returnedAt - sentAt, CRcvQueue::RECVFROM_WAIT_US - 5000);
}

TEST(RcvQueueWorker, OversizedStoredAnswerIsDiscarded)
{
    Rig r;
    // Word 1 tells the two answers apart, so the check at the end can prove which one came out.
    r.sendHandshake(r.s1, K_ID, 1);
    r.sendHandshake(r.s1, K_ID, 2);
    r.sync();

    char small[20];
    CPacket pkt;
    pkt.m_pcData = small;
    pkt.setLength(sizeof small);
    // The answer has 48 bytes and the buffer 20. The call reports failure and uses the answer up,
    // instead of handing out a cut-off one or leaving it at the head of the queue.
    EXPECT_EQ(-1, r.q->recvfrom(K_ID, pkt));
    EXPECT_EQ(CPacket::NO_LENGTH, pkt.getLength());

    // The next one is not blocked behind it.
    char buf[1456];
    pkt.m_pcData = buf;
    pkt.setLength(sizeof buf);
    EXPECT_EQ(int(sizeof kHandshake), r.q->recvfrom(K_ID, pkt));
    EXPECT_EQ(2u, pkt.m_nHeader[1]);
    // Both answers are gone, one discarded and one delivered.
    EXPECT_EQ(0u, r.q->storedCtrlCount(K_ID));
}

TEST(RcvQueueWorker, RemoveConnectorFreesStoredControl)
{
    Rig r;
    for (uint32_t i = 0; i < 3; ++i)
        r.sendHandshake(r.s1, K_ID, i);
    r.sync();
    EXPECT_EQ(3u, r.q->storedCtrlCount(K_ID));
    r.q->removeConnector(K_ID);
    // A count of zero is also what an unknown id gives, so the second half of the test checks that
    // new packets are not stored either.
    EXPECT_EQ(0u, r.q->storedCtrlCount(K_ID));

    // No longer a connector: its packets are dropped.
    r.sendHandshake(r.s1, K_ID, 9);
    // Without this wait the zero below might just mean that the packet has not been read yet.
    r.sync();
    EXPECT_EQ(0u, r.q->storedCtrlCount(K_ID));
}

// A socket registered twice as a connector keeps one entry: the old one
// would be expired (and used) after its connection is gone.
TEST(RcvQueueWorker, ConnectorRegisteredTwiceKeepsOneEntry)
{
    CTimer timer;
    CRcvQueue q;
    // No channel is given, so no worker runs and the idle pass is called by hand.
    q.init(8, 1500, AF_INET, 16, nullptr, &timer);
    FakeConn first(K_ID), second(K_ID);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // A deadline already behind makes both registrations due at the very next idle pass, without
    // sleeping.
    const uint64_t past = CTimer::getTime() - 1;
    q.registerConnector(K_ID, &first, AF_INET, reinterpret_cast<const sockaddr*>(&peer), past);
    q.registerConnector(K_ID, &second, AF_INET, reinterpret_cast<const sockaddr*>(&peer), past);
    q.worker_ProcessIdle();
    // The second registration replaced the first, so the pass reports the expiry to the second
    // connection alone and does so once.
    EXPECT_EQ(0, first.expired);
    EXPECT_EQ(1, second.expired);
}

// Early data of a connecting socket goes to it in arrival order as soon as
// the worker takes the connected socket over, before any packet it gets as
// a connected socket, and also when no further packet comes at all.
TEST(RcvQueueWorker, EarlyDataDeliveredInOrderOnceConnected)
{
    // What follows the hand-over decides the path: with NOTHING the worker must deliver on its
    // own, and with the other two a packet of either kind arrives afterwards.
    enum Next { NOTHING, CONTROL, DATA };
    for (const Next next : {NOTHING, CONTROL, DATA})
    {
        SCOPED_TRACE(next == NOTHING ? "nothing follows" : next == DATA ? "data packet first" : "control packet first");
        const bool triggerIsData = next == DATA;
        Rig r;
        for (int32_t seq = 10; seq <= 12; ++seq)
            r.sendData(r.s1, K_ID, seq);
        // All three packets must be stored while K is still a connector. Sent later, they would be
        // ordinary data of a connected socket and prove nothing.
        r.sync();

        connectTo(*r.q, r.k);
        r.q->removeConnector(K_ID);
        // Waiting for the early data before sending more pins the order: events 0 to 2 are
        // sequence numbers 10 to 12, and the follow-up can only be event 3.
        ASSERT_TRUE(waitFor([&] { return r.k.eventCount() == 3; }));
        if (next == NOTHING)
        {
            const std::vector<Event> ev = r.k.events();
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(10 + i, ev[i].seq());
            continue;
        }
        if (triggerIsData)
            r.sendData(r.s1, K_ID, 13);
        else
            r.sendKeepalive(r.s1, K_ID, 0x55);
        ASSERT_TRUE(waitFor([&] { return r.k.eventCount() == 4; }));

        const std::vector<Event> ev = r.k.events();
        for (int i = 0; i < 3; ++i)
        {
            // Kind, order and payload are checked, since the packets were held back in storage and
            // not passed straight through.
            EXPECT_EQ('D', ev[i].kind);
            EXPECT_EQ(10 + i, ev[i].seq());
            EXPECT_EQ(std::string(kPayload, sizeof kPayload), ev[i].payload);
        }
        // The packet that triggered the delivery is intact.
        if (triggerIsData)
        {
            EXPECT_EQ('D', ev[3].kind);
            EXPECT_EQ(13, ev[3].seq());
            EXPECT_EQ(std::string(kPayload, sizeof kPayload), ev[3].payload);
        }
        else
        {
            EXPECT_EQ('C', ev[3].kind);
            EXPECT_EQ(uint32_t(UMSG_KEEPALIVE), ev[3].type());
            EXPECT_EQ(0x55u, ev[3].w1);
        }
    }
}

// The limit drops the newest packets, not the oldest. With 300 fed, the sequence numbers from 0 up
// to MAX_STORED_DATA - 1 survive, and the loop at the end checks exactly that run.
TEST(RcvQueueWorker, EarlyDataBoundedPerConnector)
{
    const sockaddr_in peer = loopback(40000);
    FakeConn k(K_ID);
    CRcvQueue q;
    q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
    q.registerConnector(K_ID, &k, AF_INET, reinterpret_cast<const sockaddr*>(&peer), CTimer::getTime() + 60000000);

    uint32_t h[4];
    for (int32_t seq = 0; seq < 300; ++seq)
    {
        dataHeader(h, K_ID, seq);
        // The result is ignored, because packets past the limit are expected to go nowhere.
        feed(q, peer, h, kPayload, sizeof kPayload);
    }
    EXPECT_EQ(CRcvQueue::MAX_STORED_DATA, q.storedDataCount(K_ID));

    // Connected: kept across the connector's removal and delivered when the
    // worker takes the connection over, before the next packet.
    connectTo(q, k);
    q.removeConnector(K_ID);
    // With no worker running, this idle pass performs the take-over and with it the delivery.
    q.worker_ProcessIdle();
    EXPECT_EQ(0u, q.storedDataCount(K_ID));
    EXPECT_EQ(CRcvQueue::MAX_STORED_DATA, k.eventCount());

    ctrlHeader(h, K_ID, UMSG_KEEPALIVE);
    const uint32_t pad = 0;
    EXPECT_EQ(CONN_CONTINUE, feed(q, peer, h, &pad, 4));
    const std::vector<Event> ev = k.events();
    // The early packets were already counted above, so the single addition is the keep-alive. The
    // index equals the sequence number because feeding started at 0.
    ASSERT_EQ(CRcvQueue::MAX_STORED_DATA + 1, ev.size());
    for (size_t i = 0; i < CRcvQueue::MAX_STORED_DATA; ++i)
        EXPECT_EQ(int32_t(i), ev[i].seq());
    EXPECT_EQ('C', ev.back().kind);
}

// Stored packets must not outlive the connect attempt, whether the application removes the
// connector or the queue finds it expired.
TEST(RcvQueueWorker, EarlyDataFreedWhenTheConnectFails)
{
    enum How { REMOVED, EXPIRED };
    for (const How how : {REMOVED, EXPIRED})
    {
        SCOPED_TRACE(how == REMOVED ? "connector removed" : "connector expired");
        const sockaddr_in peer = loopback(40000);
        FakeConn k(K_ID);
        CRcvQueue q;
        q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
        // An expired connector is looked at once its last request is old.
        k.lastReq = how == EXPIRED ? 0 : CTimer::getTime();
        // In the expiry case 200 ms is long enough to feed the packets first, and the 250 ms sleep
        // below then passes it. In the other case 60 seconds rule out an expiry.
        const uint64_t deadline = how == EXPIRED ? CTimer::getTime() + 200000 : CTimer::getTime() + 60000000;
        q.registerConnector(K_ID, &k, AF_INET, reinterpret_cast<const sockaddr*>(&peer), deadline);

        uint32_t h[4];
        for (int32_t seq = 0; seq < 5; ++seq)
        {
            dataHeader(h, K_ID, seq);
            feed(q, peer, h, kPayload, sizeof kPayload);
        }
        ctrlHeader(h, K_ID, UMSG_HANDSHAKE);
        feed(q, peer, h, kHandshake, sizeof kHandshake);
        // Shows that something of both kinds was stored, without which the zeros below would be
        // worthless.
        EXPECT_EQ(5u, q.storedDataCount(K_ID));
        EXPECT_EQ(1u, q.storedCtrlCount(K_ID));

        if (how == REMOVED)
            q.removeConnector(K_ID);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Runs in both cases. After a removal it shows that no expiry is reported for a connector
        // that is already gone.
        q.worker_ProcessIdle();

        EXPECT_EQ(0u, q.storedDataCount(K_ID));
        EXPECT_EQ(0u, q.storedCtrlCount(K_ID));
        EXPECT_EQ(how == EXPIRED ? 1 : 0, k.expired.load());
        // The connection never got connected, so none of the held data may be handed to it.
        EXPECT_EQ(0u, k.eventCount());
    }
}

// ------------------------------------------------------------- peer address

TEST(RcvQueueWorker, PeerAddressMovesOnlyAfterTheConnectionTookThePacket)
{
    enum Kind { DATA, KEEPALIVE };
    // Each row sets how the connection answers the packet and whether its peer address should then
    // follow the sender. s1 is the known peer and s2 a new address.
    struct Case
    {
        const char* name;
        int from;
        Kind kind;
        int dataResult;
        bool ctrlResult;
        bool breakOnCtrl;
        bool broken;
        bool moves;
    };
    const Case cases[] = {
        {"data stored by the connection", 2, DATA, 0, true, false, false, true},
        {"data the connection did not store", 2, DATA, -1, true, false, false, false},
        {"control packet", 2, KEEPALIVE, 0, true, false, false, true},
        {"control packet the connection refused", 2, KEEPALIVE, 0, false, false, false, false},
        {"control packet that broke the connection", 2, KEEPALIVE, 0, true, true, false, false},
        {"packet for a broken connection", 2, DATA, 0, true, false, true, false},
        {"packet from the known peer", 1, DATA, 0, true, false, false, false},
    };
    for (const Case& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        Rig r;
        // The answers are set before the packet is sent, so the worker cannot process it with the
        // default ones.
        r.a.dataResult = tc.dataResult;
        r.a.ctrlResult = tc.ctrlResult;
        r.a.breakOnCtrl = tc.breakOnCtrl;
        r.a.broken = tc.broken;
        Sender& s = tc.from == 1 ? r.s1 : r.s2;
        if (tc.kind == DATA)
            r.sendData(s, A_ID, 5);
        else
            r.sendKeepalive(s, A_ID);
        r.sync();

        // A move leads to the address of s2, and everything else stays at s1. The counter catches
        // what the port cannot show, such as a move back and forth.
        const sockaddr_in expect = tc.moves ? r.s2.addr : r.s1.addr;
        EXPECT_EQ(expect.sin_port, r.a.peer().sin_port);
        EXPECT_EQ(tc.moves ? 1 : 0, r.a.peerMoves());
    }
}

// ------------------------------------------------------------------- timers

TEST(RcvQueueWorker, TimerPassesOnAnIdleConnection)
{
    Rig r;
    // Between three and eight passes leave room for a loaded machine. The strict part is the
    // spacing: no two passes may be closer than TIMER_PERIOD_US.
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    const std::vector<uint64_t> times = r.a.timerTimes();
    ASSERT_GE(times.size(), 3u);
    EXPECT_LE(times.size(), 8u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], CRcvQueue::TIMER_PERIOD_US) << i;

    // Once broken it leaves the list (and its socket may go), its timers
    // stop and its packets are dropped.
    r.a.broken = true;
    ASSERT_TRUE(waitFor([&] { return !r.a.node.m_bOnList; }));
    // Taken after the node has left the list, so no further pass should raise it.
    const size_t after = r.a.timerTimes().size();
    // With the flag cleared, a broken state can no longer be the reason for dropping the packet.
    // It is dropped because the id is no longer mapped.
    r.a.broken = false;
    r.sendData(r.s1, A_ID, 77);
    // Gives a timer pass that was still scheduled the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // M is still connected, so the marker works and proves that packet 77 has been read.
    r.sync();
    EXPECT_EQ(after, r.a.timerTimes().size());
    EXPECT_FALSE(r.a.hasData(77));
}

// A connection handed over twice is mapped once: once dropped, nothing of
// it is left in the socket map.
TEST(RcvQueueWorker, ConnectionHandedOverTwiceLeavesCleanly)
{
    FakeConn a(A_ID);
    CRcvQueue q;
    q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
    connectTo(q, a);
    // The idle pass takes the first hand-over completely before the second one is made, so the
    // second meets a connection that is already mapped.
    q.worker_ProcessIdle();
    connectTo(q, a);
    q.worker_ProcessIdle();

    a.broken = true;
    // A connection's state is looked at when its timer is due, so the test waits past the period
    // before it expects the drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    q.worker_ProcessIdle();
    EXPECT_FALSE(a.node.m_bOnList);

    uint32_t h[4];
    dataHeader(h, A_ID, 1);
    // CONN_AGAIN means the id is unknown. A leftover map entry for this broken connection would
    // give CONN_REJECT instead.
    EXPECT_EQ(CONN_AGAIN, feed(q, loopback(40000), h, kPayload, sizeof kPayload));
}

// A requested drop pass takes every connection that is no longer alive off
// the lists at the next pass, wherever it stands in the timer order; live
// ones stay.
TEST(RcvQueueWorker, RequestedDropPassTakesClosedConnectionsAtOnce)
{
    FakeConn a(A_ID), b(B_ID), c(C_ID);
    CRcvQueue q;
    q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
    for (FakeConn* f : {&a, &b, &c})
        connectTo(q, *f);
    // Takes all three over while they are alive, so the later passes deal with listed connections
    // and not with new entries.
    q.worker_ProcessIdle();
    // Two different ways of no longer being alive: one is closing and the other is simply not
    // connected any more. Neither has its broken flag set.
    b.closing = true;
    c.connected = false;
    q.worker_ProcessIdle();   // within the timer period: nothing leaves
    EXPECT_TRUE(b.node.m_bOnList);
    EXPECT_TRUE(c.node.m_bOnList);

    q.requestDropPass();
    q.worker_ProcessIdle();
    // A stays listed and, as the last check shows, is still reachable through the map, so the pass
    // looks at each connection's state and does not clear the list.
    EXPECT_TRUE(a.node.m_bOnList);
    EXPECT_FALSE(b.node.m_bOnList);
    EXPECT_FALSE(c.node.m_bOnList);
    uint32_t h[4];
    dataHeader(h, B_ID, 1);
    // B answers as an unknown id, which shows that it left the socket map along with the list.
    EXPECT_EQ(CONN_AGAIN, feed(q, loopback(40000), h, kPayload, sizeof kPayload));
    dataHeader(h, A_ID, 1);
    EXPECT_EQ(CONN_CONTINUE, feed(q, loopback(40000), h, kPayload, sizeof kPayload));
}

// A stream of datagrams that are not dispatched does not starve the timers.
TEST(RcvQueueWorker, TimersRunUnderAFloodOfIgnoredDatagrams)
{
    FakeConn a(A_ID);
    CRcvQueue q;
    q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
    connectTo(q, a);
    uint32_t h[4];
    // The id is that of A with bit 31 set, so the packet is refused before it reaches A although A
    // is connected.
    dataHeader(h, int32_t(0x80000000u | A_ID), 1);
    const sockaddr_in from = loopback(40000);
    const uint64_t end = CTimer::getTime() + 350000;
    // No idle pass is called in these 350 ms, so the timer passes counted below can come only from
    // within the dispatch step, even though each packet is ignored.
    while (CTimer::getTime() < end)
        EXPECT_EQ(CONN_AGAIN, feed(q, from, h, kPayload, sizeof kPayload));
    EXPECT_GE(a.timerTimes().size(), 2u);
    EXPECT_EQ(0u, a.eventCount());
}

// ------------------------------------------------------------- read errors

TEST(RcvQueueWorker, ReadErrors)
{
    // Transient errors must leave the queue running as if nothing happened, and fatal ones must
    // end it and be reported to everyone it serves.
    struct Case
    {
        int err;
        bool fatal;
    };
    const Case cases[] = {
        {ENOBUFS, false}, {ENOMEM, false}, {EHOSTUNREACH, false}, {ENETUNREACH, false}, {ECONNRESET, false},
        {EBADF, true},    {ENOTSOCK, true}, {EINVAL, true},       {EFAULT, true},
    };
    for (const Case& tc : cases)
    {
        SCOPED_TRACE(strerror(tc.err));
        Rig r(true);
        // The error and the count are set before the descriptor, because the descriptor arms the
        // injection and the worker may read at any moment.
        g_failErrno = tc.err;
        // Twenty failures in a row: a transient error must not add up to a failed channel.
        g_failCount = 20;
        g_failFd = r.chan.getSocket();
        if (tc.fatal)
        {
            // The flag can be visible before the connections have been told, so each of the
            // following checks waits as well.
            ASSERT_TRUE(waitFor([&] { return r.q->channelFailed(); }));
            // Every connection of the multiplexer hears of it: connected
            // ones, connectors and the listener; broken ones leave the list.
            EXPECT_TRUE(waitFor([&] { return r.a.failures == 1 && r.m.failures == 1; }));
            EXPECT_TRUE(waitFor([&] { return r.k.failures == 1 && r.listener.failures == 1; }));
            // This connection was broken from the start, so it has nothing more to learn from the
            // failure.
            EXPECT_EQ(0, r.b.failures.load());
            EXPECT_TRUE(waitFor([&] { return !r.a.node.m_bOnList; }));
            // A connection that comes afterwards is broken at once.
            FakeConn late(600);
            connectTo(*r.q, late);
            EXPECT_TRUE(waitFor([&] { return late.failures == 1 && !late.node.m_bOnList; }));
            g_failFd = -1;
            r.q.reset();
        }
        else
        {
            // The count reaches zero with the last injected failure, so all twenty have been used
            // up before real traffic is tried.
            ASSERT_TRUE(waitFor([&] { return g_failCount.load() <= 0; }));
            g_failFd = -1;
            r.sendData(r.s1, A_ID, 3);
            r.sync();
            // Delivery after the errors shows that the worker still reads. The flag and the
            // counters alone could not tell that from a worker that is stuck.
            EXPECT_TRUE(r.a.hasData(3));
            EXPECT_FALSE(r.q->channelFailed());
            EXPECT_EQ(0, r.a.failures.load());
            EXPECT_EQ(0, r.listener.failures.load());
        }
        // Descriptor numbers are reused, so the next channel could get this one and would fail at
        // once if the injection stayed armed.
        g_failFd = -1;
    }
}

// The descriptor turns into something that is not a socket at all.
TEST(RcvQueueWorker, ChannelThatStopsBeingASocket)
{
    Rig r(true);
    const int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    // dup2 swaps what the number stands for while the channel keeps using it, so the next read
    // fails with ENOTSOCK. This is the real error, without the injection. Closing the first
    // descriptor leaves the duplicate open.
    ASSERT_GE(dup2(devnull, r.chan.getSocket()), 0);
    close(devnull);
    // The worker tells the connections, the connectors and the listener in
    // turn: wait for all of them.
    EXPECT_TRUE(waitFor([&] {
        return r.q->channelFailed() && r.a.failures == 1 && r.k.failures == 1 && r.listener.failures == 1;
    }));
    EXPECT_EQ(1, r.a.failures.load());
    EXPECT_EQ(1, r.listener.failures.load());

    // After a failure the destructor must not wait for a read that will not come back: the limit
    // is 50 ms.
    const uint64_t t0 = CTimer::getTime();
    r.q.reset();
    EXPECT_LT(CTimer::getTime() - t0, 50000u);
}

// ---------------------------------------------------------------- lifecycle

TEST(RcvQueueWorker, WorkerThreadName)
{
    const pid_t self = pid_t(syscall(SYS_gettid));
    // The calling thread's name is compared before and after, because the worker's name must not
    // end up on the thread that creates the queue.
    const std::string before = threadName(self);
    Rig r;
    EXPECT_EQ(before, threadName(self));
    const std::vector<std::string> names = allThreadNames();
    // The name has 15 characters, the most Linux keeps for a thread. There is no wait before the
    // listing, so the name must be set by the time init has returned.
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), std::string("SRT:RcvQ:worker")));
}

TEST(RcvQueueWorker, InitWithoutUnitsStartsNoWorker)
{
    CChannel chan(AF_INET);
    sockaddr_in a = loopback(0);
    chan.open(reinterpret_cast<sockaddr*>(&a));
    CTimer timer;
    {
        // The inner scope destroys the queue while the channel is still open, so the destructor
        // also runs on a queue whose init has failed.
        CRcvQueue q;
        try
        {
            q.init(32, 0, AF_INET, 1024, &chan, &timer);
            ADD_FAILURE() << "no exception";
        }
        catch (CUDTException& e)
        {
            EXPECT_EQ(3002, e.getErrorCode());
        }
    }
    chan.close();
}

// There is one slot for a listener: a second one is turned away instead of replacing the first,
// and only the listener in the slot can clear it. The retry with l2 proves that the foreign
// removal changed nothing.
TEST(RcvQueueWorker, ListenerSlot)
{
    CRcvQueue q;
    q.init(32, 1456, AF_INET, 64, nullptr, nullptr);
    FakeListener l1(1), l2(2);
    EXPECT_EQ(0, q.setListener(&l1));
    EXPECT_EQ(-1, q.setListener(&l2));
    q.removeListener(&l2);   // not the listener: stays
    EXPECT_EQ(-1, q.setListener(&l2));
    q.removeListener(&l1);
    EXPECT_EQ(0, q.setListener(&l2));
}

TEST(RcvQueueWorker, TeardownJoinsTheWorkerQuickly)
{
    for (int round = 0; round < 5; ++round)
    {
        Rig r(true);
        // Lets the worker settle into its wait for datagrams, which is the state the destructor
        // has to end within 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t t0 = CTimer::getTime();
        r.q.reset();
        EXPECT_LT(CTimer::getTime() - t0, 50000u) << round;
    }
}

// Application threads use the queue while datagrams pour in; the queue is
// destroyed while the worker is busy.
TEST(RcvQueueWorker, ConcurrentUseAndTeardown)
{
    for (int round = 0; round < 6; ++round)
    {
        // Declared before the Rig and so destroyed after it, because the queue may still hold
        // these connections in its list until the end.
        std::vector<std::unique_ptr<FakeConn>> pool;
        for (int i = 0; i < 16; ++i)
            pool.emplace_back(new FakeConn(700 + i));
        Rig r(true);

        std::atomic<bool> stopFlood{false};
        std::thread flood([&] {
            int32_t seq = 0;
            // A socket of its own, so this traffic comes from an address that is not the peer of
            // the connectors registered below.
            Sender s;
            while (!stopFlood)
            {
                r.sendData(s, A_ID, seq++);
                r.sendKeepalive(s, A_ID);
                // The listener comes and goes meanwhile, so this request sometimes meets an empty
                // slot and falls through to the search among the connectors.
                r.sendHandshake(s, 0);
                // Hits the ids of the pool, whose connections are being handed over at the same
                // time.
                r.sendData(s, int32_t(700 + seq % 16), seq);
                r.sendHandshake(s, int32_t(800 + seq % 4));
                r.sendData(s, int32_t(0x80000000u | uint32_t(seq)), seq);
            }
        });

        std::atomic<bool> stopApp{false};
        std::thread app([&] {
            int i = 0;
            while (!stopApp)
            {
                // Four ids rotate over sixteen connections, so the same connector id is registered
                // again and again with a different object behind it.
                const int32_t id = 800 + i % 4;
                FakeConn* c = pool[size_t(i % 16)].get();
                r.q->registerConnector(id, c, AF_INET, reinterpret_cast<const sockaddr*>(&r.s1.addr),
                                       CTimer::getTime() + 1000000);
                char buf[1456];
                CPacket pkt;
                pkt.m_pcData = buf;
                pkt.setLength(sizeof buf);
                // The handshakes for these ids come from another address than the registered peer
                // and are not stored, so this call usually waits out its time and ends
                // empty-handed. What counts is the wait next to a busy worker.
                r.q->recvfrom(id, pkt);
                r.q->removeConnector(id);
                // The limit on i hands each connection of the pool over at most once.
                if (i < 16 && !c->node.m_bOnList)
                    connectTo(*r.q, *c);
                // Taking the listener out and putting it back runs against requests that the
                // worker may be passing to it at that moment.
                r.q->removeListener(&r.listener);
                r.q->setListener(&r.listener);
                (void)r.q->storedCtrlCount(id);
                ++i;
            }
        });

        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        stopApp = true;
        // The application thread calls into the queue, so it must have ended before the queue is
        // destroyed.
        app.join();
        const uint64_t t0 = CTimer::getTime();
        // The flood is still running here. It uses just the channel's address and not the queue,
        // so the worker has to stop with datagrams waiting.
        r.q.reset();
        EXPECT_LT(CTimer::getTime() - t0, 50000u) << round;
        stopFlood = true;
        // Joined before the Rig goes out of scope, since the thread still reads the channel
        // address from it.
        flood.join();
    }
}
