// The flat socket API (srt_ functions, CUDT statics, namespace UDT): the
// error results and last errors of its edge cases, the epoll wait's array
// form, log settings, file calls by path, and exceptions that never leave.
#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "srtcore/logging.h"
#include "srtcore/srt.h"
#include "srtcore/udt.h"

using namespace apitest;

namespace
{

// Takes the exception hook down after each test, so that a throw planted by one can't reach the
// API calls of the next.
class FlatApi : public Registry
{
protected:
    void TearDown() override
    {
        // Before the base teardown, which may call into the API itself. A test that stops at a
        // failed ASSERT returns before its own reset and relies on this one.
        srt_api_test_hook = nullptr;
        Registry::TearDown();
    }
};

// Code of the calling thread's last error; null says the system error number isn't wanted. Reading
// doesn't clear it, so a test can check the same error again after further calls.
int lastError()
{
    return srt_getlasterror(nullptr);
}

}  // namespace

TEST_F(FlatApi, UnknownAndClosedIdsAndTheirStates)
{
    const SRTSOCKET unknown = 0x3ffffff0;
    // The two ids differ: the first isn't in the socket table at all, the second stays known as
    // closed for a while. The registry tests see at least a second pass before such a socket turns
    // to SRTS_NONEXIST, so the rows below have to run soon after the close.
    const SRTSOCKET closed = srt_create_socket();
    ASSERT_NE(SRT_INVALID_SOCK, closed);
    EXPECT_EQ(SRTS_INIT, srt_getsockstate(closed));
    ASSERT_EQ(0, srt_close(closed));

    // A marker error shows which calls leave the last error alone.
    srt_clearlasterror();
    // Plants 5004 as the marker. A state query or a close that cleared the last error would leave
    // 0 at the check in the loop.
    EXPECT_EQ(-1, srt_listen(unknown, 1));
    EXPECT_EQ(5004, lastError());

    struct Row
    {
        SRTSOCKET id;
        SRT_SOCKSTATUS state;
    } rows[] = {{unknown, SRTS_NONEXIST}, {closed, SRTS_CLOSED}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.state, srt_getsockstate(r.id));
        // The flat close answers 0 for an id that is gone, while the registry's own close throws
        // 5004 for a closed one.
        EXPECT_EQ(0, srt_close(r.id));
        EXPECT_EQ(5004, lastError()) << "state and close touch no last error";
        CBytePerfMon perf;
        EXPECT_EQ(-1, srt_bstats(r.id, &perf, 1));
        char buf[16];
        EXPECT_EQ(-1, srt_recvmsg(r.id, buf, sizeof buf));
        EXPECT_EQ(5004, lastError());
        int v = 0, len = sizeof v;
        EXPECT_EQ(-1, srt_getsockopt(r.id, 0, SRTO_RCVBUF, &v, &len));
        EXPECT_EQ(-1, srt_getsndbuffer(r.id, nullptr, nullptr));
        EXPECT_EQ(nullptr, CUDT::getUDTHandle(r.id));
    }
}

TEST_F(FlatApi, LastErrorIsPerThreadAndClears)
{
    EXPECT_EQ(-1, srt_listen(0x3ffffff1, 1));
    int sys = 12345;
    EXPECT_EQ(5004, srt_getlasterror(&sys));
    EXPECT_NE(12345, sys) << "the system error number is stored";
    EXPECT_NE(std::string(srt_getlasterror_str()).find("socket"), std::string::npos) << srt_getlasterror_str();

    int other = -7;
    std::thread t([&] { other = srt_getlasterror(nullptr); });
    t.join();
    EXPECT_EQ(0, other) << "another thread has its own last error";
    EXPECT_EQ(5004, lastError());

    srt_clearlasterror();
    EXPECT_EQ(0, lastError());
    EXPECT_EQ(0, UDT::getlasterror_code());
}

TEST_F(FlatApi, ErrorTextsStayValidPerThread)
{
    const char* mine = srt_strerror(1001, 0);
    const std::string before = mine;
    std::string theirs;
    std::thread t([&] { theirs = srt_strerror(5003, 0); });
    t.join();
    EXPECT_EQ(before, mine) << "another thread's call leaves this thread's text alone";
    EXPECT_NE(before, theirs);
    EXPECT_STREQ(before.c_str(), UDT::geterror_desc(1001, 0));
}

TEST_F(FlatApi, EpollWaitCopiesAtMostTheGivenCountInAscendingOrder)
{
    // Three listeners with a connection each raise their read events.
    std::vector<SRTSOCKET> ls;
    std::vector<SRTSOCKET> cs;
    const int eid = srt_epoll_create();
    ASSERT_GE(eid, 0);
    for (int i = 0; i < 3; ++i)
    {
        ls.push_back(stackListener());
        const int in = SRT_EPOLL_IN;
        // Each listener joins the epoll before its caller connects. Nothing accepts the
        // connections, so the read events stay up and the later waits can report all three again.
        ASSERT_EQ(0, srt_epoll_add_usock(eid, ls.back(), &in));
        int err = -1;
        cs.push_back(stackCaller(portOf(ls.back()), &err));
        ASSERT_EQ(0, err);
    }
    // Ids are handed out in descending order, so the listeners were collected from high to low;
    // once sorted, ls[i] is what the wait should put into rd[i].
    std::sort(ls.begin(), ls.end());
    // A caller's connect may return a moment before its listener's event is
    // up: wait until all three are.
    for (int tries = 0; tries < 50; ++tries)
    {
        SRTSOCKET rd[5];
        int rnum = 5;
        if (srt_epoll_wait(eid, rd, &rnum, nullptr, nullptr, 100, nullptr, nullptr, nullptr, nullptr) == 3)
            break;
    }

    // The return value counts the ready sockets, rnum the ids copied. With room for 2 the call
    // still returns 3, sets rnum to 2, fills rd[0] and rd[1] with the two lowest ids and leaves
    // rd[2] at -1. With room for 5, rnum drops to 3.
    struct Row
    {
        int given;
        int expect;
    } rows[] = {{1, 1}, {2, 2}, {5, 3}};
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.given);
        SRTSOCKET rd[5] = {-1, -1, -1, -1, -1};
        int rnum = r.given;
        int wnum = 77;
        EXPECT_EQ(3, srt_epoll_wait(eid, rd, &rnum, nullptr, &wnum, 1000, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(r.expect, rnum);
        for (int i = 0; i < r.expect; ++i)
            EXPECT_EQ(ls[i], rd[i]);
        if (r.expect < 5)
            EXPECT_EQ(-1, rd[r.expect]) << "nothing beyond the count";
        EXPECT_EQ(77, wnum) << "a count without its array is left alone";
    }
    // A read array without its count: the set is not asked for.
    SRTSOCKET rd[3] = {-1, -1, -1};
    // The three events are still up, but with rnum null and no other array given there is nothing
    // to ask for: the call fails with -1 and leaves rd alone.
    EXPECT_EQ(-1, srt_epoll_wait(eid, rd, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, rd[0]);
    EXPECT_EQ(0, srt_epoll_release(eid));
    EXPECT_EQ(-1, srt_epoll_release(eid));
}

TEST_F(FlatApi, RendezvousRefusesUnusableAddressPairs)
{
    const sockaddr_in l4 = v4(5000), l4other = v4(5001);
    const sockaddr_in6 r6 = v6(5000);
    struct Row
    {
        const sockaddr* local;
        int llen;
        const sockaddr* remote;
        int rlen;
    } rows[] = {
        {sa(l4), int(sizeof l4), sa(r6), int(sizeof r6)},         // families differ
        {sa(l4), int(sizeof l4), sa(l4other), int(sizeof l4)},    // ports differ
    };
    for (const Row& r : rows)
    {
        // A new socket per row, because the refused call leaves its mark: the state stays
        // SRTS_INIT, yet the rendezvous option is on, so it is set before the addresses are
        // refused.
        const SRTSOCKET u = srt_create_socket();
        // This call returns the error code itself, where the other flat calls in these tests
        // return -1.
        EXPECT_EQ(5003, srt_rendezvous(u, r.local, r.llen, r.remote, r.rlen));
        EXPECT_EQ(SRTS_INIT, srt_getsockstate(u)) << "nothing was bound";
        bool rdv = false;
        int len = sizeof rdv;
        ASSERT_EQ(0, srt_getsockopt(u, 0, SRTO_RENDEZVOUS, &rdv, &len));
        EXPECT_TRUE(rdv);
        srt_close(u);
    }
    sockaddr_in bad = v4(5000);
    bad.sin_family = AF_UNIX;
    const SRTSOCKET u = srt_create_socket();
    EXPECT_EQ(5003, srt_rendezvous(u, sa(bad), sizeof bad, sa(bad), sizeof bad));
    srt_close(u);
}

TEST_F(FlatApi, LogAreaSettings)
{
    const uint32_t before = srt_logger_config.enabled_fa.load();
    srt_addlogfa(40);
    srt_dellogfa(32);
    EXPECT_EQ(before, srt_logger_config.enabled_fa.load()) << "areas of 32 or more change nothing";

    // Expects area 7 to be off at the start: the delete clears bit 7 (value 128) whatever it was
    // before, and the mask must then equal the saved one again.
    srt_addlogfa(7);
    EXPECT_EQ(before | (1u << 7), srt_logger_config.enabled_fa.load());
    srt_dellogfa(7);
    EXPECT_EQ(before, srt_logger_config.enabled_fa.load());

    // A reset replaces the mask and doesn't add to it. Bits 1 and 3 give 2 + 8 = 10; the
    // out-of-range 40 ends the walk, so the valid 5 after it is not set.
    const int areas[] = {1, 3, 40, 5};
    srt_resetlogfa(areas, 4);
    EXPECT_EQ((1u << 1) | (1u << 3), srt_logger_config.enabled_fa.load()) << "the array ends at 40";
    UDT::resetlogfa(std::set<int>{2, 4, 33});
    EXPECT_EQ((1u << 2) | (1u << 4), srt_logger_config.enabled_fa.load());
    srt_logger_config.setAreas(before);

    const int level = srt_logger_config.max_level;
    srt_setloglevel(LOG_DEBUG);
    EXPECT_EQ(LOG_DEBUG, srt_logger_config.max_level.load());
    srt_setloglevel(level);
    const int flags = srt_logger_config.flags;
    srt_setlogflags(SRT_LOGF_DISABLE_TIME);
    EXPECT_EQ(SRT_LOGF_DISABLE_TIME, srt_logger_config.flags.load());
    srt_setlogflags(flags);
}

TEST_F(FlatApi, FileCallsByPath)
{
    const SRTSOCKET u = srt_create_socket();
    int64_t off = 0;
    const char* unopenable = "/nonexistent-dir/morvu/file";

    // Three kinds of failure: unusable arguments give 5003, a file that can't be opened gives 4002
    // when sending and 4001 when receiving, and the last row gets past both with /dev/null and
    // then fails with 2002 for the missing connection.
    struct Row
    {
        const char* what;
        std::function<int64_t()> call;
        int code;
    } rows[] = {
        {"sendfile null path", [&] { return srt_sendfile(u, nullptr, &off, 10, 364000); }, 5003},
        {"sendfile null offset", [&] { return srt_sendfile(u, "/dev/null", nullptr, 10, 364000); }, 5003},
        {"sendfile unopenable", [&] { return srt_sendfile(u, unopenable, &off, 10, 364000); }, 4002},
        {"recvfile null path", [&] { return srt_recvfile(u, nullptr, &off, 10, nullptr, 7280000); }, 5003},
        {"recvfile unopenable", [&] { return srt_recvfile(u, unopenable, &off, 10, nullptr, 7280000); }, 4001},
        {"recvfileOut null path",
         [&] { return srt_recvfileOut(u, nullptr, &off, 10, nullptr, nullptr, 7280000); }, 5003},
        {"recvfileOut null offset",
         [&] { return srt_recvfileOut(u, "x", nullptr, 10, nullptr, nullptr, 7280000); }, 5003},
        {"UDT::sendfile2 null path", [&] { return UDT::sendfile2(u, nullptr, &off, 10); }, 5003},
        // A socket that is not connected fails inside the transfer.
        {"sendfile on an unconnected socket", [&] { return srt_sendfile(u, "/dev/null", &off, 10, 364000); },
         2002},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Neighbouring rows expect the same code; without the clear, a call that set no error
        // would pass on the value left by the row before.
        srt_clearlasterror();
        EXPECT_EQ(-1, r.call());
        EXPECT_EQ(r.code, lastError());
    }
    srt_close(u);
}

namespace
{
// collect adds one entry to lines and one to places per log call. It takes the mutex, which isn't
// recursive, so the test must not hold it during an API call that may log.
struct LogLines
{
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> places;
};

void collect(void* opaque, int, const char* file, int, const char* area, const char* message)
{
    LogLines* l = static_cast<LogLines*>(opaque);
    std::lock_guard<std::mutex> g(l->lock);
    // The line's fixed ": " before the text stays with every flag.
    std::string m = message;
    if (m.compare(0, 2, ": ") == 0)
        m.erase(0, 2);
    l->lines.push_back(m);
    l->places.push_back(std::string(file) + "|" + area);
}
}  // namespace

TEST_F(FlatApi, UnexpectedExceptionsBecomeLastErrors)
{
    LogLines lines;
    const uint32_t areas = srt_logger_config.enabled_fa.load();
    const int flags = srt_logger_config.flags;
    srt_setloghandler(&lines, collect);
    srt_addlogfa(SRT_LOGFA_GENERAL);
    // The bare text: no time, thread, severity or line end.
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);

    // Static, so the hook lambda can read them without capturing anything. The hook throws only
    // when it is called with the label held in which.
    static std::string which;
    static int kind;
    srt_api_test_hook = [](const char* label) {
        if (which != label)
            return;
        if (kind == 0)
            throw std::runtime_error("boom");
        if (kind == 1)
            throw std::bad_alloc();
        throw 42;
    };
    const SRTSOCKET u = srt_create_socket();
    char buf[8];
    // The same std::bad_alloc ends differently by call: in recv it counts as unexpected, giving
    // -1000 and a log line, while socket creation reports it as 3002 and logs nothing.
    struct Row
    {
        const char* label;
        int kind;
        std::function<int()> call;
        int code;
        const char* line;   // start of the log line, or null for none
    } rows[] = {
        {"recv", 0, [&] { return srt_recv(u, buf, sizeof buf); }, -1000, "recv: UNEXPECTED EXCEPTION: "},
        {"recv", 1, [&] { return srt_recv(u, buf, sizeof buf); }, -1000, "recv: UNEXPECTED EXCEPTION: "},
        {"socket", 1, [&] { return int(srt_create_socket()); }, 3002, nullptr},
        {"listen", 2, [&] { return srt_listen(u, 1); }, -1000, "listen: UNEXPECTED EXCEPTION: "},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(std::string(r.label) + " " + std::to_string(r.kind));
        {
            // The inner block gives the lock back before r.call(), which logs through collect on
            // the same mutex; holding it there could deadlock.
            std::lock_guard<std::mutex> g(lines.lock);
            lines.lines.clear();
            lines.places.clear();
        }
        which = r.label;
        kind = r.kind;
        EXPECT_EQ(-1, r.call());
        EXPECT_EQ(r.code, lastError());
        std::lock_guard<std::mutex> g(lines.lock);
        if (!r.line)
        {
            EXPECT_TRUE(lines.lines.empty());
            continue;
        }
        ASSERT_EQ(1u, lines.lines.size());
        EXPECT_EQ(0u, lines.lines[0].find(r.line)) << lines.lines[0];
        EXPECT_EQ("srtcore/api|" + std::string(r.label), lines.places[0]);
    }
    // The whole line: label, type name and message.
    which = "recv";
    kind = 0;
    {
        std::lock_guard<std::mutex> g(lines.lock);
        lines.lines.clear();
    }
    srt_recv(u, buf, sizeof buf);
    {
        std::lock_guard<std::mutex> g(lines.lock);
        ASSERT_EQ(1u, lines.lines.size());
        EXPECT_EQ(std::string("recv: UNEXPECTED EXCEPTION: ") + typeid(std::runtime_error).name() + ": boom",
                  lines.lines[0]);
    }
    // The hook goes first, so that the calls below can't throw; the handler goes while lines,
    // which it points to, still exists.
    srt_api_test_hook = nullptr;
    srt_setloghandler(nullptr, nullptr);
    srt_setlogflags(flags);
    srt_logger_config.setAreas(areas);
    srt_close(u);
}

TEST_F(FlatApi, ExistingSocketsAscendingWhileOthersAreMade)
{
    std::vector<SRTSOCKET> mine;
    for (int i = 0; i < 3; ++i)
        mine.push_back(srt_create_socket());
    std::vector<int32_t> ids = CUDT::existingSockets();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (SRTSOCKET u : mine)
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), u));

    // Readers and writers of the socket table at once (TSan shows a race).
    std::atomic<bool> stop{false};
    // Creates and closes in a tight loop, so the table keeps changing while the main thread lists
    // it; stop is atomic because both threads use it.
    std::thread maker([&] {
        while (!stop)
            srt_close(srt_create_socket());
    });
    for (int i = 0; i < 200; ++i)
    {
        ids = CUDT::existingSockets();
        ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
    stop = true;
    maker.join();
    for (SRTSOCKET u : mine)
        srt_close(u);
}

TEST_F(FlatApi, MessageControlDefaultsAndSocketCreation)
{
    SRT_MSGCTRL m;
    // Filled with 0x55 bytes first: an int that the init missed would read 0x55555555 instead of
    // passing by chance on zeroed memory.
    memset(&m, 0x55, sizeof m);
    srt_msgctrl_init(&m);
    EXPECT_EQ(0, m.flags);
    EXPECT_EQ(-1, m.msgttl);
    EXPECT_EQ(0, m.inorder);
    EXPECT_EQ(0u, m.srctime);
    EXPECT_EQ(0, m.msgno);

    // srt_socket starts a stopped registry itself.
    ASSERT_EQ(1, reg().startCount());
    // The fixture holds exactly one start, and giving it up stops the registry. srt_socket raises
    // the count to 1 again, which is also what the test began with.
    srt_cleanup();
    ASSERT_EQ(0, reg().startCount());
    const SRTSOCKET u = srt_socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(SRT_INVALID_SOCK, u);
    EXPECT_EQ(1, reg().startCount());
    srt_close(u);
}
