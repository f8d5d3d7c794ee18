// Tests of the TCP protocol of the FFmpeg build on loopback: the resolver
// thread (time-out, interrupt, one family after the other), the choice of
// the first address, connect time-outs, the DNS cache, hook events and
// vetoes, traffic events, DASH receive buffers and fast open.
//
// Names are answered from a table by wrapping getaddrinfo; sendto is
// wrapped to stand for a kernel that takes data with the SYN.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_log_capture.hpp"
#include "http_peer.hpp"
#include "wait.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/avformat.h"
#include "libavformat/avio.h"
#include "libavformat/dns_cache.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/opt.h"
#include "libavutil/time.h"

// Internal entry points of the build (libavformat/network.h, url.h).
int vyx_tcp_getaddrinfo_nonblock(const char *hostname, const char *servname,
                                 const struct addrinfo *hints, struct addrinfo **res,
                                 int64_t timeout, const AVIOInterruptCB *int_cb,
                                 int one_by_one);
// Handled only by pointer here, so a forward declaration is enough. The pointer comes from the
// opaque field of an AVIOContext that avio_open2 made.
struct URLContext;
int ffurl_get_file_handle(struct URLContext *h);

// The linker's wrap option sends calls of getaddrinfo to the __wrap_ function and binds the
// __real_ name to the original. Both need C linkage, because the linker matches the plain symbol
// names.
int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags,
                      const struct sockaddr *addr, socklen_t addrlen);
ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                      const struct sockaddr *addr, socklen_t addrlen);
}

namespace {

// Codes the protocol gives for its own failures in place of an AVERROR value. The tests compare
// with them exactly, both as return values and as the error field of hook records.
constexpr int kConnectTimedOut = -1001;
constexpr int kReadTimedOut = -1002;
constexpr int kLookupFailed = -2004;
constexpr int kLookupTimedOut = -2005;

// ---------------------------------------------------------------------------
// Name table behind getaddrinfo. Names ending in ".fake" are answered here;
// everything else goes to the system resolver.

struct FakeName {
    // Each entry must be text that inet_pton accepts. Whether it holds a colon decides its family.
    std::vector<std::string> addrs;  // numeric, in answer order
    int delay_ms = 0;
    int error = 0;       // EAI_* answer for every family
    // A query with no family set does not see this error and gets the addresses of both families.
    // That is how a test tells one combined query from two separate ones.
    int v6_error = 0;    // EAI_* answer when only IPv6 is asked for
};

// Guards g_names and g_calls. Lookups can run on resolver threads that outlive the call that
// started them, while the test thread changes or reads the tables.
std::mutex g_names_mu;
std::map<std::string, FakeName> g_names;
// Counts lookups that have begun, including those still in their delay. g_lookups_done counts the
// ones that have ended.
std::map<std::string, int> g_calls;
// Shared by the whole process and never reset, so a test notes its value first and compares with
// that. Names missing from the table are not counted.
std::atomic<int> g_lookups_done{0};

// Replacing a name also sets its call count back to 0, so a test can register the same name again
// to start a fresh count.
void set_name(const std::string &name, FakeName f) {
    std::lock_guard<std::mutex> l(g_names_mu);
    g_names[name] = std::move(f);
    g_calls[name] = 0;
}
int calls(const std::string &name) {
    std::lock_guard<std::mutex> l(g_names_mu);
    return g_calls[name];
}

// One block per entry, as glibc's freeaddrinfo() frees it.
addrinfo *make_entry(const std::string &ip, int port) {
    // sockaddr_in6 is the larger of the two address types, so the block fits either family. Zeroed
    // memory leaves ai_next null, which ends the list, and ai_canonname null, so freeaddrinfo has
    // no name to release.
    auto *block = static_cast<char *>(calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
    auto *ai = reinterpret_cast<addrinfo *>(block);
    ai->ai_addr = reinterpret_cast<sockaddr *>(block + sizeof(addrinfo));
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_protocol = IPPROTO_TCP;
    if (ip.find(':') != std::string::npos) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr);
        ai->ai_family = AF_INET6;
        ai->ai_addrlen = sizeof(sockaddr_in6);
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
        ai->ai_family = AF_INET;
        ai->ai_addrlen = sizeof(sockaddr_in);
    }
    return ai;
}

}  // namespace

// Stands in for the system resolver on whichever thread does the lookup. It copies the table
// entry, sleeps for its delay, then either returns an error or builds a list filtered by the
// family asked for. The caller owns the list and releases it with freeaddrinfo.
extern "C" int __wrap_getaddrinfo(const char *node, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **res) {
    std::string name = node ? node : "";
    // The length test comes first because size() - 5 would wrap around for a shorter name and make
    // compare throw. A null node has become an empty string and so goes to the real resolver.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".fake"))
        return __real_getaddrinfo(node, service, hints, res);
    // The entry is copied so that the lock is not held during the sleep. Otherwise set_name and
    // calls on the test thread would block until a slow lookup ended.
    FakeName f;
    {
        std::lock_guard<std::mutex> l(g_names_mu);
        auto it = g_names.find(name);
        if (it == g_names.end())
            return EAI_NONAME;
        f = it->second;
        // Counted before the delay, so calls() already includes a lookup that its caller has given
        // up waiting for.
        g_calls[name]++;
    }
    if (f.delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    // getaddrinfo treats null hints as a request for either family, and this does the same.
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    int ret = f.error;
    // The general error wins over the IPv6 one, and the IPv6 one applies only when that family is
    // asked for by name.
    if (!ret && family == AF_INET6 && f.v6_error)
        ret = f.v6_error;
    // tail points at the link to fill next: first head, then the ai_next of the last entry.
    // Entries are thus appended in table order, which the address-order tests depend on.
    addrinfo *head = nullptr, **tail = &head;
    if (!ret) {
        for (const auto &ip : f.addrs) {
            bool v6 = ip.find(':') != std::string::npos;
            // For a name with one IPv6 and one IPv4 address, AF_INET keeps only the second,
            // AF_INET6 only the first, and an unset family keeps both.
            if ((family == AF_INET && v6) || (family == AF_INET6 && !v6))
                continue;
            *tail = make_entry(ip, service ? atoi(service) : 0);
            tail = &(*tail)->ai_next;
        }
        // A name that has no address of the wanted family counts as unknown, so success always
        // comes with at least one entry.
        if (!head)
            ret = EAI_NONAME;
    }
    *res = head;
    // Raised after the result is stored, as the last act before returning. The calling thread
    // still has its own cleanup to do at that moment, so tests that wait for this count sleep a
    // little longer afterwards.
    g_lookups_done++;
    return ret;
}

// ---------------------------------------------------------------------------
// sendto with MSG_FASTOPEN: by default the kernel's own answer (here
// EINPROGRESS with nothing sent); in "take" mode the connection is made and
// the first g_take bytes go out, as a kernel with TCP fast open would do.

namespace {
// -1 leaves the call to the kernel. Zero or more is the number of bytes taken with the SYN.
std::atomic<int> g_take{-1};
std::atomic<int> g_fastopen_calls{0};
}  // namespace

// Only calls with MSG_FASTOPEN are counted or changed; other sendto calls pass straight through.
// In take mode the caller gets a connected socket and a byte count that can be smaller than what
// it offered.
extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
                                 const struct sockaddr *addr, socklen_t addrlen) {
    if (!(flags & MSG_FASTOPEN))
        return __real_sendto(fd, buf, len, flags, addr, addrlen);
    g_fastopen_calls++;
    const int take = g_take.load();
    if (take < 0)
        return __real_sendto(fd, buf, len, flags, addr, addrlen);
    int fl = fcntl(fd, F_GETFL);
    // With the socket non-blocking, connect would return EINPROGRESS and the send below could run
    // before the connection exists. Blocking mode is used for the connect alone, and the caller's
    // flags are put back after it.
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (connect(fd, addr, addrlen) < 0)
        return -1;
    fcntl(fd, F_SETFL, fl);
    // With take at 10 and a longer request, 10 is returned and the caller has to send the rest
    // from the eleventh byte. With take at 100000 the request is shorter and goes out whole.
    size_t n = std::min<size_t>(len, static_cast<size_t>(take));
    return send(fd, buf, n, MSG_NOSIGNAL);
}

namespace {

// ---------------------------------------------------------------------------
// Hook context that records what TCP reports and answers control events.

struct Recorder {
    // Its opaque pointer leads back to this object, so a Recorder must stay where it is and
    // outlive the connection that uses it. The tests declare it before their Opened, which is
    // therefore closed first.
    AVApplicationContext *app = nullptr;
    // Taken by the callback and by tried(). Tests read the vectors directly once the open, read or
    // write that fills them has returned.
    std::mutex mu;
    std::vector<AVAppDnsRecord> dns_done;
    int dns_will = 0;
    std::vector<AVAppTcpRecord> tcp_did;
    int tcp_will = 0;
    std::vector<AVAppIoTrafficRecord> traffic;
    // Returned for the event before a connect. 0 lets it go on; a negative or positive value is
    // expected to stop it.
    int will_answer = 0;
    // Returned after a connect that succeeded, so a test can refuse a connection that is already
    // made.
    int did_answer = 0;

    Recorder() {
        av_application_alloc(&app, this);
        app->func_on_app_event = &Recorder::on_event;
    }
    ~Recorder() { av_application_closep(&app); }

    // Static because the hook is a plain function pointer; the object is recovered from opaque.
    // The event type alone tells what obj points to, and each record is copied because it belongs
    // to the caller.
    static int on_event(AVApplicationContext *h, int type, void *obj, size_t) {
        auto *r = static_cast<Recorder *>(h->opaque);
        std::lock_guard<std::mutex> l(r->mu);
        switch (type) {
        case AVAPP_EVENT_WILL_DNS_OPEN: r->dns_will++; break;
        case AVAPP_EVENT_DID_DNS_OPEN: r->dns_done.push_back(*static_cast<AVAppDnsRecord *>(obj)); break;
        case AVAPP_CTRL_WILL_TCP_OPEN: r->tcp_will++; return r->will_answer;
        case AVAPP_CTRL_DID_TCP_OPEN: {
            auto rec = *static_cast<AVAppTcpRecord *>(obj);
            r->tcp_did.push_back(rec);
            // A failed attempt is answered with 0 even when did_answer is set, so the answer can
            // only refuse a working connection and does not stop the move to the next address.
            return rec.error == 0 ? r->did_answer : 0;
        }
        case AVAPP_EVENT_IO_TRAFFIC: r->traffic.push_back(*static_cast<AVAppIoTrafficRecord *>(obj)); break;
        default: break;
        }
        return 0;
    }
    // Gives the addresses in the order the protocol reported them. Records with an empty address
    // text are left out.
    std::vector<std::string> tried() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &d : dns_done)
            if (d.ip[0])
                out.push_back(d.ip);
        return out;
    }
    // Options are passed as text, so the context travels as its address in decimal digits. It is
    // valid only in this process and while the Recorder lives.
    std::string opt() const { return std::to_string(reinterpret_cast<intptr_t>(app)); }
};

// A port on which nothing listens (bound once, then closed).
int closed_port() {
    // The zeroed port lets the kernel pick one, and getsockname reads back which. As the socket
    // never listens, a later connect to that port is refused at once instead of timing out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A listener whose backlog is full: connects to it time out.
struct BlackHole {
    // The listener never accepts, so whatever is in its queue stays there. Once the queue is full,
    // Linux drops further SYNs and a client sees neither an answer nor a refusal.
    int listen_fd = -1;
    std::vector<int> fillers;
    explicit BlackHole(const char *ip, int port) {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The caller passes the port of a working peer on another loopback address. One URL can
        // then lead first to this listener and next to the peer.
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(listen_fd, 0))
            throw std::runtime_error("black hole");
        // Linux still queues a connection with a backlog of 0, so one filler might not be enough.
        // The sockets are non-blocking because those beyond the queue would otherwise hang here.
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            fillers.push_back(c);
        }
        // Lets the handshakes on loopback finish, so that the queue is full before the test
        // connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The fillers stay open until here because their connections are what keeps the queue full.
    ~BlackHole() {
        for (int c : fillers)
            close(c);
        close(listen_fd);
    }
};

// Closes the connection when it leaves scope. After a failed open pb is null and avio_closep does
// nothing.
struct Opened {
    AVIOContext *pb = nullptr;
    int ret = 0;
    ~Opened() { avio_closep(&pb); }
};

// Opens url through the tcp protocol with the given options.
int open_tcp(Opened &o, const std::string &url, std::map<std::string, std::string> opts,
             int flags = AVIO_FLAG_READ, const AVIOInterruptCB *cb = nullptr) {
    // avio_open2 takes the options it knows out of the dictionary and leaves the others in it, so
    // it is freed whether or not the open succeeded.
    AVDictionary *d = nullptr;
    for (const auto &kv : opts)
        av_dict_set(&d, kv.first.c_str(), kv.second.c_str(), 0);
    o.ret = avio_open2(&o.pb, url.c_str(), flags, cb, &d);
    av_dict_free(&d);
    return o.ret;
}

// The folder and its file are made on the first call and shared by the tests of this process,
// through a static that is initialised once.
std::string tmp_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/tcp_test_XXXXXX";
        // mkdtemp writes the final name over the X characters, which is why the template is a
        // writable array and not a literal.
        std::string dir = mkdtemp(tmpl);
        FILE *f = fopen((dir + "/body.bin").c_str(), "wb");
        // The bytes follow a fixed pattern: byte 37 is 37 * 7 = 259, cut to 3. The length of
        // 100000 is the lower bound the traffic test uses.
        for (int i = 0; i < 100000; ++i)
            fputc(i * 7 & 0xff, f);
        fclose(f);
        return dir;
    }();
    return root;
}

// ---------------------------------------------------------------------------

TEST(TcpAddressChoice, FirstAddressAndOrderTable) {
    // Every address refuses on this port, so the protocol walks its whole list and tried() shows
    // both where it began and in what order it went on.
    const int port = closed_port();
    // list is the resolver's answer and tried the expected walk. With ipv6 at 0, the lists that
    // hold several IPv4 addresses are expected to start at the first IPv4 one that is not the
    // unspecified address. With a single IPv4 address behind an IPv6 one, the walk starts at the
    // head, IPv6 included.
    struct Case {
        const char *name;
        std::vector<std::string> list;
        int ipv6;
        std::vector<std::string> tried;
    } cases[] = {
        {"v6-v4-v4 prefer v6", {"::1", "127.0.0.1", "127.0.0.2"}, 1, {"::1", "127.0.0.1", "127.0.0.2"}},
        {"v6-v4-v4 no v6", {"::1", "127.0.0.1", "127.0.0.2"}, 0, {"127.0.0.1", "127.0.0.2"}},
        {"any-v6-v4-v4 no v6", {"0.0.0.0", "::1", "127.0.0.1", "127.0.0.2"}, 0, {"127.0.0.1", "127.0.0.2"}},
        {"v6-v4 no v6", {"::1", "127.0.0.1"}, 0, {"::1", "127.0.0.1"}},
        {"v4-v6 prefer v6", {"127.0.0.1", "::1"}, 1, {"127.0.0.1", "::1"}},
        {"single v4", {"127.0.0.2"}, 1, {"127.0.0.2"}},
        {"single v6 no v6", {"::1"}, 0, {"::1"}},
    };
    for (const auto &c : cases) {
        // The distance from the start of the array is the case number, giving choice0.fake,
        // choice1.fake and so on. No case can meet a name left over from another.
        const std::string host = std::string("choice") + std::to_string(&c - cases) + ".fake";
        set_name(host, FakeName{c.list});
        Recorder rec;
        Opened o;
        int ret = open_tcp(o, "tcp://" + host + ":" + std::to_string(port),
                           {{"vyxapplication", rec.opt()}, {"enable_ipv6", std::to_string(c.ipv6)}});
        EXPECT_LT(ret, 0) << c.name << ": every port refuses";
        EXPECT_EQ(rec.tried(), c.tried) << c.name;
    }
}

TEST(TcpResolver, TimeOutEndsWaitLongBeforeLookup) {
    // The lookup takes 5 s and the time-out is 200000 microseconds, 0.2 s. The limit of 2.5 s
    // checked below lies between them: it leaves room for a slow machine and still proves that the
    // wait did not last as long as the lookup.
    set_name("slow.fake", FakeName{{"127.0.0.1"}, 5000});
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int done_before = g_lookups_done;
    auto t0 = std::chrono::steady_clock::now();
    int ret = vyx_tcp_getaddrinfo_nonblock("slow.fake", "80", &hints, &res, 200000, nullptr, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ret, AVERROR(ETIMEDOUT));
    // The caller's pointer must stay null, since the lookup that is still running will produce its
    // list after this call has returned.
    EXPECT_EQ(res, nullptr);
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_EQ(g_lookups_done, done_before) << "the lookup is still running";

    // Through the protocol: a lookup time-out is -2005 with a done event.
    Recorder rec;
    // This open starts a second slow lookup, which is why the wait at the end expects the count to
    // rise by two.
    Opened o;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(open_tcp(o, "tcp://slow.fake:80", {{"addrinfo_timeout", "200000"}, {"vyxapplication", rec.opt()}}),
              kLookupTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    ASSERT_EQ(rec.dns_done.size(), 1u);
    EXPECT_EQ(rec.dns_done[0].error, kLookupTimedOut);
    EXPECT_EQ(rec.dns_done[0].source, AVAPP_DNS_SOURCE_RESOLVED);
    // The late threads drop the last references (LSan/TSan check the rest).
    EXPECT_TRUE(morvu::test::eventually([&] { return g_lookups_done >= done_before + 2; },
                                        std::chrono::milliseconds(20000)));
    // The count rises inside the wrapped call, before the resolver threads have released what they
    // hold. The pause gives them time to do so before the process can end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::atomic<bool> g_interrupt{false};
// FFmpeg polls this while it waits, and a non-zero result makes it give up.
int interrupt_cb(void *) { return g_interrupt.load(); }

TEST(TcpResolver, InterruptEndsWaitWithinSlice) {
    // The interrupt comes after 300 ms and the lookup would end after 1500 ms. A return within
    // 1200 ms must therefore come from the interrupt, and the time-out of 10 s is too far off to
    // play a part.
    set_name("slow2.fake", FakeName{{"127.0.0.1"}, 1500});
    g_interrupt = false;
    const int done_before = g_lookups_done;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_interrupt = true;
    });
    AVIOInterruptCB cb{interrupt_cb, nullptr};
    addrinfo hints{};
    addrinfo *res = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int ret = vyx_tcp_getaddrinfo_nonblock("slow2.fake", "80", &hints, &res, 10000000, &cb, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    stopper.join();
    EXPECT_EQ(ret, AVERROR_EXIT);
    EXPECT_LT(waited, std::chrono::milliseconds(1200));
    // Cleared before the next open uses the same callback; left set, it would end that wait at
    // once. The first lookup is also waited for, so that the second can be told apart by the
    // count.
    g_interrupt = false;
    EXPECT_TRUE(morvu::test::eventually([&] { return g_lookups_done > done_before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Through the protocol an interrupted lookup is a failed one.
    Opened o;
    std::thread stopper2([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_interrupt = true;
    });
    // The direct call above returned AVERROR_EXIT for the same event. The protocol turns it into
    // its own lookup code.
    EXPECT_EQ(open_tcp(o, "tcp://slow2.fake:80", {{"addrinfo_timeout", "10000000"}}, AVIO_FLAG_READ, &cb),
              kLookupFailed);
    stopper2.join();
    g_interrupt = false;
    EXPECT_TRUE(morvu::test::eventually([&] { return g_lookups_done > done_before + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(TcpResolver, OneByOneAndDirectCalls) {
    // The name has an address of each family, but a query for IPv6 alone fails. One-by-one mode
    // asks twice, gets one IPv4 entry and one error, and must still report success with that
    // single entry.
    FakeName f{{"::1", "127.0.0.1"}};
    f.v6_error = EAI_NONAME;
    set_name("v4only.fake", f);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    ASSERT_EQ(vyx_tcp_getaddrinfo_nonblock("v4only.fake", "80", &hints, &res, 2000000, nullptr, 1), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_next, nullptr);
    freeaddrinfo(res);
    EXPECT_EQ(calls("v4only.fake"), 2) << "IPv4, then IPv6";

    // Time-out 0 or less: one direct call, one-by-one has no effect.
    for (int64_t timeout : {0, -1}) {
        res = nullptr;
        // Registering the name again sets its count to 0, so exactly one call is expected in each
        // round.
        set_name("v4only.fake", f);
        ASSERT_EQ(vyx_tcp_getaddrinfo_nonblock("v4only.fake", "80", &hints, &res, timeout, nullptr, 1), 0);
        EXPECT_EQ(calls("v4only.fake"), 1);
        // The single query names no family, so the IPv6 error does not apply and both addresses
        // come back.
        int n = 0;
        for (addrinfo *a = res; a; a = a->ai_next)
            n++;
        EXPECT_EQ(n, 2) << "both families from one call";
        freeaddrinfo(res);
    }

    // The resolver's own error code passes through the threaded call unchanged, while the protocol
    // below reports it as a failed lookup.
    set_name("broken.fake", FakeName{{}, 0, EAI_FAIL});
    res = nullptr;
    EXPECT_EQ(vyx_tcp_getaddrinfo_nonblock("broken.fake", "80", &hints, &res, 2000000, nullptr, 0), EAI_FAIL);
    Opened o;
    EXPECT_EQ(open_tcp(o, "tcp://broken.fake:80", {{"addrinfo_timeout", "2000000"}}), kLookupFailed);
}

TEST(TcpConnect, DefaultTimeOutBlackHoleThenNextAddressAndCache) {
    morvu::peers::HttpPeer peer(tmp_root());
    // The peer and this listener share a port number on two loopback addresses. The name lists the
    // dead one first, so the open succeeds only by moving on after a time-out.
    BlackHole hole("127.0.0.2", peer.port());
    set_name("hole.fake", FakeName{{"127.0.0.2", "127.0.0.1"}});
    const std::string url = "tcp://hole.fake:" + std::to_string(peer.port());
    // The DNS cache belongs to the process and is keyed by URL. An entry left under the same URL
    // would skip the lookup this test counts on.
    remove_dns_cache_entry(url.c_str());
    {
        Recorder rec;
        Opened o;
        // 300000 microseconds is 0.3 s, which the first address uses up before the second is
        // tried.
        ASSERT_EQ(open_tcp(o, url, {{"vyxapplication", rec.opt()}, {"connect_timeout", "300000"},
                                    {"dns_cache_timeout", "60000"}}), 0);
        ASSERT_EQ(rec.tcp_did.size(), 2u);
        EXPECT_EQ(rec.tcp_did[0].error, kConnectTimedOut);
        EXPECT_EQ(rec.tcp_did[1].error, 0);
        EXPECT_STREQ(rec.tcp_did[1].ip, "127.0.0.1");
        EXPECT_EQ(rec.tcp_did[1].port, peer.port());
        // One DNS event is reported for each address tried, not one for each lookup.
        ASSERT_EQ(rec.dns_done.size(), 2u);
        EXPECT_EQ(rec.dns_done[1].source, AVAPP_DNS_SOURCE_RESOLVED);
    }
    // The working address is cached: no lookup, source 2.
    {
        Recorder rec;
        Opened o;
        const int before = calls("hole.fake");
        ASSERT_EQ(open_tcp(o, url, {{"vyxapplication", rec.opt()}, {"dns_cache_timeout", "60000"}}), 0);
        EXPECT_EQ(calls("hole.fake"), before);
        ASSERT_EQ(rec.dns_done.size(), 1u);
        EXPECT_EQ(rec.dns_done[0].source, AVAPP_DNS_SOURCE_CACHE);
        int64_t v = 0;
        // The option belongs to the protocol's private context, so the search has to go down from
        // the AVIOContext to its children. This open did not set it, hence the default shows.
        ASSERT_GE(av_opt_get_int(o.pb, "connect_timeout", AV_OPT_SEARCH_CHILDREN, &v), 0);
        EXPECT_EQ(v, 15000000) << "default connect time-out";
    }
    // A cached address that fails leaves the cache.
    peer.stop();
    {
        Opened o;
        EXPECT_LT(open_tcp(o, url, {{"dns_cache_timeout", "60000"}}), 0);
        // A returned entry carries a reference that has to be given back. The check expects none,
        // and the release covers the case in which the check fails.
        DnsCacheEntry *e = get_dns_cache_reference(url.c_str());
        EXPECT_EQ(e, nullptr);
        if (e)
            release_dns_cache_reference(url.c_str(), &e);
    }
}

TEST(TcpConnect, CachedIpv6DroppedWithoutIpv6Preference) {
    morvu::peers::HttpPeer peer(tmp_root(), 0, "::1");
    set_name("v6.fake", FakeName{{"::1"}});
    const std::string url = "tcp://v6.fake:" + std::to_string(peer.port());
    remove_dns_cache_entry(url.c_str());
    {
        Opened o;
        ASSERT_EQ(open_tcp(o, url, {{"dns_cache_timeout", "60000"}}), 0);
    }
    DnsCacheEntry *e = get_dns_cache_reference(url.c_str());
    ASSERT_NE(e, nullptr) << "the IPv6 address was cached";
    EXPECT_EQ(e->res->ai_family, AF_INET6);
    // Given back before the next open, which is expected to delete this very entry.
    release_dns_cache_reference(url.c_str(), &e);

    // Preference 0: the cached IPv6 address leaves the cache and the host
    // is resolved again.
    Recorder rec;
    // Set up before the open, so that the message about the deleted entry is caught.
    morvu::test::FFmpegLogCapture log;
    const int before = calls("v6.fake");
    Opened o;
    ASSERT_EQ(open_tcp(o, url, {{"vyxapplication", rec.opt()}, {"dns_cache_timeout", "60000"},
                                {"enable_ipv6", "0"}}), 0);
    EXPECT_EQ(calls("v6.fake"), before + 1);
    EXPECT_TRUE(log.contains("will delete dns cache entry because ipv6 fallback, uri = " + url));
    ASSERT_EQ(rec.dns_done.size(), 1u);
    EXPECT_EQ(rec.dns_done[0].source, AVAPP_DNS_SOURCE_RESOLVED);
    EXPECT_EQ(rec.dns_done[0].family, AF_INET6) << "the only address, tried as resolved";
    remove_dns_cache_entry(url.c_str());  // cached again; entries live until removed or replaced
}

TEST(TcpConnect, NumericHostNeverCachedAndVetoes) {
    morvu::peers::HttpPeer peer(tmp_root());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port());
    {
        Recorder rec;
        Opened o;
        ASSERT_EQ(open_tcp(o, url, {{"vyxapplication", rec.opt()}, {"dns_cache_timeout", "60000"}}), 0);
        ASSERT_EQ(rec.dns_done.size(), 1u);
        EXPECT_EQ(rec.dns_done[0].source, AVAPP_DNS_SOURCE_NUMERIC_HOST);
        // Asking for caching makes no difference here: a numeric host needs no lookup, so there is
        // nothing to keep.
        EXPECT_EQ(get_dns_cache_reference(url.c_str()), nullptr);
    }
    // want is compared exactly except for -1, which accepts any negative code. A positive answer
    // is no error code, so only the failure itself is fixed.
    struct Case {
        const char *name;
        int will, did, want;
    } cases[] = {
        {"will vetoes with an error", AVERROR(EPERM), 0, AVERROR(EPERM)},
        {"will answers positive", 1, 0, -1},
        {"did vetoes with an error", 0, AVERROR(EACCES), AVERROR(EACCES)},
        {"did answers positive", 0, 7, -1},
    };
    for (const auto &c : cases) {
        Recorder rec;
        rec.will_answer = c.will;
        rec.did_answer = c.did;
        Opened o;
        int ret = open_tcp(o, url, {{"vyxapplication", rec.opt()}});
        if (c.want == -1)
            EXPECT_LT(ret, 0) << c.name;
        else
            EXPECT_EQ(ret, c.want) << c.name;
        // A refused open must leave no context behind, even when the connection had already been
        // made.
        EXPECT_EQ(o.pb, nullptr) << c.name;
    }
}

// Sends an HTTP request over an opened tcp connection.
void send_get(AVIOContext *pb, const std::string &path, const char *verb = "GET") {
    // Connection: close makes the peer end the connection after its answer, and read_all depends
    // on that to reach the end.
    std::string req = std::string(verb) + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    avio_write(pb, reinterpret_cast<const unsigned char *>(req.data()), req.size());
    // Pushes the buffered request to the protocol now. On a fast-open connection this is the first
    // write, the one that makes the connection.
    avio_flush(pb);
}

// Reads until EOF; the byte count, or the first error.
int64_t read_all(AVIOContext *pb, int *last_error) {
    unsigned char buf[4096];
    int64_t total = 0;
    for (;;) {
        // Returns as soon as some bytes are there instead of waiting for a full buffer, so each
        // chunk is counted as it comes.
        int n = avio_read_partial(pb, buf, sizeof(buf));
        if (n <= 0) {
            *last_error = n;
            // The total is returned in either case; the reason for stopping is in last_error,
            // which is AVERROR_EOF after a normal close.
            return total;
        }
        total += n;
    }
}

TEST(TcpRead, TrafficEventsSumToReadBytesEofAndStall) {
    morvu::peers::HttpPeer peer(tmp_root());
    Recorder rec;
    Opened o;
    ASSERT_EQ(open_tcp(o, "tcp://127.0.0.1:" + std::to_string(peer.port()),
                       {{"vyxapplication", rec.opt()}}, AVIO_FLAG_READ_WRITE), 0);
    send_get(o.pb, "/body.bin");
    int err = 0;
    int64_t total = read_all(o.pb, &err);
    EXPECT_EQ(err, AVERROR_EOF);
    // The raw connection also delivers the response header, so the count is above the 100000 bytes
    // of the body.
    EXPECT_GT(total, 100000);
    int64_t sum = 0;
    // An ordinary connection fills only the third backlog field. The two DASH fields hold -1,
    // which marks a kind the connection is not.
    for (const auto &t : rec.traffic) {
        EXPECT_GE(t.bytes, 1);
        EXPECT_EQ(t.dash_audio_backlog, -1);
        EXPECT_EQ(t.dash_video_backlog, -1);
        EXPECT_GE(t.other_backlog, 0);
        sum += t.bytes;
    }
    EXPECT_EQ(sum, total) << "one event per read, none for the 0-byte read";

    // A peer that answers nothing: the read time-out is -1002.
    peer.set_header_delay(std::chrono::milliseconds(3000));
    // The peer now waits 3 s before it answers, well over the 200000 microseconds (0.2 s) given
    // here. The time-out is passed in the URL query this time, not as an option.
    Opened s;
    ASSERT_EQ(open_tcp(s, "tcp://127.0.0.1:" + std::to_string(peer.port()) + "?timeout=200000", {},
                       AVIO_FLAG_READ_WRITE), 0);
    send_get(s.pb, "/body.bin");
    unsigned char b[16];
    EXPECT_EQ(avio_read_partial(s.pb, b, sizeof(b)), kReadTimedOut);
}

TEST(TcpRead, DashReceiveBufferFromHookContext) {
    morvu::peers::HttpPeer peer(tmp_root());
    Recorder rec;
    // Set before the opens, because the protocol takes the sizes from this context when it makes
    // the socket.
    rec.app->dash_audio_recv_buffer_size = 65536;
    rec.app->dash_video_recv_buffer_size = 32768;
    // kind is the 1-based place in the backlog array below: 1 for audio, 2 for video, 3 for the
    // rest.
    struct Case {
        const char *flag;
        int size;
        int kind;
    } cases[] = {{"dash_audio_tcp", 65536, 1}, {"dash_video_tcp", 32768, 2}};
    for (const auto &c : cases) {
        Opened o;
        ASSERT_EQ(open_tcp(o, "tcp://127.0.0.1:" + std::to_string(peer.port()),
                           {{"vyxapplication", rec.opt()}, {c.flag, "1"}}, AVIO_FLAG_READ_WRITE), 0);
        int fd = ffurl_get_file_handle(static_cast<URLContext *>(o.pb->opaque));
        int got = 0;
        socklen_t len = sizeof(got);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
        // Linux reports twice the size that was set: 65536 reads back as 131072 and 32768 as
        // 65536.
        EXPECT_EQ(got, 2 * c.size) << c.flag << " (the kernel doubles it)";
        // The recorder serves both cases, so the events of the earlier one are dropped first.
        rec.traffic.clear();
        send_get(o.pb, "/body.bin");
        int err = 0;
        read_all(o.pb, &err);
        ASSERT_FALSE(rec.traffic.empty());
        const auto &t = rec.traffic[0];
        int backlog[3] = {t.dash_audio_backlog, t.dash_video_backlog, t.other_backlog};
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(backlog[k - 1] >= 0, k == c.kind) << c.flag << " slot " << k;
    }
}

// ---------------------------------------------------------------------------
// Fast open

TEST(TcpFastOpen, OnlyGetOpensWithDataAndPeerSeesOneRequest) {
    morvu::peers::HttpPeer peer(tmp_root());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port());
    // fd 0 must stay untouched while the connection does not exist yet.
    if (fcntl(0, F_GETFD) < 0)
        open("/dev/null", O_RDONLY);
    {
        Opened o;
        // With fast open the protocol puts off connecting until the first write, so the open
        // succeeds at once. A read before any write then has no connection and must fail.
        ASSERT_EQ(open_tcp(o, url, {{"fastopen", "1"}}, AVIO_FLAG_READ_WRITE), 0);
        unsigned char b[4];
        EXPECT_LT(avio_read_partial(o.pb, b, sizeof(b)), 0);
    }
    // If a socket not yet made were held as number 0, closing the context above would have closed
    // standard input.
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";

    // fastopen says whether a send with the SYN is expected. The verb decides it, whatever its
    // case, and take then picks how much of the request goes out with the SYN.
    struct Case {
        const char *name;
        const char *verb;
        int take;  // bytes sendto takes with the SYN; -1: EINPROGRESS path
        bool fastopen;
    } cases[] = {
        {"get in lower case, kernel in progress", "get", -1, true},
        {"GET taken whole with the SYN", "GET", 100000, true},
        {"GET partly taken with the SYN", "GET", 10, true},
        {"POST connects normally", "POST", 100000, false},
    };
    for (const auto &c : cases) {
        peer.clear_requests();
        g_take = c.take;
        g_fastopen_calls = 0;
        Opened o;
        ASSERT_EQ(open_tcp(o, url, {{"fastopen", "1"}}, AVIO_FLAG_READ_WRITE), 0) << c.name;
        send_get(o.pb, "/body.bin", c.verb);
        int err = 0;
        int64_t got = read_all(o.pb, &err);
        EXPECT_GT(got, 0) << c.name;
        // At most one attempt per connection is expected; after a partial send the rest must go
        // out by ordinary writes.
        EXPECT_EQ(g_fastopen_calls, c.fastopen ? 1 : 0) << c.name;
        EXPECT_TRUE(morvu::test::eventually([&] { return peer.request_count() >= 1; })) << c.name;
        // The first wait ends as soon as one request is in. This pause gives a request sent twice
        // by mistake time to arrive as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.name << ": exactly one request";
    }
    // Later tests get the kernel's own behaviour again.
    g_take = -1;
}

TEST(TcpFastOpen, VetoBeforeTheSynFailsTheFirstWrite) {
    morvu::peers::HttpPeer peer(tmp_root());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        const char *name;
        int will;
        int want;  // 1: any negative code
    } cases[] = {
        {"will vetoes with an error", AVERROR(EPERM), AVERROR(EPERM)},
        {"will answers positive", 1, 1},
    };
    for (const auto &c : cases) {
        Recorder rec;
        rec.will_answer = c.will;
        g_fastopen_calls = 0;
        Opened o;
        // The hook is asked only when the connection is about to be made. With fast open that is
        // the first write, so the open itself still succeeds.
        ASSERT_EQ(open_tcp(o, url, {{"vyxapplication", rec.opt()}, {"fastopen", "1"}}, AVIO_FLAG_READ_WRITE), 0)
            << c.name;
        send_get(o.pb, "/body.bin");
        // The writing helpers return nothing, so the failure is read from the context, where avio
        // keeps the first write error.
        if (c.want == 1)
            EXPECT_LT(o.pb->error, 0) << c.name;
        else
            EXPECT_EQ(o.pb->error, c.want) << c.name;
        EXPECT_EQ(rec.tcp_will, 1) << c.name;
        EXPECT_EQ(g_fastopen_calls.load(), 0) << c.name << ": nothing sent";
    }
    // Counted over both cases: a veto must come before anything reaches the peer.
    EXPECT_EQ(peer.connection_count(), 0);
}

}  // namespace
