// A live stream from the independent SRT peer to a stack caller, through
// the impairment relay: RTT from ACKACK, ACK cadence and sizes by peer
// version, "sack" cadence, keep-alives, loss repair, a gap given up, and
// the peer's shutdown.
#include "peer_fixture.h"
#include "udp_relay.hpp"

namespace
{
using namespace peertest;
using morvu::test::eventually;

using Received = PatternRead;

// The peer (listener) and a stack caller connected to it through a relay.
class Stream
{
public:
    Stream(SrtPeerOptions o, int delay_ms, double loss, int latency_ms = 120)
        : m_peer(o)
    {
        morvu::peers::RelayOptions ro;
        ro.target_port = m_peer.port();
        ro.to_target.delay_ms = delay_ms;
        ro.to_client.delay_ms = delay_ms;
        ro.to_client.loss = loss;
        ro.seed = 11;
        m_relay.reset(new morvu::peers::UdpRelay(ro));
        m_sock = reg().newSocket(AF_INET, SOCK_DGRAM);
        setInt(m_sock, SRTO_LATENCY, latency_ms);
        setInt(m_sock, SRTO_RCVTIMEOUT, 500);
        sockaddr_in to = v4(m_relay->port());
        m_err = code([&] { reg().connect(m_sock, sa(to), sizeof to); });
        m_u = reg().lookup(m_sock);
    }

    Received read(size_t count, int bound_ms) { return readPattern(m_u, count, bound_ms); }

    // Closes the socket and waits until the worker let go of it: the
    // connection's counters are the worker's own until then.
    void closeAndSettle()
    {
        reg().close(m_sock);
        eventually([&] { return !m_u->rcvListNode()->m_bOnList.load(); }, std::chrono::milliseconds(5000));
    }

    SrtPeer m_peer;
    std::unique_ptr<morvu::peers::UdpRelay> m_relay;
    int32_t m_sock = 0;
    int m_err = -1;
    CUDT* m_u = nullptr;
};

SrtPeerOptions sender(uint64_t packets_per_s, uint64_t messages, uint32_t version = 0x010300)
{
    SrtPeerOptions o = listenerPeer();
    o.rate_bps = packets_per_s * wire::kMessageBytes * 8;
    o.messages = messages;
    o.version = version;
    return o;
}

void expectInOrder(const Received& r, size_t count, int64_t skipped = -1)
{
    EXPECT_EQ(0, r.bad) << "checksum-exact";
    ASSERT_EQ(count, r.order.size());
    uint32_t want = 0;
    for (uint32_t ix : r.order)
    {
        if (int64_t(want) == skipped)
            ++want;
        ASSERT_EQ(want, ix) << "every message once, in order";
        ++want;
    }
}

class PeerStream : public Registry
{
};

// ACKs every 5 ms while data flows, those with rates sized by the peer's
// version, and the RTT from ACKACK over two 20 ms relay legs.
TEST_F(PeerStream, AckCadenceSizesAndRttByPeerVersion)
{
    const struct
    {
        uint32_t version;
        size_t rates;   // payload bytes of an ACK with rates
    } cases[] = {{0x010300, 28}, {0x010001, 24}, {0x010002, 32}, {0x010401, 28}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.version);
        Stream s(sender(1000, 1500, k.version), 20, 0.0);
        ASSERT_EQ(0, s.m_err);
        EXPECT_EQ(k.version, s.m_u->peerSrtVersion());
        const Received r = s.read(1500, 10000);
        expectInOrder(r, 1500);
        ASSERT_TRUE(s.m_peer.wait_finished(5000));

        const auto acks = controls(s.m_peer, wire::kAck);
        ASSERT_GT(acks.size(), 100u);
        size_t withRates = 0;
        for (const auto& a : acks)
        {
            const size_t payload = a.bytes - wire::kHeaderBytes;
            EXPECT_TRUE(payload == 16 || payload == k.rates) << payload;
            withRates += payload == k.rates;
        }
        EXPECT_GT(withRates, 10u);
        // Timers run at packet arrivals, 1 ms apart: 5-6 ms between ACKs,
        // by the stack's own timestamps in them. On a loaded machine the
        // sender's packets come in bursts and the ACKs with them, so only
        // a bound above is checked; below, never more often than 5 ms.
        std::vector<double> every;
        for (size_t i = 1; i < acks.size(); ++i)
            every.push_back(double(int32_t(acks[i].pkt.h[2] - acks[i - 1].pkt.h[2])) / 1000.0);
        EXPECT_LE(median(every), kSlow ? 20.0 : 12.0) << "an ACK every 5 ms";
        const size_t early = size_t(std::count_if(every.begin(), every.end(), [](double g) { return g < 4.9; }));
        EXPECT_LE(early, every.size() / 20) << "ACKs closer than the 5 ms period";
        EXPECT_EQ(acks.size(), s.m_peer.counts().acks);
        s.closeAndSettle();   // the RTT is the worker's
        const int rtt = s.m_u->rtt();
        EXPECT_GE(rtt, 38000) << "two 20 ms legs";
        EXPECT_LE(rtt, kSlow ? 90000 : 55000);
        // The ACKs report it too.
        EXPECT_NEAR(double(rtt), double(acks.back().pkt.words[1]), 15000.0);
    }
}

// "sack" reports: every 20th packet, or after more than 10,999 µs; at most
// 182 pairs, gaps never negative, keys ascending.
TEST_F(PeerStream, SackCadenceInThePeersLog)
{
    const struct
    {
        uint64_t pps;
        double every_ms;   // expected median gap between reports
        double tol;
    } cases[] = {{200, 15.0, 3.0},    // 5 ms apart: every third packet
                 {4000, 5.0, 1.5}};   // 0.25 ms apart: every 20th packet
    for (const auto& k : cases)
    {
        // Instrumented builds handle a 4000 packets/s burst late, and their
        // reports then go out back to back.
        if (kSlow && k.pps > 1000)
            continue;
        SCOPED_TRACE(k.pps);
        const uint64_t n = k.pps;   // one second
        Stream s(sender(k.pps, n), 0, 0.0);
        ASSERT_EQ(0, s.m_err);
        expectInOrder(s.read(n, 10000), n);
        const auto sacks = controls(s.m_peer, wire::kSack);
        ASSERT_GT(sacks.size(), 20u);
        for (const auto& e : sacks)
        {
            const auto& w = e.pkt.words;
            ASSERT_EQ(0u, w.size() % 2);
            EXPECT_LE(w.size() / 2, 182u);
            for (size_t i = 0; i + 1 < w.size(); i += 2)
            {
                EXPECT_GE(int32_t(w[i + 1]), 0) << "no negative gap";
                if (i + 2 < w.size())
                {
                    EXPECT_LT(int32_t(w[i]), int32_t(w[i + 2])) << "keys ascending";
                }
            }
        }
        EXPECT_NEAR(k.every_ms, median(gapsMs(sacks)), kSlow ? 2 * k.tol : k.tol);
    }
}

// Nothing to send: the stack's keep-alives come once a second, and the
// peer's keep it connected.
TEST_F(PeerStream, KeepAlivesOnceASecondWhenIdle)
{
    Stream s(listenerPeer(), 0, 0.0);
    ASSERT_EQ(0, s.m_err);
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    const auto ka = controls(s.m_peer, wire::kKeepAlive);
    ASSERT_GE(ka.size(), 3u);
    EXPECT_LE(ka.size(), 4u);
    for (double g : gapsMs(ka))
    {
        EXPECT_GE(g, 990);
        EXPECT_LE(g, kSlow ? 1400 : 1150);
    }
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(s.m_sock));
    EXPECT_GE(s.m_peer.counts().keepalives_sent, 3u);
}

// Random loss towards the stack at 20 Mbit/s with 120 ms latency: every
// message once, in order, checksum-exact; retransmissions received and
// nothing given up.
void lossRun(double loss)
{
    const uint64_t pps = 20000000 / (wire::kMessageBytes * 8);   // 1899
    const uint64_t n = pps * (kSlow ? 6 : 20);
    // The 120 ms target is the receive benchmark's (bench/srt_receive_bench.sh):
    // on a loaded machine (and in instrumented builds) a chain of lost
    // retransmissions can take longer, so the test leaves more room.
    // The peer sends a few more than are read: a loss of the very last
    // message would be known to no one (nothing after it shows the gap).
    Stream s(sender(pps, n + 50), 5, loss, kSlow ? 400 : 300);
    ASSERT_EQ(0, s.m_err);
    const Received r = s.read(n, int(n * 1000 / pps) + 10000);
    expectInOrder(r, n);
    ASSERT_TRUE(s.m_peer.wait_finished(5000));
    const auto c = s.m_peer.counts();
    EXPECT_GT(c.retransmitted, 0u);
    EXPECT_GT(c.naks, 0u);
    std::vector<uint64_t> lat = r.latency_us;
    std::sort(lat.begin(), lat.end());
    ::testing::Test::RecordProperty("p99_us", int(lat[lat.size() * 99 / 100]));
    s.closeAndSettle();
    EXPECT_EQ(0, s.m_u->m_stats.rcvDropTotal) << "nothing given up";
    EXPECT_GT(s.m_u->m_stats.rcvRetrans, 0);
}

TEST_F(PeerStream, OnePercentLossRepaired)
{
    lossRun(0.01);
}

TEST_F(PeerStream, FivePercentLossRepaired)
{
    lossRun(0.05);
}

// A message the peer never sends is given up at its play-out time and
// counted; delivery resumes. The peer's shutdown breaks the connection at
// once, and what was not read yet is still readable.
TEST_F(PeerStream, NeverSentSequenceGivenUpAndShutdownKeepsUnreadData)
{
    SrtPeerOptions o = sender(1000, 1000);
    o.never_send = 300;
    o.linger_ms = 500;   // the missing one is never acknowledged
    Stream s(o, 0, 0.0);
    ASSERT_EQ(0, s.m_err);
    Received first = s.read(600, 10000);
    ASSERT_EQ(600u, first.order.size());
    EXPECT_EQ(299u, first.order[299]);
    EXPECT_EQ(301u, first.order[300]);
    // Held back for the gap: about the latency (120 ms) late, the packets
    // just behind it a little less.
    EXPECT_GE(first.latency_us[300], 110000u);
    EXPECT_LE(first.latency_us[300], kSlow ? 250000u : 150000u);
    // (The very first message also waits for the delivery thread's start.)
    for (size_t i : {size_t(200), size_t(299), size_t(500)})
    {
        EXPECT_LT(first.latency_us[i], kSlow ? 80000u : 30000u) << "acknowledged data at once: " << i;
    }

    ASSERT_TRUE(s.m_peer.wait_finished(5000));
    EXPECT_TRUE(eventually([&] { return reg().getStatus(s.m_sock) == SRTS_BROKEN; },
                           std::chrono::milliseconds(1000)));
    const Received rest = s.read(399, 3000);
    EXPECT_EQ(399u, rest.order.size()) << "unread data after the shutdown";
    if (!rest.order.empty())
    {
        EXPECT_EQ(601u, rest.order.front());
        EXPECT_EQ(999u, rest.order.back());
    }
    s.closeAndSettle();
    EXPECT_EQ(1, s.m_u->m_stats.rcvDropTotal);
    EXPECT_EQ(uint64_t(wire::kMessageBytes), s.m_u->m_stats.rcvBytesDropTotal);
}

}  // namespace

// One or two messages sent the moment the peer counts the connection made,
// with its answer ahead of them or held behind them (a caller that takes the
// answer late finds the messages there first), and then nothing more: no
// keep-alive, no shutdown that could carry them along. Every one is read.
TEST_F(PeerStream, ShortStreamRightAfterTheConnectIsReadWhole)
{
    for (const uint64_t messages : {1, 2})
        for (int behind = 0; behind <= int(messages); ++behind)
        {
            SCOPED_TRACE(std::to_string(messages) + " messages, answer behind " + std::to_string(behind));
            SrtPeerOptions o = sender(200, messages);
            o.answer_after_messages = behind;
            o.linger_ms = 0;
            o.shutdown_at_end = false;
            SrtPeer peer(o);
            int err = -1;
            const int32_t c = callerTo(peer, false, 5000, &err);
            ASSERT_EQ(0, err);
            setInt(c, SRTO_RCVTIMEOUT, 200);
            const Received r = readPattern(reg().lookup(c), messages, kSlow ? 20000 : 10000);
            expectInOrder(r, messages);
            EXPECT_EQ(messages, peer.counts().sent);
            reg().close(c);
        }
}
