// FEC repair end to end: a connection with a "fec" filter on a multiplexer
// with its receive worker, fed over loopback by a scripted sender that
// writes data and parity datagrams from the wire format (fec_wire.h). The
// sender drops chosen data packets on their first send; during the
// filter's first 700 ms they must come back from parity without any NAK,
// after it from retransmission alone, and parity must never reach the
// reader.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../srt-core/fec_wire.h"
#include "transfer_fixture.h"

using namespace transfertest;
using coretest::RawPeer;
using Wire = fecwire::Datagram;

namespace
{
const size_t kPayload = 1316;

struct FecSender
{
    RawPeer sock;
    sockaddr_in to{};
    uint64_t t0 = CTimer::getTime();
    std::vector<Wire> dat;            // by sequence - ISN
    std::map<int32_t, int> naked;         // sequence -> NAKs asking for it
    std::set<int32_t> swallowFirstRexmit;  // their first retransmission is lost
    std::vector<std::pair<int32_t, int32_t>> ranges;   // every NAK range
    int rexmits = 0;

    int32_t ts() const { return int32_t(4242 + (CTimer::getTime() - t0)); }

    void sendRaw(const Wire& d)
    {
        std::vector<uint8_t> b(16 + d.payload.size());
        for (int i = 0; i < 4; ++i)
        {
            const uint32_t n = htonl(d.hdr[i]);
            memcpy(&b[4 * i], &n, 4);
        }
        memcpy(b.data() + 16, d.payload.data(), d.payload.size());
        sendto(sock.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void answer(const coretest::Datagram& c)
    {
        const int type = int((c.hdr[0] >> 16) & 0x7FFF);
        if (type == UMSG_ACK && c.raw.size() > 4)
        {
            const uint32_t hdr[4] = {0x80000000u | (uint32_t(UMSG_ACKACK) << 16), c.hdr[1], c.hdr[2], 200};
            sock.send(to, hdr, {0});
        }
        if (type != UMSG_LOSSREPORT)
            return;
        for (size_t i = 0; i < c.words.size(); ++i)
        {
            int32_t lo = int32_t(c.words[i] & 0x7FFFFFFF), hi = lo;
            if ((c.words[i] & 0x80000000u) && i + 1 < c.words.size())
                hi = int32_t(c.words[++i]);
            ranges.push_back({lo, hi});
            for (int32_t s = lo; s <= hi && size_t(s - ISN) < dat.size(); ++s)
            {
                if (++naked[s] == 1 && swallowFirstRexmit.count(s))
                    continue;
                held.push_back({CTimer::getTime() + kNakDelay, s});
            }
        }
    }

    // NAK answers go out a while after the NAK, so that parity repairs
    // first whatever it can.
    void sendDueRexmits()
    {
        const uint64_t now = CTimer::getTime();
        while (!held.empty() && held.front().first <= now)
        {
            Wire r = dat[size_t(held.front().second - ISN)];
            r.hdr[1] |= 1u << 26;
            sendRaw(r);
            ++rexmits;
            held.pop_front();
        }
    }
    static constexpr uint64_t kNakDelay = 300000;
    std::deque<std::pair<uint64_t, int32_t>> held;
};

struct Case
{
    const char* cfg;
    size_t cols;
    int rows;
    bool stair;
};

// Drops within the filter's time: one data packet per row (per group),
// placed so that no column loses two; in rows-only mode also one row with
// two losses, which the filter gives up at once. After it: plain drops,
// one whose first retransmission is lost as well.
void runFecStream(const Case& c)
{
    PacketFilter::globalInit();   // the registry's start does this
    const std::string cfg = c.cfg;
    WorkerListener wl([&](CUDT& l) { l.setOpt(SRTO_PACKETFILTER, cfg.c_str(), int(cfg.size())); });
    coretest::Mux& mux = wl.mux;
    CUDT& listener = wl.listener;
    std::atomic<CUDT*>& acc = wl.acc;

    FecSender s;
    s.to = mux.self;
    CPacket req;
    coretest::Listening::request(req, ISN, 4242, [&](CUDT& caller) {
        caller.setOpt(SRTO_PACKETFILTER, cfg.c_str(), int(cfg.size()));
    });
    const uint32_t hdr[4] = {req.m_nHeader[0], req.m_nHeader[1], req.m_nHeader[2], 0};
    s.sock.send(s.to, hdr, coretest::payloadWords(req));
    coretest::Datagram d;
    ASSERT_TRUE(s.sock.recv(d, 3000)) << "the handshake answer";
    const uint64_t end_wait = CTimer::getTime() + 3000000;
    while (!acc.load() && CTimer::getTime() < end_wait)
        usleep(1000);
    CUDT* u = acc.load();
    ASSERT_NE(nullptr, u);
    ASSERT_TRUE(u->packetFilter().installed()) << c.cfg;
    EXPECT_EQ(SRT_ARQ_ONREQ, u->arqLevel());
    const uint64_t start_time = u->startTime();
    s.t0 = CTimer::getTime() - 40000;

    const int total = 1200;
    std::atomic<int> delivered{0};
    std::atomic<int> bad{-1};
    std::mutex datLock;
    s.dat.reserve(size_t(total));
    std::thread reader([&] {
        std::vector<char> buf(1500);
        for (int n = 0; n < total; ++n)
        {
            uint64_t src = 0;
            int r = 0;
            try
            {
                r = u->recvmsg(buf.data(), int(buf.size()), src);
            }
            catch (CUDTException&)
            {
                return;
            }
            std::lock_guard<std::mutex> g(datLock);
            const Wire& want = s.dat[size_t(n)];
            if (bad < 0 && (size_t(r) != want.payload.size() || memcmp(buf.data(), want.payload.data(), size_t(r))))
                bad = n;
            ++delivered;
        }
    });

    std::set<int32_t> fecDrops, lateDrops;
    std::pair<int32_t, int32_t> twoInRow{0, 0};
    const size_t rows = size_t(c.rows < 0 ? -c.rows : c.rows);
    int row = 0;
    const uint64_t start = CTimer::getTime();
    for (int i = 0; i < total; ++i)
    {
        const int32_t seq = ISN + i;
        {
            std::lock_guard<std::mutex> g(datLock);
            Wire x = fecwire::data(seq, 1000 + size_t(i * 37 % 316), i + 1, 0);
            x.hdr[2] = uint32_t(s.ts());
            x.hdr[3] = 200;
            s.dat.push_back(x);
        }
        const uint64_t since = CTimer::getTime() - start_time;
        bool drop = false;
        const size_t pos = size_t(i) % c.cols;
        row = i / int(c.cols);
        if (since < 450000 && i >= int(c.cols))
        {
            // One per row, on a diagonal (a column of a matrix never loses
            // two); rows only: row 8 loses two.
            drop = pos == size_t(row) % c.cols;
            if (rows == 1 && row == 8 && (pos == 3 || pos == 4))
            {
                drop = true;
                if (pos == 3)
                    twoInRow.first = seq;
                else
                    twoInRow.second = seq;
            }
            if (drop && !(rows == 1 && row == 8))
                fecDrops.insert(seq);
        }
        else if (since > 850000 && i % 97 == 0)
        {
            drop = true;
            lateDrops.insert(seq);
            if (lateDrops.size() == 2)
                s.swallowFirstRexmit.insert(seq);
        }
        if (!drop)
            s.sendRaw(s.dat.back());
        for (const Wire& f : fecwire::parityAfter(s.dat, size_t(i), c.cols, c.rows, c.stair, kPayload))
        {
            Wire ff = f;
            ff.hdr[3] = 200;
            s.sendRaw(ff);
        }
        while (s.sock.recv(d, 0))
            s.answer(d);
        const uint64_t next = start + uint64_t(i + 1) * 1000u;
        while (CTimer::getTime() < next)
            if (s.sock.recv(d, 1))
                s.answer(d);
        s.sendDueRexmits();
    }
    const uint64_t end = CTimer::getTime() + 3000000;
    while (delivered < total && CTimer::getTime() < end)
    {
        if (s.sock.recv(d, 5))
            s.answer(d);
        s.sendDueRexmits();
    }

    EXPECT_EQ(total, delivered.load()) << c.cfg << ": every message once, in order, no parity";
    EXPECT_EQ(-1, bad.load()) << c.cfg << ": byte-exact";
    ASSERT_GT(fecDrops.size(), 20u) << c.cfg;
    ASSERT_GE(lateDrops.size(), 2u) << c.cfg;
    // Parity repaired those before any answer to a NAK: the loss report
    // of "onreq" still names unmarked losses by their first sequence, so
    // some were asked for, and their late retransmissions were duplicates.
    // What was dropped after the filter's time came back by NAK; the lost
    // retransmission was asked for again.
    for (int32_t q : lateDrops)
        EXPECT_GE(s.naked[q], 1) << c.cfg << " " << q;
    EXPECT_GE(s.naked[*s.swallowFirstRexmit.begin()], 2) << c.cfg;
    if (rows == 1)
    {
        // The row with two losses: given up as one inclusive range at once.
        bool found = false;
        for (const auto& r : s.ranges)
            found = found || r == twoInRow;
        EXPECT_TRUE(found) << c.cfg << " range " << twoInRow.first << "-" << twoInRow.second;
    }

    u->close();
    reader.join();
    const uint64_t gone = CTimer::getTime() + 3000000;
    while (u->rcvListNode()->m_bOnList && CTimer::getTime() < gone)
        usleep(1000);
    // Read once the worker is done with the connection.
    // Parity rebuilt the dropped packets. A loaded machine's socket buffer
    // may drop a further packet of the same row, which then needs the NAK
    // instead: never more rebuilt than dropped, and nearly all.
    const int supplied = u->m_stats.rcvFilterSupplyTotal;
    EXPECT_LE(supplied, int(fecDrops.size())) << c.cfg;
    EXPECT_GE(supplied, int(fecDrops.size()) * 4 / 5) << c.cfg;
    // Retransmissions only of what was NAKed (some answers to NAKs of
    // packets parity rebuilt may still be on the way when the test closes).
    EXPECT_LE(u->m_stats.rcvRetrans, s.rexmits) << c.cfg << ": retransmissions only of what was NAKed";
    EXPECT_GE(u->m_stats.rcvRetrans, int(lateDrops.size())) << c.cfg;
    EXPECT_EQ(0, u->m_stats.rcvDropTotal) << c.cfg << ": nothing given up";
    EXPECT_GT(u->m_stats.rcvFilterExtraTotal, 100) << c.cfg << ": parity kept by the filter, then dropped";
    EXPECT_FALSE(u->filterActive());
    EXPECT_EQ(SRT_ARQ_ALWAYS, u->arqLevel()) << c.cfg << ": after the filter's time";
    EXPECT_GT(CTimer::getTime() - start_time, 700000u);
    listener.close();
}
}  // namespace

TEST(SrtTransferFec, RowsOnlyOnRequest)
{
    runFecStream({"fec,cols:10,rows:1,arq:onreq", 10, 1, true});
}

TEST(SrtTransferFec, RowsAndColumnsStaircase)
{
    runFecStream({"fec,cols:5,rows:3", 5, 3, true});
}

TEST(SrtTransferFec, RowsAndColumnsEven)
{
    runFecStream({"fec,cols:5,rows:3,layout:even", 5, 3, false});
}
