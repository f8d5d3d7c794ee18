// The independent SRT peer sending to a stack caller with a "fec" filter
// agreed: in the connection's first part the peer drops one data packet
// per row on its first send and answers NAKs only 300 ms late, so only
// parity can repair in time; a row with two losses is given up and NAKed
// at once; later drops come back by NAK while parity keeps flowing and
// never reaches the reader. And the peer as rendezvous partner of a stack
// socket, sending a stream delivered on time.
#include <cstdio>
#include <set>

#include "peer_fixture.h"

namespace
{
using namespace peertest;
using morvu::test::eventually;

constexpr uint64_t kPps = 1000;         // a message every millisecond
constexpr uint64_t kCounted = 1500;     // read and checked
constexpr uint64_t kTail = 50;          // sent after them: a loss of the last is known to no one
constexpr int kDropUntilMs = 600;       // inside the filter's 700 ms
const std::vector<uint64_t> kLateDrops = {1000, 1100, 1200};

struct FecCase
{
    const char* name;
    const char* filter;
    uint64_t cols;
    uint64_t phase;       // the dropped column of every row
    int64_t second = -1;  // rows only: another loss in one row (index)
};

using Read = PatternRead;

void expectAllInOrder(const Read& r, size_t count)
{
    EXPECT_EQ(0, r.bad) << "byte-exact, and no parity delivered";
    ASSERT_EQ(count, r.order.size());
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(i, r.order[i]) << "every message once, in order";
}

// Every range the stack's NAKs asked for, by offset from the peer's ISN,
// with the time the peer received it.
struct NakRange
{
    int64_t lo, hi;
    uint64_t at_us;
};

std::vector<NakRange> nakRanges(const SrtPeer& p)
{
    std::vector<NakRange> out;
    const int32_t isn = p.isn();
    for (const auto& e : controls(p, wire::kLossReport))
    {
        const auto& w = e.pkt.words;
        for (size_t i = 0; i < w.size(); ++i)
        {
            const int32_t lo = int32_t(w[i] & 0x7FFFFFFF);
            int32_t hi = lo;
            if ((w[i] & 0x80000000u) && i + 1 < w.size())
                hi = int32_t(w[++i] & 0x7FFFFFFF);
            out.push_back({wire::seq_offset(isn, lo), wire::seq_offset(isn, hi), e.at_us});
        }
    }
    return out;
}

bool naked(const std::vector<NakRange>& ranges, int64_t ix)
{
    for (const auto& r : ranges)
        if (r.lo <= ix && ix <= r.hi)
            return true;
    return false;
}

class PeerFecStream : public Registry, public ::testing::WithParamInterface<FecCase>
{
};

TEST_P(PeerFecStream, ParityRepairsEarlyDropsNakRepairsLaterOnes)
{
    const FecCase& k = GetParam();
    SrtPeerOptions o = listenerPeer();
    o.fec = morvu::peers::SrtPeerFec::with(k.filter);
    o.fec.drop_every = k.cols;
    o.fec.drop_phase = k.phase;
    o.fec.drop_until_ms = kDropUntilMs;
    o.fec.nak_delay_ms = 300;
    o.fec.drop = kLateDrops;
    if (k.second >= 0)
        o.fec.drop.push_back(uint64_t(k.second));
    o.rate_bps = kPps * wire::kMessageBytes * 8;
    o.messages = kCounted + kTail;
    o.linger_ms = 5000;
    SrtPeer peer(o);

    const int32_t s = reg().newSocket(AF_INET, SOCK_DGRAM);
    setInt(s, SRTO_LATENCY, 1000);   // room for the late NAK answers
    setInt(s, SRTO_RCVTIMEOUT, 500);
    const std::string text = k.filter;
    reg().lookup(s)->setOpt(SRTO_PACKETFILTER, text.c_str(), int(text.size()));
    sockaddr_in to = v4(peer.port());
    ASSERT_EQ(0, code([&] { reg().connect(s, sa(to), sizeof to); }));
    CUDT* u = reg().lookup(s);
    ASSERT_TRUE(u->packetFilter().installed()) << k.filter;
    EXPECT_EQ(SRT_ARQ_ONREQ, u->arqLevel());
    ASSERT_TRUE(peer.wait_connected(3000));
    EXPECT_TRUE(peer.fec_active());

    const Read r = readPattern(u, kCounted, 30000 - 8000);
    expectAllInOrder(r, kCounted);
    ASSERT_TRUE(peer.wait_finished(8000));
    reg().close(s);
    ASSERT_TRUE(eventually([&] { return !u->rcvListNode()->m_bOnList.load(); }, std::chrono::milliseconds(5000)));
    // The connection's counters are read once the worker let go of it.

    // Which were dropped: the first phase-column indexes up to the count,
    // the listed ones besides.
    const auto c = peer.counts();
    const uint64_t listed = kLateDrops.size() + (k.second >= 0 ? 1 : 0);
    ASSERT_GT(c.dropped, listed + 20) << "drops in the first " << kDropUntilMs << " ms";
    const uint64_t early = c.dropped - listed;
    std::set<int64_t> fecDrops;
    for (uint64_t j = 0; j < early; ++j)
        fecDrops.insert(int64_t(k.phase + j * k.cols));
    std::set<int64_t> givenUp;
    if (k.second >= 0)
    {
        const int64_t first = int64_t(k.phase + uint64_t(k.second) / k.cols * k.cols);
        ASSERT_TRUE(fecDrops.count(first)) << "the second loss shares a row with a dropped one";
        fecDrops.erase(first);
        givenUp = {std::min(first, k.second), std::max(first, k.second)};
    }

    const auto ranges = nakRanges(peer);
    // Parity supplied the early drops: never more than dropped, nearly all
    // (a loaded machine's socket buffer may lose another packet of a row,
    // which then needs the NAK instead).
    const int supplied = u->m_stats.rcvFilterSupplyTotal;
    EXPECT_LE(supplied, int(fecDrops.size())) << k.filter;
    EXPECT_GE(supplied, int(fecDrops.size()) * 4 / 5) << k.filter;
    size_t fecNaked = 0;
    std::string nakedList;
    for (int64_t d : fecDrops)
        if (naked(ranges, d))
        {
            ++fecNaked;
            nakedList += " " + std::to_string(d);
        }
    ::testing::Test::RecordProperty("fec_drops", int(fecDrops.size()));
    ::testing::Test::RecordProperty("fec_drops_naked", int(fecNaked));
    ::testing::Test::RecordProperty("rcv_retrans", int(u->m_stats.rcvRetrans));
    ::testing::Test::RecordProperty("peer_retransmitted", int(c.retransmitted));
    // The periodic NAK under "onreq" still names losses the filter has not
    // marked yet (by the loss list's first sequence): some rebuilt packets
    // are asked for too, and their late re-sends arrive as duplicates.
    std::printf("%s: %zu dropped for parity, %d rebuilt, %zu of them NAKed; %d retransmissions received, %llu re-sent\n  NAKed:%s\n",
                k.filter, fecDrops.size(), supplied, fecNaked, int(u->m_stats.rcvRetrans),
                (unsigned long long)c.retransmitted, nakedList.c_str());

    // Two losses in one row: the row is given up and the range NAKed at
    // once as one inclusive range, well before the periodic NAK's pace.
    if (!givenUp.empty())
    {
        const int64_t lo = *givenUp.begin(), hi = *givenUp.rbegin();
        const int64_t rowEnd = lo / int64_t(k.cols) * int64_t(k.cols) + int64_t(k.cols) - 1;
        const NakRange* found = nullptr;
        for (const auto& n : ranges)
            if (n.lo == lo && n.hi == hi)
            {
                found = &n;
                break;
            }
        ASSERT_NE(nullptr, found) << "range " << lo << "-" << hi << " NAKed as one";
        // After the row's parity went out (the row's last message sent).
        const uint64_t rowDone = r.sent_us[size_t(rowEnd)];
        EXPECT_GE(found->at_us + 2000, rowDone);
        EXPECT_LT(found->at_us - rowDone, kSlow ? 1000000u : 300000u) << "at once";
    }
    // Later drops: asked for and repaired by retransmission.
    for (uint64_t d : kLateDrops)
        EXPECT_TRUE(naked(ranges, int64_t(d))) << d;
    EXPECT_GE(u->m_stats.rcvRetrans, int(kLateDrops.size() + givenUp.size()));
    EXPECT_LE(uint64_t(u->m_stats.rcvRetrans), c.retransmitted) << "only what the peer re-sent";
    EXPECT_EQ(0, u->m_stats.rcvDropTotal) << "nothing given up";
    // Parity all along, taken by the filter and never delivered.
    EXPECT_GE(c.fec_sent, (kCounted + kTail) / k.cols);
    EXPECT_GT(u->m_stats.rcvFilterExtraTotal, int(kCounted / k.cols) / 2);
    EXPECT_FALSE(u->filterActive()) << "past the filter's time";
    EXPECT_EQ(SRT_ARQ_ALWAYS, u->arqLevel());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PeerFecStream,
    ::testing::Values(FecCase{"RowsOnlyOnRequest", "fec,cols:10,rows:1,arq:onreq", 10, 3, 54},
                      FecCase{"RowsAndColumnsEven", "fec,cols:5,rows:3,layout:even", 5, 2},
                      FecCase{"RowsAndColumnsStaircase", "fec,cols:5,rows:3,layout:staircase", 5, 2}),
    [](const ::testing::TestParamInfo<FecCase>& i) { return std::string(i.param.name); });

class PeerRendezvousStream : public Registry
{
};

// A stack rendezvous socket and the peer as its partner: connected with
// the peer's version and latency read, then the peer's stream arrives
// whole, acknowledged data at once and the packet behind a message the
// peer never sends at its play-out time (the delivery time base came
// through the handshake).
TEST_F(PeerRendezvousStream, PeerSendsAfterMeetingAndDataArrivesOnTime)
{
    const int32_t s = boundSocket();
    setBool(s, SRTO_RENDEZVOUS, true);
    setInt(s, SRTO_LATENCY, 200);
    setInt(s, SRTO_RCVTIMEOUT, 500);
    SrtPeerOptions o;
    o.role = SrtPeerOptions::Role::Rendezvous;
    o.target_port = portOf(s);
    o.rate_bps = 500 * wire::kMessageBytes * 8;
    o.messages = 500 + kTail;
    o.never_send = 250;
    o.linger_ms = 1000;   // the missing one is never acknowledged
    o.connect_timeout_ms = 10000;
    SrtPeer peer(o);
    sockaddr_in to = v4(peer.port());
    ASSERT_EQ(0, code([&] { reg().connect(s, sa(to), sizeof to); }));
    CUDT* u = reg().lookup(s);
    EXPECT_EQ(SRTS_CONNECTED, reg().getStatus(s));
    EXPECT_EQ(HSD_INITIATOR, u->handshakeSide());
    EXPECT_EQ(0x010300u, u->peerSrtVersion());
    EXPECT_TRUE(u->peerTsbPd());
    EXPECT_NE(0u, u->rcvPeerStartTime());
    EXPECT_EQ(200, u->rcvLatency());
    ASSERT_TRUE(peer.wait_connected(5000));
    EXPECT_NE(0u, peer.peer_version()) << "the peer read the stack's HSREQ";
    EXPECT_EQ(200, peer.peer_rcv_latency_ms());

    const Read r = readPattern(u, 499, 15000);
    EXPECT_EQ(0, r.bad);
    ASSERT_EQ(499u, r.order.size());
    for (size_t i = 0; i < r.order.size(); ++i)
        ASSERT_EQ(i < 250 ? i : i + 1, r.order[i]) << "every message once, in order, 250 given up";
    std::vector<double> lateMs;
    for (size_t i = 0; i < r.order.size(); ++i)
        lateMs.push_back(double(r.latency_us[i]) / 1000.0);
    // (The first messages also wait for the delivery thread's start.)
    EXPECT_LE(median(lateMs), kSlow ? 80.0 : 30.0) << "acknowledged data at once";
    // 251 waited for 250's play-out time: the latency after its sending.
    EXPECT_GE(lateMs[250], 180.0);
    EXPECT_LE(lateMs[250], kSlow ? 450.0 : 300.0);
    reg().close(s);
    ASSERT_TRUE(eventually([&] { return !u->rcvListNode()->m_bOnList.load(); }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(1, u->m_stats.rcvDropTotal);
}

}  // namespace
