// Event polling: id numbering, watch and readiness records, the wait's
// reports and failures, system descriptors and the wake-up of a waiter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "srtcore/common.h"
#include "srtcore/epoll.h"

namespace {

using Clock = std::chrono::steady_clock;
using Set = std::set<int>;

const int IN = SRT_EPOLL_IN;
const int OUT = SRT_EPOLL_OUT;
const int ERR = SRT_EPOLL_ERR;

// Error code of what `f` throws; 0 when it returns.
int code_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (CUDTException& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Lets a test start numbering near the end of the id range.
class SeededEPoll : public CEPoll {
public:
    void seed(int s) { m_iIDSeed = s; }
};

struct Reports {
    int count = 0;
    int error = 0;
    Set rd, wr;
};

// One wait with both SRT sets and the given timeout.
Reports wait_both(CEPoll& ep, int eid, int64_t ms = 0)
{
    Reports r;
    try {
        r.count = ep.wait(eid, &r.rd, &r.wr, ms);
    } catch (CUDTException& e) {
        r.error = e.getErrorCode();
    }
    return r;
}

TEST(EPoll, IdsCountUpAndWrapToZero)
{
    SeededEPoll ep;
    EXPECT_EQ(1, ep.create());
    EXPECT_EQ(2, ep.create());

    // An id that comes round again gets a fresh descriptor.
    int watched = 1;
    ep.add_usock(watched, 500, &IN);
    Set ids{watched};
    ep.update_events(500, ids, IN, true);
    ASSERT_EQ(1, wait_both(ep, watched).count);

    ep.seed(0x7FFFFFFD);
    EXPECT_EQ(0x7FFFFFFE, ep.create());
    EXPECT_EQ(0, ep.create());
    EXPECT_EQ(1, ep.create());
    EXPECT_EQ(6003, wait_both(ep, 1).error);  // nothing watched or ready any more
}

TEST(EPoll, UnknownIdRefusedByEveryOperation)
{
    CEPoll ep;
    const int live = ep.create();
    const int released = ep.create();
    ep.release(released);

    Set rd, wr;
    const std::function<void(int)> ops[] = {
        [&](int id) { ep.release(id); },
        [&](int id) { ep.add_usock(id, 7); },
        [&](int id) { ep.update_usock(id, 7, &IN); },
        [&](int id) { ep.remove_usock(id, 7); },
        [&](int id) { ep.add_ssock(id, 0); },
        [&](int id) { ep.update_ssock(id, 0); },
        [&](int id) { ep.remove_ssock(id, 0); },
        [&](int id) { ep.wait(id, &rd, &wr, 0); },
        [&](int id) { ep.wait(id, &rd, nullptr, -1); },
    };
    for (int bad : {released, live + 100, -1, 0}) {
        for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); ++i)
            EXPECT_EQ(5013, code_of([&] { ops[i](bad); })) << "operation " << i << " id " << bad;
    }
    // The live id is untouched by all of that.
    EXPECT_EQ(0, code_of([&] { ep.add_usock(live, 7); }));
    EXPECT_EQ(0, code_of([&] { ep.release(live); }));
}

TEST(EPoll, WaitsThatCouldNeverEndRefused)
{
    CEPoll ep;
    const int eid = ep.create();
    Set rd, wr, srd, swr;

    // Nothing watched and no limit.
    EXPECT_EQ(5003, code_of([&] { ep.wait(eid, &rd, &wr, -1); }));
    // Watched for error only: read and write sets would never be filled.
    ep.add_usock(eid, 9, &ERR);
    EXPECT_EQ(5003, code_of([&] { ep.wait(eid, &rd, &wr, -1); }));

    ep.add_usock(eid, 9, &IN);
    // No output set that could ever receive a report, no limit.
    EXPECT_EQ(5003, code_of([&] { ep.wait(eid, nullptr, nullptr, -1); }));
    EXPECT_EQ(5003, code_of([&] { ep.wait(eid, nullptr, nullptr, -1, nullptr, &swr); }));

    // With a limit the same calls check and time out.
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, nullptr, nullptr, 0); }));
    ep.remove_usock(eid, 9);
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, &rd, &wr, 0); }));
}

TEST(EPoll, ReadinessIsLevelTriggered)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 100);
    Set ids{eid};
    ep.update_events(100, ids, IN, true);

    for (int pass = 0; pass < 3; ++pass) {
        Reports r = wait_both(ep, eid);
        EXPECT_EQ(1, r.count) << pass;
        EXPECT_EQ(Set{100}, r.rd) << pass;
        EXPECT_TRUE(r.wr.empty()) << pass;
    }

    ep.update_events(100, ids, IN, false);
    EXPECT_EQ(6003, wait_both(ep, eid).error);
}

TEST(EPoll, OnlyWatchedEventsAreRecorded)
{
    CEPoll ep;
    const int eid = ep.create();
    Set ids{eid};

    // Added for read only: a write event is never reported.
    ep.add_usock(eid, 1, &IN);
    ep.update_events(1, ids, OUT, true);
    Reports r = wait_both(ep, eid);
    EXPECT_EQ(6003, r.error);
    EXPECT_TRUE(r.wr.empty());

    // A socket this id does not watch: its read event leaves nothing
    // behind, not even for a watch added later.
    ep.update_events(2, ids, IN | OUT | ERR, true);
    ep.add_usock(eid, 2);
    EXPECT_EQ(6003, wait_both(ep, eid).error);

    // Watched with no events at all.
    const int none = 0;
    ep.add_usock(eid, 3, &none);
    ep.update_events(3, ids, IN | OUT | ERR, true);
    EXPECT_EQ(6003, wait_both(ep, eid).error);

    // Readiness of a watched socket raised after the watch is added.
    ep.update_events(2, ids, OUT, true);
    r = wait_both(ep, eid);
    EXPECT_EQ(1, r.count);
    EXPECT_TRUE(r.rd.empty());
    EXPECT_EQ(Set{2}, r.wr);
}

TEST(EPoll, ErrorReportedInBothSets)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 10);
    ep.add_usock(eid, 11);
    ep.add_usock(eid, 12);
    Set ids{eid};
    ep.update_events(10, ids, IN, true);
    ep.update_events(11, ids, ERR, true);
    ep.update_events(12, ids, OUT, true);

    Reports r = wait_both(ep, eid);
    EXPECT_EQ((Set{10, 11}), r.rd);
    EXPECT_EQ((Set{11, 12}), r.wr);
    EXPECT_EQ(4, r.count);  // the socket with the error counts in each set

    // Asked for reads only, the error still shows there.
    Set rd;
    EXPECT_EQ(2, ep.wait(eid, &rd, nullptr, 0));
    EXPECT_EQ((Set{10, 11}), rd);
    // A socket both readable and broken counts twice in the read set.
    ep.update_events(11, ids, IN, true);
    EXPECT_EQ(3, ep.wait(eid, &rd, nullptr, 0));
    EXPECT_EQ((Set{10, 11}), rd);
    // The same for a socket both writable and broken.
    Set wr;
    ep.update_events(11, ids, OUT, true);
    EXPECT_EQ(3, ep.wait(eid, nullptr, &wr, 0));
    EXPECT_EQ((Set{11, 12}), wr);
}

TEST(EPoll, OutputSetsAreClearedAndNullSetsIgnored)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 20);
    Set ids{eid};
    ep.update_events(20, ids, OUT, true);

    // Only the read set given: a writable socket is no report.
    Set rd{555};
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, &rd, nullptr, 0); }));
    EXPECT_TRUE(rd.empty());

    Set wr{777, 20};
    EXPECT_EQ(1, ep.wait(eid, nullptr, &wr, 0));
    EXPECT_EQ(Set{20}, wr);
}

TEST(EPoll, UpdateAndRemoveDropRecords)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 30);
    ep.add_usock(eid, 31);
    Set ids{eid};
    ep.update_events(30, ids, IN | OUT | ERR, true);
    ep.update_events(31, ids, IN, true);

    // Write only: the read and error records of 30 go with their watches.
    ep.update_usock(eid, 30, &OUT);
    Reports r = wait_both(ep, eid);
    EXPECT_EQ(Set{31}, r.rd);
    EXPECT_EQ(Set{30}, r.wr);
    EXPECT_EQ(2, r.count);

    // Watching read again does not bring the old record back.
    ep.update_usock(eid, 30, nullptr);
    r = wait_both(ep, eid);
    EXPECT_EQ(Set{31}, r.rd);

    ep.remove_usock(eid, 31);
    ep.remove_usock(eid, 30);
    EXPECT_EQ(6003, wait_both(ep, eid).error);
    // Events for removed sockets are not recorded.
    ep.update_events(31, ids, IN, true);
    EXPECT_EQ(6003, wait_both(ep, eid).error);
}

TEST(EPoll, UpdateEventsPrunesReleasedIds)
{
    CEPoll ep;
    const int a = ep.create();
    const int b = ep.create();
    const int c = ep.create();
    ep.add_usock(a, 40);
    ep.add_usock(c, 40);
    ep.release(b);

    Set ids{a, b, c, 99};
    EXPECT_EQ(0, ep.update_events(40, ids, IN, true));
    EXPECT_EQ((Set{a, c}), ids);
    EXPECT_EQ(1, wait_both(ep, a).count);
    EXPECT_EQ(1, wait_both(ep, c).count);
}

TEST(EPoll, TimeoutOnlyAfterItsTime)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 50);
    for (int ms : {0, 1, 25}) {
        auto t0 = Clock::now();
        EXPECT_EQ(6003, wait_both(ep, eid, ms).error);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        EXPECT_GE(took, ms * 1000) << ms;
        EXPECT_LT(took, ms * 1000 + 500000) << ms;
    }
    // Limits beyond what microseconds hold mean no limit and do not wrap
    // into an at-once time-out.
    Set ids{eid};
    ep.update_events(50, ids, IN, true);
    EXPECT_EQ(1, wait_both(ep, eid, INT64_MAX).count);
}

// --- system descriptors ----------------------------------------------------

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback_bound(int fd)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    socklen_t len = sizeof(sa);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len));
    return sa;
}

TEST(EPollSystem, UdpReadableAndWritable)
{
    CEPoll ep;
    const int eid = ep.create();
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(udp.fd, 0);
    sockaddr_in self = loopback_bound(udp.fd);
    ep.add_ssock(eid, udp.fd);

    Set srd{123}, swr;
    // Nothing to read yet; writable at once.
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, nullptr, nullptr, 0, &srd, nullptr); }));
    EXPECT_TRUE(srd.empty());
    EXPECT_EQ(1, ep.wait(eid, nullptr, nullptr, 0, &srd, &swr));
    EXPECT_TRUE(srd.empty());
    EXPECT_EQ(Set{udp.fd}, swr);

    const char msg[] = "x";
    ASSERT_EQ(1, sendto(udp.fd, msg, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self)));
    // Reported until the datagram is read (the system's level).
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(2, ep.wait(eid, nullptr, nullptr, 1000, &srd, &swr));
        EXPECT_EQ(Set{udp.fd}, srd);
        EXPECT_EQ(Set{udp.fd}, swr);
    }
    char buf[4];
    ASSERT_EQ(1, recv(udp.fd, buf, sizeof(buf), 0));
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, nullptr, nullptr, 0, &srd, nullptr); }));

    // update_ssock changes nothing; remove_ssock stops the reports.
    EXPECT_EQ(0, ep.update_ssock(eid, udp.fd, &IN));
    EXPECT_EQ(1, ep.wait(eid, nullptr, nullptr, 0, nullptr, &swr));
    ep.remove_ssock(eid, udp.fd);
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, nullptr, nullptr, 0, &srd, &swr); }));
}

TEST(EPollSystem, TcpListenerAndSrtSocketsInOneWait)
{
    CEPoll ep;
    const int eid = ep.create();
    Fd lst(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(lst.fd, 0);
    sockaddr_in addr = loopback_bound(lst.fd);
    ASSERT_EQ(0, listen(lst.fd, 4));
    ep.add_ssock(eid, lst.fd);
    ep.add_usock(eid, 60, &IN);

    Set rd, wr, srd;
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, &rd, &wr, 0, &srd, nullptr); }));

    Fd cli(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(0, connect(cli.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    Set ids{eid};
    ep.update_events(60, ids, IN, true);

    // The pending connection is picked up by a wait with a limit.
    EXPECT_EQ(2, ep.wait(eid, &rd, &wr, 1000, &srd, nullptr));
    EXPECT_EQ(Set{60}, rd);
    EXPECT_TRUE(wr.empty());
    EXPECT_EQ(Set{lst.fd}, srd);
}

TEST(EPollSystem, DescriptorAboveSelectLimitHandled)
{
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    const int high = FD_SETSIZE + 476;  // 1500 with the usual 1024
    if (lim.rlim_cur <= rlim_t(high)) {
        rlimit more = lim;
        more.rlim_cur = std::min<rlim_t>(lim.rlim_max, high + 1);
        if (more.rlim_cur <= rlim_t(high) || setrlimit(RLIMIT_NOFILE, &more) != 0)
            GTEST_SKIP() << "descriptor " << high << " is beyond this process's limit";
    }

    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(udp.fd, 0);
    sockaddr_in self = loopback_bound(udp.fd);
    ASSERT_EQ(high, dup2(udp.fd, high));
    Fd big(high);

    CEPoll ep;
    const int eid = ep.create();
    ep.add_ssock(eid, big.fd);
    Set srd, swr;
    EXPECT_EQ(1, ep.wait(eid, nullptr, nullptr, 0, &srd, &swr));
    EXPECT_TRUE(srd.empty());
    EXPECT_EQ(Set{high}, swr);

    ASSERT_EQ(1, sendto(udp.fd, "y", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self)));
    EXPECT_EQ(1, ep.wait(eid, nullptr, nullptr, 1000, &srd, nullptr));
    EXPECT_EQ(Set{high}, srd);
}

TEST(EPollSystem, BadDescriptors)
{
    CEPoll ep;
    const int eid = ep.create();
    EXPECT_EQ(5003, code_of([&] { ep.add_ssock(eid, -1); }));

    // A descriptor that is closed after being added is reported in neither set.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ep.add_ssock(eid, fd);
    close(fd);
    Set srd, swr;
    EXPECT_EQ(6003, code_of([&] { ep.wait(eid, nullptr, nullptr, 0, &srd, &swr); }));
    EXPECT_TRUE(srd.empty());
    EXPECT_TRUE(swr.empty());
}

// --- threads ---------------------------------------------------------------

TEST(EPollThreads, RaisedEventWakesWaiter)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 70, &IN);
    Set ids{eid};

    std::vector<double> wake_ms;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int64_t> woke_ns{0};
        Set rd;
        int count = 0;
        std::thread waiter([&] {
            count = ep.wait(eid, &rd, nullptr, 5000);
            woke_ns = Clock::now().time_since_epoch().count();
        });
        // Give the waiter time to get past its first check and sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const int64_t raised_ns = Clock::now().time_since_epoch().count();
        ep.update_events(70, ids, IN, true);
        waiter.join();
        ep.update_events(70, ids, IN, false);

        ASSERT_EQ(1, count);
        ASSERT_EQ(Set{70}, rd);
        wake_ms.push_back((woke_ns - raised_ns) / 1e6);
    }
    std::sort(wake_ms.begin(), wake_ms.end());
    printf("epoll wake-up after update_events: median %.3f ms, max %.3f ms over %zu rounds\n",
           wake_ms[wake_ms.size() / 2], wake_ms.back(), wake_ms.size());
    // A waiter is woken well within one 10 ms check interval; the bound on
    // the slowest round leaves room for sanitizers and loaded machines, the
    // printed values show the real latency.
    EXPECT_LT(wake_ms[wake_ms.size() / 2], 10.0);
    EXPECT_LT(wake_ms.back(), 100.0);
}

TEST(EPollThreads, ReleaseEndsWait)
{
    CEPoll ep;
    const int eid = ep.create();
    ep.add_usock(eid, 80);

    std::atomic<int> code{0};
    std::atomic<int64_t> woke_ns{0};
    std::thread waiter([&] {
        Set rd, wr;
        code = code_of([&] { ep.wait(eid, &rd, &wr, -1); });
        woke_ns = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const int64_t released_ns = Clock::now().time_since_epoch().count();
    ep.release(eid);
    waiter.join();
    EXPECT_EQ(5013, code.load());
    const double ms = (woke_ns - released_ns) / 1e6;
    printf("epoll wake-up after release: %.3f ms\n", ms);
    EXPECT_LT(ms, 100.0);
}

// Ids created and released, watches changed and events raised from several
// threads while others wait: every wait ends with a report, a time-out or
// the unknown-id error, and nothing else.
TEST(EPollThreads, ConcurrentUse)
{
    CEPoll ep;
    std::atomic<bool> stop{false};
    std::vector<int> eids;
    for (int i = 0; i < 4; ++i) {
        eids.push_back(ep.create());
        ep.add_usock(eids.back(), 1);
        ep.add_usock(eids.back(), 2);
    }

    std::atomic<int> reports{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            while (!stop) {
                Set rd, wr;
                try {
                    if (ep.wait(eids[w], &rd, &wr, 5) > 0)
                        ++reports;
                } catch (CUDTException& e) {
                    if (e.getErrorCode() != 6003 && e.getErrorCode() != 5013)
                        ++unexpected;
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            Set ids(eids.begin(), eids.end());
            unsigned n = 0;
            while (!stop) {
                ep.update_events(1 + r, ids, (n % 3 == 0) ? IN : (n % 3 == 1) ? OUT : ERR, (n & 4) != 0);
                ++n;
                std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        unsigned n = 0;
        while (!stop) {
            const int eid = ep.create();
            ep.add_usock(eid, 1);
            ep.add_ssock(eid, 0);
            ep.update_usock(eid, 1, &OUT);
            ep.remove_usock(eid, 1);
            ep.release(eid);
            ep.update_usock(eids[n % 4], 2, (n & 1) ? &IN : nullptr);
            ++n;
            std::this_thread::yield();
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_GT(reports.load(), 0);
}

}  // namespace
