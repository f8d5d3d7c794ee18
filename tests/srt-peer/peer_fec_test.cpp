// The independent SRT peer's parity: the test plays the other end on a
// plain UDP socket, agrees the filter through the handshake (peer as
// listener and as caller), captures every datagram and checks each parity
// packet against its own reading of the wire format: which packets each
// row and column covers in the even, staircase and columns-only layouts,
// and that the XOR of payloads, lengths, key flags and timestamps rebuilds
// the packets the peer held back. Held-back packets go out only when NAKed,
// and only after the set NAK delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "scripted_side.h"
#include "srt_fec.hpp"

namespace
{
using namespace scripted;
namespace fec = morvu::peers::srtfec;

constexpr size_t kPayloadSize = 1316;

struct Copy
{
    uint32_t w1 = 0, ts = 0;
    std::vector<uint8_t> payload;
};

struct Parity
{
    int64_t pos = 0;
    int8_t index = 0;
    Copy pkt;
};

// What the test end saw of one stream: originals and re-sends by position
// from the ISN, parity packets in arrival order.
struct Capture
{
    int32_t isn = 0;
    std::map<int64_t, Copy> original, resent;
    std::map<int64_t, uint64_t> resentAt;
    std::vector<Parity> parity;
    int32_t dest = 0;

    int64_t pos(uint32_t seq) const { return int64_t((seq - uint32_t(isn)) & 0x7FFFFFFFu); }

    void take(const Received& r)
    {
        if (r.pkt.control() || r.pkt.h[3] != uint32_t(dest))
            return;
        Copy c{r.pkt.h[1], r.pkt.h[2], r.pkt.data};
        const int64_t p = pos(r.pkt.h[0]);
        if ((r.pkt.h[1] & 0x03FFFFFFu) == 0)
            parity.push_back({p, int8_t(r.pkt.data.empty() ? 0 : r.pkt.data[0]), c});
        else if (r.pkt.h[1] & (1u << 26))
        {
            resent[p] = c;
            resentAt[p] = r.at_us;
        }
        else
            original[p] = c;
    }
};

// The packets a parity packet covers: its sequence is the group's last.
std::vector<int64_t> members(const Parity& f, int cols, int rows)
{
    std::vector<int64_t> m;
    if (f.index == -1)
        for (int k = cols - 1; k >= 0; --k)
            m.push_back(f.pos - k);
    else
        for (int k = rows - 1; k >= 0; --k)
            m.push_back(f.pos - int64_t(k) * cols);
    return m;
}

uint8_t keyFlags(uint32_t w1) { return uint8_t((w1 >> 27) & 3); }

// XOR of a set of packets as the parity carries it: flags, length, timestamp, payload.
struct Xor
{
    uint8_t flags = 0;
    uint16_t length = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> payload = std::vector<uint8_t>(kPayloadSize, 0);

    void add(const Copy& c)
    {
        flags ^= keyFlags(c.w1);
        length ^= uint16_t(c.payload.size());
        ts ^= c.ts;
        for (size_t i = 0; i < c.payload.size() && i < payload.size(); ++i)
            payload[i] ^= c.payload[i];
    }
    void addParity(const Copy& f)
    {
        flags ^= f.payload[1];
        length ^= uint16_t(f.payload[2] << 8 | f.payload[3]);
        ts ^= f.ts;
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= f.payload[4 + i];
    }
};

// Every parity packet: format, coverage, XOR over all its packets; every
// held-back packet rebuilt from a group where it is the only one missing.
void checkParity(const Capture& c, int cols, int rows, const std::set<int64_t>& dropped)
{
    auto copyOf = [&](int64_t p) -> const Copy* {
        auto o = c.original.find(p);
        if (o != c.original.end())
            return &o->second;
        auto r = c.resent.find(p);
        return r == c.resent.end() ? nullptr : &r->second;
    };
    std::map<int64_t, int> rebuilt;
    for (const Parity& f : c.parity)
    {
        SCOPED_TRACE("parity at " + std::to_string(f.pos) + " index " + std::to_string(f.index));
        ASSERT_EQ(4 + kPayloadSize, f.pkt.payload.size());
        EXPECT_EQ(0xC0000000u, f.pkt.w1) << "solo, message number 0, no flags";
        if (f.index == -1)
            EXPECT_EQ(cols - 1, f.pos % cols) << "a row ends at its last column";
        else
            EXPECT_EQ(f.index, f.pos % cols) << "a column's index is its position in the row";
        Xor all;
        all.addParity(f.pkt);
        std::vector<int64_t> lost;
        for (int64_t p : members(f, cols, rows))
        {
            ASSERT_GE(p, 0);
            const Copy* m = copyOf(p);
            ASSERT_NE(nullptr, m) << "packet " << p << " never arrived";
            all.add(*m);
            if (dropped.count(p))
                lost.push_back(p);
        }
        EXPECT_EQ(0, all.flags);
        EXPECT_EQ(0, all.length);
        EXPECT_EQ(0u, all.ts);
        EXPECT_EQ(std::vector<uint8_t>(kPayloadSize, 0), all.payload) << "payload XOR";
        if (lost.size() != 1)
            continue;
        // Rebuild the one held back from the parity and the others.
        Xor r;
        r.addParity(f.pkt);
        for (int64_t p : members(f, cols, rows))
            if (p != lost[0])
                r.add(c.original.at(p));
        const Copy& want = c.resent.at(lost[0]);
        EXPECT_EQ(keyFlags(want.w1), r.flags);
        ASSERT_EQ(want.payload.size(), r.length);
        EXPECT_EQ(want.ts, r.ts);
        EXPECT_TRUE(std::equal(want.payload.begin(), want.payload.end(), r.payload.begin()));
        EXPECT_TRUE(std::all_of(r.payload.begin() + r.length, r.payload.end(), [](uint8_t b) { return b == 0; }));
        ++rebuilt[lost[0]];
    }
    for (int64_t d : dropped)
        EXPECT_GT(rebuilt[d], 0) << "packet " << d << " is in no group that can rebuild it";
}

// The (position, index) of every parity packet a stream of `n` packets
// should carry, by the layout rule: rows end at column cols-1; column c
// starts at starts[c] and its groups end rows-1 rows later, one per
// cols x rows packets.
std::set<std::pair<int64_t, int>> expectedParity(int n, int cols, int rows, bool colsOnly,
                                                 const std::vector<int>& starts)
{
    std::set<std::pair<int64_t, int>> e;
    if (!colsOnly)
        for (int64_t p = cols - 1; p < n; p += cols)
            e.insert({p, -1});
    for (int c = 0; c < int(starts.size()); ++c)
        for (int64_t p = starts[size_t(c)] + int64_t(rows - 1) * cols; p < n; p += int64_t(cols) * rows)
            e.insert({p, c});
    return e;
}

std::set<std::pair<int64_t, int>> seenParity(const Capture& c)
{
    std::set<std::pair<int64_t, int>> s;
    for (const Parity& f : c.parity)
        s.insert({f.pos, f.index});
    return s;
}

// Reads until `done` or the deadline.
void collect(const Side& side, Capture& cap, int ms, const std::function<bool()>& done)
{
    const uint64_t end = nowUs() + uint64_t(ms) * 1000;
    Received r;
    while (!done() && nowUs() < end)
        if (side.recv(r, 50))
            cap.take(r);
}

wire::Packet nak(const std::vector<int64_t>& positions, int32_t isn, int32_t dest)
{
    wire::Packet p = wire::Packet::ctrl(wire::kLossReport, 0, 0, uint32_t(dest));
    for (int64_t q : positions)
        p.words.push_back(uint32_t(wire::seq_add(isn, int32_t(q))));
    return p;
}

struct LayoutCase
{
    const char* name;
    std::string own, offered, agreed;
    int cols, rows;
    bool colsOnly;
    std::vector<int> starts;   // column starts; empty: rows only
    std::vector<uint64_t> drop;
    int messages;
};

class PeerFecLayouts : public ::testing::TestWithParam<LayoutCase>
{
};

// Peer as listener: the caller's FILTER block is agreed (the peer's own
// keys kept), the agreed text comes back in the answer, and the stream's
// parity is checked packet by packet. NAKed held-back packets come back
// only after the NAK delay.
TEST_P(PeerFecLayouts, ParityRebuildsEveryHeldBackPacket)
{
    const LayoutCase& k = GetParam();
    SrtPeerOptions o;
    o.fec.filter = k.own;
    o.fec.drop = k.drop;
    o.fec.nak_delay_ms = 200;
    o.varied_lengths = true;
    o.rate_bps = 8000000;
    o.messages = uint64_t(k.messages);
    o.linger_ms = 10000;
    SrtPeer peer(o);
    Side side;
    Capture cap;
    cap.isn = 0x7FFFFFF0;   // the sequence wraps inside the stream
    cap.dest = 0x2345;
    side.send(handshake(wire::kConclusion, cap.dest, cap.isn, 0, 0, true, k.offered), peer.port());
    Received ans;
    ASSERT_TRUE(side.recvHandshake(ans, 3000));
    EXPECT_EQ(wire::kConclusion, record(ans.pkt).req_type);
    EXPECT_TRUE(record(ans.pkt).type & wire::kExtConfig);
    EXPECT_EQ(k.agreed, blockText(ans.pkt, wire::kCmdFilter));
    EXPECT_EQ(k.agreed, peer.filter());
    ASSERT_TRUE(peer.wait_connected(3000));
    EXPECT_TRUE(peer.fec_active());

    const auto want = expectedParity(k.messages, k.cols, k.rows, k.colsOnly, k.starts);
    const size_t originals = size_t(k.messages) - k.drop.size();
    collect(side, cap, 10000, [&] { return cap.original.size() >= originals && cap.parity.size() >= want.size(); });
    ASSERT_EQ(originals, cap.original.size());
    EXPECT_EQ(want, seenParity(cap));
    EXPECT_EQ(k.drop.size(), peer.counts().dropped);
    for (uint64_t d : k.drop)
        EXPECT_FALSE(cap.original.count(int64_t(d))) << d << " went out on its first send";
    EXPECT_TRUE(cap.resent.empty()) << "nothing is re-sent unasked";
    std::set<size_t> lengths;
    for (auto& kv : cap.original)
        lengths.insert(kv.second.payload.size());
    EXPECT_GT(lengths.size(), 10u) << "lengths vary";

    std::vector<int64_t> lost(k.drop.begin(), k.drop.end());
    const uint64_t nakAt = nowUs();
    side.send(nak(lost, cap.isn, peer.socket_id()), peer.port());
    collect(side, cap, 10000, [&] { return cap.resent.size() >= lost.size(); });
    ASSERT_EQ(lost.size(), cap.resent.size());
    for (auto& kv : cap.resentAt)
        EXPECT_GE(kv.second - nakAt, 200000u) << "re-send of " << kv.first << " before the NAK delay";
    checkParity(cap, k.cols, k.rows, std::set<int64_t>(lost.begin(), lost.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PeerFecLayouts,
    ::testing::Values(
        LayoutCase{"RowsOnlyCallersText", "", "fec,cols:10,rows:1,arq:onreq", "fec,cols:10,rows:1,arq:onreq", 10, 1,
                   false, {}, {3, 14, 25, 36}, 40},
        LayoutCase{"EvenOwnKeysKept", "fec,cols:5,rows:3,layout:even", "fec,cols:20,arq:never",
                   "fec,arq:never,cols:5,layout:even,rows:3", 5, 3, false, {0, 1, 2, 3, 4}, {7, 22, 37, 52}, 60},
        LayoutCase{"StaircaseOwnText", "fec,cols:5,rows:3", "", "fec,cols:5,rows:3", 5, 3, false, {0, 6, 12, 3, 9},
                   {8, 23, 38, 53}, 60},
        LayoutCase{"ColumnsOnlyStaircase", "fec,cols:4,rows:-3,layout:staircase", "",
                   "fec,cols:4,rows:-3,layout:staircase", 4, 3, true, {0, 5, 10, 3}, {13, 25, 30, 43}, 48},
        LayoutCase{"ColumnsOnlyEven", "fec,cols:4,rows:-2,layout:even", "", "fec,cols:4,rows:-2,layout:even", 4, 2,
                   true, {0, 1, 2, 3}, {5, 10, 19}, 24}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// Peer as caller: it offers its text, takes the listener's values in the
// answer's FILTER block, and holds back every tenth message only in the
// first 250 ms.
TEST(PeerFecCaller, AgreesTheListenersValuesAndDropsOnlyEarly)
{
    Side side;
    SrtPeerOptions o;
    o.role = SrtPeerOptions::Role::Caller;
    o.target_port = side.port();
    o.fec.filter = "fec,cols:10,rows:1";
    o.fec.drop_every = 10;
    o.fec.drop_phase = 3;
    o.fec.drop_until_ms = 250;
    o.rate_bps = 200 * 1316 * 8;   // 200 messages a second
    o.messages = 120;
    o.linger_ms = 10000;
    SrtPeer peer(o);
    Received req;
    ASSERT_TRUE(side.recvHandshake(req, 3000));
    const wire::Record r = record(req.pkt);
    EXPECT_TRUE(r.type & wire::kExtConfig);
    EXPECT_EQ("fec,cols:10,rows:1", blockText(req.pkt, wire::kCmdFilter));
    Capture cap;
    cap.isn = r.isn;
    cap.dest = 0x4567;
    wire::Packet a = handshake(wire::kConclusion, cap.dest, r.isn, 0, uint32_t(r.socket_id), true,
                               "fec,cols:10,rows:1,arq:always,layout:even");
    a.h[2] = req.pkt.h[2];
    a.words[wire::kRecordWords] = uint32_t(wire::kCmdHsRsp) << 16 | 3;
    side.send(a, peer.port());
    ASSERT_TRUE(peer.wait_connected(3000));
    EXPECT_EQ("fec,arq:always,cols:10,layout:even,rows:1", peer.filter());

    collect(side, cap, 15000, [&] {
        const auto n = peer.counts();
        return n.sent + n.dropped == 120 && cap.original.size() == n.sent && cap.parity.size() >= 12;
    });
    const auto n = peer.counts();
    ASSERT_EQ(120u, n.sent + n.dropped);
    ASSERT_EQ(n.sent, cap.original.size());
    ASSERT_GT(n.dropped, 0u);
    std::vector<int64_t> lost;
    for (int64_t p = 0; p < 120; ++p)
        if (!cap.original.count(p))
            lost.push_back(p);
    ASSERT_EQ(n.dropped, lost.size());
    side.send(nak(lost, cap.isn, peer.socket_id()), peer.port());
    collect(side, cap, 10000, [&] { return cap.resent.size() >= lost.size(); });
    ASSERT_EQ(lost.size(), cap.resent.size());
    // Held back: index 3 mod 10, sent within 250 ms of the connection (the
    // first packet's timestamp); the same indexes later went out.
    const uint32_t ts0 = cap.original.count(0) ? cap.original.at(0).ts : 0;
    for (int64_t p : lost)
    {
        EXPECT_EQ(3, p % 10);
        EXPECT_LT(cap.resent.at(p).ts - ts0, 250000u);
    }
    for (auto& kv : cap.original)
        if (kv.first % 10 == 3)
        {
            EXPECT_GE(kv.second.ts - ts0, 240000u) << kv.first << " went out early";
        }
    EXPECT_EQ(expectedParity(120, 10, 1, false, {}), seenParity(cap));
    checkParity(cap, 10, 1, std::set<int64_t>(lost.begin(), lost.end()));
}

// Filters that cannot be agreed: the listener peer refuses the caller;
// the caller peer gives up on the listener's answer. No parity either way.
TEST(PeerFecCaller, FilterOfAnotherTypeIsRefusedInBothRoles)
{
    {
        SrtPeerOptions o;
        o.fec.filter = "fec,cols:5";
        o.rate_bps = 1000000;
        SrtPeer peer(o);
        Side side;
        side.send(handshake(wire::kConclusion, 0x11, 100, 0, 0, true, "other,cols:5"), peer.port());
        Received ans;
        ASSERT_TRUE(side.recvHandshake(ans, 3000));
        EXPECT_EQ(wire::kReject, record(ans.pkt).req_type);
        EXPECT_FALSE(peer.connected());
    }
    {
        Side side;
        SrtPeerOptions o;
        o.role = SrtPeerOptions::Role::Caller;
        o.target_port = side.port();
        o.fec.filter = "fec,cols:5";
        o.rate_bps = 1000000;
        SrtPeer peer(o);
        Received req;
        ASSERT_TRUE(side.recvHandshake(req, 3000));
        const wire::Record r = record(req.pkt);
        wire::Packet a = handshake(wire::kConclusion, 0x22, r.isn, 0, uint32_t(r.socket_id), true, "xyz,cols:5");
        a.h[2] = req.pkt.h[2];
        side.send(a, peer.port());
        EXPECT_TRUE(waitFailed(peer, 3000));
        EXPECT_FALSE(peer.connected());
        EXPECT_EQ(0u, peer.counts().fec_sent);
    }
}

// The configuration texts the peer sends parity for, and the merge rule.
TEST(PeerFecConfig, ParsesStrictlyAndMergesByRole)
{
    struct C
    {
        const char* text;
        bool ok;
        int cols, rows;
        bool colsOnly, stair;
        int arq;
    };
    const C cases[] = {
        {"fec,cols:10", true, 10, 1, false, true, 1},
        {"fec,cols:2,rows:-2,layout:stairs-wide,arq:always", true, 2, 2, true, true, 2},
        {"fec,cols:127,rows:127,layout:even,arq:never", true, 127, 127, false, false, 0},
        {"fec,cols:5,rows:-127,layout:stair", true, 5, 127, true, true, 1},
        {"fec", false},
        {"fec,cols:1", false},
        {"fec,cols:128", false},
        {"fec,cols:10abc", false},
        {"fec,cols: 10", false},
        {"fec,cols:99999999999999999999", false},
        {"fec,cols:10,rows:0", false},
        {"fec,cols:10,rows:-1", false},
        {"fec,cols:10,rows:128", false},
        {"fec,cols:10,layout:evenly", false},
        {"fec,cols:10,arq:ONREQ", false},
        {"fec,cols:10,,rows:2", false},
        {"fec,cols:10:2", false},
        {"other,cols:10", false},
    };
    for (const C& c : cases)
    {
        SCOPED_TRACE(c.text);
        fec::FecConfig f;
        ASSERT_EQ(c.ok, fec::parse_fec(c.text, f));
        if (!c.ok)
            continue;
        EXPECT_EQ(c.cols, f.cols);
        EXPECT_EQ(c.rows, f.rows);
        EXPECT_EQ(c.colsOnly, f.columns_only);
        EXPECT_EQ(c.stair, f.staircase);
        EXPECT_EQ(c.arq, f.arq);
    }
    std::string out;
    ASSERT_TRUE(fec::agree_filter("fec,cols:10,rows:5", "fec,cols:20,layout:even", false, false, out));
    EXPECT_EQ("fec,cols:10,layout:even,rows:5", out);
    ASSERT_TRUE(fec::agree_filter("fec,cols:10,rows:5", "fec,cols:20,layout:even", true, false, out));
    EXPECT_EQ("fec,cols:20,layout:even,rows:5", out);
    EXPECT_FALSE(fec::agree_filter("fec,cols:10", "fec,cols:10,rows:1", true, true, out)) << "rendezvous: equal only";
    EXPECT_FALSE(fec::agree_filter("fec,cols:10", "xyz,cols:10", false, false, out));
    EXPECT_FALSE(fec::agree_filter("fec,cols:10", "fec,cols", false, false, out));
}

}  // namespace
