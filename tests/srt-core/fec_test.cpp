// The "fec" filter: configuration, group layouts, the sending side as a
// unit, and the receiving side fed with packets written from the wire
// format (fec_wire.h).
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "fec_wire.h"
#include "srtcore/fec.h"

namespace
{
using fecwire::Datagram;
using fecwire::seqAdd;

const size_t kPayload = 1316;

// A CPacket over a copy of the datagram's bytes, sized exactly, so that a
// read past the packet shows under ASan.
struct View
{
    explicit View(const Datagram& d) : buf(d.payload)
    {
        memcpy(p.m_nHeader, d.hdr, sizeof(d.hdr));
        if (buf.empty())
            buf.reserve(1);
        p.m_pcData = buf.data();
        p.setLength(d.payload.size());
    }
    CPacket p;
    std::vector<char> buf;
};

class Fec : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PacketFilter::globalInit(); }

    std::unique_ptr<FECFilterBuiltin> make(const std::string& cfg, int32_t first = 1000, size_t payload = kPayload)
    {
        SrtFilterInitializer in;
        in.socket_id = 77;
        in.snd_isn = CSeqArith::dec(first);
        in.rcv_isn = CSeqArith::dec(first);
        in.payload_size = payload;
        provided.clear();
        return std::unique_ptr<FECFilterBuiltin>(new FECFilterBuiltin(in, provided, cfg));
    }

    bool feed(FECFilterBuiltin& f, const Datagram& d, loss_seqs_t* loss = nullptr)
    {
        View v(d);
        loss_seqs_t l;
        const bool r = f.receive(v.p, l);
        if (loss)
            loss->insert(loss->end(), l.begin(), l.end());
        return r;
    }

    std::vector<SrtPacket> provided;
};

TEST_F(Fec, ConfigurationTable)
{
    struct
    {
        const char* cfg;
        bool ok;
        size_t cols, rows;
        bool colsOnly, stair;
        int arq;
    } cases[] = {
        {"fec", false},
        {"fec,cols:", false},
        {"fec,cols:1", false},
        {"fec,cols:abc", false},
        {"fec,cols:10abc", false},
        {"fec,cols: 10", false},
        {"fec,cols:99999999999", false},
        {"fec,cols:2", true, 2, 1, false, true, 1},
        {"fec,cols:127", true, 127, 1, false, true, 1},
        {"fec,cols:128", false},
        {"fec,cols:255", false},
        {"fec,cols:10,rows:0", false},
        {"fec,cols:10,rows:-1", false},
        {"fec,cols:10,rows:-2", true, 10, 2, true, true, 1},
        {"fec,cols:10,rows:1", true, 10, 1, false, true, 1},
        {"fec,cols:10,rows:127", true, 10, 127, false, true, 1},
        {"fec,cols:10,rows:-127", true, 10, 127, true, true, 1},
        {"fec,cols:10,rows:128", false},
        {"fec,cols:10,rows:-128", false},
        {"fec,cols:10,rows:3x", false},
        {"fec,cols:5,rows:3,layout:even", true, 5, 3, false, false, 1},
        {"fec,cols:5,rows:3,layout:stair", true, 5, 3, false, true, 1},
        {"fec,cols:5,rows:3,layout:staircase", true, 5, 3, false, true, 1},
        {"fec,cols:5,rows:3,layout:", true, 5, 3, false, true, 1},
        {"fec,cols:5,rows:3,layout:evenly", false},
        {"fec,cols:5,rows:3,layout:stairs-wide", true, 5, 3, false, true, 1},
        {"fec,cols:5,layout:odd", false},
        {"fec,cols:5,arq:always", true, 5, 1, false, true, 2},
        {"fec,cols:5,arq:never", true, 5, 1, false, true, 0},
        {"fec,cols:5,arq:onreq", true, 5, 1, false, true, 1},
        {"fec,cols:5,arq:", true, 5, 1, false, true, 1},
        {"fec,cols:5,arq:ALWAYS", false},
        {"fec,cols:5,arq:sometimes", false},
        {"fec,cols:5,other:x", true, 5, 1, false, true, 1},
    };
    for (auto& c : cases)
    {
        std::unique_ptr<FECFilterBuiltin> f;
        try
        {
            f = make(c.cfg);
        }
        catch (CUDTException& e)
        {
            EXPECT_FALSE(c.ok) << c.cfg;
            EXPECT_EQ(5003, e.getErrorCode()) << c.cfg;
            continue;
        }
        ASSERT_TRUE(c.ok) << c.cfg;
        EXPECT_EQ(c.cols, f->numberCols()) << c.cfg;
        EXPECT_EQ(c.rows, f->numberRows()) << c.cfg;
        EXPECT_EQ(c.colsOnly, f->columnsOnly()) << c.cfg;
        EXPECT_EQ(c.stair, f->staircase()) << c.cfg;
        EXPECT_EQ(c.arq, int(f->arqLevel())) << c.cfg;
        // rows 1: no column groups on either side.
        EXPECT_EQ(c.rows > 1 ? c.cols : 0, f->sndCols().size()) << c.cfg;
        EXPECT_EQ(c.rows > 1 ? c.cols : 0, f->rcv().colq.size()) << c.cfg;
        EXPECT_EQ(c.cols * c.rows, f->rcv().cells.size()) << c.cfg;
    }

    // Through the registry: "fec" is built in, with 4 extra bytes.
    EXPECT_TRUE(PacketFilter::IsBuiltin("fec"));
    SrtFilterConfig cfg;
    ASSERT_TRUE(ParseFilterConfig("fec,cols:10,rows:5", cfg));
    EXPECT_EQ(4u, cfg.extra_size);
}

TEST_F(Fec, ColumnBasesOfBothLayouts)
{
    const int32_t s = 0x7FFFFFFD;   // the bases wrap past 0x7FFFFFFF
    struct
    {
        const char* cfg;
        int offs[5];
    } cases[] = {
        {"fec,cols:5,rows:3", {0, 6, 12, 3, 9}},
        {"fec,cols:5,rows:3,layout:even", {0, 1, 2, 3, 4}},
    };
    for (auto& c : cases)
    {
        auto f = make(c.cfg, s);
        for (int k = 0; k < 5; ++k)
        {
            EXPECT_EQ(seqAdd(s, c.offs[k]), f->sndCols()[size_t(k)].base) << c.cfg << " " << k;
            EXPECT_EQ(seqAdd(s, c.offs[k]), f->rcv().colq[size_t(k)].base) << c.cfg << " " << k;
            EXPECT_EQ(5u, f->rcv().colq[size_t(k)].step);
            EXPECT_EQ(15u, f->rcv().colq[size_t(k)].drop);
        }
        EXPECT_EQ(s, f->sndRow().base);
        EXPECT_EQ(s, f->rcv().rowq[0].base);
        EXPECT_EQ(s, f->rcv().cell_base);
    }
}

TEST_F(Fec, ClipOf100And50Bytes)
{
    auto f = make("fec,cols:4");
    FECFilterBuiltin::Group g;
    f->ConfigureGroup(g, 1, 1, 4);
    ASSERT_EQ(kPayload, g.payload_clip.size());
    Datagram a = fecwire::data(1, 100, 1, 5), b = fecwire::data(2, 50, 2, 9);
    View va(a), vb(b);
    EXPECT_TRUE(f->ClipPacket(g, va.p));
    EXPECT_TRUE(f->ClipPacket(g, vb.p));
    for (size_t i = 0; i < 50; ++i)
        ASSERT_EQ(char(a.payload[i] ^ b.payload[i]), g.payload_clip[i]) << i;
    for (size_t i = 50; i < 100; ++i)
        ASSERT_EQ(a.payload[i], g.payload_clip[i]) << i;
    for (size_t i = 100; i < kPayload; ++i)
        ASSERT_EQ(0, g.payload_clip[i]) << i;
    const unsigned char* lc = reinterpret_cast<const unsigned char*>(&g.length_clip);
    EXPECT_EQ(0, lc[0]);
    EXPECT_EQ(100 ^ 50, lc[1]);
    EXPECT_EQ(5u ^ 9u, g.timestamp_clip);

    // Longer than the clip: clipped up to its size only, and reported.
    Datagram big = fecwire::data(3, kPayload + 100, 3, 1);
    View vbig(big);
    EXPECT_FALSE(f->ClipPacket(g, vbig.p));
    EXPECT_TRUE(g.overflow);
    f->ResetGroup(g);
    EXPECT_FALSE(g.overflow);
    EXPECT_EQ(5, g.base);
}

TEST_F(Fec, SendingRowsAndColumns)
{
    // cols 4, rows 1: after s..s+3 the row packet carries sequence s+3.
    {
        auto f = make("fec,cols:4", 1000);
        std::vector<Datagram> d;
        for (int i = 0; i < 4; ++i)
            d.push_back(fecwire::data(1000 + i, 100 + size_t(i) * 10, i + 1, 100u * uint32_t(i + 1), 1 + i % 2));
        SrtPacket out;
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_FALSE(f->packControlPacket(out, 1000 + i - 1)) << i;
            View v(d[size_t(i)]);
            f->feedSource(v.p);
        }
        ASSERT_TRUE(f->packControlPacket(out, 1003));
        EXPECT_EQ(1004, f->sndRow().base);
        EXPECT_FALSE(f->packControlPacket(out, 1003));
        const Datagram want = fecwire::fec({&d[0], &d[1], &d[2], &d[3]}, -1, kPayload, 1003);
        EXPECT_EQ(1003u, out.hdr[0]);
        EXPECT_EQ(want.hdr[2], out.hdr[2]);
        ASSERT_EQ(kPayload + 4, out.length);
        EXPECT_EQ(0, memcmp(want.payload.data(), out.buffer, out.length));
        EXPECT_EQ(char(0xFF), out.buffer[0]);

        // The host marks it as a control packet (message number 0) with
        // the sender's key flags.
        PacketFilter host;
        coretest::registerTestFilter();
        CUDT conn;
        conn.open();
        ASSERT_TRUE(host.configure(&conn, nullptr, "fec,cols:2"));
        const int32_t base = CSeqArith::inc(conn.currSndSeq());
        for (int i = 0; i < 2; ++i)
        {
            Datagram x = fecwire::data(seqAdd(base, i), 80, i + 1, 3);
            View v(x);
            host.feedSource(v.p);
        }
        CPacket pk;
        ASSERT_TRUE(host.packControlPacket(pk, seqAdd(base, 1), 2));
        EXPECT_EQ(0xD0000000u, pk.m_nHeader[1]);
        EXPECT_EQ(0, pk.getMsgSeq(true));
        EXPECT_EQ(kPayload + 4, pk.getLength());
    }
    // Columns only: a complete row is reset without a packet; the columns
    // (even, 2 x 2) go out after their last packet, the last column too.
    {
        auto f = make("fec,cols:2,rows:-2,layout:even", 50);
        SrtPacket out;
        std::vector<int8_t> sent;
        std::vector<int32_t> seqs;
        for (int i = 0; i < 8; ++i)
        {
            Datagram d = fecwire::data(50 + i, 60, i + 1, 7);
            View v(d);
            f->feedSource(v.p);
            while (f->packControlPacket(out, 50 + i))
            {
                sent.push_back(int8_t(out.buffer[0]));
                seqs.push_back(int32_t(out.hdr[0]));
            }
        }
        EXPECT_EQ((std::vector<int8_t>{0, 1, 0, 1}), sent);
        EXPECT_EQ((std::vector<int32_t>{52, 53, 56, 57}), seqs);
        EXPECT_EQ(58, f->sndRow().base);
    }
}

TEST_F(Fec, RowRebuildWithDataOrFecFirst)
{
    for (bool fecFirst : {false, true})
    {
        auto f = make("fec,cols:4", 1000);
        std::vector<Datagram> d;
        for (int i = 0; i < 4; ++i)
            d.push_back(fecwire::data(1000 + i, 90 + size_t(i) * 20, i + 1, 1000u + uint32_t(i), i == 2 ? 2 : 1,
                                      i == 3));
        const Datagram fp = fecwire::fec({&d[0], &d[1], &d[2], &d[3]}, -1, kPayload, 1003);
        if (fecFirst)
        {
            EXPECT_FALSE(feed(*f, fp));   // kept by the filter
        }
        EXPECT_TRUE(feed(*f, d[0]));
        EXPECT_TRUE(feed(*f, d[1]));
        EXPECT_TRUE(provided.empty());
        EXPECT_TRUE(feed(*f, d[3]));
        if (!fecFirst)
        {
            EXPECT_TRUE(provided.empty());
            EXPECT_FALSE(feed(*f, fp));
        }
        ASSERT_EQ(1u, provided.size()) << fecFirst;
        const SrtPacket& p = provided[0];
        EXPECT_EQ(1002u, p.hdr[0]);
        // Solo, message 1, retransmitted, in-order flag of the last packet,
        // the lost packet's key flags.
        EXPECT_EQ(0xC4000001u | (fecFirst ? 0x20000000u : 0) | (2u << 27), p.hdr[1]);
        EXPECT_EQ(1002u, p.hdr[2]);
        EXPECT_EQ(77u, p.hdr[3]);
        ASSERT_EQ(d[2].payload.size(), p.length);
        EXPECT_EQ(0, memcmp(d[2].payload.data(), p.buffer, p.length));
        // The rebuilt cell is marked (a given-up row will not ask for it).
        EXPECT_TRUE(f->rcv().cells[2]);

        // A second FEC packet for the row is ignored.
        provided.clear();
        EXPECT_FALSE(feed(*f, fp));
        EXPECT_TRUE(provided.empty());
        // Duplicates and packets older than the cells pass and change
        // nothing.
        EXPECT_TRUE(feed(*f, d[1]));
        EXPECT_TRUE(feed(*f, fecwire::data(900, 10, 1, 1)));
        EXPECT_TRUE(provided.empty());
        EXPECT_EQ(3u, f->rcv().rowq[0].collected);
    }
}

TEST_F(Fec, GivenUpRowsAsInclusiveRanges)
{
    struct
    {
        const char* cfg;
        std::set<int> lost;
        loss_seqs_t want;
    } cases[] = {
        {"fec,cols:4", {1, 2}, {{1001, 1002}}},
        {"fec,cols:4", {1, 3}, {{1001, 1001}, {1003, 1003}}},
        {"fec,cols:4", {0, 1, 2, 3}, {{1000, 1003}}},
        {"fec,cols:4,arq:never", {1, 2}, {}},
        {"fec,cols:4,arq:always", {1, 2}, {}},
    };
    for (auto& c : cases)
    {
        auto f = make(c.cfg, 1000);
        loss_seqs_t loss;
        for (int i = 0; i < 12; ++i)
        {
            if (c.lost.count(i))
                continue;
            feed(*f, fecwire::data(1000 + i, 100, i + 1, 1), &loss);
            if (i % 4 == 3 && !c.lost.count(i))
            {
                std::vector<Datagram> row;
                for (int k = i - 3; k <= i; ++k)
                    row.push_back(fecwire::data(1000 + k, 100, k + 1, 1));
                feed(*f, fecwire::fec({&row[0], &row[1], &row[2], &row[3]}, -1, kPayload, 1000 + i), &loss);
            }
        }
        EXPECT_EQ(c.want, loss) << c.cfg << " lost " << c.lost.size();
        EXPECT_TRUE(provided.empty());
        // The given-up row left the queue with its cells.
        EXPECT_EQ(1004, f->rcv().rowq[0].base) << c.cfg;
        EXPECT_EQ(1004, f->rcv().cell_base) << c.cfg;
    }
}

TEST_F(Fec, BadPacketsAreRefusedSafely)
{
    auto f = make("fec,cols:4", 1000);
    std::vector<Datagram> d;
    for (int i = 0; i < 4; ++i)
        d.push_back(fecwire::data(1000 + i, 100, i + 1, 1));
    Datagram fp = fecwire::fec({&d[0], &d[1], &d[2], &d[3]}, -1, kPayload, 1003);

    // FEC packets shorter than the header or longer than the clip.
    Datagram tiny = fp, huge = fp;
    tiny.payload.resize(3);
    huge.payload.resize(kPayload + 5);
    EXPECT_FALSE(feed(*f, tiny));
    EXPECT_FALSE(feed(*f, huge));
    EXPECT_FALSE(f->rcv().rowq[0].fec);

    // A length clip above the payload size rebuilds nothing.
    Datagram badlen = fp;
    badlen.payload[2] = char(0x7F);
    EXPECT_TRUE(feed(*f, d[0]));
    EXPECT_TRUE(feed(*f, d[1]));
    EXPECT_TRUE(feed(*f, d[3]));
    EXPECT_FALSE(feed(*f, badlen));
    EXPECT_TRUE(provided.empty());

    // A data packet longer than the payload size (the MSS allows it)
    // passes, and its row can no longer rebuild.
    auto g = make("fec,cols:4", 2000);
    std::vector<Datagram> e;
    for (int i = 0; i < 4; ++i)
        e.push_back(fecwire::data(2000 + i, i == 0 ? 1456 : 100, i + 1, 1));
    EXPECT_TRUE(feed(*g, e[0]));
    EXPECT_TRUE(g->rcv().rowq[0].overflow);
    EXPECT_TRUE(feed(*g, e[1]));
    EXPECT_TRUE(feed(*g, e[3]));
    EXPECT_FALSE(feed(*g, fecwire::fec({&e[0], &e[1], &e[2], &e[3]}, -1, kPayload, 2003)));
    EXPECT_TRUE(provided.empty());

    // A column packet with rows 1 is consumed and ignored; an index of 127
    // (the largest column) is not a row.
    auto h = make("fec,cols:4", 3000);
    Datagram col = fp;
    col.hdr[0] = 3003;
    col.payload[0] = 127;
    EXPECT_FALSE(feed(*h, col));
    EXPECT_FALSE(h->rcv().rowq[0].fec);
}

TEST_F(Fec, FarFutureLargeDropAndBoundedCells)
{
    auto f = make("fec,cols:10", 1000);
    // Three rows ahead (rows 1 keeps at most three): far future, not
    // clipped, marked within the window.
    EXPECT_TRUE(feed(*f, fecwire::data(1030, 10, 1, 1)));
    EXPECT_EQ(1u, f->rcv().rowq.size());
    EXPECT_EQ(31u, f->rcv().cells.size());
    // Two rows ahead extends the rows up to it (and, past a third of the
    // second row, gives up the first).
    EXPECT_TRUE(feed(*f, fecwire::data(1020, 10, 1, 1)));
    EXPECT_EQ(2u, f->rcv().rowq.size());
    EXPECT_EQ(1010, f->rcv().rowq[0].base);
    EXPECT_EQ(1u, f->rcv().rowq[1].collected);
    // More than 5 rows ahead: the rows start again at the row of the
    // packet, and the cells stay small however far it lies.
    loss_seqs_t loss;
    EXPECT_TRUE(feed(*f, fecwire::data(1000 + 1000000 + 3, 10, 1, 1), &loss));
    EXPECT_EQ(1u, f->rcv().rowq.size());
    EXPECT_EQ(1001000, f->rcv().rowq[0].base);
    EXPECT_EQ(1001000, f->rcv().cell_base);
    EXPECT_EQ(10u, f->rcv().cells.size());
    // Under "onreq" what the old groups missed is given up (a gap this
    // long is not one range to ask for).
    EXPECT_EQ((loss_seqs_t{{1010, 1019}, {1021, 1029}}), loss);
    // A shorter gap is given up with them.
    auto h = make("fec,cols:10", 2000);
    for (int i = 0; i < 5; ++i)
        feed(*h, fecwire::data(2000 + i, 10, i + 1, 1));
    loss.clear();
    EXPECT_TRUE(feed(*h, fecwire::data(2100, 10, 6, 1), &loss));
    EXPECT_EQ((loss_seqs_t{{2005, 2099}}), loss);
    EXPECT_EQ(2100, h->rcv().cell_base);

    // With columns the groups move a series forward at the third matrix
    // and resynchronise beyond it.
    auto g = make("fec,cols:10,rows:5", 5000);
    EXPECT_TRUE(feed(*g, fecwire::data(5100, 10, 1, 1)));   // 10 rows ahead
    EXPECT_EQ(5050, g->rcv().colq[0].base);
    EXPECT_EQ(5050, g->rcv().rowq[0].base);
    EXPECT_EQ(5050, g->rcv().cell_base);
    EXPECT_EQ(20u, g->rcv().colq.size());
    EXPECT_EQ(6u, g->rcv().rowq.size());
    EXPECT_LE(g->rcv().cells.size(), 51u);
    EXPECT_TRUE(feed(*g, fecwire::data(5050 + 200 + 7, 10, 1, 1)));   // four matrices on
    EXPECT_EQ(5050 + 150, g->rcv().colq[0].base);
    EXPECT_EQ(5050 + 150, g->rcv().rowq[0].base);
    EXPECT_LE(g->rcv().cells.size(), 58u);
}

// Every drop of the middle matrices that rows or columns can repair comes
// back byte-exact, in both layouts and with columns only; nothing else is
// rebuilt and parity never passes.
TEST_F(Fec, TwoDimensionalRepairFollowsTheStream)
{
    struct
    {
        const char* cfg;
        int rows;
        bool stair;
        std::set<int> lost;
    } cases[] = {
        // one per row, and two in one row (each alone in its column),
        // in the second, third and fourth matrix (15 packets each)
        {"fec,cols:5,rows:3,layout:even", 3, false, {16, 22, 23, 33, 47, 48, 56}},
        {"fec,cols:5,rows:3", 3, true, {16, 22, 23, 33, 47, 48, 56}},
        {"fec,cols:5,rows:-3,layout:even", -3, false, {17, 31, 48}},
        {"fec,cols:5,rows:-3", -3, true, {17, 31, 48}},
        // two lost in one column and in one row: the cascade
        {"fec,cols:5,rows:3,layout:even", 3, false, {20, 21, 25}},
    };
    const int32_t s = 0x7FFFFFF0;   // across the wrap
    for (auto& c : cases)
    {
        auto f = make(c.cfg, s);
        const std::vector<Datagram> st = fecwire::stream(s, 75, 5, c.rows, c.stair, kPayload);
        std::vector<Datagram> kept_lost;
        int passed = 0;
        for (const Datagram& d : st)
        {
            const int idx = int(CSeqArith::offset(s, int32_t(d.hdr[0])));
            if (!d.isFec() && c.lost.count(idx))
            {
                kept_lost.push_back(d);
                continue;
            }
            const bool pass = feed(*f, d);
            EXPECT_EQ(!d.isFec(), pass);
            passed += pass;
        }
        EXPECT_EQ(75 - int(c.lost.size()), passed) << c.cfg;
        ASSERT_EQ(c.lost.size(), provided.size()) << c.cfg;
        for (const Datagram& want : kept_lost)
        {
            bool found = false;
            for (const SrtPacket& p : provided)
            {
                if (p.hdr[0] != want.hdr[0])
                    continue;
                found = true;
                ASSERT_EQ(want.payload.size(), p.length) << c.cfg;
                EXPECT_EQ(0, memcmp(want.payload.data(), p.buffer, p.length)) << c.cfg;
                EXPECT_EQ(want.hdr[2], p.hdr[2]) << c.cfg;
                EXPECT_EQ((want.hdr[1] >> 27) & 3, (p.hdr[1] >> 27) & 3) << c.cfg;
            }
            EXPECT_TRUE(found) << c.cfg << " seq " << want.hdr[0];
        }
        EXPECT_LE(f->rcv().colq.size(), 10u);
        EXPECT_LE(f->rcv().cells.size(), 3u * 15 + 5);
    }
}

// Through the host with a real unit queue: a kept FEC packet returns its
// unit; the rebuild right after takes a unit without touching the one
// that is arriving.
TEST_F(Fec, HostRebuildAfterAKeptFecPacket)
{
    coretest::registerTestFilter();
    CUDT conn;
    conn.open();
    CUnitQueue q;
    ASSERT_EQ(0, q.init(2, 1500, AF_INET));
    PacketFilter host;
    ASSERT_TRUE(host.configure(&conn, &q, "fec,cols:2"));
    const int32_t first = CSeqArith::inc(conn.rcvCurrSeq());
    Datagram a = fecwire::data(first, 200, 1, 11), b = fecwire::data(first + 1, 300, 2, 12);
    Datagram fp = fecwire::fec({&a, &b}, -1, size_t(conn.payloadSizeOpt()), first + 1);

    auto put = [&](const Datagram& d) {
        CUnit* u = q.getNextAvailUnit();
        memcpy(u->m_Packet.m_nHeader, d.hdr, 16);
        memcpy(u->m_Packet.m_pcData, d.payload.data(), d.payload.size());
        u->m_Packet.setLength(d.payload.size());
        std::vector<CUnit*> in;
        loss_seqs_t loss;
        host.receive(u, in, loss);
        return in;
    };
    EXPECT_TRUE(put(fp).empty());
    EXPECT_EQ(1, conn.m_stats.rcvFilterExtraTotal);
    const std::vector<CUnit*> in = put(b);
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(first, in[0]->m_Packet.m_iSeqNo);
    EXPECT_EQ(first + 1, in[1]->m_Packet.m_iSeqNo);
    EXPECT_NE(in[0], in[1]);
    ASSERT_EQ(200u, in[0]->m_Packet.getLength());
    EXPECT_EQ(0, memcmp(a.payload.data(), in[0]->m_Packet.m_pcData, 200));
    ASSERT_EQ(300u, in[1]->m_Packet.getLength());
    EXPECT_EQ(0, memcmp(b.payload.data(), in[1]->m_Packet.m_pcData, 300));
    EXPECT_TRUE(in[0]->m_Packet.getRexmitFlag());
    EXPECT_EQ(1, conn.m_stats.rcvFilterSupplyTotal);
}
}  // namespace
