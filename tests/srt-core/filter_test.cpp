// Packet filter framework: configuration parser, registry checks and the
// host's receive path with a test filter.
#include <string.h>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace
{
using namespace coretest;

// Drives PacketFilter with a scripted filter whose behaviour is set through static TestFilter
// fields, so a test sets those fields first and then calls receive or runs a handshake. The
// receive tests pass a unit from a CUnitQueue through the host and check three results together:
// the units handed on, the loss ranges and the counters in conn. The remaining tests cover the
// text configuration and what a listener does when the filter cannot be built.
class FilterHost : public ::testing::Test
{
protected:
    // The TestFilter fields are static and outlive a test, so all of them are set again here;
    // pass, for one, stays false after the test that clears it.
    void SetUp() override
    {
        registerTestFilter();
        TestFilter::pass = true;
        TestFilter::throwOnCreate = false;
        TestFilter::rebuild = 0;
        TestFilter::rebuildOffset = 1;
        TestFilter::losses.clear();
        conn.open();
    }
    void TearDown() override
    {
        TestFilter::losses.clear();
        TestFilter::rebuild = 0;
        TestFilter::throwOnCreate = false;
    }

    // Sets just the sequence word and the length, and does not mark the unit as taken. The host
    // therefore has to hold it while rebuilt packets look for units of their own.
    CUnit* arriving(CUnitQueue& q, int32_t seq)
    {
        CUnit* u = q.getNextAvailUnit();
        u->m_Packet.m_nHeader[0] = uint32_t(seq);
        u->m_Packet.setLength(100);
        return u;
    }

    CUDT conn;
};

TEST_F(FilterHost, ParseTable)
{
    struct
    {
        const char* text;
        bool ok;
        const char* type;
        size_t params;
    } cases[] = {
        {"testfec", true, "testfec", 0},
        {"testfec,cols:10,rows:5", true, "testfec", 2},
        {"testfec,cols:10,cols:20", true, "testfec", 1},
        {"testfec,cols:", true, "testfec", 1},
        {"testfec,cols", false, "testfec", 0},
        {"testfec,a:b:c", false, "testfec", 0},
        {"testfec,,cols:1", false, "testfec", 0},
        {"", false, "", 0},
        {"TESTFEC", false, "TESTFEC", 0},
        {"nosuch,cols:1", false, "nosuch", 0},
    };
    for (auto& c : cases)
    {
        SrtFilterConfig cfg;
        EXPECT_EQ(c.ok, ParseFilterConfig(c.text, cfg)) << c.text;
        // The type is compared for refused texts too: it is filled in even when a parameter is
        // malformed or the name is not registered. The parameter count is checked on success
        // alone.
        EXPECT_EQ(c.type, cfg.type) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(c.params, cfg.parameters.size()) << c.text;
            EXPECT_EQ(4u, cfg.extra_size);
        }
    }
    SrtFilterConfig cfg;
    ASSERT_TRUE(ParseFilterConfig("testfec,cols:10,cols:20,rows:", cfg));
    // A repeated key keeps its last value, and a key with nothing after the colon is stored as an
    // empty string rather than refused.
    EXPECT_EQ("20", cfg.parameters["cols"]);
    EXPECT_EQ("", cfg.parameters["rows"]);

    SrtFilterConfig t;
    // No type parameter at all is accepted, as are "adaptive" and a registered name.
    EXPECT_TRUE(PacketFilter::correctConfig(t));
    t.parameters["type"] = "adaptive";
    EXPECT_TRUE(PacketFilter::correctConfig(t));
    t.parameters["type"] = "testfec";
    EXPECT_TRUE(PacketFilter::correctConfig(t));
    t.parameters["type"] = "other";
    EXPECT_FALSE(PacketFilter::correctConfig(t));
}

TEST_F(FilterHost, KeptPacketCountsAsExtra)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(4, 1500, AF_INET));
    PacketFilter f;
    ASSERT_TRUE(f.configure(&conn, &q, "testfec"));
    EXPECT_EQ(SRT_ARQ_ONREQ, f.arqLevel());
    TestFilter::pass = false;
    std::vector<CUnit*> in;
    loss_seqs_t loss;
    CUnit* u = arriving(q, 10);
    f.receive(u, in, loss);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(1, conn.m_stats.rcvFilterExtra);
    EXPECT_EQ(1, conn.m_stats.rcvFilterExtraTotal);
    // A packet the filter keeps must leave its unit free again, or each one would take a unit out
    // of the queue.
    EXPECT_EQ(CUnit::FREE, u->m_iFlag.load());
}

TEST_F(FilterHost, ThreeRebuiltOneFreeUnit)
{
    CUnitQueue q;
    // Two units: the arriving packet occupies one, which leaves a single unit for three rebuilt
    // packets.
    ASSERT_EQ(0, q.init(2, 1500, AF_INET));
    PacketFilter f;
    ASSERT_TRUE(f.configure(&conn, &q, "testfec"));
    TestFilter::rebuild = 3;
    std::vector<CUnit*> in;
    loss_seqs_t loss;
    CUnit* u = arriving(q, 10);
    f.receive(u, in, loss);
    // The arriving unit was held during the call, so the rebuilt packet took
    // the other unit and did not overwrite it.
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(u, in[0]);
    EXPECT_EQ(10u, in[0]->m_Packet.m_nHeader[0]);
    EXPECT_EQ(11u, in[1]->m_Packet.m_nHeader[0]);
    EXPECT_EQ(100u, in[1]->m_Packet.getLength());
    EXPECT_EQ('r', in[1]->m_Packet.m_pcData[0]);
    // The counter covers what the filter supplied, not what found a unit: 3 are counted although
    // just one rebuilt packet was delivered.
    EXPECT_EQ(3, conn.m_stats.rcvFilterSupply);
    EXPECT_EQ(3, conn.m_stats.rcvFilterSupplyTotal);
    for (CUnit* x : in)
        EXPECT_EQ(CUnit::FREE, x->m_iFlag.load());

    // The provided list was emptied: the next call rebuilds nothing more.
    TestFilter::rebuild = 0;
    in.clear();
    f.receive(arriving(q, 20), in, loss);
    EXPECT_EQ(1u, in.size());
    EXPECT_EQ(3, conn.m_stats.rcvFilterSupply);
}

TEST_F(FilterHost, SortAcrossTheWrapAndOversizedRebuild)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(4, 1500, AF_INET));
    PacketFilter f;
    ASSERT_TRUE(f.configure(&conn, &q, "testfec"));
    TestFilter::rebuild = 1;
    // Sequence 0 minus 1 wraps to 0x7FFFFFFF. The rebuilt packet must come first, where a plain
    // numeric comparison would put it last.
    TestFilter::rebuildOffset = -1;
    std::vector<CUnit*> in;
    loss_seqs_t loss;
    f.receive(arriving(q, 0), in, loss);
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(0x7FFFFFFFu, in[0]->m_Packet.m_nHeader[0]);
    EXPECT_EQ(0u, in[1]->m_Packet.m_nHeader[0]);

    // A rebuilt packet longer than a unit is dropped, not copied past it.
    CUnitQueue small;
    // The rebuilt packet still has 100 bytes, more than a 64-byte unit can take, so just the
    // arriving one is handed on.
    ASSERT_EQ(0, small.init(4, 64, AF_INET));
    PacketFilter g;
    ASSERT_TRUE(g.configure(&conn, &small, "testfec"));
    in.clear();
    g.receive(arriving(small, 5), in, loss);
    EXPECT_EQ(1u, in.size());
}

TEST_F(FilterHost, LossRanges)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(4, 1500, AF_INET));
    PacketFilter f;
    ASSERT_TRUE(f.configure(&conn, &q, "testfec"));
    // Both ends are inclusive: 100 to 104 is 5 packets, and 0x7FFFFFFE to 1 crosses the wrap and
    // is 4 (0x7FFFFFFE, 0x7FFFFFFF, 0, 1). The reversed range adds nothing to the count.
    TestFilter::losses = {{100, 104}, {0x7FFFFFFE, 1}, {50, 40}};
    std::vector<CUnit*> in;
    loss_seqs_t loss;
    f.receive(arriving(q, 10), in, loss);
    EXPECT_EQ(5 + 4, conn.m_stats.rcvFilterLoss);
    // The reversed range is logged and not handed on.
    ASSERT_EQ(2u, loss.size());
    EXPECT_EQ(100, loss[0].first);
    EXPECT_EQ(0x7FFFFFFE, loss[1].first);
}

TEST_F(FilterHost, FailingFilterRejectsTheConnection)
{
    {
        // A filter whose constructor refuses the configuration.
        TestFilter::throwOnCreate = true;
        FakeRegistry reg;
        Listening L(reg, [](CUDT& u) { u.setOpt(SRTO_PACKETFILTER, "testfec", 7); });
        CPacket req;
        Listening::request(req, 1000, 4242);
        // The constructor's exception must end as a rejection, both in the return value and in the
        // reply sent to the peer, with no connection accepted.
        EXPECT_EQ(URQ_ERROR_REJECT,
                  L.listener.processConnectRequestByQuickHandShake(reinterpret_cast<sockaddr*>(&L.peer.addr), req));
        EXPECT_FALSE(L.accepted);
        Datagram d;
        ASSERT_TRUE(L.peer.recv(d, 2000));
        EXPECT_EQ(uint32_t(URQ_ERROR_REJECT), d.words[5]);
    }
    // The same option is now accepted, which ties the rejection above to the constructor and not
    // to the configuration text.
    TestFilter::throwOnCreate = false;
    FakeRegistry reg;
    Listening L(reg, [](CUDT& u) { u.setOpt(SRTO_PACKETFILTER, "testfec", 7); });
    ASSERT_EQ(URQ_CONCLUSION, L.answer());
    ASSERT_TRUE(L.accepted);
    EXPECT_EQ(SRT_ARQ_ONREQ, L.accepted->arqLevel());
    EXPECT_TRUE(L.accepted->filterActive());
}

}  // namespace
