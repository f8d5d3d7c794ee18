// Tests of the HTTP protocol of the FFmpeg build on loopback: open and seek
// events of the hook context, the result keys written for the opener, the
// protocol underneath ("http-tcp-hook"), the repair of a partial answer
// that lacks its Content-Range, and HTTPS through "tls".

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "http_peer.hpp"
#include "nginx_server.hpp"
#include "outside_protocol.hpp"
#include "wait.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/avio.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"

// Internal entry points of the build (libavformat/url.h): seeks on the
// protocol itself, past AVIOContext's read-through of short seeks.
struct URLContext;
// These prototypes are written out by hand, and C linkage puts no parameter types into the symbol
// name. A signature that differs from the one in the build would still link and then pass wrong
// arguments, so keep them equal to url.h.
int64_t ffurl_seek(struct URLContext *h, int64_t pos, int whence);
int ffurl_read(struct URLContext *h, unsigned char *buf, int size);
int ffurl_write(struct URLContext *h, const unsigned char *buf, int size);
int ffurl_closep(struct URLContext **h);
int ffurl_open_whitelist(struct URLContext **puc, const char *filename, int flags,
                         const AVIOInterruptCB *int_cb, AVDictionary **options,
                         const char *whitelist, const char *blacklist, struct URLContext *parent);
#include "libavformat/vyxplaceholder.h"
}

namespace {

// The tests' fixed offsets depend on both sizes. The ranged seeks compare 64 bytes at 60000, so
// the large body needs at least 60064 bytes. The range repair cases expect 5000 - 1000 = 4000
// remaining bytes, so changing the small size means changing their table too.
constexpr int kBodySize = 100000;
constexpr int kSmallSize = 5000;

// The static local runs the lambda on the first call, so all tests in the process share one
// folder. Byte i of each file is the low eight bits of i * 13, which lets a test compute the byte
// at an offset without reading the file. The pattern repeats after 256 bytes, so a read that is
// off by a multiple of 256 would look right.
std::string tmp_root() {
    static std::string root = [] {
        char tmpl[] = "/tmp/http_test_XXXXXX";
        std::string dir = mkdtemp(tmpl);
        for (auto file : {std::make_pair("/body.bin", kBodySize), std::make_pair("/small.bin", kSmallSize)}) {
            FILE *f = fopen((dir + file.first).c_str(), "wb");
            for (int i = 0; i < file.second; ++i)
                fputc(i * 13 & 0xff, f);
            fclose(f);
        }
        return dir;
    }();
    return root;
}

// A file that cannot be opened gives an empty string: the loop tests f before it calls fread, and
// fclose is skipped.
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    if (f)
        fclose(f);
    return out;
}

// Collects what the protocols report through one hook context. The context's opaque points back to
// this object, which is how the captureless callback finds its recorder. Connections get the
// context's address as text, so a recorder has to outlive those opened with it.
struct Recorder {
    AVApplicationContext *app = nullptr;
    std::mutex mu;
    std::vector<std::pair<int, AVAppHttpRecord>> http;
    int tcp_connects = 0;
    Recorder() {
        av_application_alloc(&app, this);
        app->func_on_app_event = [](AVApplicationContext *h, int type, void *obj, size_t) -> int {
            auto *r = static_cast<Recorder *>(h->opaque);
            std::lock_guard<std::mutex> l(r->mu);
            // The range test relies on the four HTTP event types being numbered in a row, from the
            // start of an open to the end of a seek. The record is copied here, so the tests can
            // look at it after the callback has returned.
            if (type >= AVAPP_EVENT_WILL_HTTP_OPEN && type <= AVAPP_EVENT_DID_HTTP_SEEK)
                r->http.emplace_back(type, *static_cast<AVAppHttpRecord *>(obj));
            // Counts connections rather than requests, and the tests that clear http between seeks
            // leave this total running.
            if (type == AVAPP_CTRL_DID_TCP_OPEN)
                r->tcp_connects++;
            return 0;
        };
    }
    ~Recorder() { av_application_closep(&app); }
    // Options are strings, so the context's address travels as a decimal number.
    std::string opt() const { return std::to_string(reinterpret_cast<intptr_t>(app)); }
};

// "(none)" keeps a missing key apart from one whose value is empty, and shows up readably in a
// failed comparison.
std::string dict_get(AVDictionary *d, const char *key) {
    AVDictionaryEntry *e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "(none)";
}

// Each open or reconnecting seek should leave exactly two records, one before and one after the
// request, tied together by the same start_time. The size is asserted before the records are
// indexed, because a missing event would otherwise mean reading past the vector's end.
TEST(HttpEvents, OpenAndReconnectingSeekReported) {
    morvu::peers::HttpPeer peer(tmp_root());
    Recorder rec;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
    AVIOContext *pb = nullptr;
    const std::string url = peer.url("/body.bin");
    // The dictionary goes in by address because it also carries results back: the two vyx-http
    // keys are read from it below, before it is freed.
    ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
    EXPECT_EQ(dict_get(opts, "vyx-http-code"), "206") << "asked with Range: bytes=0-";
    EXPECT_EQ(dict_get(opts, "vyx-http-error"), "0");
    av_dict_free(&opts);
    EXPECT_GE(rec.tcp_connects, 1) << "the hook context reached the TCP connection";
    ASSERT_EQ(rec.http.size(), 2u);
    EXPECT_EQ(rec.http[0].first, AVAPP_EVENT_WILL_HTTP_OPEN);
    EXPECT_EQ(rec.http[0].second.end_time, 0);
    EXPECT_STREQ(rec.http[0].second.url, url.c_str());
    const AVAppHttpRecord &did = rec.http[1].second;
    EXPECT_EQ(rec.http[1].first, AVAPP_EVENT_DID_HTTP_OPEN);
    EXPECT_EQ(did.error, 0);
    EXPECT_EQ(did.http_code, 206);
    EXPECT_EQ(did.filesize, kBodySize);
    EXPECT_EQ(did.start_time, rec.http[0].second.start_time);
    EXPECT_GE(did.end_time, did.start_time);

    // One target lies ahead of the open's position and the other behind the first, so both
    // directions have to reconnect.
    for (int64_t target : {50000, 20000}) {
        // Dropping the earlier records makes entries 0 and 1 belong to this seek.
        rec.http.clear();
        // The seeks and reads go straight to the protocol, and pb's own buffer and position do not
        // follow them. From here on pb is only closed, not read.
        auto *h = static_cast<URLContext *>(pb->opaque);
        ASSERT_EQ(ffurl_seek(h, target, SEEK_SET), target);
        unsigned char b[4];
        ASSERT_EQ(ffurl_read(h, b, 4), 4);
        // For 50000 the product is 650000, whose low byte is 16; for 20000 it is 260000, whose low
        // byte is 160.
        EXPECT_EQ(b[0], (target * 13) & 0xff);
        ASSERT_EQ(rec.http.size(), 2u) << "one event 3 and one event 4 per reconnect";
        EXPECT_EQ(rec.http[0].first, AVAPP_EVENT_WILL_HTTP_SEEK);
        EXPECT_EQ(rec.http[1].first, AVAPP_EVENT_DID_HTTP_SEEK);
        EXPECT_EQ(rec.http[0].second.offset, target);
        EXPECT_EQ(rec.http[1].second.offset, target);
        EXPECT_EQ(rec.http[1].second.error, 0);
        EXPECT_EQ(rec.http[1].second.http_code, 206);
        EXPECT_EQ(rec.http[0].second.start_time, rec.http[1].second.start_time);
    }
    avio_closep(&pb);
}

// A failed open still has to fill the result keys and report both events. With the 404 a server
// answered, so there is a status to pass on; with the refused connection no answer came, so the
// code stays "0" and only the error tells what happened.
TEST(HttpEvents, ResultKeysAfterFailures) {
    morvu::peers::HttpPeer peer(tmp_root());
    struct Case {
        const char *name;
        std::string url;
        const char *code;
    } cases[] = {
        {"404", peer.url("/missing.bin"), "404"},
        {"refused", "http://127.0.0.1:1/x", "0"},
    };
    for (const auto &c : cases) {
        Recorder rec;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
        AVIOContext *pb = nullptr;
        int ret = avio_open2(&pb, c.url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
        EXPECT_LT(ret, 0) << c.name;
        // The key holds the same negative value that avio_open2 returned, in decimal.
        EXPECT_EQ(dict_get(opts, "vyx-http-error"), std::to_string(ret)) << c.name;
        EXPECT_EQ(dict_get(opts, "vyx-http-code"), c.code) << c.name;
        ASSERT_EQ(rec.http.size(), 2u) << c.name;
        EXPECT_EQ(rec.http[1].second.error, ret) << c.name;
        av_dict_free(&opts);
    }
    // Without an options pointer nothing is written (and nothing breaks).
    AVIOContext *pb = nullptr;
    EXPECT_LT(avio_open2(&pb, peer.url("/missing.bin").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    ASSERT_EQ(avio_open2(&pb, peer.url("/body.bin").c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    avio_closep(&pb);
}

// ---------------------------------------------------------------------------
// A ranged answer without Content-Range: "206" with a chosen length, or the
// whole resource with "200" (ranges ignored).

TEST(HttpRange, MissingContentRangeRepairedOnlyWhenItFits) {
    // The seek goes to byte 1000 of 5000, so a fitting partial answer has 4000 bytes. With 3999
    // the answer cannot be the requested rest, and a "200" starts at byte 0, so its bytes would be
    // taken for those at 1000. Both must fail the seek with -1.
    struct Case {
        const char *name;
        int64_t partial_length;  // -1: ranges ignored, "200" with everything
        int64_t want;
    } cases[] = {
        {"206 with the rest's length", 4000, 1000},
        {"206 one byte short", 3999, -1},
        {"200 from the start", -1, -1},
    };
    const std::string root = tmp_root();
    for (const auto &c : cases) {
        // A new peer for each case keeps the altered answer mode and the request log from reaching
        // the next one.
        morvu::peers::HttpPeer peer(root);
        AVIOContext *pb = nullptr;
        const std::string url = peer.url("/small.bin");
        ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0) << c.name;
        auto *h = static_cast<URLContext *>(pb->opaque);
        EXPECT_EQ(ffurl_seek(h, 0, AVSEEK_SIZE), kSmallSize) << c.name;
        // The answer is altered only after the open, which therefore still learns the full size
        // that the partial length is measured against.
        if (c.partial_length >= 0)
            peer.set_partial_without_content_range(c.partial_length);
        else
            peer.set_ignore_ranges(true);
        EXPECT_EQ(ffurl_seek(h, 1000, SEEK_SET), c.want) << c.name;
        if (c.want >= 0) {
            // The repaired answer announces 4000 bytes, yet the resource size must remain 5000.
            EXPECT_EQ(ffurl_seek(h, 0, AVSEEK_SIZE), kSmallSize) << c.name;
            unsigned char b = 0;
            EXPECT_EQ(ffurl_read(h, &b, 1), 1) << c.name;
            // 1000 * 13 is 13000, whose low byte is 200.
            EXPECT_EQ(b, (1000 * 13) & 0xff) << c.name;
        }
        auto reqs = peer.requests();
        // One request for the open and one for the seek: asking for the size sends nothing, and a
        // refused answer is not followed by another try.
        ASSERT_EQ(reqs.size(), 2u) << c.name;
        EXPECT_EQ(reqs[1].range, "bytes=1000-") << c.name;
        EXPECT_EQ(reqs[1].status, c.partial_length >= 0 ? 206 : 200) << c.name;
        avio_closep(&pb);
    }
}

// ---------------------------------------------------------------------------
// HTTPS through "tls" on the peer's TLS mode: bodies delimited by the
// connection's close, with and without close_notify, and ranged seeks.

std::string read_to_end(AVIOContext *pb, int *last) {
    std::string got;
    unsigned char buf[4096];
    int n;
    // Zero ends the loop as well as a negative code, and the caller gets that value through last,
    // so it can tell a normal end from an error.
    while ((n = avio_read_partial(pb, buf, sizeof(buf))) > 0)
        got.append(reinterpret_cast<char *>(buf), n);
    *last = n;
    return got;
}

// Runs the same body with and without close_notify before the close; in both cases all bytes must
// arrive and the read must end with EOF, not a TLS error.
TEST(HttpsBody, CloseDelimitedBodyReadWholeThenEof) {
    const std::string root = tmp_root();
    const std::string body = read_file(root + "/body.bin");
    for (bool notify : {true, false}) {
        morvu::peers::HttpPeer peer(root, 0, "127.0.0.1", true);
        peer.set_content_length(false);
        peer.set_close_notify(notify);
        Recorder rec;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
        av_dict_set(&opts, "fastopen", "1", 0);  // never used for HTTPS
        AVIOContext *pb = nullptr;
        ASSERT_EQ(avio_open2(&pb, peer.url("/body.bin").c_str(), AVIO_FLAG_READ, nullptr, &opts), 0) << notify;
        av_dict_free(&opts);
        int last = 0;
        std::string got = read_to_end(pb, &last);
        EXPECT_EQ(last, AVERROR_EOF) << "close_notify " << notify;
        EXPECT_EQ(got.size(), body.size()) << "close_notify " << notify;
        EXPECT_TRUE(got == body) << "close_notify " << notify;
        // Exactly one also rules out a silent reconnect that would have fetched the body in two
        // parts.
        EXPECT_EQ(rec.tcp_connects, 1) << "the hook context reached TCP under TLS";
        avio_closep(&pb);
    }
}

// Two ranged seeks, each reconnecting (through TLS for HTTPS), read from
// their targets; the hook context sees each connection.
void expect_ranged_seeks(const std::string &url, const std::string &body) {
    Recorder rec;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
    av_dict_free(&opts);
    auto *h = static_cast<URLContext *>(pb->opaque);
    EXPECT_EQ(ffurl_seek(h, 0, AVSEEK_SIZE), (int64_t)body.size());
    for (int64_t target : {60000, 10000}) {
        rec.http.clear();
        ASSERT_EQ(ffurl_seek(h, target, SEEK_SET), target);
        unsigned char b[64];
        ASSERT_EQ(ffurl_read(h, b, sizeof(b)), (int)sizeof(b));
        // The caller's body must reach at least 64 bytes past the target, since memcmp reads that
        // far.
        EXPECT_EQ(0, memcmp(b, body.data() + target, sizeof(b))) << target;
        ASSERT_EQ(rec.http.size(), 2u) << target;
        EXPECT_EQ(rec.http[1].first, AVAPP_EVENT_DID_HTTP_SEEK);
        EXPECT_EQ(rec.http[1].second.http_code, 206);
    }
    // The counter is not cleared in the loop, so it covers the whole run: 1 + 2 = 3.
    EXPECT_EQ(rec.tcp_connects, 3) << "the open and two reconnects";
    avio_closep(&pb);
}

TEST(HttpsRange, SeekReconnectsThroughTls) {
    const std::string root = tmp_root();
    morvu::peers::HttpPeer peer(root, 0, "127.0.0.1", true);
    expect_ranged_seeks(peer.url("/body.bin"), read_file(root + "/body.bin"));
    auto reqs = peer.requests();
    // The fatal assertions in the helper leave only the helper, so this count also stops the test
    // before it indexes requests that were never made.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].range, "bytes=60000-");
    EXPECT_EQ(reqs[2].range, "bytes=10000-");
}

// Debian's nginx as a real server, over HTTP and HTTPS.
TEST(HttpNginx, RangedSeeksOverHttpAndHttps) {
    if (!morvu::test::NginxServer::installed())
        GTEST_SKIP() << "nginx (Debian's nginx-light) is not installed";
    const std::string root = tmp_root();
    morvu::test::NginxServer nginx(root);
    ASSERT_TRUE(nginx.ready()) << nginx.error_log();
    const std::string body = read_file(root + "/body.bin");
    for (const std::string &url : {nginx.url("/body.bin"), nginx.https_url("/body.bin")}) {
        SCOPED_TRACE(url);
        expect_ranged_seeks(url, body);
    }
    // nginx logs a request when it ends, here when the client went away.
    EXPECT_TRUE(morvu::test::eventually([&] { return nginx.access_log().size() >= 6; }));
    auto log = nginx.access_log();
    ASSERT_EQ(log.size(), 6u);
    const char *ranges[] = {"bytes=0-", "bytes=60000-", "bytes=10000-"};
    for (size_t i = 0; i < log.size(); i++) {
        // The three ranges repeat for each URL, HTTP first: entry 4 is the second HTTPS request, 4
        // % 3 = 1, so it must ask for "bytes=60000-".
        EXPECT_EQ(log[i].range, ranges[i % 3]) << i;
        EXPECT_EQ(log[i].status, 206) << i;
    }
}

// ---------------------------------------------------------------------------
// "http-tcp-hook": a protocol of an outside component, registered in the
// "vyxtcphook" slot, that records how it is opened and passes through to TCP.

struct HookOpen {
    std::string url, app, whitelist;
};
std::mutex g_hook_mu;
std::vector<HookOpen> g_hook_opens;
// Maps the handle of each hook connection to the TCP connection beneath it: hook_open puts the
// entry in, reads and writes look it up, and hook_close takes it out.
InnerConnections<URLContext> g_hook_inner;

// The call is recorded before the URL is checked or TCP is opened, so a refused or failed open
// shows up in the list as well. The lock's own block ends before the inner open, which keeps the
// mutex from being held while connecting.
int hook_open(void *h, const char *url, int flags, AVDictionary **options) {
    auto get = [&](const char *key) {
        AVDictionaryEntry *e = options ? av_dict_get(*options, key, nullptr, 0) : nullptr;
        return std::string(e ? e->value : "");
    };
    {
        std::lock_guard<std::mutex> l(g_hook_mu);
        g_hook_opens.push_back({url, get("vyxapplication"), get("protocol_whitelist")});
    }
    const char kScheme[] = "vyxtcphook://";
    if (strncmp(url, kScheme, strlen(kScheme)))
        return AVERROR(EINVAL);
    AVDictionary *inner_opts = nullptr;
    // Handing the hook context on is what lets the TCP connection report to the same recorder.
    av_dict_set(&inner_opts, "vyxapplication", get("vyxapplication").c_str(), 0);
    URLContext *inner = nullptr;
    int ret = ffurl_open_whitelist(&inner, ("tcp://" + std::string(url + strlen(kScheme))).c_str(), flags,
                                   nullptr, &inner_opts, nullptr, nullptr, nullptr);
    // Freed before the result is checked, so the failure path releases the options too.
    av_dict_free(&inner_opts);
    if (ret < 0)
        return ret;
    g_hook_inner.put(h, inner);
    return 0;
}
// The inner result is returned unchanged, so error codes and the end of the stream reach the HTTP
// layer as TCP gave them.
int hook_read(void *h, unsigned char *buf, int size) { return ffurl_read(g_hook_inner.get(h), buf, size); }
int hook_write(void *h, const unsigned char *buf, int size) { return ffurl_write(g_hook_inner.get(h), buf, size); }
int hook_close(void *h) {
    // Taking the entry out of the map leaves this function as the one to close the connection, and
    // no stale entry remains under a handle value that may be used again.
    URLContext *inner = g_hook_inner.take(h);
    ffurl_closep(&inner);
    return 0;
}

void register_tcp_hook() {
    // Registration happens once per process, and its outcome is kept: if it failed, every later
    // call fails the assertion too.
    static bool done = [] {
        OutsideProtocol p = outside_network_protocol("vyxtcphook", hook_open, hook_read, hook_write, hook_close);
        return vyxav_register_vyxtcphook_protocol(reinterpret_cast<struct URLProtocol *>(&p), (int)sizeof(p)) == 0;
    }();
    ASSERT_TRUE(done);
    std::lock_guard<std::mutex> l(g_hook_mu);
    g_hook_opens.clear();
}

TEST(HttpTcpHook, PlainHttpOpensThroughTheNamedProtocol) {
    register_tcp_hook();
    morvu::peers::HttpPeer peer(tmp_root());
    Recorder rec;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "vyxapplication", rec.opt().c_str(), 0);
    av_dict_set(&opts, "http-tcp-hook", "vyxtcphook", 0);
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, peer.url("/body.bin").c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
    av_dict_free(&opts);
    std::string got;
    unsigned char buf[4096];
    int n;
    while ((n = avio_read(pb, buf, sizeof(buf))) > 0)
        got.append(reinterpret_cast<char *>(buf), n);
    avio_closep(&pb);
    EXPECT_EQ(got.size(), size_t(kBodySize));
    std::lock_guard<std::mutex> l(g_hook_mu);
    ASSERT_EQ(g_hook_opens.size(), 1u);
    EXPECT_EQ(g_hook_opens[0].url, "vyxtcphook://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(g_hook_opens[0].app, rec.opt());
    EXPECT_EQ(rec.tcp_connects, 1) << "the TCP connection underneath the hook";
    // Empties the list so that the second open is judged on its own.
    g_hook_opens.clear();

    // A white list the opener gives holds: the hook is not on it.
    av_dict_set(&opts, "http-tcp-hook", "vyxtcphook", 0);
    // av_dict_free left opts null, so these two calls build a new dictionary without the earlier
    // options.
    av_dict_set(&opts, "protocol_whitelist", "http,tcp", 0);
    EXPECT_EQ(avio_open2(&pb, peer.url("/body.bin").c_str(), AVIO_FLAG_READ, nullptr, &opts), AVERROR(EINVAL));
    av_dict_free(&opts);
    EXPECT_TRUE(g_hook_opens.empty());
}

}  // namespace
