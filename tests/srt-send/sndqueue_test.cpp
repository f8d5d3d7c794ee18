// Send list (heap of connections by next sending time) against a reference
// model, and the send queue's synchronous send over the channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "srtcore/channel.h"
#include "srtcore/common.h"
#include "srtcore/packet.h"
#include "srtcore/sndqueue.h"

namespace {

// A connection as the send list sees it.
class FakeConn : public CSndListConnection
{
public:
    // Starts out unlisted: a heap place of -1 means the node is in no list. The node points back
    // to its connection, so the list can get from a heap entry to the object it has to call.
    FakeConn()
    {
        node.m_pUDT = this;
        node.m_llTimeStamp_tk = 1;
        node.m_iHeapLoc = -1;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
    }

    CSNode* sndListNode() override { return &node; }
    bool sndListReady() override
    {
        // Records which connection the list turned to. With equal times several could rightly be
        // chosen, and this is how a test learns which one `pop` took.
        if (lastAsked)
            *lastAsked = this;
        return ready;
    }
    int packData(CPacket& packet, uint64_t& next) override
    {
        // Counted before anything else, so a test can tell a connection that had nothing to send
        // from one that wasn't asked to pack. `next` is filled in even for a failing result, which
        // lets tests check that the list ignores it then.
        ++packCalls;
        next = nextTime;
        return packResult;
    }
    void copyPeerAddr(sockaddr_in6& out) override
    {
        // The caller offers room for an IPv6 address. The smaller IPv4 address goes at its start
        // and the rest is zeroed.
        memset(&out, 0, sizeof out);
        memcpy(&out, &addr, sizeof addr);
    }
    // Compares as many bytes as an IPv4 address has. A zeroed address does not match, because the
    // family was set to `AF_INET`, so this fails if the list didn't ask for the address.
    bool sameAddr(const sockaddr_in6& a) const { return memcmp(&a, &addr, sizeof addr) == 0; }

    CSNode node;
    sockaddr_in addr;
    bool ready = true;
    int packResult = 100;
    // Time for the next packet; 0 tells the list not to enter the connection again.
    uint64_t nextTime = 0;
    int packCalls = 0;
    FakeConn** lastAsked = nullptr;
};

// 2^62 also leaves room to add small offsets without overflow.
const uint64_t kFar = uint64_t(1) << 62; // never due

TEST(SndUList, EmptyList)
{
    CSndUList list;
    // 0 stands for "nothing listed", which is why times of listed connections start at 1.
    EXPECT_EQ(0u, list.getNextProcTime());
    EXPECT_EQ(0, list.size());
    sockaddr_in6 addr{};
    CPacket pkt;
    EXPECT_EQ(-1, list.pop(addr, pkt));
    FakeConn c;
    list.remove(&c); // not listed: nothing happens
    EXPECT_EQ(-1, c.node.m_iHeapLoc);
}

// Checks `update` for connections outside the heap, inside it and at its root, in both modes.
// Three other connections at 100, 200 and 300 give the heap something to reorder.
TEST(SndUList, UpdateTable)
{
    struct Case
    {
        const char* name;
        bool targetListed;   // the connection is in the heap before update
        bool targetIsRoot;   // ... at the root (time 50), else at time 500
        CSndUList::EReschedule mode;
        uint64_t expectTime; // its time afterwards
        bool expectRoot;
    };
    const Case cases[] = {
        {"NewIsDueAtOnce", false, false, CSndUList::DONT_RESCHEDULE, 1, true},
        {"NewWithReschedule", false, false, CSndUList::DO_RESCHEDULE, 1, true},
        {"ListedUnchanged", true, false, CSndUList::DONT_RESCHEDULE, 500, false},
        {"ListedRootUnchanged", true, true, CSndUList::DONT_RESCHEDULE, 50, true},
        {"ListedRescheduledToFront", true, false, CSndUList::DO_RESCHEDULE, 1, true},
        {"RootRescheduled", true, true, CSndUList::DO_RESCHEDULE, 1, true},
    };
    // Each case builds its own list, so heap places from one case cannot influence the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSndUList list;
        FakeConn others[3];
        list.insert(100, &others[0]);
        list.insert(200, &others[1]);
        list.insert(300, &others[2]);
        FakeConn target;
        if (c.targetListed)
            list.insert(c.targetIsRoot ? 50 : 500, &target);
        const int before = list.size();
        const int locBefore = target.node.m_iHeapLoc;

        list.update(&target, c.mode);

        // Updating an unlisted connection adds one entry. Updating a listed one moves it at most
        // and must not enter it twice.
        EXPECT_EQ(c.targetListed ? before : before + 1, list.size());
        // An entry that is new or rescheduled gets time 1, earlier than all others here, and so
        // ends up at the root.
        EXPECT_EQ(c.expectTime, target.node.m_llTimeStamp_tk);
        EXPECT_EQ(c.expectRoot, target.node.m_iHeapLoc == 0);
        if (c.targetListed && c.mode == CSndUList::DONT_RESCHEDULE)
        {
            // Without rescheduling a listed connection keeps its time and also its exact place in
            // the heap.
            EXPECT_EQ(locBefore, target.node.m_iHeapLoc);
        }
        // If the target isn't the root, the earliest time is that of the first other connection:
        // min(100, 500) = 100.
        EXPECT_EQ(c.expectRoot ? c.expectTime : std::min<uint64_t>(100, c.expectTime), list.getNextProcTime());
    }
}

// Follows a single connection through `pop`: whether it is due, whether it is ready, what packing
// returns and whether it is entered again.
TEST(SndUList, PopTable)
{
    struct Case
    {
        const char* name;
        uint64_t time;
        bool ready;
        int packResult;
        uint64_t next;
        // 1 when a packet was produced, -1 for each kind of "nothing to send now".
        int expect;
        bool listedAfter;
        int packCalls;
    };
    // A connection that is not due stays listed and isn't asked to pack. One that is due leaves
    // the heap first and comes back just when packing succeeded with a next time other than 0. The
    // 5 in the last three cases must therefore have no effect.
    const Case cases[] = {
        {"DueAndSent", 1, true, 100, 0, 1, false, 1},
        {"SentAndRescheduled", 1, true, 100, 12345, 1, true, 1},
        {"NotYetDue", kFar, true, 100, 0, -1, true, 0},
        {"NotConnectedIsDropped", 1, false, 100, 5, -1, false, 0},
        {"NothingToSend", 1, true, 0, 5, -1, false, 1},
        {"PackingFailed", 1, true, -1, 5, -1, false, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSndUList list;
        FakeConn conn;
        conn.ready = c.ready;
        conn.packResult = c.packResult;
        conn.nextTime = c.next;
        list.insert(c.time, &conn);

        sockaddr_in6 addr{};
        CPacket pkt;
        EXPECT_EQ(c.expect, list.pop(addr, pkt));
        EXPECT_EQ(c.packCalls, conn.packCalls);
        // The heap place doubles as the sign of being listed: 0 or more inside, -1 outside.
        EXPECT_EQ(c.listedAfter, conn.node.m_iHeapLoc >= 0);
        if (c.expect == 1)
        {
            EXPECT_TRUE(conn.sameAddr(addr));
            if (c.listedAfter)
            {
                // The time handed out by packing is taken over as it is.
                EXPECT_EQ(c.next, conn.node.m_llTimeStamp_tk);
            }
        }
    }
}

// Random operations on a heap of 48 connections, checked after every step
// against a map of (connection, time): the set of listed connections, their
// times and heap places, the earliest time, and that pop always takes a
// connection with the earliest time.
TEST(SndUList, HeapAgainstReferenceModel)
{
    // Fixed seeds make a failing sequence repeatable; the trace names the seed.
    for (unsigned seed : {1u, 2u, 3u, 20240917u})
    {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const int N = 48;
        std::vector<std::unique_ptr<FakeConn>> conns;
        FakeConn* asked = nullptr;
        for (int i = 0; i < N; ++i)
        {
            // Allocated one by one because the list keeps pointers to the connections and their
            // nodes. Growing the vector moves the owning pointers but not the objects.
            conns.emplace_back(new FakeConn);
            conns.back()->lastAsked = &asked;
        }

        CSndUList list;
        std::map<FakeConn*, uint64_t> model;
        // Read once for the whole run. Due times are at most 64 and the others lie near 2^62, so
        // the clock moving on during the test does not change which entries are due.
        const uint64_t now = CTimer::getTime();

        auto randomTime = [&]() -> uint64_t {
            // Small times are due; a few lie far ahead; ties are frequent.
            const int k = int(rng() % 10);
            if (k == 0)
                return kFar + rng() % 4;
            // From 1 to 64, leaving out 0 because it would read as an empty list. With 48
            // connections sharing so few values, equal times come up often.
            return 1 + rng() % 64;
        };

        // Compares every connection with the model. An ASSERT inside a lambda leaves just the
        // lambda, so the caller has to test for a fatal failure itself.
        auto check = [&](int step) {
            SCOPED_TRACE(step);
            ASSERT_EQ(int(model.size()), list.size());
            std::set<int> locs;
            for (auto& c : conns)
            {
                auto it = model.find(c.get());
                if (it == model.end())
                {
                    ASSERT_EQ(-1, c->node.m_iHeapLoc);
                    continue;
                }
                ASSERT_GE(c->node.m_iHeapLoc, 0);
                ASSERT_LT(c->node.m_iHeapLoc, int(model.size()));
                // Places are distinct and lie between 0 and size - 1. Together with the equal
                // sizes this means the heap has no gap and no two nodes claim the same slot.
                ASSERT_TRUE(locs.insert(c->node.m_iHeapLoc).second);
                ASSERT_EQ(it->second, c->node.m_llTimeStamp_tk);
            }
            // 0 means no entry yet, and for an empty model it matches what the list returns when
            // it is empty.
            uint64_t minTime = 0;
            for (auto& kv : model)
                if (minTime == 0 || kv.second < minTime)
                    minTime = kv.second;
            ASSERT_EQ(minTime, list.getNextProcTime());
        };

        for (int step = 0; step < 4000; ++step)
        {
            FakeConn* c = conns[rng() % N].get();
            const int op = int(rng() % 6);
            switch (op)
            {
            case 0:
                list.update(c, CSndUList::DONT_RESCHEDULE);
                // A listed connection keeps its time in this mode, so the model changes just for a
                // new one.
                if (!model.count(c))
                    model[c] = 1;
                break;
            case 1:
                list.update(c, CSndUList::DO_RESCHEDULE);
                model[c] = 1;
                break;
            case 2:
                list.remove(c);
                model.erase(c);
                break;
            case 3:
            {
                const uint64_t t = randomTime();
                list.insert(t, c);
                // Inserting a connection that is already listed leaves its old time in force, and
                // the random time is ignored.
                if (!model.count(c))
                    model[c] = t;
                break;
            }
            default:
            {
                // pop: the popped connection's behaviour is chosen up front
                // for all of them.
                const bool ready = rng() % 8 != 0;
                const int result = rng() % 8 == 0 ? 0 : 100;
                // One time in four there is no next time, so the connection drops out after
                // sending. Otherwise it is entered again, perhaps far ahead.
                const uint64_t next = rng() % 4 == 0 ? 0 : randomTime();
                // All connections get the same behaviour, since with equal times the test cannot
                // know which one will be taken.
                for (auto& x : conns)
                {
                    x->ready = ready;
                    x->packResult = result;
                    x->nextTime = next;
                }
                asked = nullptr;
                sockaddr_in6 addr{};
                CPacket pkt;
                const int r = list.pop(addr, pkt);

                uint64_t minTime = 0;
                for (auto& kv : model)
                    if (minTime == 0 || kv.second < minTime)
                        minTime = kv.second;
                // With nothing listed or nothing due, `pop` must return without asking any
                // connection.
                if (model.empty() || minTime > now)
                {
                    ASSERT_EQ(-1, r);
                    ASSERT_EQ(nullptr, asked);
                    break;
                }
                ASSERT_NE(nullptr, asked);
                ASSERT_EQ(1u, model.count(asked));
                // The model can't say which of several equal entries comes first, so the test
                // checks the time of the one taken and not its identity.
                ASSERT_EQ(minTime, model[asked]);
                // Removed before looking at the outcome: a connection that was due leaves the heap
                // even if it is not ready or has nothing to send.
                model.erase(asked);
                if (!ready || result <= 0)
                {
                    ASSERT_EQ(-1, r);
                    break;
                }
                ASSERT_EQ(1, r);
                ASSERT_TRUE(asked->sameAddr(addr));
                // The branch above has returned the failures, so a connection is entered again
                // only after a packet was produced.
                if (next != 0)
                    model[asked] = next;
                break;
            }
            }
            check(step);
            // Ends the test at the first broken step; going on with a model that no longer matches
            // would just add misleading failures.
            if (HasFatalFailure())
                return;
        }

        // Draining gives the times in order.
        for (auto& x : conns)
        {
            // With a next time of 0 no connection comes back, so each `pop` below makes the list
            // one shorter.
            x->ready = true;
            x->packResult = 100;
            x->nextTime = 0;
        }
        uint64_t prev = 0;
        int due = 0;
        // Entries far ahead cannot be drained, so the loop runs for those that are due and the
        // rest is checked through the size afterwards.
        for (auto& kv : model)
            due += kv.second <= now ? 1 : 0;
        for (int i = 0; i < due; ++i)
        {
            // Has to be read before `pop`, which takes the root away.
            const uint64_t t = list.getNextProcTime();
            EXPECT_GE(t, prev);
            prev = t;
            sockaddr_in6 addr{};
            CPacket pkt;
            ASSERT_EQ(1, list.pop(addr, pkt));
        }
        EXPECT_EQ(int(model.size()) - due, list.size());
    }
}

// Goes one entry past the initial room, once through `update` and once through `insert`, since a
// new entry can arrive by either call.
TEST(SndUList, GrowsPastInitialCapacityOnEveryInsertPath)
{
    for (bool viaUpdate : {true, false})
    {
        SCOPED_TRACE(viaUpdate ? "update" : "insert");
        // 4097 connections: the first 4096 fit, and the last one forces the capacity to double to
        // 8192.
        const int N = CSndUList::INITIAL_CAPACITY + 1;
        std::vector<std::unique_ptr<FakeConn>> conns;
        CSndUList list;
        EXPECT_EQ(4096, list.capacity());
        for (int i = 0; i < N; ++i)
        {
            conns.emplace_back(new FakeConn);
            if (viaUpdate)
                list.update(conns.back().get(), CSndUList::DONT_RESCHEDULE);
            else
                list.insert(uint64_t(N - i), conns.back().get()); // each new one becomes the root
        }
        // Growth must carry the old entries over; the count, the heap places and the drain below
        // would each show a loss.
        EXPECT_EQ(N, list.size());
        EXPECT_EQ(8192, list.capacity());
        for (auto& c : conns)
            ASSERT_GE(c->node.m_iHeapLoc, 0);

        int popped = 0;
        uint64_t prev = 0;
        sockaddr_in6 addr{};
        CPacket pkt;
        for (;;)
        {
            const uint64_t t = list.getNextProcTime();
            if (list.pop(addr, pkt) != 1)
                break;
            // Equal times are allowed: through `update` every entry has time 1, while through
            // `insert` they rise from 1 to 4097.
            EXPECT_GE(t, prev);
            prev = t;
            ++popped;
        }
        EXPECT_EQ(N, popped);
        EXPECT_EQ(0, list.size());
    }
}

// The first entry of an empty list wakes a thread that waits for work on the
// window condition.
TEST(SndUList, FirstEntrySignalsWindowCondition)
{
    pthread_mutex_t lock;
    pthread_cond_t cond;
    CGuard::createMutex(lock);
    CGuard::createCond(cond);
    {
        // Works on the caller's mutex and condition and has no timer, so the condition is the one
        // way to wake the waiter here.
        CSndUList list(&lock, &cond, nullptr);
        std::atomic<bool> waiting(false);
        std::atomic<int> waitResult(-1);
        std::thread waiter([&] {
            // The waiter holds the lock from before it raises `waiting` until the wait itself
            // releases it. The main thread can take the lock in between only once the wait has
            // begun.
            CGuard g(lock);
            waiting = true;
            waitResult = CTimer::condTimedWaitUS(cond, lock, 10000000);
        });
        while (!waiting)
            std::this_thread::yield();
        // Once the lock is free again the waiter is inside the wait.
        CGuard::enterCS(lock);
        // Taking and releasing the lock is enough. Without it the signal could come before the
        // wait, and a condition does not remember a signal that nobody was waiting for.
        CGuard::leaveCS(lock);

        FakeConn c;
        list.update(&c, CSndUList::DONT_RESCHEDULE);
        waiter.join();
        // 0 means woken by a signal. A lost signal would show as a different result after 10
        // seconds, so the test cannot hang.
        EXPECT_EQ(0, waitResult.load());
        // `c` is destroyed before the list, so it is taken out first and the heap holds no pointer
        // to a dead object.
        list.remove(&c);
    }
    // Comes after the inner block, because the list uses the mutex and the condition until it is
    // destroyed.
    CGuard::releaseCond(cond);
    CGuard::releaseMutex(lock);
}

// A new earliest entry interrupts a sender sleeping on the timer.
TEST(SndUList, NewRootInterruptsTimer)
{
    CTimer timer;
    CSndUList list(nullptr, nullptr, &timer);
    std::atomic<bool> woke(false);
    std::thread sleeper([&] {
        // 20 seconds is longer than the 10 seconds the loop below tries for, so a sleeper that is
        // back within that time was interrupted.
        timer.sleepto(CTimer::getTime() + 20000000);
        woke = true;
    });

    FakeConn late, early;
    // The sleeper may not have begun to sleep yet: keep producing new roots
    // until it is back.
    const auto start = std::chrono::steady_clock::now();
    // Bounded by the steady clock, so a missing interrupt ends in a failed check and not in an
    // endless loop.
    while (!woke && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    {
        list.insert(1000, &late);
        list.insert(10, &early); // new root
        // Both entries are taken out again, so in the next round `early` once more displaces
        // `late` at the root and triggers a new interrupt.
        list.remove(&early);
        list.remove(&late);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(woke.load());
    // Wakes the sleeper when the list did not, to keep the join from waiting out the rest of the
    // 20 seconds.
    if (!woke)
        timer.interrupt();
    sleeper.join();
}

// Connections updating and removing themselves from several threads while
// the list is read: the list lock keeps the heap whole.
TEST(SndUList, ConcurrentUpdatesKeepHeapWhole)
{
    CSndUList list;
    const int T = 4, PER = 16;
    std::vector<std::unique_ptr<FakeConn>> conns;
    // All connections exist before the first thread starts, so the vector is not changed while the
    // threads read it.
    for (int i = 0; i < T * PER; ++i)
        conns.emplace_back(new FakeConn);

    std::vector<std::thread> threads;
    for (int t = 0; t < T; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) + 1);
            for (int i = 0; i < 3000; ++i)
            {
                // Thread `t` picks from its own 16 connections, for t = 1 those at 16 to 31. No
                // two threads update the same connection, but they all meet in the one heap, where
                // an entry of one thread can be moved by an operation of another.
                FakeConn* c = conns[size_t(t * PER) + rng() % PER].get();
                switch (rng() % 3)
                {
                case 0: list.update(c, CSndUList::DONT_RESCHEDULE); break;
                case 1: list.update(c, CSndUList::DO_RESCHEDULE); break;
                default: list.remove(c); break;
                }
                (void)list.getNextProcTime();
            }
        });
    for (auto& th : threads)
        th.join();

    // The threads are joined, so heap places can be read here without the list lock.
    int listed = 0;
    for (auto& c : conns)
        listed += c->node.m_iHeapLoc >= 0 ? 1 : 0;
    EXPECT_EQ(listed, list.size());
    sockaddr_in6 addr{};
    CPacket pkt;
    int popped = 0;
    // Every listed entry has time 1 and is due, and the default next time of 0 keeps it from
    // coming back. The loop ends when the heap is empty, and the number popped must equal the
    // number of nodes that claimed a place.
    while (list.pop(addr, pkt) == 1)
        ++popped;
    EXPECT_EQ(listed, popped);
}

// --- send queue ---------------------------------------------------------

sockaddr_in loopback4(uint16_t port)
{
    sockaddr_in a;
    // Zeroes the padding too. Passing port 0 later lets the system pick a free port when binding.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain UDP socket on 127.0.0.1 to receive what the queue sends.
class Receiver
{
public:
    Receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback4(0);
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof addr_;
        // The socket was bound to port 0, so the port actually assigned has to be asked for before
        // senders can use the address.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    }
    ~Receiver() { ::close(fd_); }

    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }

    // One datagram, or an empty vector after the bound.
    std::vector<unsigned char> receive(int timeoutMs = 5000)
    {
        // `poll` sets the limit on the wait, so a datagram that does not arrive gives an empty
        // result instead of blocking the test.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return {};
        // Larger than any UDP datagram, so the size returned is the full size sent and not a
        // truncated one.
        std::vector<unsigned char> buf(70000);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }

private:
    int fd_;
    sockaddr_in addr_;
};

// Reads the i-th 32-bit word in host order; word 3 is bytes 12 to 15. Copying avoids unaligned
// access. There is no bounds check, so callers assert the datagram size first.
uint32_t wordAt(const std::vector<unsigned char>& d, size_t i)
{
    uint32_t w;
    memcpy(&w, d.data() + 4 * i, 4);
    return ntohl(w);
}

TEST(SndQueue, WithoutChannel)
{
    CSndQueue q; // never initialised, never started: destruction returns
    EXPECT_EQ(-1, q.getIpTTL());
    EXPECT_EQ(-1, q.getIpToS());
    sockaddr_in a = loopback4(9);
    CPacket pkt;
    // Without a channel the send is reported as failed, with the same -1 as the getters above.
    EXPECT_EQ(-1, q.sendto(reinterpret_cast<sockaddr*>(&a), pkt));
    EXPECT_EQ(nullptr, q.sndUList());
}

TEST(SndQueue, InitCreatesListAndDestroysQuickly)
{
    CChannel ch(AF_INET);
    sockaddr_in a = loopback4(0);
    ch.open(reinterpret_cast<sockaddr*>(&a));
    CTimer timer;
    const auto start = std::chrono::steady_clock::now();
    {
        CSndQueue q;
        // The list comes into being here; before `init` the queue returns a null pointer for it.
        q.init(&ch, &timer);
        ASSERT_NE(nullptr, q.sndUList());
        FakeConn c;
        q.sndUList()->update(&c, CSndUList::DONT_RESCHEDULE);
        EXPECT_EQ(1u, q.sndUList()->getNextProcTime());
        EXPECT_GT(q.getIpTTL(), 0);
        EXPECT_GE(q.getIpToS(), 0);
        // The connection goes out of scope before the queue does, so it must leave the list first.
        q.sndUList()->remove(&c);
    }
    // Nothing to join: teardown does not wait for a worker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ch.close();
}

TEST(SndQueue, SendsOverLoopbackAndReturnsPayloadLength)
{
    Receiver rx;
    CChannel ch(AF_INET);
    sockaddr_in a = loopback4(0);
    ch.open(reinterpret_cast<sockaddr*>(&a));
    CTimer timer;
    CSndQueue q;
    q.init(&ch, &timer);

    // Keep-alive: a control packet with the 4-byte pad payload.
    CPacket ka;
    // No payload is given, yet the packet carries 4 bytes, so the send below returns 4 and the
    // datagram is 16 bytes of header plus 4.
    ka.pack(UMSG_KEEPALIVE, nullptr, nullptr, 0);
    ka.m_iID = 0x1234;
    EXPECT_EQ(4, q.sendto(rx.addr(), ka));
    std::vector<unsigned char> got = rx.receive();
    ASSERT_EQ(20u, got.size());
    // Bit 31 of the first word marks a control packet, and the type sits in the upper half just
    // below it.
    EXPECT_EQ(0x80000000u | (uint32_t(UMSG_KEEPALIVE) << 16), wordAt(got, 0));
    // The fourth header word carries the ID set above.
    EXPECT_EQ(0x1234u, wordAt(got, 3));

    // A data packet: the result is the payload length, not the bytes sent.
    std::vector<char> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i);
    CPacket data;
    data.m_iSeqNo = 77;
    // Both boundary bits and message number 1: a message that consists of this one packet.
    data.m_iMsgNo = int32_t(0xC0000001u);
    data.m_pcData = payload.data();
    data.setLength(payload.size());
    EXPECT_EQ(1000, q.sendto(rx.addr(), data));
    got = rx.receive();
    // 16 bytes of header and 1000 of payload arrive, while the send returned 1000.
    ASSERT_EQ(1016u, got.size());
    EXPECT_EQ(77u, wordAt(got, 0));
    EXPECT_EQ(0xC0000001u, wordAt(got, 1));
    // The payload starts right after the header at byte 16 and must arrive byte for byte, without
    // the byte order change made to the header words.
    EXPECT_EQ(0, memcmp(payload.data(), got.data() + 16, payload.size()));

    // A data packet without payload succeeds with 0, unlike a failure.
    CPacket empty;
    empty.m_iSeqNo = 78;
    empty.setLength(0);
    EXPECT_EQ(0, q.sendto(rx.addr(), empty));
    // The header still goes out alone, so a result of 0 here means a datagram was sent.
    EXPECT_EQ(16u, rx.receive().size());

    ch.close();
}

TEST(SndQueue, SendFailureIsReportedAsFailure)
{
    // One receiver serves all the cases, so a single check at the end covers anything that got
    // through.
    Receiver rx;
    struct Case
    {
        const char* name;
        int family;
        bool closeFirst;
        bool wrongFamilyTarget;
        size_t payload;
    };
    // Each row fails for its own reason: the socket is closed, an IPv4 socket gets an IPv6 target,
    // or 70000 bytes exceed what a UDP datagram can carry. The closed channel is also tried with
    // no payload, where a result of 0 would pass for success.
    const Case cases[] = {
        {"ClosedChannel", AF_INET, true, false, 10},
        {"ClosedChannelEmptyPayload", AF_INET, true, false, 0},
        {"UnreachableFamily", AF_INET, false, true, 10},
        {"DatagramTooLarge", AF_INET, false, false, 70000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CChannel ch(c.family);
        sockaddr_in a = loopback4(0);
        ch.open(reinterpret_cast<sockaddr*>(&a));
        if (c.closeFirst)
            ch.close();
        CTimer timer;
        CSndQueue q;
        q.init(&ch, &timer);

        sockaddr_in6 a6;
        memset(&a6, 0, sizeof a6);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        // Port copied as it is, already in network order. The target then names the receiver's own
        // port and differs just in its address family.
        a6.sin6_port = reinterpret_cast<const sockaddr_in*>(rx.addr())->sin_port;
        const sockaddr* target = c.wrongFamilyTarget ? reinterpret_cast<const sockaddr*>(&a6) : rx.addr();

        std::vector<char> payload(c.payload, 'x');
        CPacket pkt;
        pkt.m_iSeqNo = 1;
        // With an empty payload the packet gets a null pointer and length 0.
        pkt.m_pcData = payload.empty() ? nullptr : payload.data();
        pkt.setLength(payload.size());
        // Must be -1 in every row, whatever the payload length, so that callers can tell a failure
        // from an empty packet that was sent.
        EXPECT_EQ(-1, q.sendto(target, pkt));
        // Channels closed before the send are not closed a second time.
        if (!c.closeFirst)
            ch.close();
    }
    // Nothing is expected, so this waits out its whole limit; 50 ms keeps that short compared with
    // the default of 5 seconds.
    EXPECT_TRUE(rx.receive(50).empty());
}

} // namespace
