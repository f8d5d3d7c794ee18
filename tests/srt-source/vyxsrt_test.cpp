// The "srt" URL protocol against stack sockets on loopback: open errors,
// query keys read back from the socket, listener mode, a host with two
// addresses, statistics events on their schedule, the error mapping, a
// failed open that leaves nothing behind, and a stop during a connect;
// against the independent SRT peer: the "nostreamid" refusal latch,
// statistics and traffic events on data, and listener mode with the peer
// calling.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_log_capture.hpp"
#include "srtcore/api.h"
#include "srtcore/srt.h"
#include "srt_peer.hpp"
#include "wait.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/time.h"
#include "srt-source/vyxsrt.h"

// These names fit the linker's --wrap=getaddrinfo option: calls to getaddrinfo are bound to
// __wrap_getaddrinfo, and __real_getaddrinfo reaches the C library's function. Both need C
// linkage, because the linker matches the plain symbol names.
int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
}

using morvu::peers::SrtPeer;
using morvu::peers::SrtPeerOptions;
using morvu::test::eventually;
using morvu::test::FFmpegLogCapture;

namespace
{

// "two.fake" answers 127.0.0.2 first, then 127.0.0.1.
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res)
{
    // A null node is legal for getaddrinfo (a wildcard bind), so it is tested before strcmp and
    // passed through like other names.
    if (!node || strcmp(node, "two.fake"))
        return __real_getaddrinfo(node, service, hints, res);
    // The caller's hints are replaced for the fake host. One family and one socket type keep each
    // lookup to a single entry, so first->ai_next is free to take the second result.
    addrinfo h{};
    h.ai_family = AF_INET;
    h.ai_socktype = SOCK_DGRAM;
    h.ai_flags = AI_NUMERICHOST;
    addrinfo *first = nullptr, *second = nullptr;
    if (__real_getaddrinfo("127.0.0.2", service, &h, &first))
        return EAI_NONAME;
    if (__real_getaddrinfo("127.0.0.1", service, &h, &second))
    {
        // The first list is not yet handed to the caller, so it must be freed here.
        freeaddrinfo(first);
        return EAI_NONAME;
    }
    // The caller gets one chain and gives it back with one freeaddrinfo call. This relies on
    // freeaddrinfo following ai_next and releasing node by node, since the two entries come from
    // separate lookups.
    first->ai_next = second;
    *res = first;
    return 0;
}

// The SRT library's process-wide registry. The fixture reads its count of startup references, and
// ErrorMapping plants errors through it.
CUDTUnited &reg()
{
    return CUDT::s_UDTUnited;
}

// Takes the port in host byte order; 0 lets the system choose one at bind.
sockaddr_in v4(uint16_t port, const char *ip = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Reads back the port in host order, which is how a socket bound to port 0 learns its number.
uint16_t srtPort(SRTSOCKET u)
{
    sockaddr_in a{};
    int len = sizeof a;
    srt_getsockname(u, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A UDP port on 127.0.0.1 nobody reads (kept bound while alive).
struct SilentPort
{
    // The descriptor stays open for the object's lifetime. Since a socket is bound, the kernel
    // queues datagrams instead of answering "port unreachable", so an SRT connect to it runs into
    // its time-out and is not refused.
    int fd;
    uint16_t port;
    SilentPort(const char *ip = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = v4(0, ip);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd); }
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeUdpPort()
{
    // The return value is copied before the probe's destructor closes the socket, so the port is
    // already released when the caller gets it.
    SilentPort probe;
    return probe.port;
}

// A stack listener on 127.0.0.1 accepting every caller on its own thread;
// accepted sockets are closed with it.
struct StackListener
{
    // Written before the acceptor thread starts and not changed afterwards, so the thread reads it
    // without the lock.
    SRTSOCKET ls;
    uint16_t port;
    std::thread acceptor;
    // Guards accepted, which the acceptor thread fills while the test thread may call last().
    std::mutex mu;
    std::vector<SRTSOCKET> accepted;

    StackListener()
    {
        // Takes a startup reference of its own, given back in the destructor. A listener that is
        // local to a test body is destroyed before TearDown, so the fixture's count can return to
        // zero.
        srt_startup();
        ls = srt_create_socket();
        sockaddr_in a = v4(0);
        srt_bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
        srt_listen(ls, 8);
        port = srtPort(ls);
        // Started last, when the socket is listening and the port is known.
        acceptor = std::thread([this] {
            for (;;)
            {
                const SRTSOCKET c = srt_accept(ls, nullptr, nullptr);
                // A failing accept is the thread's only way out; the destructor causes it by
                // closing the listening socket.
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> g(mu);
                accepted.push_back(c);
            }
        });
    }
    ~StackListener()
    {
        // The order matters: closing the listener ends the blocked srt_accept, the join then waits
        // for the thread, and only after that can accepted be walked without the lock. Joining
        // first would wait forever.
        srt_close(ls);
        acceptor.join();
        for (SRTSOCKET c : accepted)
            srt_close(c);
        srt_cleanup();
    }
    // The newest accepted socket, or SRT_INVALID_SOCK if none is recorded yet. A caller's connect
    // may finish before the acceptor thread has stored its side.
    SRTSOCKET last()
    {
        std::lock_guard<std::mutex> g(mu);
        return accepted.empty() ? SRT_INVALID_SOCK : accepted.back();
    }
};

// Hook context recording the statistics and traffic events with their
// times.
struct Events
{
    AVApplicationContext *app = nullptr;
    // Guards the vectors and the counter below; on_event takes it for each event.
    std::mutex mu;
    std::vector<int64_t> stats_at;   // us, monotonic
    std::vector<size_t> stats_size;
    int traffic = 0;

    Events()
    {
        // Registers this object as the context's opaque pointer, which on_event casts back. The
        // object must therefore stay at its address while the context is in use.
        av_application_alloc(&app, this);
        app->func_on_app_event = &Events::on_event;
    }
    ~Events() { av_application_closep(&app); }
    static int on_event(AVApplicationContext *h, int type, void *, size_t size)
    {
        Events *e = static_cast<Events *>(h->opaque);
        std::lock_guard<std::mutex> g(e->mu);
        if (type == 0x12205)
        {
            // Taken under the lock, so the times are stored in ascending order and stats_at[i]
            // belongs to stats_size[i].
            e->stats_at.push_back(av_gettime_relative());
            e->stats_size.push_back(size);
        }
        else if (type == 0x12204)
        {
            e->traffic++;
        }
        return 0;
    }
    // Options travel as text, so the context's address is passed as a decimal number. The Events
    // object must outlive the URLContext opened with it.
    std::string opt() const { return std::to_string(reinterpret_cast<intptr_t>(app)); }
    size_t statsCount()
    {
        std::lock_guard<std::mutex> g(mu);
        return stats_at.size();
    }
};

// A stop flag in the form FFmpeg polls: a non-zero result from check asks the blocking call to
// give up. The flag is atomic because another thread sets it, and cb holds this object's address,
// so the object must outlive the open.
struct Interrupt
{
    std::atomic<bool> stop{false};
    AVIOInterruptCB cb{&Interrupt::check, this};
    static int check(void *p) { return static_cast<Interrupt *>(p)->stop.load(); }
};

// Returns 0 or a negative AVERROR code. Entries of opts that were not used stay in the dictionary,
// and the caller frees it in either case.
int openSrt(URLContext **h, const std::string &url, AVDictionary **opts = nullptr, Interrupt *intr = nullptr,
            int flags = AVIO_FLAG_READ)
{
    return ffurl_open_whitelist(h, url.c_str(), flags, intr ? &intr->cb : nullptr, opts, nullptr, nullptr,
                                nullptr);
}

// A listener peer sending `messages` numbered pattern messages of 1316
// bytes at 2 Mbit/s once connected.
SrtPeerOptions patternSender(uint64_t messages)
{
    SrtPeerOptions o;
    // At this rate a 1316-byte message takes 1316 * 8 / 2000000 s, about 5.3 ms, so 30 messages
    // span roughly 160 ms.
    o.rate_bps = 2000000;
    o.messages = messages;
    o.linger_ms = 1000;
    return o;
}

// Reads of a non-blocking context until one is not EAGAIN (bounded).
int readSome(URLContext *h, uint8_t *buf, int size, int bound_ms = 15000)
{
    // The clock counts microseconds. The widening to int64_t comes before the multiplication, so a
    // large bound cannot overflow int.
    const int64_t until = av_gettime_relative() + int64_t(bound_ms) * 1000;
    int r;
    // The read comes before the clock check, so at least one read is made. When the bound runs
    // out, EAGAIN itself is returned and the caller's assertion fails instead of the test hanging.
    while ((r = ffurl_read(h, buf, size)) == AVERROR(EAGAIN) && av_gettime_relative() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return r;
}

// Checks around each test that the library's startup count is zero, which catches an open that
// took a reference and did not return it.
class SrtProtocol : public ::testing::Test
{
protected:
    // A fatal assertion: with a reference left over from earlier, the test body does not run,
    // because its own count checks would mean nothing.
    void SetUp() override { ASSERT_EQ(0, reg().startCount()); }
    void TearDown() override
    {
        // Runs after the test body's local objects are destroyed, so listeners on the stack have
        // already released their references.
        EXPECT_EQ(0, reg().startCount()) << "every open's startup reference is released";
    }
};

}  // namespace

TEST_F(SrtProtocol, OpenErrorsAndWhatTheyLeaveBehind)
{
    // Stays bound for the whole test, so rows that get as far as connecting meet silence.
    SilentPort silent;
    const std::string p = std::to_string(silent.port);
    // The long values are one past what is accepted: 513 characters of stream id are refused while
    // a row below gets 512 through to the connect.
    const std::string longsid(513, 's'), sid512(512, 's'), longpass(81, 'p');
    struct Row
    {
        std::string url;
        int err;
        // Text that must appear in the log, or nullptr when the row makes no claim about logging.
        const char *log;
    } rows[] = {
        {"srt://127.0.0.1:" + p + "?mode=bogus", AVERROR(EIO), nullptr},
        {"srt://127.0.0.1:" + p + "?transtype=stream", AVERROR(EINVAL), nullptr},
        {"srt://127.0.0.1", AVERROR(EINVAL), "Port missing in uri\n"},
        {"srt://127.0.0.1:70000", AVERROR(EINVAL), "Port missing in uri\n"},
        {"srt://127.0.0.1:" + p + "?streamid=" + longsid, AVERROR(EINVAL), nullptr},
        {"srt://127.0.0.1:" + p + "?passphrase=" + longpass, AVERROR(EINVAL), nullptr},
        {"srt://127.0.0.1:" + p + "?latency=" + std::string(300, '1'), AVERROR(EINVAL), nullptr},
        {"srt://no-such-host.invalid:" + p, AVERROR(EIO), "Failed to resolve hostname"},
        // Option failures end the address: a stream id of 512 is accepted
        // and the silent peer lets the connect run out.
        {"srt://127.0.0.1:" + p + "?connect_timeout=200&streamid=" + sid512, AVERROR(ETIMEDOUT), nullptr},
        {"srt://127.0.0.1:" + p + "?smoother=nosuch", AVERROR(EIO), "failed to set option SRTO_SMOOTHER"},
    };
    for (const Row &r : rows)
    {
        // Cuts the trace short, since some URLs carry hundreds of filler characters.
        SCOPED_TRACE(r.url.substr(0, 80));
        // Epoll ids are handed out in order: the one made by the open
        // lies between these two and must be gone.
        const int before = srt_epoll_create();
        FFmpegLogCapture logs;
        URLContext *h = nullptr;
        EXPECT_EQ(r.err, openSrt(&h, r.url));
        EXPECT_EQ(nullptr, h);
        if (r.log)
            EXPECT_TRUE(logs.contains(r.log));
        const int after = srt_epoll_create();
        // Releasing an id that no longer exists gives -1. If before is 7 and the open used 8,
        // after is 9 and the loop probes 8 alone; a success there would mean the open had left it
        // behind.
        for (int id = before + 1; id < after; ++id)
            EXPECT_EQ(-1, srt_epoll_release(id)) << "epoll id " << id << " left behind";
        srt_epoll_release(before);
        srt_epoll_release(after);
        // Checked per row as well as in TearDown, so that a lost reference is traced to its URL.
        EXPECT_EQ(0, reg().startCount());
    }

    // The protocol itself refuses another scheme.
    URLContext *h = nullptr;
    // ffurl_alloc picks the protocol from the srt scheme without opening anything. That allows
    // url_open to be called directly with a udp URL, which the normal open would route to another
    // protocol.
    ASSERT_EQ(0, ffurl_alloc(&h, ("srt://127.0.0.1:" + p).c_str(), AVIO_FLAG_READ, nullptr));
    EXPECT_EQ(AVERROR(EINVAL), h->prot->url_open(h, ("udp://127.0.0.1:" + p).c_str(), AVIO_FLAG_READ));
    EXPECT_EQ(0, reg().startCount());
    ffurl_closep(&h);
}

TEST_F(SrtProtocol, QueryKeysReachTheSocket)
{
    StackListener peer;
    struct Row
    {
        const char *query;
        SRT_SOCKOPT opt;
        // The value in the socket option's own unit, which may differ from the query's:
        // latency=120000 is microseconds and reads back as 120 milliseconds. The rows that give
        // two keys also fix which one wins, whatever their order.
        int64_t expect;
        int size;   // 4 or 8 bytes; 0: a text; -1: write-only, accepted
        const char *text;
    } rows[] = {
        {"latency=120000", SRTO_LATENCY, 120, 4, nullptr},
        {"latency=120000&tsbpddelay=300000", SRTO_LATENCY, 300, 4, nullptr},
        {"tsbpddelay=300000&latency=120000", SRTO_LATENCY, 300, 4, nullptr},
        {"rcvlatency=200000", SRTO_RCVLATENCY, 200, 4, nullptr},
        {"peerlatency=250000", SRTO_PEERLATENCY, 250, 4, nullptr},
        {"payload_size=1000&pkt_size=1200", SRTO_PAYLOADSIZE, 1000, 4, nullptr},
        {"pkt_size=1200", SRTO_PAYLOADSIZE, 1200, 4, nullptr},
        {"mss=1400", SRTO_MMS, 1400, 4, nullptr},
        {"ffs=10000", SRTO_FC, 10000, 4, nullptr},
        {"ipttl=32", SRTO_UPTTL, 32, 4, nullptr},
        {"iptos=16", SRTO_IPTOS, 16, 4, nullptr},
        {"maxbw=0x100000", SRTO_MAXBW, 0x100000, 8, nullptr},
        {"inputbw=500000", SRTO_INPUTBW, 500000, -1, nullptr},
        {"oheadbw=50", SRTO_OHEADBW, 50, -1, nullptr},
        {"tlpktdrop=0", SRTO_TLPKTDROP, 0, 4, nullptr},
        {"nakreport=0", SRTO_NAKREPORT, 0, 4, nullptr},
        {"connect_timeout=2500", SRTO_CONNTIMEO, 2500, 4, nullptr},
        {"lossmaxttl=5", SRTO_LOSSMAXTTL, 5, -1, nullptr},
        {"minversion=0x010200", SRTO_MINVERSION, 0x010200, 4, nullptr},
        {"pbkeylen=16", SRTO_PBKEYLEN, 16, 4, nullptr},
        {"messageapi=1", SRTO_MESSAGEAPI, 1, 4, nullptr},
        {"bbr_init_rate=3000", SRTO_BBR_INIT_RATE, 3000, -1, nullptr},
        {"bbr_min_rate=1000", SRTO_BBR_MIN_RATE, 1000, -1, nullptr},
        {"bbr_fb_fq=5", SRTO_SRTO_BBR_FB_FQ, 5, -1, nullptr},
        {"streamid=live/a", SRTO_STREAMID, 0, 0, "live/a"},
        {"smoother=bbr", SRTO_SMOOTHER, 0, 0, "bbr"},
        {"nack_fb_fq=2.5", SRTO_NACK_FQ, 0, -1, nullptr},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.query);
        URLContext *h = nullptr;
        ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port) + "?" + r.query));
        // The handle is the SRT socket id, usable with the srt_ calls but not with read or close.
        const int fd = ffurl_get_file_handle(h);
        EXPECT_EQ(SRTS_CONNECTED, srt_getsockstate(fd));
        // Nothing can be read back for these, so the check ends with the open having succeeded and
        // the socket being connected.
        if (r.size < 0)
        {
            ffurl_closep(&h);
            continue;
        }
        char buf[600] = {0};
        // On input this is the room in buf, on output the number of bytes written. Text options
        // get the whole buffer.
        int len = r.size ? r.size : int(sizeof buf);
        EXPECT_EQ(0, srt_getsockopt(fd, 0, r.opt, buf, &len)) << srt_getlasterror_str();
        if (r.text)
        {
            EXPECT_EQ(std::string(r.text), std::string(buf, size_t(len)));
        }
        else if (r.size == 8)
        {
            int64_t v;
            memcpy(&v, buf, 8);
            EXPECT_EQ(r.expect, v);
        }
        else
        {
            int v = 0;
            // v is zeroed first, so an option that returns one byte still compares correctly as an
            // int on a little-endian machine.
            memcpy(&v, buf, size_t(len));   // booleans come back as one byte
            EXPECT_EQ(r.expect, v);
        }
        EXPECT_EQ(1, h->is_streamed);
        ffurl_closep(&h);
    }

    // Options of the protocol only; "timeout" bounds the context's I/O.
    AVDictionary *opts = nullptr;
    // These keys go in through the dictionary and not the URL's query.
    av_dict_set(&opts, "recv_buffer_size", "300000", 0);
    av_dict_set(&opts, "send_buffer_size", "200000", 0);
    av_dict_set(&opts, "reuse_mux", "0", 0);
    URLContext *h = nullptr;
    ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port) + "?timeout=3000000", &opts));
    av_dict_free(&opts);
    // The query value arrives unchanged, in microseconds: 3000000 is three seconds.
    EXPECT_EQ(3000000, h->rw_timeout);
    const int fd = ffurl_get_file_handle(h);
    int v = 0, len = sizeof v;
    ASSERT_EQ(0, srt_getsockopt(fd, 0, SRTO_UDPRCVBUF, &v, &len));
    EXPECT_GE(v, 300000);
    // The previous call wrote to len, so it is set again before reuse.
    len = sizeof v;
    ASSERT_EQ(0, srt_getsockopt(fd, 0, SRTO_UDPSNDBUF, &v, &len));
    EXPECT_GE(v, 200000);
    // Non-blocking both ways on the caller's side.
    bool b = true;
    len = sizeof b;
    ASSERT_EQ(0, srt_getsockopt(fd, 0, SRTO_RCVBLOCK, &b, &len));
    // b started as true, so a getter that left it untouched would fail here.
    EXPECT_FALSE(b);
    ffurl_closep(&h);

    // Write mode: the context's packet size is the socket's payload size.
    ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port), nullptr, nullptr, AVIO_FLAG_WRITE));
    EXPECT_EQ(1316, h->max_packet_size);
    ffurl_closep(&h);
}

TEST_F(SrtProtocol, ListenerModeAcceptsOneCaller)
{
    const uint16_t port = freeUdpPort();   // handed to the protocol

    // Starts at 1, which is neither success nor a negative error code, so a result that was not
    // stored cannot pass as either.
    std::atomic<int> result{1};
    URLContext *h = nullptr;
    // In listener mode the open returns only once a caller has connected, so it needs its own
    // thread. That thread writes h, and the test reads it only after the join.
    std::thread opener([&] {
        result = openSrt(&h, "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=200000");
    });
    // The test uses the library directly for its caller socket, so it holds its own reference
    // until srt_cleanup at the end.
    srt_startup();
    const SRTSOCKET c = srt_create_socket();
    sockaddr_in to = v4(port);
    // The listener may not be up yet: connect again until it is.
    ASSERT_TRUE(eventually([&] {
        // A short limit per attempt, in milliseconds, so that an attempt made before the listener
        // exists fails quickly and is repeated.
        int ms = 200;
        srt_setsockopt(c, 0, SRTO_CONNTIMEO, &ms, sizeof ms);
        return srt_connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }));
    opener.join();
    ASSERT_EQ(0, result.load());
    const int fd = ffurl_get_file_handle(h);
    EXPECT_EQ(SRTS_CONNECTED, srt_getsockstate(fd));
    bool b = false;
    int len = sizeof b;
    ASSERT_EQ(0, srt_getsockopt(fd, 0, SRTO_RCVBLOCK, &b, &len));
    EXPECT_TRUE(b) << "the accepted socket reads blocking";
    // The listening socket is gone: the port takes a new listener.
    ffurl_closep(&h);
    srt_close(c);
    srt_cleanup();
}

TEST_F(SrtProtocol, HostWithTwoAddressesTriesTheSecond)
{
    StackListener peer;
    // On 127.0.0.2 nobody answers: the first address runs out its connect
    // time-out, the second (127.0.0.1) has the listener.
    FFmpegLogCapture logs;
    URLContext *h = nullptr;
    ASSERT_EQ(0, openSrt(&h, "srt://two.fake:" + std::to_string(peer.port) +
                                 "?connect_timeout=300&streamid=secret-stream"));
    // The number is major * 1000 + minor: 1 and 1 give 1001, the pair that ErrorMapping expects to
    // become ETIMEDOUT.
    EXPECT_TRUE(logs.contains("srt errcode =: 1001")) << "the first address timed out";
    struct sockaddr_in a{};
    int len = sizeof a;
    // The peer's address shows which of the two was finally connected.
    ASSERT_EQ(0, srt_getpeername(ffurl_get_file_handle(h), reinterpret_cast<sockaddr *>(&a), &len));
    char ip[32];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    EXPECT_STREQ("127.0.0.1", ip);
    // The stream id must not show up in any captured line, including those about the failed first
    // address.
    for (const std::string &l : logs.lines())
        EXPECT_EQ(std::string::npos, l.find("secret-stream")) << l;
    ffurl_closep(&h);
}

TEST_F(SrtProtocol, StatisticsEventsKeepTheirScheduleWhileReadsWait)
{
    StackListener peer;
    Events ev;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", ev.opt().c_str(), 0);
    URLContext *h = nullptr;
    // Taken before the open, so the times below include the connect, and the first event's gap is
    // measured from here.
    const int64_t opened = av_gettime_relative();
    // Non-blocking context: the URL layer hands every EAGAIN back.
    ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port), &opts, nullptr,
                         AVIO_FLAG_READ | AVIO_FLAG_NONBLOCK));
    av_dict_free(&opts);

    // Nothing arrives: every read is EAGAIN, polled every 5 ms for 2.6 s.
    uint8_t buf[1500];
    // The window runs well past the first second, because the expected spacing changes there from
    // a few hundred milliseconds to more than one second.
    while (av_gettime_relative() - opened < 2600000)
    {
        EXPECT_EQ(AVERROR(EAGAIN), ffurl_read(h, buf, sizeof buf));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<int64_t> at;
    {
        std::lock_guard<std::mutex> g(ev.mu);
        // Copied under the lock so that the timing checks can run without holding it.
        at = ev.stats_at;
        for (size_t s : ev.stats_size)
            EXPECT_EQ(456u, s);
        EXPECT_EQ(0, ev.traffic) << "no data, no traffic";
    }
    ASSERT_GE(at.size(), 4u);
    int early = 0;
    for (size_t i = 0; i < at.size(); ++i)
    {
        const int64_t since_open = at[i] - opened;
        const int64_t gap = at[i] - (i ? at[i - 1] : opened);
        // Never sooner than the schedule; later only by what a loaded
        // machine's reader (a read every 5 ms) and scheduling add.
        if (since_open < 1000000)
        {
            // Counts the events of the first second. Events at 300, 600 and 900 ms, for example,
            // give three gaps of 300 ms, inside the limits.
            ++early;
            EXPECT_GT(gap, 150000) << "event " << i;
            EXPECT_LT(gap, 700000) << "event " << i;
        }
        else if (i && at[i - 1] - opened >= 1000000)
        {
            // Applies only when both events lie past the first second. A gap from 0.9 s to 2.0 s
            // spans the change of interval and is held to neither pair of limits.
            EXPECT_GT(gap, 1000000) << "event " << i;
            EXPECT_LT(gap, 2000000) << "event " << i;
        }
    }
    EXPECT_GE(early, 2);
    // Follows from the lower gap limit: six gaps of just over 150 ms fit into one second, seven do
    // not.
    EXPECT_LE(early, 6);

    // A broken connection fills no record: no further events.
    srt_close(peer.last());
    const int fd = ffurl_get_file_handle(h);
    // Until this side notices the break, further events are legitimate, so the count is taken only
    // after the state has changed.
    ASSERT_TRUE(eventually([&] { return srt_getsockstate(fd) != SRTS_CONNECTED; },
                           std::chrono::milliseconds(20000)));
    const size_t n = ev.statsCount();
    // Goes on reading for longer than the one-second minimum gap, so that an event still on the
    // schedule has time to appear.
    const int64_t until = av_gettime_relative() + 1300000;
    while (av_gettime_relative() < until)
    {
        // Any error will do; the point is that a read brings no data and no event.
        EXPECT_LT(ffurl_read(h, buf, sizeof buf), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(n, ev.statsCount());
    ffurl_closep(&h);
}

TEST_F(SrtProtocol, ErrorMapping)
{
    struct Row
    {
        // The two parts of an SRT error, joined as major * 1000 + minor: 6 and 2 make 6002, and -1
        // and 0 make -1000.
        int major, minor;
        int expect;
        bool logged;
    } rows[] = {
        {1, 1, AVERROR(ETIMEDOUT), true},    {1, 2, AVERROR(ECONNREFUSED), true},
        {1, 3, AVERROR(ESOCKTNOSUPPORT), true}, {2, 1, AVERROR(ENOTSOCK), true},
        {2, 2, AVERROR(ENETUNREACH), true},  {3, 2, AVERROR(ENOBUFS), true},
        {6, 3, AVERROR(ETIME), true},        {6, 2, AVERROR(EAGAIN), false},
        {5, 3, AVERROR_UNKNOWN, true},       {-1, 0, AVERROR_UNKNOWN, true},
    };
    srt_startup();
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.major * 1000 + r.minor);
        FFmpegLogCapture logs;
        // The exception is handed over to the library, which keeps the last error per thread. The
        // mapping must therefore run on this same thread to see it.
        reg().setError(new CUDTException(r.major, r.minor, 0));
        EXPECT_EQ(r.expect, vyxsrt_map_error(nullptr));
        // Compares both ways: 6002 must leave no log line, since it is the normal answer of a
        // non-blocking read with nothing waiting.
        EXPECT_EQ(r.logged, logs.contains("srt errcode =: " + std::to_string(r.major * 1000 + r.minor)));
    }
    srt_cleanup();
}

TEST_F(SrtProtocol, StopDuringAConnectToASilentPeer)
{
    SilentPort silent;
    Interrupt intr;
    std::atomic<int64_t> stopped_at{0};
    std::thread stopper([&] {
        // Gives the open time to get into its connect before the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The time is stored before the flag is set, so the measured delay covers the whole
        // reaction.
        stopped_at = av_gettime_relative();
        intr.stop = true;
    });
    URLContext *h = nullptr;
    // The connect would wait 100 s.
    const int ret = openSrt(&h, "srt://127.0.0.1:" + std::to_string(silent.port) + "?connect_timeout=100000",
                            nullptr, &intr);
    const int64_t ended = av_gettime_relative();
    stopper.join();
    EXPECT_EQ(AVERROR_EXIT, ret);
    // An open that ended before the stop would give a negative difference and pass here; the
    // return code above rules that case out.
    EXPECT_LT(ended - stopped_at.load(), 200000) << "the open ends soon after the stop";
    EXPECT_EQ(0, reg().startCount());
}

TEST_F(SrtProtocol, NoStreamIdRefusalLatchesOnlyAtSixtyFourBytes)
{
    uint8_t buf[1500];
    // Exactly 64 bytes beginning with "nostreamid" (the peer's refusal,
    // followed by ordinary messages): every read returns the server error
    // until close.
    {
        SrtPeerOptions o = patternSender(20);
        o.nostreamid = true;
        SrtPeer peer(o);
        FFmpegLogCapture logs;
        URLContext *h = nullptr;
        ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port()), nullptr, nullptr,
                             AVIO_FLAG_READ | AVIO_FLAG_NONBLOCK));
        EXPECT_EQ(AVERROR_HTTP_SERVER_ERROR, readSome(h, buf, sizeof buf));
        EXPECT_TRUE(logs.contains("srt nostreamid  64 \n"));
        // The messages after it still arrive; the reads drop them.
        ASSERT_TRUE(peer.wait_finished(15000));
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(AVERROR_HTTP_SERVER_ERROR, ffurl_read(h, buf, sizeof buf)) << "read " << i;
        ffurl_closep(&h);
    }
    // A new open starts unlatched: the next peer's messages are read.
    {
        // A fresh peer without the refusal.
        SrtPeer peer(patternSender(3));
        URLContext *h = nullptr;
        ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port()), nullptr, nullptr,
                             AVIO_FLAG_READ | AVIO_FLAG_NONBLOCK));
        EXPECT_EQ(1316, readSome(h, buf, sizeof buf));
        ffurl_closep(&h);
    }
    // 63 and 65 bytes with the same beginning are data (the last message
    // of a file of one full message and that tail).
    for (size_t n : {size_t(63), size_t(65)})
    {
        SCOPED_TRACE(n);
        char path[] = "/tmp/vyxsrt-nostreamid-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // One full 1316-byte message followed by a tail of n bytes. The tail is sent as a message
        // of its own, so its length is exactly 63 or 65.
        std::string body(1316 + n, 'x');
        // Copies the ten letters without a terminator; the filler after them stays as it is.
        memcpy(&body[1316], "nostreamid", 10);
        ASSERT_EQ(ssize_t(body.size()), write(fd, body.data(), body.size()));
        close(fd);
        // No numbered messages: the content comes from the file.
        SrtPeerOptions o = patternSender(0);
        o.ts_file = path;
        // The connection stays: the message is read at its delivery time,
        // then the reads wait for more.
        o.shutdown_at_end = false;
        SrtPeer peer(o);
        // The name is removed as soon as the peer is constructed, which relies on the constructor
        // having opened the file already.
        unlink(path);
        FFmpegLogCapture logs;
        URLContext *h = nullptr;
        ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port()), nullptr, nullptr,
                             AVIO_FLAG_READ | AVIO_FLAG_NONBLOCK));
        ASSERT_EQ(1316, readSome(h, buf, sizeof buf));
        ASSERT_EQ(int(n), readSome(h, buf, sizeof buf));
        EXPECT_EQ(0, memcmp(buf, body.data() + 1316, n));
        EXPECT_FALSE(logs.contains("srt nostreamid"));
        // EAGAIN and not the server error shows that the tail did not set the latch.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(AVERROR(EAGAIN), ffurl_read(h, buf, sizeof buf)) << "read " << i;
        ffurl_closep(&h);
    }
}

TEST_F(SrtProtocol, FirstReadWithDataReportsStatisticsAndEveryDataReadTraffic)
{
    SrtPeerOptions o = patternSender(30);
    // Holds the data back so that the loop first sees empty reads, which must not count as
    // traffic.
    o.start_delay_ms = 300;
    SrtPeer peer(o);
    Events ev;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", ev.opt().c_str(), 0);
    URLContext *h = nullptr;
    ASSERT_EQ(0, openSrt(&h, "srt://127.0.0.1:" + std::to_string(peer.port()), &opts, nullptr,
                         AVIO_FLAG_READ | AVIO_FLAG_NONBLOCK));
    av_dict_free(&opts);
    uint8_t buf[1500];
    int data_reads = 0;
    bool first = true;
    const int64_t until = av_gettime_relative() + 15000000;
    while (data_reads < 30 && av_gettime_relative() < until)
    {
        // Both counts are taken right before the read, so statistics sent on schedule during
        // earlier empty reads do not disturb the comparison.
        const size_t stats_before = ev.statsCount();
        int traffic_before;
        {
            std::lock_guard<std::mutex> g(ev.mu);
            traffic_before = ev.traffic;
        }
        const int r = ffurl_read(h, buf, sizeof buf);
        if (r == AVERROR(EAGAIN))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        ASSERT_EQ(1316, r);
        ++data_reads;
        std::lock_guard<std::mutex> g(ev.mu);
        if (first)
        {
            // Exactly one more than before this read, whether or not scheduled events came
            // earlier.
            EXPECT_EQ(stats_before + 1, ev.stats_at.size()) << "the first read with data reports statistics";
            first = false;
        }
        EXPECT_EQ(traffic_before + 1, ev.traffic) << "read " << data_reads;
    }
    EXPECT_EQ(30, data_reads);
    {
        std::lock_guard<std::mutex> g(ev.mu);
        // The total equals the number of data reads, so the empty reads in between added nothing.
        EXPECT_EQ(30, ev.traffic);
        for (size_t sz : ev.stats_size)
            EXPECT_EQ(456u, sz);
    }
    ffurl_closep(&h);
}

TEST_F(SrtProtocol, ListenerModeReadsFromThePeerAsCaller)
{
    const uint16_t port = freeUdpPort();   // handed to the protocol

    std::atomic<int> result{1};
    URLContext *h = nullptr;
    // The open waits for a caller, so it runs beside the test thread, which goes on to start the
    // peer.
    std::thread opener([&] { result = openSrt(&h, "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener"); });
    // The caller re-sends its request until the listener is up.
    SrtPeerOptions o = patternSender(10);
    o.role = SrtPeerOptions::Role::Caller;
    o.target_port = port;
    o.stream_id = "live/b";
    // Long enough to cover the time the opener thread needs to bring its listener up.
    o.connect_timeout_ms = 15000;
    SrtPeer peer(o);
    opener.join();
    ASSERT_EQ(0, result.load());
    ASSERT_TRUE(peer.wait_connected(15000));
    const int fd = ffurl_get_file_handle(h);
    char sid[600] = {0};
    int len = sizeof sid;
    // The stream id was set by the caller and is read here from the accepted socket, so it came
    // across in the handshake.
    ASSERT_EQ(0, srt_getsockopt(fd, 0, SRTO_STREAMID, sid, &len));
    EXPECT_EQ("live/b", std::string(sid, size_t(len)));
    // Blocking reads on the accepted socket: the ten messages in order.
    uint8_t buf[1500];
    for (uint32_t i = 0; i < 10; ++i)
    {
        // Opened without the non-blocking flag, so the read waits for the next message and needs
        // no retry loop.
        ASSERT_EQ(1316, ffurl_read(h, buf, sizeof buf)) << "message " << i;
        // Starts at a value outside 0 to 9, so an index that was not filled in cannot match.
        uint32_t index = ~0u;
        uint64_t sent = 0;
        ASSERT_TRUE(morvu::peers::srtwire::pattern_check(buf, 1316, &index, &sent));
        EXPECT_EQ(i, index);
    }
    ffurl_closep(&h);
}
