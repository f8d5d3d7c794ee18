// Connecting and accepting against the independent SRT peer: the stack as
// caller to the peer's listener and the stack's listener to peer callers,
// IPv4 and IPv6; queueing, events, refusals, repeats, closing the port.
#include <chrono>
#include <set>

#include "peer_fixture.h"
#include "srtcore/channel.h"
#include "udp_relay.hpp"

namespace
{
using namespace peertest;
using morvu::test::eventually;

class PeerConnect : public Registry
{
};

// The listener answers once; the caller's RTT is that round trip.
TEST_F(PeerConnect, StackCallerConnectsInOneRoundWithThePeersRtt)
{
    SrtPeer peer(listenerPeer());
    morvu::peers::RelayOptions ro;
    ro.target_port = peer.port();
    ro.to_target.delay_ms = 20;
    ro.to_client.delay_ms = 20;
    morvu::peers::UdpRelay relay(ro);

    const int32_t c = reg().newSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in to = v4(relay.port());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, code([&] { reg().connect(c, sa(to), sizeof to); }));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(c));
    EXPECT_EQ(1u, peer.counts().requests) << "one request, one answer";
    EXPECT_EQ(1u, peer.counts().answers);
    EXPECT_LT(took, std::chrono::milliseconds(kSlow ? 400 : 90)) << "no re-send was needed";
    CUDT* u = reg().lookup(c);
    EXPECT_GE(u->rtt(), 40000);
    EXPECT_LE(u->rtt(), kSlow ? 120000 : 60000);
    EXPECT_EQ(u->rtt() / 2, u->rttVar());
    // The peer's answer: its ISN is the caller's, its HSRSP version taken.
    EXPECT_EQ(0x010300u, u->peerSrtVersion());
    EXPECT_TRUE(peer.wait_connected(1000));
}

// Both families; the stream id reaches the peer; the 64-byte refusal
// arrives as an ordinary 64-byte message.
TEST_F(PeerConnect, StackCallerIPv4AndIPv6StreamIdAndRefusalMessage)
{
    for (bool v6 : {false, true})
    {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        SrtPeerOptions o = listenerPeer(v6 ? "::1" : "127.0.0.1");
        o.nostreamid = true;
        SrtPeer peer(o);
        const int32_t c = reg().newSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
        const std::string sid = "live/a@42";
        reg().lookup(c)->setOpt(SRTO_STREAMID, sid.data(), int(sid.size()));
        int err = -1;
        if (v6)
        {
            sockaddr_in6 a = apitest::v6(peer.port());
            err = code([&] { reg().connect(c, sa(a), sizeof a); });
        }
        else
        {
            sockaddr_in a = v4(peer.port());
            err = code([&] { reg().connect(c, sa(a), sizeof a); });
        }
        ASSERT_EQ(0, err);
        EXPECT_EQ(sid, peer.stream_id());
        char buf[1500];
        uint64_t src = 0;
        int n = -1;
        EXPECT_EQ(0, code([&] { n = reg().lookup(c)->recvmsg(buf, sizeof buf, src); }));
        ASSERT_EQ(64, n);
        EXPECT_EQ(0, memcmp(buf, "nostreamid", 10));
        reg().close(c);
    }
}

// Each way a handshake fails leaves the socket opened, ready to connect
// again on the same multiplexer.
TEST_F(PeerConnect, FailedHandshakesLeaveTheSocketReadyToConnectAgain)
{
    struct Case
    {
        const char* name;
        std::function<void(SrtPeerOptions&)> knob;
        int expected;
    };
    const std::vector<Case> cases = {
        {"silent", [](SrtPeerOptions& o) { o.silent = true; }, 1001},
        {"reject", [](SrtPeerOptions& o) { o.reject_all = true; }, 1001},
        {"MSS 1501", [](SrtPeerOptions& o) { o.answer_mss = 1501; }, 1001},
    };
    SrtPeer good(listenerPeer());
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        SrtPeerOptions o = listenerPeer();
        k.knob(o);
        SrtPeer bad(o);
        int err = -1;
        const int32_t c = callerTo(bad, false, 400, &err);
        EXPECT_EQ(k.expected, err);
        EXPECT_EQ(SRTS_OPENED, reg().getStatus(c));
        if (o.reject_all)
        {
            EXPECT_GE(bad.counts().answers, 2u) << "REJECT answers do not end the wait";
        }
        const int mux = reg().muxID(c);
        sockaddr_in to = v4(good.port());
        EXPECT_EQ(0, code([&] { reg().connect(c, sa(to), sizeof to); }));
        EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(c));
        EXPECT_EQ(mux, reg().muxID(c));
        reg().close(c);
    }

    // An answer with another ISN fails with (1, 4) at once and sets nothing
    // up: the socket connects again.
    SrtPeerOptions o = listenerPeer();
    o.wrong_isn = true;
    SrtPeer bad(o);
    int err = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t c = callerTo(bad, false, 3000, &err);
    EXPECT_EQ(1004, err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << "not at the time-out";
    EXPECT_EQ(SRTS_OPENED, reg().getStatus(c));
    sockaddr_in to = v4(good.port());
    EXPECT_EQ(0, code([&] { reg().connect(c, sa(to), sizeof to); }));
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(c));
    reg().close(c);
}

// A lost answer: the caller re-sends 50 ms later and the RTT comes from
// the re-send that was answered, not from the first request.
TEST_F(PeerConnect, LostAnswerIsRecoveredByTheResend)
{
    SrtPeerOptions o = listenerPeer();
    o.drop_answers = 2;
    SrtPeer peer(o);
    int err = -1;
    const int32_t c = callerTo(peer, false, 3000, &err);
    ASSERT_EQ(0, err);
    const auto reqs = controls(peer, wire::kHandshake);
    ASSERT_EQ(3u, reqs.size());
    const auto g = gapsMs(reqs);
    // 50 and 70 ms, seen at the loop's next 30 ms read.
    EXPECT_GE(g[0], 49);
    EXPECT_LE(g[0], kSlow ? 120 : 90);
    EXPECT_GE(g[1], 69);
    EXPECT_LE(g[1], kSlow ? 140 : 110);
    EXPECT_NE(reqs[0].pkt.h[2], reqs[2].pkt.h[2]) << "each re-send has a new timestamp";
    EXPECT_LT(reg().lookup(c)->rtt(), 40000);
}

// Stack listener, peer callers: queued, read and write events, newest
// first, non-blocking accept on an empty queue.
TEST_F(PeerConnect, StackListenerQueuesPeerCallersNewestFirst)
{
    for (bool v6 : {false, true})
    {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        const int32_t l = reg().newSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
        setBool(l, SRTO_RCVBLOCK, false);
        if (v6)
        {
            sockaddr_in6 a = apitest::v6();
            reg().bind(l, sa(a), sizeof a);
        }
        else
        {
            sockaddr_in a = v4();
            reg().bind(l, sa(a), sizeof a);
        }
        reg().listen(l, 4);
        EXPECT_EQ(6002, code([&] { reg().accept(l, nullptr, nullptr); }));
        const int eid = reg().epoll_create();
        const int ev = SRT_EPOLL_IN | SRT_EPOLL_OUT;
        reg().epoll_add_usock(eid, l, &ev);

        SrtPeerOptions o = callerPeer(portOf(l), v6 ? "::1" : "127.0.0.1");
        o.stream_id = "live/first";
        SrtPeer first(o);
        ASSERT_TRUE(first.wait_connected(3000));
        std::set<int32_t> rd, wr;
        ASSERT_GE(reg().epoll_wait(eid, &rd, &wr, 3000), 1);
        EXPECT_EQ(1u, rd.count(l)) << "read event: a socket is queued";
        EXPECT_EQ(1u, wr.count(l)) << "write event: a connection was accepted";

        o.stream_id = "live/second";
        SrtPeer second(o);
        ASSERT_TRUE(second.wait_connected(3000));
        EXPECT_NE(first.isn(), 0);
        EXPECT_GE(first.handshake_rtt_us(), 0);

        sockaddr_in6 peer{};
        int len = sizeof peer;
        const int32_t a1 = reg().accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_EQ(second.port(), ntohs(peer.sin6_port)) << "newest first";
        EXPECT_EQ(int(v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)), len);
        EXPECT_EQ("live/second", CUDT::getstreamid(a1));
        len = sizeof peer;
        const int32_t a2 = reg().accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_EQ(first.port(), ntohs(peer.sin6_port));
        EXPECT_EQ("live/first", CUDT::getstreamid(a2));
        EXPECT_EQ(first.socket_id(), reg().lookup(a2)->peerID());
        EXPECT_EQ(6002, code([&] { reg().accept(l, nullptr, nullptr); }));
        rd.clear();
        int n = -1;
        const int e = code([&] { n = reg().epoll_wait(eid, &rd, nullptr, 0); });
        EXPECT_TRUE(e == 6003 || (n >= 0 && rd.count(l) == 0)) << "read event gone with the queue";
        reg().epoll_release(eid);
        reg().close(l);
    }
}

// Backlog 1: a second caller is refused (REJECT answers) until accept
// makes room; it connects on one of its re-sends.
TEST_F(PeerConnect, BacklogOneRefusesASecondCallerUntilAccept)
{
    const int32_t l = stackListener(1);
    SrtPeer first(callerPeer(portOf(l)));
    ASSERT_TRUE(first.wait_connected(3000));
    SrtPeerOptions o = callerPeer(portOf(l));
    o.connect_timeout_ms = 10000;
    SrtPeer second(o);
    ASSERT_TRUE(eventually([&] { return second.counts().rejects >= 1; }, std::chrono::milliseconds(5000)));
    EXPECT_FALSE(second.connected());
    const int32_t a = reg().accept(l, nullptr, nullptr);
    EXPECT_EQ(first.socket_id(), reg().lookup(a)->peerID());
    EXPECT_TRUE(second.wait_connected(3000)) << "room after accept";
}

// The same CONCLUSION again is answered from the existing socket: one
// accepted socket, every answer naming it.
TEST_F(PeerConnect, RepeatedConclusionGivesTheSameSocket)
{
    const int32_t l = stackListener(4);
    SrtPeerOptions o = callerPeer(portOf(l));
    o.repeat_conclusion = 3;
    SrtPeer peer(o);
    ASSERT_TRUE(peer.wait_connected(3000));
    ASSERT_TRUE(eventually([&] { return controls(peer, wire::kHandshake).size() >= 4; }));
    std::set<uint32_t> ids;
    for (auto& e : controls(peer, wire::kHandshake))
    {
        wire::Record r;
        ASSERT_TRUE(r.load(e.pkt.words));
        EXPECT_EQ(wire::kConclusion, r.req_type);
        EXPECT_EQ(peer.isn(), r.isn);
        ids.insert(uint32_t(r.socket_id));
    }
    EXPECT_EQ(1u, ids.size());
    const int32_t a = reg().accept(l, nullptr, nullptr);
    EXPECT_EQ(uint32_t(a), *ids.begin());
    setBool(l, SRTO_RCVBLOCK, false);
    EXPECT_EQ(6002, code([&] { reg().accept(l, nullptr, nullptr); })) << "no second socket";
}

// A closed listener's connection that was never accepted is shut down
// towards its peer (the blocked accept's (5, 6) is in the stack-only
// connect tests).
TEST_F(PeerConnect, ClosedListenerShutsDownItsUnacceptedPeer)
{
    const int32_t l = stackListener(1);
    SrtPeer queued(callerPeer(portOf(l)));
    ASSERT_TRUE(queued.wait_connected(3000));
    EXPECT_FALSE(queued.peer_closed());
    reg().close(l);
    EXPECT_TRUE(eventually([&] { return queued.peer_closed(); }, std::chrono::milliseconds(15000)));
}

// A new listener takes the port right after the old one closed; the last
// socket's release closes the port: nothing answers there any more.
TEST_F(PeerConnect, PortReusedAfterCloseAndFreedByTheLastRelease)
{
    const int32_t l = stackListener(2);
    const uint16_t port = portOf(l);
    {
        SrtPeer peer(callerPeer(port));
        ASSERT_TRUE(peer.wait_connected(3000));
    }
    reg().close(l);
    const int32_t l2 = stackListener(2, port);
    ASSERT_EQ(port, portOf(l2));
    SrtPeer again(callerPeer(port));
    ASSERT_TRUE(again.wait_connected(3000)) << "the new listener answers";
    const int32_t a = reg().accept(l2, nullptr, nullptr);
    ASSERT_GT(a, 0);

    reg().close(a);
    reg().close(l2);
    ASSERT_TRUE(eventually([&] { return reg().muxCount() == 0; }, std::chrono::milliseconds(15000)));
    // The port is free: a plain socket binds it, and a peer gets no answer.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = v4(port);
    EXPECT_TRUE(eventually([&] { return ::bind(fd, sa(at), sizeof at) == 0; }, std::chrono::milliseconds(5000)))
        << "the worker's socket is closed";
    ::close(fd);
    SrtPeerOptions o = callerPeer(port);
    o.connect_timeout_ms = 300;
    SrtPeer none(o);
    EXPECT_TRUE(eventually([&] { return none.failed(); }, std::chrono::milliseconds(3000)));
    EXPECT_FALSE(none.connected());
}

// cleanup during a CONCLUSION flood from 32 ports returns promptly and
// leaves nothing.
TEST_F(PeerConnect, CleanupDuringAConclusionFlood)
{
    const int32_t l = stackListener(64);
    SrtPeerOptions o = callerPeer(portOf(l));
    o.flood_ports = 32;
    SrtPeer flood(o);
    ASSERT_TRUE(eventually([&] { return reg().socketCount() >= 16; }, std::chrono::milliseconds(5000)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, reg().cleanup());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kSlow ? 3000 : 1500));
    EXPECT_EQ(0u, reg().socketCount());
    EXPECT_EQ(0u, reg().muxCount());
    flood.stop();
    reg().startup();   // for TearDown
}

// Probe answers: the round trip includes the peer's delay; a silent peer
// times the probe out (6, 3).
TEST(PeerProbe, DelayedAndSilentPeers)
{
    SrtPeerOptions o = listenerPeer("127.0.0.2");
    o.probe_delay_ms = 40;
    SrtPeer slow(o);
    SrtPeerOptions q = listenerPeer("::1");
    q.probe_delay_ms = 5;
    SrtPeer quick(q);
    SrtPeerOptions s = listenerPeer();
    s.silent = true;
    SrtPeer silent(s);

    sockaddr_in a = v4(slow.port(), "127.0.0.2");
    const int ms = CChannel::ping(sa(a), sizeof a);
    EXPECT_GE(ms, 40);
    EXPECT_LE(ms, kSlow ? 150 : 80);
    sockaddr_in6 b = v6(quick.port());
    const int ms6 = CChannel::ping(sa(b), sizeof b);
    EXPECT_GE(ms6, 5);
    EXPECT_LT(ms6, ms);
    EXPECT_EQ(1u, slow.counts().probes);
    sockaddr_in c = v4(silent.port());
    EXPECT_EQ(6003, code([&] { CChannel::ping(sa(c), sizeof c); }));
    EXPECT_EQ(0u, silent.counts().probes);
    EXPECT_GE(controls(silent, 0).size() + silent.log().size(), 4u) << "requests logged, none answered";
}

}  // namespace

namespace
{
// The peer's own layouts: text packing as it stands on the wire, and the
// pattern message's check.
TEST(PeerWire, TextPackingAndPatternCheck)
{
    wire::Packet p = wire::Packet::ctrl(wire::kHandshake, 0, 0, 0);
    p.words = wire::pack_text("abcdefg");
    const auto b = p.bytes();
    const uint8_t want[] = {0x64, 0x63, 0x62, 0x61, 0x00, 0x67, 0x66, 0x65};
    ASSERT_EQ(16u + 8u, b.size());
    EXPECT_EQ(0, memcmp(b.data() + 16, want, 8));
    wire::Packet q;
    ASSERT_TRUE(wire::Packet::parse(b.data(), b.size(), q));
    EXPECT_EQ("abcdefg", wire::unpack_text(q.words.data(), q.words.size()));

    std::vector<uint8_t> m(wire::kMessageBytes);
    wire::pattern_fill(m.data(), m.size(), 77, 123456789);
    uint32_t ix = 0;
    uint64_t sent = 0;
    ASSERT_TRUE(wire::pattern_check(m.data(), m.size(), &ix, &sent));
    EXPECT_EQ(77u, ix);
    EXPECT_EQ(123456789u, sent);
    for (size_t at : {size_t(0), size_t(5), size_t(700), m.size() - 1})
    {
        std::vector<uint8_t> bad = m;
        bad[at] ^= 1;
        EXPECT_FALSE(wire::pattern_check(bad.data(), bad.size(), nullptr, nullptr)) << at;
    }
    EXPECT_FALSE(wire::pattern_check(m.data(), m.size() - 1, nullptr, nullptr));
}
}  // namespace
