// Unit pool growth and the receive worker's socket lists, with fake
// connection objects (only their addresses are used).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/packet.h"
#include "srtcore/queue.h"

namespace
{

// Stand-ins for connections: distinct addresses are all the lists need.
struct FakeConn
{
    int tag;
};

CRcvQueueConnection* asConn(FakeConn& f) { return reinterpret_cast<CRcvQueueConnection*>(&f); }

// ------------------------------------------------------------- unit queue

std::vector<CUnit*> allUnits(CUnitQueue& q)
{
    std::vector<CUnit*> v;
    CUnitQueue::CQEntry* b = q.m_pQEntry;
    do
    {
        for (int i = 0; i < b->m_iSize; ++i)
            v.push_back(&b->m_pUnit[i]);
        b = b->m_pNext;
    } while (b != q.m_pQEntry);
    return v;
}

// Marks the first `n` units as held by a buffer, keeping the count exact.
void hold(CUnitQueue& q, int n)
{
    std::vector<CUnit*> units = allUnits(q);
    for (int i = 0; i < n; ++i)
    {
        units[size_t(i)]->m_iFlag = CUnit::GOOD;
        q.incCount();
    }
}

bool inBlock(const CUnitQueue::CQEntry* b, const CUnit* u)
{
    return u >= b->m_pUnit && u < b->m_pUnit + b->m_iSize;
}

TEST(UnitQueue, InitLaysPayloadsIntoOneBuffer)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(32, 1500, AF_INET));
    EXPECT_EQ(32, q.size());
    EXPECT_EQ(0, q.count());
    EXPECT_EQ(1500, q.getMSS());
    EXPECT_EQ(AF_INET, q.getIPversion());
    std::vector<CUnit*> units = allUnits(q);
    ASSERT_EQ(32u, units.size());
    for (size_t i = 0; i < units.size(); ++i)
    {
        EXPECT_EQ(CUnit::FREE, units[i]->m_iFlag);
        EXPECT_EQ(q.m_pQEntry->m_pBuffer + i * 1500, units[i]->m_Packet.m_pcData);
        EXPECT_EQ(1500u, units[i]->m_Packet.getLength());
    }
    EXPECT_EQ(q.m_pQEntry, q.m_pQEntry->m_pNext); // one block, circular
}

TEST(UnitQueue, InitRefusesUnusableSizes)
{
    for (std::pair<int, int> c : {std::make_pair(0, 1500), std::make_pair(-1, 1500), std::make_pair(32, 0)})
    {
        CUnitQueue q;
        EXPECT_EQ(-1, q.init(c.first, c.second, AF_INET));
        EXPECT_EQ(nullptr, q.getNextAvailUnit());
        EXPECT_EQ(-1, q.increase());
    }
}

TEST(UnitQueue, GrowthThresholds)
{
    // Units held out of a first block of 32 -> pool size after one request.
    struct Case
    {
        int held;
        int sizeAfter;
        bool fromNewBlock;
    };
    const Case cases[] = {
        {0, 32, false},
        {28, 32, false}, // 28/32 < 0.9
        {29, 64, false}, // 29/32 >= 0.9: grows, a free unit of block 1 remains
        {31, 64, false},
        {32, 64, true},  // all held: grows first, then serves from the new block
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("held " + std::to_string(c.held));
        CUnitQueue q;
        ASSERT_EQ(0, q.init(32, 188, AF_INET));
        hold(q, c.held);
        CUnit* u = q.getNextAvailUnit();
        ASSERT_NE(nullptr, u);
        EXPECT_EQ(CUnit::FREE, u->m_iFlag);
        EXPECT_EQ(c.sizeAfter, q.size());
        EXPECT_EQ(c.fromNewBlock, !inBlock(q.m_pQEntry, u));
        if (c.sizeAfter > 32)
        {
            // The new block mirrors the first and closes the circle.
            CUnitQueue::CQEntry* second = q.m_pQEntry->m_pNext;
            EXPECT_EQ(32, second->m_iSize);
            EXPECT_EQ(q.m_pQEntry, second->m_pNext);
            EXPECT_EQ(second, q.m_pLastQueue);
            EXPECT_EQ(188u, second->m_pUnit[5].m_Packet.getLength());
            EXPECT_EQ(second->m_pBuffer + 5 * 188, second->m_pUnit[5].m_Packet.m_pcData);
        }
    }
}

TEST(UnitQueue, IncreaseRecountsFromFlags)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(10, 100, AF_INET));
    std::vector<CUnit*> units = allUnits(q);
    // Flags say 8 held, the hint says 10: no growth, hint corrected.
    for (int i = 0; i < 8; ++i)
        units[size_t(i)]->m_iFlag = CUnit::GOOD;
    for (int i = 0; i < 10; ++i)
        q.incCount();
    EXPECT_EQ(-1, q.increase());
    EXPECT_EQ(8, q.count());
    EXPECT_EQ(10, q.size());
    // Exactly 90%: grows.
    units[8]->m_iFlag = CUnit::PASSACK;
    EXPECT_EQ(0, q.increase());
    EXPECT_EQ(20, q.size());
    EXPECT_EQ(9, q.count());
    EXPECT_EQ(-1, q.shrink());
}

TEST(UnitQueue, StaleCountGivesNoneOnceThenGrows)
{
    // Every flag is set but the hint says the pool is empty: the search
    // comes back empty, the pool grows, and the next request succeeds.
    CUnitQueue q;
    ASSERT_EQ(0, q.init(32, 64, AF_INET));
    for (CUnit* u : allUnits(q))
        u->m_iFlag = CUnit::GOOD;
    EXPECT_EQ(nullptr, q.getNextAvailUnit());
    EXPECT_EQ(64, q.size());
    CUnit* u = q.getNextAvailUnit();
    ASSERT_NE(nullptr, u);
    EXPECT_FALSE(inBlock(q.m_pQEntry, u));
}

TEST(UnitQueue, HeldFlagsAreNeverHandedOut)
{
    CUnitQueue q;
    ASSERT_EQ(0, q.init(8, 64, AF_INET));
    std::vector<CUnit*> units = allUnits(q);
    // Only unit 5 is free; the others are held in each of the held states.
    const int held[] = {CUnit::GOOD, CUnit::PASSACK, CUnit::DROPPED};
    for (size_t i = 0; i < units.size(); ++i)
        if (i != 5)
            units[i]->m_iFlag = held[i % 3];
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(units[5], q.getNextAvailUnit());

    // Unit 5 taken by a buffer; unit 2 (PASSACK) given back.
    units[5]->m_iFlag = CUnit::GOOD;
    units[2]->m_iFlag = CUnit::FREE;
    EXPECT_EQ(units[2], q.getNextAvailUnit());
}

TEST(UnitQueue, FreeUnitBeforeTheCurrentOneIsFound)
{
    // The worker has taken units 0..31 in turn and the buffers gave back
    // the early ones: the search must wrap round to them without growing.
    CUnitQueue q;
    ASSERT_EQ(0, q.init(32, 64, AF_INET));
    std::vector<CUnit*> units = allUnits(q);
    for (int i = 0; i < 32; ++i)
    {
        CUnit* u = q.getNextAvailUnit();
        ASSERT_EQ(units[size_t(i)], u) << i;
        u->m_iFlag = CUnit::GOOD;
        q.incCount();
        if (i == 20)
        {
            // Buffers release units 0..9.
            for (int j = 0; j < 10; ++j)
            {
                units[size_t(j)]->m_iFlag = CUnit::FREE;
                q.decCount();
            }
        }
    }
    EXPECT_EQ(units[0], q.getNextAvailUnit());
    EXPECT_EQ(32, q.size());
}

TEST(UnitQueue, ServesEveryUnitAcrossBlocks)
{
    // Hold units one after another: the pool keeps serving, growing by
    // whole blocks, and never hands out the same unit twice.
    CUnitQueue q;
    ASSERT_EQ(0, q.init(16, 32, AF_INET6));
    std::set<CUnit*> seen;
    for (int i = 0; i < 100; ++i)
    {
        CUnit* u = q.getNextAvailUnit();
        ASSERT_NE(nullptr, u) << i;
        ASSERT_TRUE(seen.insert(u).second) << i;
        u->m_iFlag = CUnit::GOOD;
        q.incCount();
    }
    EXPECT_EQ(0, q.size() % 16);
    EXPECT_GE(q.size(), 100);
    EXPECT_LE(q.size(), 128);
}

// ------------------------------------------------------------------ CHash

TEST(Hash, OperationsPerBucket)
{
    FakeConn a{1}, b{2}, c{3}, d{4};
    CHash h;
    h.init(1024);

    // Steps and what lookups must give afterwards.
    struct Step
    {
        const char* op;
        int32_t id;
        CRcvQueueConnection* conn;
    };
    const Step steps[] = {
        {"insert", 5, asConn(a)},
        {"insert", 5 + 1024, asConn(b)}, // same bucket
        {"insert", 7, asConn(c)},
        {"insert", 5, asConn(d)},        // inserted twice: the later wins
        {"remove", 5, nullptr},          // takes the later one away
        {"remove", 99, nullptr},         // not present: nothing changes
        {"remove", 5 + 1024, nullptr},
    };
    const std::map<int32_t, CRcvQueueConnection*> expect[] = {
        {{5, asConn(a)}, {1029, nullptr}, {7, nullptr}},
        {{5, asConn(a)}, {1029, asConn(b)}, {7, nullptr}},
        {{5, asConn(a)}, {1029, asConn(b)}, {7, asConn(c)}},
        {{5, asConn(d)}, {1029, asConn(b)}, {7, asConn(c)}},
        {{5, asConn(a)}, {1029, asConn(b)}, {7, asConn(c)}},
        {{5, asConn(a)}, {1029, asConn(b)}, {7, asConn(c)}, {99, nullptr}},
        {{5, asConn(a)}, {1029, nullptr}, {7, asConn(c)}},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
    {
        SCOPED_TRACE(std::string(steps[i].op) + " " + std::to_string(steps[i].id));
        if (std::string(steps[i].op) == "insert")
            h.insert(steps[i].id, steps[i].conn);
        else
            h.remove(steps[i].id);
        for (const auto& e : expect[i])
            EXPECT_EQ(e.second, h.lookup(e.first)) << "id " << e.first;
    }
}

TEST(Hash, IdsWithBitThirtyOneAndTinyTables)
{
    FakeConn a{1};
    for (int size : {1, 3, 0})
    {
        SCOPED_TRACE(size);
        CHash h;
        h.init(size);
        EXPECT_EQ(nullptr, h.lookup(int32_t(0x80000001u)));
        h.insert(int32_t(0x80000001u), asConn(a));
        h.insert(-1, asConn(a));
        EXPECT_EQ(asConn(a), h.lookup(int32_t(0x80000001u)));
        EXPECT_EQ(asConn(a), h.lookup(-1));
        EXPECT_EQ(nullptr, h.lookup(1));
        h.remove(-1);
        EXPECT_EQ(nullptr, h.lookup(-1));
    }
}

// -------------------------------------------------------------- CRcvUList

std::vector<CRNode*> forward(const CRcvUList& l)
{
    std::vector<CRNode*> v;
    for (CRNode* n = l.m_pUList; n && v.size() < 100; n = n->m_pNext)
        v.push_back(n);
    return v;
}

std::vector<CRNode*> backward(const CRcvUList& l)
{
    std::vector<CRNode*> v;
    for (CRNode* n = l.m_pLast; n && v.size() < 100; n = n->m_pPrev)
        v.insert(v.begin(), n);
    return v;
}

class RcvUListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 4; ++i)
        {
            n[i].m_pUDT = asConn(conn[i]);
            n[i].m_bOnList = true;
        }
    }

    // The list reads the same both ways and holds exactly `want`.
    void expectOrder(const std::vector<CRNode*>& want)
    {
        EXPECT_EQ(want, forward(l));
        EXPECT_EQ(want, backward(l));
        if (!want.empty())
        {
            EXPECT_EQ(nullptr, l.m_pUList->m_pPrev);
            EXPECT_EQ(nullptr, l.m_pLast->m_pNext);
        }
        else
        {
            EXPECT_EQ(nullptr, l.m_pUList);
            EXPECT_EQ(nullptr, l.m_pLast);
        }
    }

    FakeConn conn[4] = {{0}, {1}, {2}, {3}};
    CRNode n[4];
    CRcvUList l;
};

TEST_F(RcvUListTest, InsertAppendsWithTime)
{
    expectOrder({});
    const uint64_t before = CTimer::getTime();
    for (int i = 0; i < 3; ++i)
        l.insert(&n[i]);
    expectOrder({&n[0], &n[1], &n[2]});
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(n[i].m_llTimeStamp_tk, before);
    EXPECT_LE(n[0].m_llTimeStamp_tk, n[2].m_llTimeStamp_tk);
}

TEST_F(RcvUListTest, UpdateMovesToTail)
{
    for (int i = 0; i < 4; ++i)
        l.insert(&n[i]);
    l.update(&n[0]); // head
    expectOrder({&n[1], &n[2], &n[3], &n[0]});
    l.update(&n[2]); // middle
    expectOrder({&n[1], &n[3], &n[0], &n[2]});
    const uint64_t t = n[2].m_llTimeStamp_tk;
    l.update(&n[2]); // tail: only the time changes
    expectOrder({&n[1], &n[3], &n[0], &n[2]});
    EXPECT_GE(n[2].m_llTimeStamp_tk, t);

    // A node that is not flagged as on the list is left alone.
    n[1].m_bOnList = false;
    const uint64_t t1 = n[1].m_llTimeStamp_tk;
    l.update(&n[1]);
    expectOrder({&n[1], &n[3], &n[0], &n[2]});
    EXPECT_EQ(t1, n[1].m_llTimeStamp_tk);
}

TEST_F(RcvUListTest, RemoveKeepsEndsRight)
{
    struct Case
    {
        const char* name;
        std::vector<int> removals;
        std::vector<int> left;
    };
    const Case cases[] = {
        {"head", {0}, {1, 2, 3}},
        {"tail", {3}, {0, 1, 2}},
        {"middle", {1}, {0, 2, 3}},
        {"all from the head", {0, 1, 2, 3}, {}},
        {"all from the tail", {3, 2, 1, 0}, {}},
        {"twice", {2, 2}, {0, 1, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRcvUList list;
        CRNode nodes[4];
        for (int i = 0; i < 4; ++i)
        {
            nodes[i].m_bOnList = true;
            list.insert(&nodes[i]);
        }
        for (int r : c.removals)
        {
            list.remove(&nodes[r]);
            EXPECT_EQ(nullptr, nodes[r].m_pPrev);
            EXPECT_EQ(nullptr, nodes[r].m_pNext);
            EXPECT_TRUE(nodes[r].m_bOnList); // the flag is the caller's business
        }
        std::vector<CRNode*> want;
        for (int i : c.left)
            want.push_back(&nodes[i]);
        EXPECT_EQ(want, forward(list));
        EXPECT_EQ(want, backward(list));
    }
}

TEST_F(RcvUListTest, RemoveUnlinksEvenWithoutFlag)
{
    // A linked node whose flag was cleared elsewhere must still leave the
    // list: left behind it would stop every timer pass and dangle.
    for (int i = 0; i < 3; ++i)
        l.insert(&n[i]);
    n[1].m_bOnList = false;
    l.remove(&n[1]);
    expectOrder({&n[0], &n[2]});
}

TEST_F(RcvUListTest, DoubleInsertDoesNotCorruptTheList)
{
    l.insert(&n[0]);
    l.insert(&n[1]);
    l.insert(&n[0]);
    expectOrder({&n[1], &n[0]});
    l.insert(&n[0]);
    expectOrder({&n[1], &n[0]});
}

TEST_F(RcvUListTest, UpdateOfFlaggedButUnlinkedNodeLinksIt)
{
    l.insert(&n[0]);
    l.insert(&n[1]);
    // n[2] is flagged (handed over as a new entry) but not inserted yet.
    l.update(&n[2]);
    expectOrder({&n[0], &n[1], &n[2]});
}

// ------------------------------------------------------- CRendezvousQueue

sockaddr_in v4(const char* ip, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

sockaddr_in6 v6loop(uint16_t port)
{
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }
const sockaddr* sa(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Records what the queue asks of and tells about connectors.
class FakeHooks : public CRendezvousQueue::ConnectorHooks
{
public:
    uint64_t lastRequestTime(CRcvQueueConnection* u) override
    {
        std::map<CRcvQueueConnection*, uint64_t>::const_iterator i = lastReq.find(u);
        return i == lastReq.end() ? 0 : i->second;
    }
    void onExpired(CRcvQueueConnection* u, int32_t id) override { expired.push_back(std::make_pair(u, id)); }

    std::map<CRcvQueueConnection*, uint64_t> lastReq;
    std::vector<std::pair<CRcvQueueConnection*, int32_t>> expired;
};

TEST(RendezvousQueue, RetrieveTable)
{
    FakeConn a{1}, b{2}, c{3};
    CRendezvousQueue q;
    const sockaddr_in peerA = v4("127.0.0.1", 5000);
    const sockaddr_in peerC = v4("127.0.0.2", 5000);
    const sockaddr_in6 peerB = v6loop(5000);
    const uint64_t later = CTimer::getTime() + 60000000;
    q.insert(10, asConn(a), AF_INET, sa(peerA), later);
    q.insert(11, asConn(b), AF_INET6, sa(peerB), later);
    q.insert(12, asConn(c), AF_INET, sa(peerC), later);
    q.insert(13, asConn(c), AF_INET, sa(peerA), later); // same address as 10
    EXPECT_EQ(4u, q.size());

    struct Case
    {
        const char* name;
        sockaddr_in6 addr;
        int32_t id;
        CRcvQueueConnection* want;
        int32_t wantId;
    };
    auto as6 = [](const sockaddr_in& in) {
        sockaddr_in6 s;
        memset(&s, 0, sizeof s);
        memcpy(&s, &in, sizeof in);
        return s;
    };
    const Case cases[] = {
        {"any id: first at that address", as6(peerA), 0, asConn(a), 10},
        {"second id at the same address", as6(peerA), 13, asConn(c), 13},
        {"matching id, other port", as6(v4("127.0.0.1", 5001)), 10, nullptr, 10},
        {"any id, other port", as6(v4("127.0.0.1", 5001)), 0, nullptr, 0},
        {"matching id, other address", as6(v4("127.0.0.2", 5000)), 10, nullptr, 10},
        {"other address, any id", as6(peerC), 0, asConn(c), 12},
        {"IPv6 entry", peerB, 0, asConn(b), 11},
        {"IPv6 entry, other port", v6loop(5001), 11, nullptr, 11},
        {"unknown id", as6(peerA), 99, nullptr, 99},
    };
    for (const Case& cs : cases)
    {
        SCOPED_TRACE(cs.name);
        int32_t id = cs.id;
        EXPECT_EQ(cs.want, q.retrieve(sa(cs.addr), id));
        EXPECT_EQ(cs.wantId, id);
    }

    // The peer address was copied at insert time.
    int32_t id = 0;
    sockaddr_in copy = peerA;
    EXPECT_EQ(asConn(a), q.retrieve(sa(copy), id));

    q.remove(99); // not queued
    EXPECT_EQ(4u, q.size());
    q.remove(10);
    EXPECT_EQ(3u, q.size());
    id = 0;
    EXPECT_EQ(asConn(c), q.retrieve(sa(peerA), id));
    EXPECT_EQ(13, id);
    {
        CGuard g(q.lock());
        q.remove(13, false);
    }
    EXPECT_EQ(2u, q.size());
}

TEST(RendezvousQueue, ExpiryOnlyWhenLookedAt)
{
    // For each entry: expired or not, its last request old or recent, and
    // whether this pass's packet is addressed to it.
    struct Case
    {
        const char* name;
        bool expired;
        bool oldRequest;
        bool packetForIt;
        EReadStatus rst;
        bool removed;
    };
    const Case cases[] = {
        {"expired, old request", true, true, false, RST_AGAIN, true},
        {"expired, recent request, no packet", true, false, false, RST_OK, false},
        {"expired, recent request, packet for it", true, false, true, RST_OK, true},
        {"expired, recent request, packet ignored on again", true, false, true, RST_AGAIN, false},
        {"expired, recent request, packet for another", true, false, false, RST_OK, false},
        {"not expired, old request", false, true, false, RST_AGAIN, false},
        {"not expired, packet for it", false, false, true, RST_OK, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeConn conn{7}, other{8};
        FakeHooks hooks;
        CRendezvousQueue q;
        q.setHooks(&hooks);
        const uint64_t now = CTimer::getTime();
        const sockaddr_in peer = v4("127.0.0.1", 6000);
        q.insert(42, asConn(conn), AF_INET, sa(peer), c.expired ? now - 1 : now + 60000000);
        // A second, healthy entry that must stay.
        q.insert(43, asConn(other), AF_INET, sa(peer), now + 60000000);
        hooks.lastReq[asConn(conn)] = c.oldRequest ? now - 300000 : now + 60000000;
        hooks.lastReq[asConn(other)] = now + 60000000;

        CPacket pkt;
        pkt.m_nHeader[3] = c.packetForIt ? 42u : 43u;
        q.updateConnStatus(c.rst, CONN_CONTINUE, pkt);

        int32_t id = 42;
        EXPECT_EQ(c.removed ? nullptr : asConn(conn), q.retrieve(sa(peer), id));
        id = 43;
        EXPECT_EQ(asConn(other), q.retrieve(sa(peer), id));
        if (c.removed)
        {
            ASSERT_EQ(1u, hooks.expired.size());
            EXPECT_EQ(asConn(conn), hooks.expired[0].first);
            EXPECT_EQ(42, hooks.expired[0].second);
        }
        else
        {
            EXPECT_TRUE(hooks.expired.empty());
        }
    }
}

TEST(RendezvousQueue, ExpiredEntriesLeaveInOrder)
{
    FakeConn c[3] = {{0}, {1}, {2}};
    FakeHooks hooks;
    CRendezvousQueue q;
    q.setHooks(&hooks);
    const uint64_t now = CTimer::getTime();
    const sockaddr_in peer = v4("127.0.0.1", 6001);
    for (int i = 0; i < 3; ++i)
        q.insert(100 + i, asConn(c[i]), AF_INET, sa(peer), i == 1 ? now + 60000000 : now - 1);
    CPacket pkt;
    q.updateConnStatus(RST_AGAIN, CONN_AGAIN, pkt); // no hook data: requests count as old
    ASSERT_EQ(2u, hooks.expired.size());
    EXPECT_EQ(100, hooks.expired[0].second);
    EXPECT_EQ(102, hooks.expired[1].second);
    EXPECT_EQ(1u, q.size());
}

// A hook that removes connectors from inside the expiry pass, as a
// connection closing itself would.
class RemovingHooks : public CRendezvousQueue::ConnectorHooks
{
public:
    explicit RemovingHooks(CRendezvousQueue& q) : m_q(q) {}
    uint64_t lastRequestTime(CRcvQueueConnection*) override { return 0; }
    void onExpired(CRcvQueueConnection*, int32_t id) override
    {
        ++calls;
        m_q.remove(id, false);      // already gone
        m_q.remove(id + 1, false);  // a neighbour
    }
    int calls = 0;

private:
    CRendezvousQueue& m_q;
};

TEST(RendezvousQueue, HookMayRemoveEntriesDuringExpiry)
{
    FakeConn c[4] = {{0}, {1}, {2}, {3}};
    CRendezvousQueue q;
    RemovingHooks hooks(q);
    q.setHooks(&hooks);
    const uint64_t now = CTimer::getTime();
    const sockaddr_in peer = v4("127.0.0.1", 6002);
    q.insert(1, asConn(c[0]), AF_INET, sa(peer), now - 1);
    q.insert(2, asConn(c[1]), AF_INET, sa(peer), now + 60000000);
    q.insert(3, asConn(c[2]), AF_INET, sa(peer), now - 1);
    q.insert(5, asConn(c[3]), AF_INET, sa(peer), now + 60000000);
    CPacket pkt;
    q.updateConnStatus(RST_AGAIN, CONN_AGAIN, pkt);
    EXPECT_EQ(2, hooks.calls);
    EXPECT_EQ(1u, q.size()); // 1 and 3 expired, 2 removed by the hook
    int32_t id = 0;
    EXPECT_EQ(asConn(c[3]), q.retrieve(sa(peer), id));
    EXPECT_EQ(5, id);
}

TEST(RendezvousQueue, ApplicationThreadsAndWorkerShareTheQueue)
{
    // Application threads insert and remove connectors while the worker
    // retrieves and expires them.
    CRendezvousQueue q;
    FakeConn conns[64];
    std::atomic<bool> stop{false};
    const sockaddr_in peer = v4("127.0.0.1", 7000);

    std::thread worker([&] {
        CPacket pkt;
        while (!stop)
        {
            int32_t id = 0;
            q.retrieve(sa(peer), id);
            pkt.m_nHeader[3] = uint32_t(id);
            q.updateConnStatus(RST_OK, CONN_CONTINUE, pkt);
        }
    });
    std::vector<std::thread> apps;
    for (int t = 0; t < 2; ++t)
        apps.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
            {
                for (int i = 0; i < 32; ++i)
                {
                    const int k = t * 32 + i;
                    // Every other one is already past its deadline.
                    const uint64_t ttl = CTimer::getTime() + (k % 2 ? 60000000 : 0);
                    q.insert(k + 1, asConn(conns[k]), AF_INET, sa(peer), ttl);
                }
                for (int i = 0; i < 32; ++i)
                    q.remove(t * 32 + i + 1);
            }
        });
    for (std::thread& a : apps)
        a.join();
    stop = true;
    worker.join();
    EXPECT_EQ(0u, q.size());
}

} // namespace
